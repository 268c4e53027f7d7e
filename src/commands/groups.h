#pragma once

// The record of each command group (or single command) under the root; the
// root adds them from one table.

#include "cli/command.h"

namespace qx::commands {

cli::CommandSpec ConfigGroup();
cli::CommandSpec DatasetGroup();
cli::CommandSpec JobGroup();
cli::CommandSpec ListCommand();
cli::CommandSpec ReplicationGroup();
cli::CommandSpec DaemonCommand();
cli::CommandSpec DaemonStatusCommand();
cli::CommandSpec DaemonStopCommand();
cli::CommandSpec ServiceGroup();
cli::CommandSpec ShareGroup();
cli::CommandSpec SnapshotGroup();
cli::CommandSpec VersionCommand();

// The root's --version option, and its effect: when the root command runs
// with it, prints what the version command prints and ends the program.
cli::Option RootVersionOption();
void PrintVersionIfAsked(cli::Command& cmd);

}  // namespace qx::commands
