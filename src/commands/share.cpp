#include <string>

#include "cli/command.h"
#include "commands/groups.h"
#include "commands/not_available.h"

namespace qx::commands {
namespace {

using cli::ArgRule;
using cli::BodyKind;

// The kinds of iSCSI object that have their own list/create/update/delete.
constexpr const char* kIscsiKinds[] = {"target", "extent", "targetextent", "initiator", "portal", "auth"};

void addNfsSubcommands(cli::Command& nfs) {
  nfs.Add({.use = "create <dataset|path>...",
           .shortHelp = "Creates a nfs share.",
           .args = ArgRule::AtLeast(1),
           .run = NotAvailable()});
  nfs.Add({.use = "update <id|dataset|path>...",
           .aliases = {"set"},
           .shortHelp = "Updates an existing nfs share.",
           .args = ArgRule::AtLeast(1),
           .run = NotAvailable()});
  nfs.Add({.use = "delete <id|dataset|path>...",
           .aliases = {"rm"},
           .shortHelp = "Deletes an nfs share.",
           .args = ArgRule::AtLeast(1),
           .run = NotAvailable()});
  nfs.Add({.use = "list [id|dataset|path]...",
           .aliases = {"ls"},
           .shortHelp = "Prints a table of all nfs shares, given a source and an optional set of properties.",
           .args = ArgRule::Any(),
           .run = NotAvailable()});
}

void addIscsiObjectCommands(cli::Command& iscsi, const std::string& kind) {
  auto& group = iscsi.Add({.use = kind, .body = BodyKind::Help});
  group.Add({.use = "list [terms...]",
             .aliases = {"ls"},
             .shortHelp = "List " + kind + "s. Each parameter is a search term for a distinct entry.",
             .args = ArgRule::Any(),
             .run = NotAvailable()});
  group.Add({.use = "create",
             .shortHelp = "Create a " + kind + ". Flags are passed to specify the new entry.",
             .args = ArgRule::Exactly(0),
             .run = NotAvailable()});
  group.Add({.use = "update",
             .shortHelp = "Update a " + kind + ", optionally with an id. Flags are passed to specify the new entry.",
             .args = ArgRule::Exactly(0),
             .run = NotAvailable()});
  group.Add({.use = "delete [ids...]",
             .aliases = {"rm"},
             .shortHelp = "Delete one or more " + kind + "s by id.",
             .args = ArgRule::Any(),
             .run = NotAvailable()});
}

void addIscsiSubcommands(cli::Command& iscsi) {
  struct Row {
    const char* use;
    const char* shortHelp;
    ArgRule args;
  };
  const Row rows[] = {
      {"create <dataset>...", "Create iscsi extents and targets that map to the given datasets", ArgRule::AtLeast(1)},
      {"activate <dataset>...", "Activate the iscsi targets that map to the given datasets", ArgRule::AtLeast(1)},
      {"test", "Test an iSCSI portal connection, and optionally setup one as well", ArgRule::Any()},
      {"setup", "Ensure the iSCSI service is started and there exists a portal and initiator for the given host",
       ArgRule::Any()},
      {"list", "List description", ArgRule::Any()},
      {"refresh", "Refresh the iSCSI bus to pickup any device changes", ArgRule::Any()},
      {"locate <dataset>...", "Locate the iscsi targets that map to the given datasets", ArgRule::AtLeast(1)},
      {"deactivate <dataset>...", "Deactivate the iscsi targets that map to the given datasets", ArgRule::AtLeast(1)},
      {"delete <dataset>...", "Delete the iscsi targets that map to the given datasets, after deactivating them first",
       ArgRule::AtLeast(1)},
  };
  for (const auto& row : rows) {
    iscsi.Add({.use = row.use, .shortHelp = row.shortHelp, .args = row.args, .run = NotAvailable()});
  }
  for (const char* kind : kIscsiKinds) addIscsiObjectCommands(iscsi, kind);
}

void addShareSubcommands(cli::Command& share) {
  share.Add({.use = "iscsi",
             .shortHelp = "Manage iSCSI connections",
             .body = BodyKind::HelpIfBare,
             .populate = addIscsiSubcommands});
  share.Add({.use = "nfs",
             .shortHelp = "Create, list, update or delete NFS shares",
             .body = BodyKind::HelpIfBare,
             .populate = addNfsSubcommands});
}

}  // namespace

void AddShareCommands(cli::Command& root) {
  root.Add({.use = "share",
            .shortHelp = "Create, list, update or delete NFS or iSCSI shares.",
            .body = BodyKind::Help,
            .populate = addShareSubcommands});
}

}  // namespace qx::commands
