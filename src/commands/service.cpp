#include "cli/command.h"
#include "commands/groups.h"
#include "commands/kit.h"
#include "commands/not_available.h"

namespace qx::commands {
namespace {

using cli::ArgRule;

std::vector<cli::CommandSpec> serviceRows() {
  return {
      {.use = "list",
       .aliases = {"ls"},
       .shortHelp = "Prints a table of services and their state",
       .args = ArgRule::Any(),
       .run = NotAvailable()},
      {.use = "reload",
       .shortHelp = "Reload the configuration of one or more services",
       .args = ArgRule::AtLeast(1),
       .run = NotAvailable()},
      {.use = "restart",
       .shortHelp = "Restart one or more services",
       .args = ArgRule::AtLeast(1),
       .run = NotAvailable()},
      {.use = "start", .shortHelp = "Start one or more services", .args = ArgRule::AtLeast(1), .run = NotAvailable()},
      {.use = "stop", .shortHelp = "Stop one or more services", .args = ArgRule::AtLeast(1), .run = NotAvailable()},
      {.use = "enable",
       .shortHelp = "Enable one or more services, allowing them to run on startup",
       .args = ArgRule::AtLeast(1),
       .run = NotAvailable()},
      {.use = "disable",
       .shortHelp = "Disable one or more services, preventing them from running on startup",
       .args = ArgRule::AtLeast(1),
       .run = NotAvailable()},
  };
}

}  // namespace

cli::CommandSpec ServiceGroup() {
  return GroupRow({.use = "service",
                   .shortHelp = "Control the operation of services on the server (eg. iSCSI)",
                   .body = cli::BodyKind::Help},
                  serviceRows);
}

}  // namespace qx::commands
