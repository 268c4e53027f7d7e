#pragma once

#include "cli/man_page.h"

namespace qx::tools {

// What the manual pages say beyond the command tree: the version, and the
// root page's summary, description, environment and files.
cli::ManPageTexts ManTexts();

// The page of the network program, quarrix_ctl-net, which quarrix_ctl runs.
cli::ManPage NetworkProgramPage();

}  // namespace qx::tools
