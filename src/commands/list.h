#pragma once

#include <string>
#include <vector>

#include "api/session.h"
#include "cli/command.h"
#include "util/error.h"

namespace qx::commands {

// list (ls): datasets and volumes, snapshots and NFS shares in one table; the
// kinds come from --types or, with arguments and no --types, from what the
// arguments can name.
Result<void> doList(cli::Command& cmd, Session& session, const std::vector<std::string>& args);

}  // namespace qx::commands
