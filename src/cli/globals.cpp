/*
 * Keeps the process's single set of global option values in a function-local static and declares
 * the seven persistent options on the root command. FillGlobals reads the values back from a
 * parsed command through GlobalOptionsOf, which takes the API key from the environment when
 * --api-key is empty, and then copies the debug value into the debug switch.
 */
#include "cli/globals.h"

#include <cstdlib>

#include "cli/command.h"
#include "util/debug.h"

namespace qx::cli {

GlobalOptions& Globals() {
  // Built on first use and kept until exit, so the returned reference stays valid.
  static GlobalOptions globals;
  return globals;
}

void AddGlobalOptions(Command& root) {
  auto persistent = [&](Option option) { root.AddOption(option).persistent = true; };
  persistent({"debug", 0, OptionKind::Bool, "false", "Enable debug logs"});
  persistent({"allow-insecure", 0, OptionKind::Bool, "false", "Allow self-signed or non-trusted SSL certificates"});
  persistent(
      {"daemon-socket", 0, OptionKind::String, "", "Override the default daemon socket path (~/qrxdaemon.sock)"});
  persistent({"config-file", 'F', OptionKind::String, "", "Override config filename (~/.quarrix_ctl/config.json)"});
  persistent(
      {"config", 'C', OptionKind::String, "", "Name of config to look up in config.json, defaults to first entry"});
  persistent({"host", 'H', OptionKind::String, "", "Server hostname or ip with optional port or URL"});
  persistent({"api-key", 'K', OptionKind::String, "", "API key",
              "The server's API key, in place of the stored connection's. The process list and the shell "
              "history show it: prefer the QUARRIX_API_KEY environment variable, or config add --api-key-stdin."});
}

GlobalOptions GlobalOptionsOf(const Command& cmd) {
  GlobalOptions g;
  g.debug = cmd.GetBool("debug");
  g.allowInsecure = cmd.GetBool("allow-insecure");
  g.daemonSocket = cmd.GetString("daemon-socket");
  g.configFile = cmd.GetString("config-file");
  g.config = cmd.GetString("config");
  g.host = cmd.GetString("host");
  g.apiKey = cmd.GetString("api-key");
  // An empty --api-key counts as absent, so the environment variable is used.
  if (g.apiKey.empty()) g.apiKey = ApiKeyFromEnvironment();
  return g;
}

void FillGlobals(Command& cmd) {
  // All seven fields are replaced at once, so any values set earlier are overwritten.
  Globals() = GlobalOptionsOf(cmd);
  SetDebug(Globals().debug);
}

std::string ApiKeyFromEnvironment() {
  const char* key = std::getenv(kApiKeyVariable);
  // A variable that is set but empty gives an empty key, the same as an unset one.
  return key ? std::string(key) : std::string();
}

}  // namespace qx::cli
