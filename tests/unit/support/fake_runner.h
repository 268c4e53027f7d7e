#pragma once

// A recording ProgramRunner for unit tests: every run is logged with its
// program and arguments and answered from a responder function (or a queue
// of canned runs); PATH lookups answer from a set of installed names.

#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "util/program_runner.h"

namespace qx::testing {

struct RecordedRun {
  std::string name;
  std::vector<std::string> args;

  // The program and its arguments joined with blanks, for compact checks.
  std::string Line() const {
    std::string line = name;
    for (const auto& arg : args) line += " " + arg;
    return line;
  }
};

class FakeRunner : public ProgramRunner {
 public:
  using Responder = std::function<ProgramRun(const RecordedRun&)>;

  std::vector<RecordedRun> runs;
  std::deque<ProgramRun> queued;  // used in order when no responder is set
  Responder responder;
  std::set<std::string> installed{"iscsiadm", "iscsid", "sync"};

  ProgramRun Run(const std::string& name, const std::vector<std::string>& args, Duration) override {
    runs.push_back({name, args});
    if (!installed.contains(name)) return {.failure = NotFound(name)};
    if (responder) return responder(runs.back());
    if (queued.empty()) return {};
    ProgramRun run = queued.front();
    queued.pop_front();
    return run;
  }

  Result<std::string> LookPath(const std::string& name) override {
    if (!installed.contains(name)) return Fail(NotFound(name));
    return "/usr/sbin/" + name;
  }

  // The lines of every run so far.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& run : runs) lines.push_back(run.Line());
    return lines;
  }

  // A run that ended with the status and wrote the texts.
  static ProgramRun Exited(int status, std::string output, std::string errors) {
    ProgramRun run{std::move(output), std::move(errors), "", status};
    if (status != 0) run.failure = "exit status " + std::to_string(status);
    return run;
  }

  static std::string NotFound(const std::string& name) {
    return "exec: \"" + name + "\": executable file not found in $PATH";
  }
};

}  // namespace qx::testing
