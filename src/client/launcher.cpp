#include "client/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "util/child_environment.h"
#include "util/file_wait.h"
#include "util/files.h"
#include "util/os_error.h"

namespace qx {

namespace {

using namespace std::chrono_literals;

// How long a launched daemon may take to put its socket in place, unless it
// ends before.
constexpr auto kSocketWait = 10s;
constexpr auto kMinimumIdleTimeout = 1s;

bool isSocket(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The path of the running executable as the system knows it.
Result<std::string> selfLink() {
  std::string path(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return Fail(PathErrorText("readlink", "/proc/self/exe", errno));
  path.resize(static_cast<std::size_t>(n));
  return path;
}

}  // namespace

Result<std::string> NetworkProgramPath() {
  auto self = TRY(selfLink());
  auto slash = self.rfind('/');
  if (self.compare(slash + 1, std::string::npos, kNetworkProgramName) != 0) {
    return self.substr(0, slash + 1) + std::string(kNetworkProgramName);
  }
  // A replaced or deleted program file is still reachable through /proc.
  if (access(self.c_str(), X_OK) != 0) return std::string("/proc/self/exe");
  return self;
}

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
  // The daemon gets keys only with requests, never from its environment.
  ChildEnvironment environment;
  pid_t pid = 0;
  int error = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environment.Get());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return Fail("Failed to launch daemon: " + PathErrorText("fork/exec", executable, error));
  return pid;
}

}  // namespace

Result<void> launchDaemon(const std::string& executable, const std::string& socketPath, Duration idleTimeout) {
  TRY(spawnDaemon(executable, socketPath, idleTimeout));
  return {};
}

Result<void> launchDaemonAndAwaitSocket(const std::string& socketPathIn, Duration idleTimeout) {
  auto executable = TRY(NetworkProgramPath());
  std::string socketPath = socketPathIn.find('/') == std::string::npos ? "./" + socketPathIn : socketPathIn;
  auto slash = socketPath.rfind('/');
  std::string fileName = socketPath.substr(slash + 1);
  std::string directory = slash == 0 ? "/" : socketPath.substr(0, slash);
  auto deadline = std::chrono::steady_clock::now() + kSocketWait;

  // The watch is in place before the daemon starts, so that the creation of
  // its socket is seen; this thread waits on it itself (a hand-over to
  // another thread costs milliseconds on a busy machine).
  auto watch = DirectoryWatch::Open(directory);
  auto pid = TRY(spawnDaemon(executable, socketPath, idleTimeout));
  // A daemon that ends without its socket (it could not listen) ends the
  // wait.
  UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto socketPlaced = [&](std::string_view name, bool created, bool) {
    // The daemon puts its socket in place only once it accepts connections,
    // so the wait ends when the socket itself is there.
    if (!name.empty() && !(created && name.find(fileName) != std::string_view::npos)) return false;
    return isSocket(socketPath);
  };
  Result<bool> waited = watch ? Result<bool>(socketPlaced("", false, false)) : Fail(watch.error());
  if (waited && !*waited) waited = watch->WaitUntil(socketPlaced, deadline, ended.Get());
  if (!waited) {
    // Without a working watch, look for the socket now and then.
    constexpr auto kLookAgain = 10ms;
    while (!isSocket(socketPath) && std::chrono::steady_clock::now() < deadline) {
      pollfd daemonEnd{ended.Get(), POLLIN, 0};
      if (::poll(&daemonEnd, ended.Valid() ? 1 : 0, static_cast<int>(kLookAgain.count())) > 0) break;
    }
  }
  if (watch) std::move(*watch).CloseInBackground();
  // A daemon that has ended already leaves no zombie behind.
  bool daemonEnded = ::waitpid(pid, nullptr, WNOHANG) == pid;
  if (daemonEnded && !isSocket(socketPath)) {
    // Its own words went nowhere: the directory tells why, as a rule.
    std::string why;
    if (::access(directory.c_str(), W_OK | X_OK) != 0) why = ": " + directory + ": " + ErrnoText(errno);
    return Fail("the daemon could not listen at " + socketPath + why +
                "; choose another socket path with --daemon-socket");
  }
  return {};
}

}  // namespace qx
