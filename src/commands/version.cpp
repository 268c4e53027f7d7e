/*
 * Prints the program's version, either through the version command or through a --version switch
 * on the root command, which PrintVersionIfAsked checks before ending the process.
 */
#include <cstdio>
#include <cstdlib>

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

cli::Option RootVersionOption() {
  return cli::BoolOption("version", 0, false, "Print the version of this program (as the version command does)");
}

void PrintVersionIfAsked(cli::Command& cmd) {
  // Only the root command (no parent) reads --version; when it is set, the process exits with
  // status 0 after printing.
  if (cmd.Parent() != nullptr || !cmd.GetBool("version")) return;
  printVersion(cmd, {});
  std::fflush(stdout);
  std::exit(0);
}

cli::CommandSpec VersionCommand() {
  return {.use = "version",
          .shortHelp = "Print the version of this program",
          .pageExamples = "quarrix_ctl version\n# The same\nquarrix_ctl --version",
          .args = cli::ArgRule::Any(),
          .run = printVersion};
}

}  // namespace qx::commands
