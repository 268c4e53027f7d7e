#include "daemon/run_daemon.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "daemon/daemon_context.h"
#include "net/unix_http.h"
#include "net/unix_listener.h"
#include "util/duration.h"
#include "util/log.h"
#include "util/strings.h"

namespace qx {

namespace {

// The signals that end the daemon.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void printLine(const std::string& line) {
  PrintLine(line);
  std::fflush(stdout);
}

// Waits for a stop signal, or for the idle timer when there is one.
void waitForEnd(DaemonContext& ctx) {
  sigset_t set = stopSignals();
  for (;;) {
    auto deadline = ctx.Deadline();
    int signal = 0;
    if (deadline) {
      auto remaining = *deadline - std::chrono::steady_clock::now();
      if (remaining <= std::chrono::steady_clock::duration::zero()) {
        LogLine("qrxdaemon timed out (" + FormatDuration(ctx.timeoutValue) + " elapsed)");
        return;
      }
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
      auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining - seconds);
      timespec wait{static_cast<time_t>(seconds.count()), static_cast<long>(nanos.count())};
      signal = sigtimedwait(&set, nullptr, &wait);
    } else {
      signal = sigwaitinfo(&set, nullptr);
    }
    if (signal > 0) {
      if (deadline) LogLine("qrxdaemon exiting");
      return;
    }
  }
}

// Ends the daemon: stops accepting, drops every server connection, removes
// the socket file (if it is still ours) and exits with status 0.
[[noreturn]] void shutDown(DaemonContext& ctx, net::UnixListener& listener) {
  listener.Shutdown();
  for (auto& session : ctx.AllSessions()) session->conn->CloseNetwork();
  listener.RemoveSocketFileIfOurs();
  std::fflush(stdout);
  std::fflush(stderr);
  // Request and reader threads may still run: leave without unwinding them.
  _exit(0);
}

void serveConnection(DaemonContext& ctx, int fd) {
  auto uid = net::PeerUid(fd);
  if (!uid || *uid != ::geteuid()) {
    LogLine("Refused a connection from user id " + (uid ? std::to_string(*uid) : std::string("unknown")));
    ::close(fd);
    return;
  }
  net::ServeHttpConnection(fd, [&ctx](const net::HttpRequest& request) { return ctx.ServeHTTP(request); });
}

// Serves every accepted connection on a thread of its own. Threads that
// finish wait a while for the next connection instead of ending, since
// starting a thread costs more than a short request.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(DaemonContext& ctx) : ctx_(ctx) {}

  void Dispatch(int fd) {
    std::unique_lock lock(mtx_);
    pending_.push_back(fd);
    if (idle_ >= pending_.size()) {
      cv_.notify_one();
      return;
    }
    lock.unlock();
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // No new thread: a running one takes the connection when it is free.
    }
  }

 private:
  static constexpr auto kIdleThreadLife = std::chrono::seconds(10);

  void work() {
    std::unique_lock lock(mtx_);
    for (;;) {
      if (!pending_.empty()) {
        int fd = pending_.front();
        pending_.pop_front();
        lock.unlock();
        serveConnection(ctx_, fd);
        lock.lock();
        continue;
      }
      ++idle_;
      bool woken = cv_.wait_for(lock, kIdleThreadLife, [&] { return !pending_.empty(); });
      --idle_;
      if (!woken) return;
    }
  }

  DaemonContext& ctx_;
  std::mutex mtx_;
  std::condition_variable cv_;
  std::deque<int> pending_;
  std::size_t idle_ = 0;
};

}  // namespace

int RunDaemon(const std::string& socketPath, const std::string& timeoutText) {
  Duration timeout = Duration::zero();
  if (!timeoutText.empty()) {
    auto parsed = ParseDuration(timeoutText);
    if (!parsed) LogFatal("Error: could not parse duration \"" + timeoutText + "\":" + parsed.error().message);
    timeout = *parsed;
  }
  printLine("Serving on " + socketPath);
  if (timeout != Duration::zero()) printLine("With a daemon timeout of " + FormatDuration(timeout));

  auto listener = net::UnixListener::Listen(socketPath);
  if (!listener) {
    printLine("Listen error: " + listener.error().message);
    return 0;
  }
  // Every thread started from here on blocks the stop signals, so that only
  // the watcher receives them; a vanished client must not kill the daemon.
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // The context lives until the process ends: request threads may outlive
  // this function's frame only through _exit, never by unwinding.
  DaemonContext& ctx = *new DaemonContext(timeout);
  ctx.UpdateCountdown();
  net::UnixListener& socket = **listener;
  std::thread watcher([&ctx, &socket] {
    waitForEnd(ctx);
    shutDown(ctx, socket);
  });

  auto& threads = *new ConnectionThreads(ctx);
  while (auto fd = socket.Accept()) threads.Dispatch(*fd);
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  return 0;
}

int RunDaemonCommand(const std::vector<std::string>& args, const std::string& timeoutText) {
  std::string socketPath = args.empty() ? std::string() : args.front();
  if (socketPath.empty()) LogFatal("Error: path to server socket was not provided");
  return RunDaemon(socketPath, timeoutText);
}

}  // namespace qx
