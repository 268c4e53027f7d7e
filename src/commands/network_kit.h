#pragma once

// The parts of the program that open network connections of their own: the
// session daemon and the direct client of the config commands. The command
// program leaves them out, to start quickly, and hands the commands that
// need them to the network program installed beside it, which runs the very
// same command line.

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "util/error.h"

namespace qx::commands {

// Entry points of the network kit.
struct NetworkKit {
  // Runs the daemon command; returns its exit status when it returns at all.
  int (*runDaemon)(const std::vector<std::string>& args, const std::string& timeoutText);
  // Checks a server and API key with the direct client.
  Result<void> (*verifyHost)(std::string_view host, std::string_view apiKey, bool allowInsecure);
  // The body of config login: the interactive dialogue.
  Result<void> (*loginToHost)(cli::Command& cmd, const std::vector<std::string>& args);
};

// The kit this program runs with, or null when it has none.
const NetworkKit* GetNetworkKit();

// Makes this program run the commands that need the kit itself.
void UseNetworkKit(const NetworkKit& kit);

// Keeps the process arguments for handing a command to the network program.
void RememberArguments(char** argv);

// Whether a command handed to the network program leaves the API key
// variable in its environment: only one that reads the key from there does.
enum class KeyVariable { Drop, Keep };

// A run function that runs only with the kit: without it, the process is
// replaced by the network program given the same arguments (and the
// environment without secrets, unless key says to keep the API key).
cli::RunFunc NeedsNetworkKit(cli::RunFunc run, KeyVariable key = KeyVariable::Drop);

}  // namespace qx::commands
