#include "cli/command.h"
#include "commands/groups.h"
#include "commands/not_available.h"

namespace qx::commands {

cli::CommandSpec ListCommand() {
  return {.use = "list",
          .aliases = {"ls"},
          .shortHelp = "Prints a table of datasets/snapshots/shares, given a source and an optional set of properties.",
          .args = cli::ArgRule::Any(),
          .run = NotAvailable()};
}

}  // namespace qx::commands
