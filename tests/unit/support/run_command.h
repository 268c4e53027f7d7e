#pragma once

// Runs a command body against the recording fake session: the real command
// tree parses the words, so options and argument rules apply as in the
// product, and the body gets the fake in place of the session the wrapper
// would open.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/root.h"
#include "fake_session.h"

namespace qx::testing {

// A command body as the groups declare it.
using CommandBody = std::function<Result<void>(cli::Command&, Session&, const std::vector<std::string>&)>;

// The command words followed by more words.
inline std::vector<std::string> Concat(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// What one run gave: the body's result and what it printed.
struct CommandRun {
  Result<void> result;
  std::string out;
};

// Parses argv with the real command tree and runs body with the session;
// returns the body's result ("the body did not run" when parsing stopped
// first) and its standard output. Standard error is swallowed.
inline CommandRun RunCommandCapturing(FakeSession& session, const std::vector<std::string>& argv,
                                      const CommandBody& body) {
  auto root = commands::BuildRootCommand();
  cli::Command* cmd = root.get();
  for (const auto& word : argv) {
    cli::Command* child = cmd->FindChild(word);
    if (!child) break;
    cmd = child;
  }
  std::optional<Result<void>> result;
  cmd->Spec().run = [&](cli::Command& command, const std::vector<std::string>& args) {
    result = body(command, session, args);
    return *result;
  };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  cli::Execute(*root, argv);
  ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  return {result.value_or(Fail("the body did not run")), std::move(out)};
}

// Checks a body's result: success when error is empty, else exactly that error.
inline void ExpectOutcome(const Result<void>& result, const std::string& error, const std::string& label) {
  if (error.empty()) {
    EXPECT_TRUE(result.has_value()) << label << ": " << result.error().message;
  } else {
    ASSERT_FALSE(result.has_value()) << label;
    EXPECT_EQ(result.error().message, error) << label;
  }
}

// The same, keeping only the body's result.
inline Result<void> RunCommand(FakeSession& session, const std::vector<std::string>& argv, const CommandBody& body) {
  return RunCommandCapturing(session, argv, body).result;
}

}  // namespace qx::testing
