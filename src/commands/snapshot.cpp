#include "cli/command.h"
#include "commands/groups.h"
#include "commands/not_available.h"

namespace qx::commands {

namespace {

void addSnapshotSubcommands(cli::Command& snapshot) {
  using cli::ArgRule;
  struct Row {
    const char* use;
    const char* alias;
    const char* shortHelp;
    ArgRule args;
  };
  const Row rows[] = {
      {"clone <dataset>@<snapshot>", nullptr, "clone snapshot of ZFS dataset", ArgRule::Exactly(2)},
      {"create <dataset>@<snapshot>...", nullptr, "Take a snapshot of dataset, possibly recursive", ArgRule::AtLeast(1)},
      {"delete <dataset>@<snapshot>...", "rm", "Delete a snapshot of dataset, possibly recursive", ArgRule::AtLeast(1)},
      {"list [<dataset>][@<snapshot>]...", "ls", "List all snapshots", ArgRule::Any()},
      {"rename <old dataset>@<old snapshot> <new snapshot>", "mv", "Rename a ZFS snapshot", ArgRule::Exactly(2)},
      {"rollback <old dataset>@<old snapshot>", nullptr, "Rollback to a given snapshot", ArgRule::AtLeast(1)},
  };
  for (const auto& row : rows) {
    cli::CommandSpec spec{.use = row.use, .shortHelp = row.shortHelp, .args = row.args, .run = NotAvailable()};
    if (row.alias) spec.aliases = {row.alias};
    snapshot.Add(std::move(spec));
  }
}

}  // namespace

void AddSnapshotCommands(cli::Command& root) {
  root.Add({.use = "snapshot",
            .aliases = {"snap"},
            .shortHelp = "Edit or list snapshots on a remote or local machine",
            .body = cli::BodyKind::HelpIfBare,
            .populate = addSnapshotSubcommands});
}

}  // namespace qx::commands
