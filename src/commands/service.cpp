#include "cli/command.h"
#include "commands/groups.h"
#include "commands/not_available.h"

namespace qx::commands {
namespace {

struct ServiceRow {
  const char* use;
  const char* alias;
  const char* shortHelp;
  cli::ArgRule args;
};

constexpr const char* kNoAlias = nullptr;

void addServiceSubcommands(cli::Command& service) {
  const ServiceRow rows[] = {
      {"list", "ls", "Prints a table of services and their state", cli::ArgRule::Any()},
      {"reload", kNoAlias, "Reload the configuration of one or more services", cli::ArgRule::AtLeast(1)},
      {"restart", kNoAlias, "Restart one or more services", cli::ArgRule::AtLeast(1)},
      {"start", kNoAlias, "Start one or more services", cli::ArgRule::AtLeast(1)},
      {"stop", kNoAlias, "Stop one or more services", cli::ArgRule::AtLeast(1)},
      {"enable", kNoAlias, "Enable one or more services, allowing them to run on startup", cli::ArgRule::AtLeast(1)},
      {"disable", kNoAlias, "Disable one or more services, preventing them from running on startup",
       cli::ArgRule::AtLeast(1)},
  };
  for (const auto& row : rows) {
    cli::CommandSpec spec{.use = row.use, .shortHelp = row.shortHelp, .args = row.args, .run = NotAvailable()};
    if (row.alias) spec.aliases = {row.alias};
    service.Add(std::move(spec));
  }
}

}  // namespace

void AddServiceCommands(cli::Command& root) {
  root.Add({.use = "service",
            .shortHelp = "Control the operation of services on the server (eg. iSCSI)",
            .body = cli::BodyKind::Help,
            .populate = addServiceSubcommands});
}

}  // namespace qx::commands
