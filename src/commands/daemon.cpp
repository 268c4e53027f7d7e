#include "cli/command.h"
#include "commands/groups.h"
#include "commands/not_available.h"

namespace qx::commands {

void AddDaemonCommand(cli::Command& root) {
  auto& daemon = root.Add({.use = "daemon", .args = cli::ArgRule::AtLeast(1), .run = NotAvailable()});
  daemon.AddString("timeout", 't', "", "Exit the daemon if no communication occurs after this duration");
}

}  // namespace qx::commands
