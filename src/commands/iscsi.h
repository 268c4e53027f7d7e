#pragma once

// The share iscsi group: the dataset-oriented iSCSI share commands and the
// generated object command groups below them.

#include "cli/command.h"

namespace qx::commands {

// The share iscsi group.
cli::CommandSpec IscsiGroup();

}  // namespace qx::commands
