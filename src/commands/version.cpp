#include "cli/command.h"
#include "commands/groups.h"
#include "util/strings.h"

namespace qx::commands {
namespace {

// The program's version, printed by the version command.
constexpr const char* kVersion = "0.7.7";

Result<void> printVersion(cli::Command&, const std::vector<std::string>&) {
  PrintLine(kVersion);
  return {};
}

}  // namespace

cli::CommandSpec VersionCommand() {
  return {.use = "version",
          .shortHelp = "Print the version of this program",
          .args = cli::ArgRule::Any(),
          .run = printVersion};
}

}  // namespace qx::commands
