#include <cstdlib>

#include "cli/command.h"
#include "commands/groups.h"
#include "daemon/run_daemon.h"

namespace qx::commands {

void AddDaemonCommand(cli::Command& root) {
  auto& daemon = root.Add({.use = "daemon",
                           .args = cli::ArgRule::AtLeast(1),
                           .run = [](cli::Command& cmd, const std::vector<std::string>& args) -> Result<void> {
                             int status = RunDaemonCommand(args, cmd.GetString("timeout"));
                             if (status != 0) std::exit(status);
                             return {};
                           },
                           .hidden = true});
  daemon.AddString("timeout", 't', "", "Exit the daemon if no communication occurs after this duration");
}

}  // namespace qx::commands
