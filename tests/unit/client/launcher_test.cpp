/*
 * Tests how the launcher builds the daemon's command line and starts the daemon. launchDaemon is
 * run against a shell script that writes a report of what it received: its arguments, its standard
 * streams and whether descriptor 57 is open. WaitForCreatedDeletedFiles, watching a temporary
 * directory, picks up that report.
 */
#include "client/launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "util/file_wait.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DaemonArguments, Cases) {
  struct Case {
    Duration timeout;
    // A 180s time-out becomes -t 3m0s, while 500ms and 0s add no -t at all.
    std::vector<std::string> want;
  } cases[] = {
      {180s, {"/bin/qc", "daemon", "-t", "3m0s", "/home/u/qrxdaemon.sock"}},
      {500ms, {"/bin/qc", "daemon", "/home/u/qrxdaemon.sock"}},
      {0s, {"/bin/qc", "daemon", "/home/u/qrxdaemon.sock"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daemonArguments("/bin/qc", "/home/u/qrxdaemon.sock", c.timeout), c.want);
  }
}

// The started program sees the arguments, null standard streams and none of
// the launcher's other descriptors.
TEST(LaunchDaemon, StartsTheProgramDetachedFromTheCommand) {
  char pattern[] = "/tmp/qx-launch-XXXXXX";
  std::string dir = mkdtemp(pattern);
  std::string script = dir + "/fake-daemon";
  // The script writes to a .tmp file and then hard-links it as out, so out appears only with its
  // full content and the wait never reads a half-written report.
  std::ofstream(script) << "#!/bin/sh\n"
                           "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                           "{ printf '%s\\n' \"$0\" \"$@\" \"$streams\";\n"
                           "  [ -e /proc/$$/fd/57 ] && echo leaked || echo closed; } > \"$QX_LAUNCH_OUT.tmp\"\n"
                           "ln \"$QX_LAUNCH_OUT.tmp\" \"$QX_LAUNCH_OUT\"\n";
  chmod(script.c_str(), 0755);
  setenv("QX_LAUNCH_OUT", (dir + "/out").c_str(), 1);
  // dup2 onto 57 gives a copy without close-on-exec, so only the launcher itself can keep it from
  // reaching the script.
  int leak = ::dup2(::open("/dev/zero", O_RDONLY), 57);  // no close-on-exec
  ASSERT_EQ(leak, 57);

  // The wait runs on a thread of its own, left behind if the file never comes.
  auto task = std::make_shared<std::packaged_task<Result<void>()>>([dir, script] {
    return WaitForCreatedDeletedFiles(dir, [&](std::string_view name, bool created, bool) {
      // The launch happens inside the wait, on the callback's call with an empty name and no
      // creation, so the report cannot appear before the directory is watched.
      if (name.empty() && !created) {
        EXPECT_TRUE(launchDaemon(script, "qrx.sock", 180s));
      }
      // Returning true when out is created ends the wait.
      return created && name == "out";
    });
  });
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  ::close(57);
  std::ifstream in(dir + "/out");
  std::stringstream text;
  text << in.rdbuf();
  // $0 is the script path, then come the four arguments, then the three standard streams, then the
  // verdict on descriptor 57.
  EXPECT_EQ(text.str(), script + "\ndaemon\n-t\n3m0s\nqrx.sock\n/dev/null\n/dev/null\n/dev/null\nclosed\n");
  fs::remove_all(dir);
}

TEST(LaunchDaemon, FailureToStart) {
  auto launched = launchDaemon("/nonexistent/quarrix_ctl", "/tmp/x.sock", 180s);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message,
            "Failed to launch daemon: fork/exec /nonexistent/quarrix_ctl: no such file or directory");
}

}  // namespace
}  // namespace qx
