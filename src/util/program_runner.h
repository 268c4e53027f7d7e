#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/duration.h"
#include "util/error.h"

namespace qx {

// What one run of a program left behind.
struct ProgramRun {
  std::string output;  // everything it wrote on standard output
  std::string errors;  // everything it wrote on standard error
  // Empty when the program ran and exited with status 0; otherwise the
  // reason in the platform's words ("exit status 21", "signal: killed",
  // "exec: \"x\": executable file not found in $PATH").
  std::string failure;
  // The exit status when the program ended with one; -1 when a signal ended
  // it; 0 when it succeeded or could not be started at all.
  int exitCode = 0;
};

// Runs local programs: the arguments are separate words handed to the
// program as they are, never read by a shell.
class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;

  // Runs the program (looked up in PATH unless the name holds a "/") with
  // the arguments, standard input empty and the environment without secrets
  // (ChildEnvironment), and waits until it has ended; one still running at
  // the limit is ended with its process group and fails.
  // QUARRIX_CTL_PROGRAM_TIMEOUT (a duration) shortens every limit.
  virtual ProgramRun Run(const std::string& name, const std::vector<std::string>& args, Duration limit) = 0;

  // The path under which PATH finds the program, or the lookup's error.
  virtual Result<std::string> LookPath(const std::string& name) = 0;
};

// The runner that starts real processes.
ProgramRunner& SystemProgramRunner();

// Runs the program and returns everything the run left behind.
ProgramRun RunCommandRaw(ProgramRunner& runner, const std::string& name, const std::vector<std::string>& args,
                         Duration limit);

// What RunCommand gives: the standard output of a run that succeeded, or the
// error; the exit code as RunCommandRaw has it.
struct CommandOutput {
  std::string output;
  std::optional<Error> error;
  int exitCode = 0;
};

// Runs the program. Anything on standard error fails the call: the error is
// that text (ending in a line break) followed by the run's failure, if any,
// and standard output is dropped. Otherwise a failed run fails with its
// failure text.
CommandOutput RunCommand(ProgramRunner& runner, const std::string& name, const std::vector<std::string>& args,
                         Duration limit);

}  // namespace qx
