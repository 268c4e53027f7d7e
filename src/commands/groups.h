#pragma once

// Each command group adds its commands (with their options) to the tree.

namespace qx::cli {
class Command;
}

namespace qx::commands {

void AddConfigCommands(cli::Command& root);
void AddDatasetCommands(cli::Command& root);
void AddListCommand(cli::Command& root);
void AddReplicationCommands(cli::Command& root);
void AddDaemonCommand(cli::Command& root);
void AddServiceCommands(cli::Command& root);
void AddShareCommands(cli::Command& root);
void AddSnapshotCommands(cli::Command& root);
void AddVersionCommand(cli::Command& root);

}  // namespace qx::commands
