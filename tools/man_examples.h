#pragma once

#include "cli/man_page.h"

namespace qx::tools {

// What the manual pages say beyond the command tree: the examples of the
// commands that declare none, and the root page's description, environment
// and files.
cli::ManPageTexts ManTexts();

}  // namespace qx::tools
