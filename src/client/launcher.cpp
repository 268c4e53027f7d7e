#include "client/launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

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

constexpr auto kSocketWait = 500ms;
constexpr auto kMinimumIdleTimeout = 1s;

// What the socket watcher reports to the launcher.
struct WatchState {
  std::mutex mutex;
  std::condition_variable changed;
  bool watching = false;  // the watch is set up (or gave up)
  bool done = false;
  std::optional<Error> error;
};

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

Result<void> launchDaemon(const std::string& executable, const std::string& socketPath,
                          Duration idleTimeout) {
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
    std::thread([state, report, directory, fileName] {
      auto waited = WaitForCreatedDeletedFiles(directory, [&](std::string_view name, bool created, bool) {
        if (name.empty() && !created) report([](WatchState& s) { s.watching = true; });
        return created && !name.empty() && name.find(fileName) != std::string_view::npos;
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

  if (auto launched = launchDaemon(*executable, socketPath, idleTimeout); !launched) return launched;

  auto deadline = std::chrono::steady_clock::now() + kSocketWait;
  std::unique_lock lock(state->mutex);
  state->changed.wait_until(lock, deadline, [&] { return state->done; });
  if (state->error) {
    // Without a working watch the only way left is to give the daemon the
    // whole wait.
    lock.unlock();
    std::this_thread::sleep_until(deadline);
  }
  return {};
}

}  // namespace qx
