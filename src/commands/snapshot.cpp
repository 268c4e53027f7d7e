#include "cli/command.h"
#include "commands/groups.h"
#include "commands/kit.h"
#include "commands/not_available.h"

namespace qx::commands {
namespace {

using cli::ArgRule;

std::vector<cli::CommandSpec> snapshotRows() {
  return {
      {.use = "clone <dataset>@<snapshot>",
       .shortHelp = "clone snapshot of ZFS dataset",
       .args = ArgRule::Exactly(2),
       .run = NotAvailable()},
      {.use = "create <dataset>@<snapshot>...",
       .shortHelp = "Take a snapshot of dataset, possibly recursive",
       .args = ArgRule::AtLeast(1),
       .run = NotAvailable()},
      {.use = "delete <dataset>@<snapshot>...",
       .aliases = {"rm"},
       .shortHelp = "Delete a snapshot of dataset, possibly recursive",
       .args = ArgRule::AtLeast(1),
       .run = NotAvailable()},
      {.use = "list [<dataset>][@<snapshot>]...",
       .aliases = {"ls"},
       .shortHelp = "List all snapshots",
       .args = ArgRule::Any(),
       .run = NotAvailable()},
      {.use = "rename <old dataset>@<old snapshot> <new snapshot>",
       .aliases = {"mv"},
       .shortHelp = "Rename a ZFS snapshot",
       .args = ArgRule::Exactly(2),
       .run = NotAvailable()},
      {.use = "rollback <old dataset>@<old snapshot>",
       .shortHelp = "Rollback to a given snapshot",
       .args = ArgRule::AtLeast(1),
       .run = NotAvailable()},
  };
}

}  // namespace

cli::CommandSpec SnapshotGroup() {
  return GroupRow({.use = "snapshot",
                   .aliases = {"snap"},
                   .shortHelp = "Edit or list snapshots on a remote or local machine",
                   .body = cli::BodyKind::HelpIfBare},
                  snapshotRows);
}

}  // namespace qx::commands
