#pragma once

#include "cli/man_page.h"

namespace qx::tools {

// What the manual pages say beyond the command tree: the version, and the
// root page's summary, description, environment and files.
cli::ManPageTexts ManTexts();

}  // namespace qx::tools
