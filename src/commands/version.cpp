#include "cli/command.h"
#include "commands/groups.h"
#include "util/build_info.h"
#include "util/strings.h"

namespace qx::commands {
namespace {

Result<void> printVersion(cli::Command&, const std::vector<std::string>&) {
  PrintLine(kProgramVersion);
  return {};
}

}  // namespace

cli::CommandSpec VersionCommand() {
  return {.use = "version",
          .shortHelp = "Print the version of this program",
          .pageExamples = "quarrix_ctl version",
          .args = cli::ArgRule::Any(),
          .run = printVersion};
}

}  // namespace qx::commands
