#include <cstdio>

#include "cli/command.h"
#include "commands/groups.h"

namespace qx::commands {

// The program's version, printed by the version command.
constexpr const char* kVersion = "0.7.7";

void AddVersionCommand(cli::Command& root) {
  root.Add({.use = "version",
            .shortHelp = "Print the version of this program",
            .args = cli::ArgRule::Any(),
            .run = [](cli::Command&, const std::vector<std::string>&) -> Result<void> {
              std::printf("%s\n", kVersion);
              return {};
            }});
}

}  // namespace qx::commands
