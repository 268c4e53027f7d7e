/*
 * Exercises SystemProgramRunner against real processes. Run passes arguments as words, captures
 * both output streams, reports the exit status or signal as text, and at its limit stops the
 * program with its process group. RunCommand turns any standard error or nonzero status into an
 * error. LookPath is tested in a temporary directory whose PATH the fixture sets and restores.
 */
#include "util/program_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

namespace qx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far beyond what any of these runs takes.
constexpr Duration kLimit = std::chrono::minutes(5);

ProgramRun runShell(const std::string& script) { return SystemProgramRunner().Run("sh", {"-c", script}, kLimit); }

// A program still running at its limit is ended with what it started: the
// run fails with the limit named, whether the program holds its output open
// or closed it.
TEST(ProgramRunner, AProgramPastItsLimitIsEndedWithItsGroup) {
  // The first script keeps a background sleep and its output open. The second closes both streams
  // at once, so the end of output cannot signal the end of the run.
  const char* scripts[] = {"printf partial; sleep 600 & sleep 600", "exec >/dev/null 2>&1; sleep 600"};
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    auto started = std::chrono::steady_clock::now();
    auto run = SystemProgramRunner().Run("sh", {"-c", script}, std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(run.failure, "sh did not end within 300ms and was stopped");
    EXPECT_EQ(run.exitCode, -1);
  }
  // The first script's background sleep was in the group: nothing is left.
  EXPECT_NE(std::system("pgrep -f '^sleep 600$' >/dev/null"), 0);
}

TEST(ProgramRunner, CapturesBothStreamsAndTheExitStatus) {
  auto run = runShell("printf 'out\\n'; printf 'err\\n' >&2; exit 21");
  EXPECT_EQ(run.output, "out\n");
  EXPECT_EQ(run.errors, "err\n");
  EXPECT_EQ(run.exitCode, 21);
  EXPECT_EQ(run.failure, "exit status 21");

  auto ok = runShell("printf done");
  EXPECT_EQ(ok.output, "done");
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.failure, "");
}

TEST(ProgramRunner, PassesArgumentsAsWordsWithoutAShell) {
  // printf reuses its format for each argument, so each word comes back followed by a bar. The
  // substitution, the glob and the empty word arrive unchanged because no shell reads them.
  auto run = SystemProgramRunner().Run("printf", {"%s|", "a b", "$(echo x); rm -rf /nothing", "*", ""}, kLimit);
  EXPECT_EQ(run.output, "a b|$(echo x); rm -rf /nothing|*||");
  EXPECT_EQ(run.failure, "");
}

TEST(ProgramRunner, LargeOutputOnBothStreamsDoesNotBlock) {
  // Three million bytes on standard error before any standard output would fill an unread pipe, so
  // both streams must be drained together. Standard error totals four million bytes.
  auto run = runShell("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; head -c 1000000 /dev/zero >&2");
  EXPECT_EQ(run.output.size(), 2000000u);
  EXPECT_EQ(run.errors.size(), 4000000u);
  EXPECT_EQ(run.exitCode, 0);
}

TEST(ProgramRunner, StandardInputIsEmpty) {
  // cat copies standard input until it ends, so empty output with status 0 shows that the child's
  // input is empty and already at its end.
  auto run = SystemProgramRunner().Run("cat", {}, kLimit);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.exitCode, 0);
}

TEST(ProgramRunner, SignalEndsWithMinusOne) {
  auto run = runShell("kill -KILL $$");
  EXPECT_EQ(run.exitCode, -1);
  EXPECT_EQ(run.failure, "signal: killed");
}

TEST(ProgramRunner, MissingProgramFailsToStartWithExitCodeZero) {
  // A program that cannot be found gives exit code 0, so callers must read failure, not exitCode,
  // to learn that nothing ran.
  auto run = SystemProgramRunner().Run("qx-no-such-program", {"x"}, kLimit);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.failure, "exec: \"qx-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(run.output, "");
}

TEST(ProgramRunner, ChildInheritsNoDescriptorAndLeavesNoZombie) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // The shell prints its pid, then lists its own descriptors. Only 0, 1 and 2 may appear, so the
  // descriptor opened above without close-on-exec must not reach it.
  auto run = runShell("echo $$; ls /proc/$$/fd");
  close(leaked);
  auto newline = run.output.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(run.output.substr(newline + 1), "0\n1\n2\n");
  // The child was reaped: it is no longer a child of this process.
  pid_t child = std::stoi(run.output.substr(0, newline));
  errno = 0;
  // A child that was reaped is no longer ours, so waitpid fails with ECHILD. A zombie left behind
  // would instead be reaped here and return its pid.
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunCommand, StandardErrorMakesTheError) {
  struct Case {
    std::string script;
    std::string output;
    std::optional<std::string> error;
    int exitCode;
  } cases[] = {
      {"printf 'out\\n'", "out\n", std::nullopt, 0},
      // Anything on standard error fails, even with status 0.
      {"printf out; printf 'warn' >&2", "", "warn\n", 0},
      {"printf out; printf 'iscsiadm: No active sessions.\\n' >&2; exit 21", "",
       "iscsiadm: No active sessions.\nexit status 21", 21},
      {"printf out; exit 3", "", "exit status 3", 3},
  };
  for (const auto& c : cases) {
    // Output is returned only without an error. In the failing cases output is empty although the
    // script printed some, and the error puts standard error first, then the exit status text.
    auto result = RunCommand(SystemProgramRunner(), "sh", {"-c", c.script}, kLimit);
    EXPECT_EQ(result.output, c.output) << c.script;
    EXPECT_EQ(result.exitCode, c.exitCode) << c.script;
    ASSERT_EQ(result.error.has_value(), c.error.has_value()) << c.script;
    if (c.error) {
      EXPECT_EQ(result.error->message, *c.error);
    }
  }
  auto missing = RunCommand(SystemProgramRunner(), "qx-no-such-program", {}, kLimit);
  EXPECT_EQ(missing.exitCode, 0);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message, "exec: \"qx-no-such-program\": executable file not found in $PATH");
}

class LookPathFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qx-path-XXXXXX";
    dir = mkdtemp(pattern);
    fs::create_directory(dir + "/a");
    fs::create_directory(dir + "/b");
    write(dir + "/a/tool", 0644);  // not executable: skipped
    write(dir + "/b/tool", 0755);
    fs::create_directory(dir + "/b/dir");  // a directory is no program
    write(dir + "/a/dir", 0755);
    const char* old = std::getenv("PATH");
    savedPath = old ? old : "";
  }
  void TearDown() override {
    setenv("PATH", savedPath.c_str(), 1);
    fs::remove_all(dir);
  }
  static void write(const std::string& path, int mode) {
    std::ofstream(path) << "#!/bin/sh\necho ran\n";
    chmod(path.c_str(), static_cast<mode_t>(mode));
  }
  std::string dir;
  std::string savedPath;
};

TEST_F(LookPathFixture, FindsTheFirstExecutableFileInPathOrder) {
  setenv("PATH", (dir + "/a:" + dir + "/b").c_str(), 1);
  struct Case {
    std::string name;
    std::string found;  // empty: not found
  } cases[] = {
      {"tool", dir + "/b/tool"},
      {"dir", dir + "/a/dir"},
      {"missing", ""},
      {dir + "/b/tool", dir + "/b/tool"},
  };
  // A name containing a slash is returned as given. A bare name searches the PATH entries in order
  // and skips a file that is not executable and a directory.
  for (const auto& c : cases) {
    auto found = SystemProgramRunner().LookPath(c.name);
    if (c.found.empty()) {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().message, "exec: \"" + c.name + "\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(found) << c.name << ": " << found.error().message;
      EXPECT_EQ(*found, c.found);
    }
  }
  auto run = SystemProgramRunner().Run("tool", {}, kLimit);
  EXPECT_EQ(run.output, "ran\n");
}

TEST_F(LookPathFixture, EmptyAndRelativeEntriesAreNotSearched) {
  const fs::path saved = fs::current_path();
  fs::current_path(dir + "/b");
  // The working directory b holds an executable tool. An empty entry, a dot or a relative entry
  // must not be searched, so none of these PATH values finds it.
  for (const char* path : {":", ".", "dir/..", ""}) {
    setenv("PATH", path, 1);
    EXPECT_FALSE(SystemProgramRunner().LookPath("tool")) << '"' << path << '"';
  }
  setenv("PATH", (std::string(".:") + dir + "/b").c_str(), 1);
  EXPECT_EQ(SystemProgramRunner().LookPath("tool").value_or(""), dir + "/b/tool");
  fs::current_path(saved);
}

TEST_F(LookPathFixture, ExplicitPathIsCheckedNotSearched) {
  setenv("PATH", "", 1);
  // A path with a slash is checked as it stands, so a file there that is not executable gives
  // permission denied rather than not found.
  auto notExecutable = SystemProgramRunner().LookPath(dir + "/a/tool");
  ASSERT_FALSE(notExecutable);
  EXPECT_EQ(notExecutable.error().message, "exec: \"" + dir + "/a/tool\": permission denied");
  EXPECT_FALSE(SystemProgramRunner().LookPath("tool"));
}

}  // namespace
}  // namespace qx
