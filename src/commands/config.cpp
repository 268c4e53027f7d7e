#include "cli/command.h"
#include "commands/groups.h"
#include "commands/not_available.h"

namespace qx::commands {
namespace {

using cli::ArgRule;
using cli::BodyKind;

constexpr const char* kConfigLongHelp =
    "Manage Quarrix connection configurations.\n\t\nAvailable Commands:\n"
    "  login                             - Interactively add a new connection\n"
    "  add <name> [parameters...]    - Non-interactively add a new connection\n"
    "  set <name> [parameters...]    - Update parameters in config file\n"
    "  list                              - Lists all saved connections\n"
    "  show                              - Display the raw contents of the configuration file\n"
    "  remove <name>                 - Remove a saved connection by name";

constexpr const char* kConfigExamples =
    "  # Add a new connection interactively\n"
    "  quarrix_ctl config login\n"
    "\n"
    "  # Add a new connection non-interactively\n"
    "  quarrix_ctl config add myserver --host 10.0.0.10 --api-key \"your-api-key\"\n"
    "\n"
    "  # List all saved connections\n"
    "  quarrix_ctl config list\n"
    "\n"
    "  # Remove a connection\n"
    "  quarrix_ctl config remove myserver";

constexpr const char* kNoVerifyHelp = "Don't verify the new host and API key before updating the config";

}  // namespace

void AddConfigCommands(cli::Command& root) {
  auto& config = root.Add({.use = "config",
                           .shortHelp = "Manage local configuration settings",
                           .longHelp = kConfigLongHelp,
                           .example = kConfigExamples,
                           .body = BodyKind::HelpIfBare});
  config.Add({.use = "login",
              .shortHelp = "Interactively add a new connection to the configuration",
              .args = ArgRule::None(),
              .run = NotAvailable()});
  config.Add({.use = "show",
              .shortHelp = "Display the contents of the configuration file",
              .args = ArgRule::None(),
              .run = NotAvailable()});
  config.Add({.use = "list",
              .aliases = {"ls"},
              .shortHelp = "List all saved connection names",
              .args = ArgRule::None(),
              .run = NotAvailable()});
  config.Add({.use = "remove <name>",
              .aliases = {"delete", "del", "rm"},
              .shortHelp = "Remove a saved connection by name",
              .args = ArgRule::Exactly(1),
              .run = NotAvailable()});
  auto& add = config.Add({.use = "add <name> [parameters...]",
                          .aliases = {"create"},
                          .shortHelp = "Non-interactively add a new connection to the configuration",
                          .args = ArgRule::Exactly(1),
                          .run = NotAvailable()});
  add.AddBool("no-verify", 0, false, kNoVerifyHelp);
  auto& set = config.Add({.use = "set <name> [parameters...]",
                          .aliases = {"update"},
                          .shortHelp = "Edit the configuration of the given connection",
                          .args = ArgRule::Exactly(1),
                          .run = NotAvailable()});
  set.AddBool("no-verify", 0, false, kNoVerifyHelp);
}

}  // namespace qx::commands
