#include "commands/iscsi.h"

#include "commands/iscsi_crud.h"
#include "commands/kit.h"
#include "commands/not_available.h"

namespace qx::commands {
namespace {

using cli::ArgRule;

std::vector<cli::CommandSpec> iscsiRows() {
  std::vector<cli::CommandSpec> rows{
      {.use = "create <dataset>...",
       .shortHelp = "Create iscsi extents and targets that map to the given datasets",
       .args = ArgRule::AtLeast(1),
       .run = NotAvailable()},
      {.use = "activate <dataset>...",
       .shortHelp = "Activate the iscsi targets that map to the given datasets",
       .args = ArgRule::AtLeast(1),
       .run = NotAvailable()},
      {.use = "test",
       .shortHelp = "Test an iSCSI portal connection, and optionally setup one as well",
       .args = ArgRule::Any(),
       .run = NotAvailable()},
      {.use = "setup",
       .shortHelp = "Ensure the iSCSI service is started and there exists a portal and initiator for the given host",
       .args = ArgRule::Any(),
       .run = NotAvailable()},
      {.use = "list", .shortHelp = "List description", .args = ArgRule::Any(), .run = NotAvailable()},
      {.use = "refresh",
       .shortHelp = "Refresh the iSCSI bus to pickup any device changes",
       .args = ArgRule::Any(),
       .run = NotAvailable()},
      {.use = "locate <dataset>...",
       .shortHelp = "Locate the iscsi targets that map to the given datasets",
       .args = ArgRule::AtLeast(1),
       .run = NotAvailable()},
      {.use = "deactivate <dataset>...",
       .shortHelp = "Deactivate the iscsi targets that map to the given datasets",
       .args = ArgRule::AtLeast(1),
       .run = NotAvailable()},
      {.use = "delete <dataset>...",
       .shortHelp = "Delete the iscsi targets that map to the given datasets, after deactivating them first",
       .args = ArgRule::AtLeast(1),
       .run = NotAvailable()},
  };
  for (auto& group : IscsiCrudGroups()) rows.push_back(std::move(group));
  return rows;
}

}  // namespace

cli::CommandSpec IscsiGroup() {
  return GroupRow({.use = "iscsi", .shortHelp = "Manage iSCSI connections", .body = cli::BodyKind::HelpIfBare},
                  iscsiRows);
}

}  // namespace qx::commands
