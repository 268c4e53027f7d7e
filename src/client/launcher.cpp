#include "client/launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "util/file_wait.h"
#include "util/os_error.h"

extern char** environ;

namespace qx {

namespace {

using namespace std::chrono_literals;

// How long a launched daemon may take to put its socket in place, unless it
// ends before.
constexpr auto kSocketWait = 10s;
constexpr auto kMinimumIdleTimeout = 1s;

// What the socket watcher and the daemon's reaper report to the launcher.
struct WatchState {
  std::mutex mutex;
  std::condition_variable changed;
  bool watching = false;  // the watch is set up (or gave up)
  bool done = false;      // the socket is in place, or the watch failed
  bool ended = false;     // the daemon process ended
  std::optional<Error> error;
};

bool isSocket(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

Result<std::string> currentExecutable() {
  std::string path(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return Fail(PathErrorText("readlink", "/proc/self/exe", errno));
  path.resize(static_cast<std::size_t>(n));
  // A replaced or deleted program file is still reachable through /proc.
  if (access(path.c_str(), X_OK) != 0) return std::string("/proc/self/exe");
  return path;
}

}  // namespace

std::vector<std::string> daemonArguments(const std::string& executable, const std::string& socketPath,
                                         Duration idleTimeout) {
  std::vector<std::string> args{executable, "daemon"};
  if (idleTimeout >= kMinimumIdleTimeout) {
    args.push_back("-t");
    args.push_back(FormatDuration(idleTimeout));
  }
  args.push_back(socketPath);
  return args;
}

namespace {

Result<pid_t> spawnDaemon(const std::string& executable, const std::string& socketPath, Duration idleTimeout) {
  auto args = daemonArguments(executable, socketPath, idleTimeout);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The daemon outlives the command: it must not hold any of its descriptors
  // (a lock file above all).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A session of its own keeps the daemon out of the terminal's process
  // group: an interrupt typed at the command that started it leaves it be.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int error = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return Fail("Failed to launch daemon: " + PathErrorText("fork/exec", executable, error));
  return pid;
}

}  // namespace

Result<void> launchDaemon(const std::string& executable, const std::string& socketPath,
                          Duration idleTimeout) {
  auto pid = spawnDaemon(executable, socketPath, idleTimeout);
  if (!pid) return Fail(pid.error());
  return {};
}

Result<void> launchDaemonAndAwaitSocket(const std::string& socketPathIn, Duration idleTimeout) {
  auto executable = currentExecutable();
  if (!executable) return Fail(executable.error());
  std::string socketPath = socketPathIn.find('/') == std::string::npos ? "./" + socketPathIn : socketPathIn;
  auto slash = socketPath.rfind('/');
  std::string fileName = socketPath.substr(slash + 1);
  std::string directory = slash == 0 ? "/" : socketPath.substr(0, slash);

  auto state = std::make_shared<WatchState>();
  auto report = [state](auto&& update) {
    std::lock_guard lock(state->mutex);
    update(*state);
    state->changed.notify_all();
  };
  try {
    std::thread([state, report, directory, fileName, socketPath] {
      // The daemon puts its socket in place only once it accepts
      // connections, so the wait ends when the socket itself is there.
      auto waited = WaitForCreatedDeletedFiles(directory, [&](std::string_view name, bool created, bool) {
        if (name.empty() && !created) report([](WatchState& s) { s.watching = true; });
        if (!name.empty() && !(created && name.find(fileName) != std::string_view::npos)) return false;
        return isSocket(socketPath);
      });
      report([&](WatchState& s) {
        s.watching = true;
        s.done = true;
        if (!waited) s.error = waited.error();
      });
    }).detach();
    // Launch only once the watch is set up, so that the creation is seen.
    std::unique_lock lock(state->mutex);
    state->changed.wait_for(lock, kSocketWait, [&] { return state->watching; });
  } catch (const std::system_error&) {
    state->error = Error{"no watcher thread"};
  }

  auto pid = spawnDaemon(*executable, socketPath, idleTimeout);
  if (!pid) return Fail(pid.error());
  try {
    // A daemon that ends without its socket (it could not listen) ends the
    // wait; reaping it here also leaves no zombie behind.
    std::thread([state, report, pid = *pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      report([](WatchState& s) { s.ended = true; });
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the wait is bounded by its time limit alone.
  }

  auto deadline = std::chrono::steady_clock::now() + kSocketWait;
  std::unique_lock lock(state->mutex);
  state->changed.wait_until(lock, deadline, [&] { return state->done || state->ended; });
  if (state->error) {
    // Without a working watch, look for the socket now and then.
    constexpr auto kLookAgain = 10ms;
    while (!state->ended && !isSocket(socketPath) && std::chrono::steady_clock::now() < deadline) {
      state->changed.wait_for(lock, kLookAgain);
    }
  }
  return {};
}

}  // namespace qx
