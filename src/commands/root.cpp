/*
 * Builds the command tree: a root command that shows help, with the global options and their
 * completion added first and then each group from kGroups in list order. Before any chosen command
 * runs, the root's preRun fills the globals and then prints the version if it was asked for. Main
 * records argv, builds the tree and hands every argument but the program name to cli::Execute,
 * returning its status as the process exit status.
 */
#include "commands/root.h"

#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/global_completion.h"
#include "cli/globals.h"
#include "commands/groups.h"
#include "commands/network_kit.h"

namespace qx::commands {
namespace {

// The groups under the root, in the order they are added.
constexpr cli::CommandSpec (*kGroups[])() = {
    ConfigGroup,         DatasetGroup,      JobGroup,     ListCommand, ReplicationGroup, DaemonCommand,
    DaemonStatusCommand, DaemonStopCommand, ServiceGroup, ShareGroup,  SnapshotGroup,    VersionCommand,
};

}  // namespace

std::unique_ptr<cli::Command> BuildRootCommand() {
  auto root = std::make_unique<cli::Command>(
      cli::CommandSpec{.use = "quarrix_ctl",
                       .pageExamples = "# Store a connection once, then use it\n"
                                       "quarrix_ctl config add prod --host storage1.example --api-key-stdin < key.txt\n"
                                       "quarrix_ctl dataset list -r -o name,used,available\n"
                                       "# The same without a configuration file\n"
                                       "QUARRIX_API_KEY=... quarrix_ctl --host storage1.example dataset list",
                       .body = cli::BodyKind::Help,
                       .options = {RootVersionOption()},
                       .preRun = [](cli::Command& cmd) {
                         cli::FillGlobals(cmd);
                         PrintVersionIfAsked(cmd);
                       }});
  cli::AddGlobalOptions(*root);
  cli::AddGlobalOptionCompletion(*root);
  // Each entry is called to build its spec, and the groups are added in kGroups order.
  for (auto group : kGroups) root->Add(group());
  return root;
}

int Main(int argc, char** argv) {
  RememberArguments(argv);
  auto root = BuildRootCommand();
  // argv[0], the program name, is left out.
  std::vector<std::string> args(argv + 1, argv + argc);
  return cli::Execute(*root, args);
}

}  // namespace qx::commands
