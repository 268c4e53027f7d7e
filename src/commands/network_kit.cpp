#include "commands/network_kit.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "client/launcher.h"
#include "util/child_environment.h"
#include "util/os_error.h"

namespace qx::commands {

namespace {

const NetworkKit* linkedKit = nullptr;
char** processArguments = nullptr;

// Replaces the process by the network program with the same arguments;
// returns only when that fails.
Error handOver(KeyVariable key) {
  auto program = NetworkProgramPath();
  if (!program) return program.error();
  std::fflush(stdout);
  std::fflush(stderr);
  if (processArguments) {
    char* first = processArguments[0];
    processArguments[0] = program->data();
    if (key == KeyVariable::Keep) {
      ::execv(program->c_str(), processArguments);
    } else {
      ChildEnvironment environment;
      ::execve(program->c_str(), processArguments, environment.Get());
    }
    processArguments[0] = first;
  }
  return Error{PathErrorText("exec", *program, processArguments ? errno : ENOEXEC)};
}

}  // namespace

const NetworkKit* GetNetworkKit() { return linkedKit; }

void UseNetworkKit(const NetworkKit& kit) { linkedKit = &kit; }

void RememberArguments(char** argv) { processArguments = argv; }

cli::RunFunc NeedsNetworkKit(cli::RunFunc run, KeyVariable key) {
  return [run = std::move(run), key](cli::Command& cmd, const std::vector<std::string>& args) -> Result<void> {
    if (linkedKit) return run(cmd, args);
    // The command line was accepted: a missing program is no usage error.
    cmd.SilenceUsage();
    return Fail(handOver(key));
  };
}

}  // namespace qx::commands
