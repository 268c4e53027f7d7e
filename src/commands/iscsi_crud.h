#pragma once

// The iSCSI object command groups (list, create, update and delete of each
// object kind), generated from one table of object kinds.

#include <vector>

#include "cli/command.h"

namespace qx::commands {

// One command group per iSCSI object kind, in the table's order.
std::vector<cli::CommandSpec> IscsiCrudGroups();

}  // namespace qx::commands
