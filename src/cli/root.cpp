/*
 * Assembles the program's command tree: a root command that only prints help, the global options
 * every subcommand can read, and the command groups hung beneath it. The global options are parsed
 * into the tree and copied into the process-wide values by the root's preRun hook before a chosen
 * command runs. Main turns the process arguments into a word list and hands it with the tree to
 * Execute, whose result is the exit status.
 */
#include "cli/root.h"

#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/global_completion.h"
#include "cli/globals.h"
#include "commands/groups.h"

namespace qx::cli {
namespace {

void addGlobalOptions(Command& root) {
  // Each option is added to the root and then marked persistent through the reference AddOption
  // returns.
  auto persistent = [&](Option option) { root.AddOption(option).persistent = true; };
  persistent({"debug", 0, OptionKind::Bool, "false", "Enable debug logs"});
  persistent({"allow-insecure", 0, OptionKind::Bool, "false", "Allow self-signed or non-trusted SSL certificates"});
  persistent({"daemon-socket", 0, OptionKind::String, "",
              "Override the default daemon socket path (~/qrxdaemon.sock)"});
  persistent({"config-file", 'F', OptionKind::String, "", "Override config filename (~/.quarrix_ctl/config.json)"});
  persistent({"config", 'C', OptionKind::String, "", "Name of config to look up in config.json, defaults to first entry"});
  persistent({"host", 'H', OptionKind::String, "", "Server hostname or ip with optional port or URL"});
  persistent({"api-key", 'K', OptionKind::String, "", "API key"});
}

// Copies the parsed global options into the process-wide values.
void fillGlobals(Command& cmd) {
  // This runs as the root's preRun for the chosen command, unless a command nearer to it declares
  // its own preRun, since the parser runs only the first one found upward.
  GlobalOptions& g = Globals();
  g.debug = cmd.GetBool("debug");
  g.allowInsecure = cmd.GetBool("allow-insecure");
  g.daemonSocket = cmd.GetString("daemon-socket");
  g.configFile = cmd.GetString("config-file");
  g.config = cmd.GetString("config");
  g.host = cmd.GetString("host");
  g.apiKey = cmd.GetString("api-key");
}

}  // namespace

std::unique_ptr<Command> BuildRootCommand() {
  // With body Help, a bare "quarrix_ctl" prints its help instead of failing.
  auto root = std::make_unique<Command>(CommandSpec{.use = "quarrix_ctl", .body = BodyKind::Help, .preRun = fillGlobals});
  addGlobalOptions(*root);
  AddGlobalOptionCompletion(*root);
  commands::AddConfigCommands(*root);
  commands::AddDatasetCommands(*root);
  commands::AddListCommand(*root);
  commands::AddReplicationCommands(*root);
  commands::AddDaemonCommand(*root);
  commands::AddServiceCommands(*root);
  commands::AddShareCommands(*root);
  commands::AddSnapshotCommands(*root);
  commands::AddVersionCommand(*root);
  return root;
}

int Main(int argc, char** argv) {
  auto root = BuildRootCommand();
  // The program name in argv[0] is dropped, so the words start with the first subcommand or
  // option.
  std::vector<std::string> args(argv + 1, argv + argc);
  return Execute(*root, args);
}

}  // namespace qx::cli
