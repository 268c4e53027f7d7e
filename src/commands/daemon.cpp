#include <cstdlib>

#include "cli/command.h"
#include "commands/groups.h"
#include "commands/network_kit.h"

namespace qx::commands {
namespace {

Result<void> runDaemon(cli::Command& cmd, const std::vector<std::string>& args) {
  int status = GetNetworkKit()->runDaemon(args, cmd.GetString("timeout"));
  if (status != 0) std::exit(status);
  return {};
}

}  // namespace

cli::CommandSpec DaemonCommand() {
  return {.use = "daemon",
          .args = cli::ArgRule::AtLeast(1),
          .run = NeedsNetworkKit(runDaemon),
          .hidden = true,
          .options = {cli::StringOption("timeout", 't', "",
                                        "Exit the daemon if no communication occurs after this duration")}};
}

}  // namespace qx::commands
