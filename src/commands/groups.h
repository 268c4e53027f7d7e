#pragma once

// The record of each command group (or single command) under the root; the
// root adds them from one table.

#include "cli/command.h"

namespace qx::commands {

cli::CommandSpec ConfigGroup();
cli::CommandSpec DatasetGroup();
cli::CommandSpec ListCommand();
cli::CommandSpec ReplicationGroup();
cli::CommandSpec DaemonCommand();
cli::CommandSpec ServiceGroup();
cli::CommandSpec ShareGroup();
cli::CommandSpec SnapshotGroup();
cli::CommandSpec VersionCommand();

}  // namespace qx::commands
