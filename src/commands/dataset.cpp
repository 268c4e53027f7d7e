#include "cli/command.h"
#include "commands/groups.h"
#include "commands/not_available.h"

namespace qx::commands {
namespace {

using cli::ArgRule;
using cli::BodyKind;

constexpr const char* kRenameLongHelp =
    "Renames the given dataset. The new target can be located anywhere in the ZFS hierarchy, with the "
    "exception of snapshots.\n"
    "Snapshots can only be re\u2010named within the parent file system or volume.\n"
    "When renaming a snapshot, the parent file system of the snapshot does not need to be specified as "
    "part of the second argument.\n"
    "Renamed file systems can inherit new mount points, in which case they are unmounted and remounted at "
    "the new mount point.";

}  // namespace

void AddDatasetCommands(cli::Command& root) {
  auto& dataset = root.Add({.use = "dataset",
                            .shortHelp = "Edit or list datasets/zvols and their shares on a remote or local machine",
                            .body = BodyKind::HelpIfBare});
  dataset.Add({.use = "create <dataset>...",
               .shortHelp = "Creates a dataset/zvol.",
               .args = ArgRule::AtLeast(1),
               .run = NotAvailable()});
  dataset.Add({.use = "update <dataset>...",
               .aliases = {"set"},
               .shortHelp = "Updates an existing dataset/zvol.",
               .args = ArgRule::AtLeast(1),
               .run = NotAvailable()});
  dataset.Add({.use = "delete <dataset>...",
               .aliases = {"rm"},
               .shortHelp = "Deletes a dataset/zvol.",
               .args = ArgRule::AtLeast(1),
               .run = NotAvailable()});
  dataset.Add({.use = "list [dataset]...",
               .aliases = {"ls"},
               .shortHelp = "Prints a table of all datasets/zvols, given a source and an optional set of properties.",
               .args = ArgRule::Any(),
               .run = NotAvailable()});
  dataset.Add({.use = "promote <dataset>...",
               .shortHelp = "Promote a clone dataset to no longer depend on the origin snapshot.",
               .args = ArgRule::AtLeast(1),
               .run = NotAvailable()});
  dataset.Add({.use = "rename <old dataset>[@<old snapshot>] <new dataset|new snapshot>",
               .aliases = {"mv"},
               .shortHelp = "Rename a ZFS dataset",
               .longHelp = kRenameLongHelp,
               .args = ArgRule::Exactly(2),
               .run = NotAvailable()});
}

}  // namespace qx::commands
