#include <cstdlib>

#include "cli/command.h"
#include "commands/groups.h"
#include "daemon/run_daemon.h"

namespace qx::commands {
namespace {

Result<void> runDaemon(cli::Command& cmd, const std::vector<std::string>& args) {
  int status = RunDaemonCommand(args, cmd.GetString("timeout"));
  if (status != 0) std::exit(status);
  return {};
}

}  // namespace

cli::CommandSpec DaemonCommand() {
  return {.use = "daemon",
          .args = cli::ArgRule::AtLeast(1),
          .run = runDaemon,
          .hidden = true,
          .options = {cli::StringOption("timeout", 't', "",
                                        "Exit the daemon if no communication occurs after this duration")}};
}

}  // namespace qx::commands
