#include "cli/globals.h"

namespace qx::cli {

GlobalOptions& Globals() {
  static GlobalOptions globals;
  return globals;
}

}  // namespace qx::cli
