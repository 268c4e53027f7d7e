#include "daemon/run_daemon.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "daemon/daemon_context.h"
#include "net/unix_http.h"
#include "net/unix_listener.h"
#include "net/ws_connection.h"
#include "util/duration.h"
#include "util/log.h"
#include "util/strings.h"

namespace qx {

namespace {

// How long the queue of an exiting daemon must stay empty before it stops
// answering connections that were under way when its file went.
constexpr std::chrono::milliseconds kDrainQuietTime{200};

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

// Ends the daemon: removes the socket file (if it is still ours) so that no
// new command reaches it, stops accepting, drops every server connection and
// exits with status 0. Only the first caller gets through.
[[noreturn]] void shutDown(DaemonContext& ctx, net::UnixListener& listener) {
  static std::mutex once;
  once.lock();  // never unlocked: the process ends here
  listener.RemoveSocketFileIfOurs();
  listener.Shutdown();
  for (auto& session : ctx.AllSessions()) session->conn->CloseNetwork();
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
    ctx.EndWork();
    return;
  }
  net::RequestHooks hooks{[&ctx] { ctx.BeginWork(); }, [&ctx] { ctx.EndWork(); }};
  net::ServeHttpConnection(
      fd, [&ctx](const net::HttpRequest& request) { return ctx.ServeHTTP(request); }, hooks);
}

// A positive duration from the environment, or the fallback.
Duration durationSetting(const char* name, Duration fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  auto parsed = ParseDuration(text);
  return parsed && *parsed > Duration::zero() ? *parsed : fallback;
}

// A test switch: how long the daemon waits before it opens its socket, as a
// slow start would.
Duration startDelay() { return durationSetting("QUARRIX_CTL_DAEMON_START_DELAY", Duration::zero()); }

// How often sessions are pinged (a setting, so that tests need not wait).
Duration keepAliveInterval() {
  return durationSetting("QUARRIX_CTL_DAEMON_KEEPALIVE", DaemonContext::kKeepAliveInterval);
}

// Serves every accepted connection on a thread of its own. Threads that
// finish wait a while for the next connection instead of ending, since
// starting a thread costs more than a short request.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(DaemonContext& ctx) : ctx(ctx) {}

  void Dispatch(int fd) {
    std::unique_lock lock(mtx);
    pending_.push_back(fd);
    if (idle_ >= pending_.size()) {
      cv.notify_one();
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
    std::unique_lock lock(mtx);
    for (;;) {
      if (!pending_.empty()) {
        int fd = pending_.front();
        pending_.pop_front();
        lock.unlock();
        serveConnection(ctx, fd);
        lock.lock();
        continue;
      }
      ++idle_;
      bool woken = cv.wait_for(lock, kIdleThreadLife, [&] { return !pending_.empty(); });
      --idle_;
      if (!woken) return;
    }
  }

  DaemonContext& ctx;
  std::mutex mtx;
  std::condition_variable cv;
  std::deque<int> pending_;
  std::size_t idle_ = 0;
};

}  // namespace

int RunDaemon(const std::string& socketPath, const std::string& timeoutText) {
  // The stop signals are blocked before the socket exists, in this thread
  // and every thread started from it, so that only the watcher receives
  // them: a signal at any moment ends the daemon through its clean exit.
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Duration timeout = Duration::zero();
  if (!timeoutText.empty()) {
    auto parsed = ParseDuration(timeoutText);
    if (parsed && *parsed < Duration::zero()) parsed = Fail("time: negative duration \"" + timeoutText + "\"");
    if (!parsed) LogFatal("Error: could not parse duration \"" + timeoutText + "\":" + parsed.error().message);
    timeout = *parsed;
  }
  printLine("Serving on " + socketPath);
  if (timeout != Duration::zero()) printLine("With a daemon timeout of " + FormatDuration(timeout));

  if (auto delay = startDelay(); delay > Duration::zero()) std::this_thread::sleep_for(delay);
  auto listener = net::UnixListener::Listen(socketPath);
  if (!listener) {
    printLine("Listen error: " + listener.error().message);
    return 0;
  }

  // The context lives until the process ends: request threads may outlive
  // this function's frame only through _exit, never by unwinding.
  DaemonContext& ctx = *new DaemonContext(timeout, net::ConnectWebSocket, keepAliveInterval());
  net::UnixListener& socket = **listener;
  // The signal watcher ends the daemon at once; the idle timer stops the
  // accepting, and this thread then answers what was accepted and ends it.
  std::thread([&ctx, &socket] {
    sigset_t stop = stopSignals();
    while (sigwaitinfo(&stop, nullptr) <= 0) {
    }
    if (ctx.Deadline()) LogLine("qrxdaemon exiting");
    shutDown(ctx, socket);
  }).detach();
  if (ctx.Deadline()) {
    std::thread([&ctx, &socket] {
      ctx.WaitForIdleTimeout();
      LogLine("qrxdaemon timed out (" + FormatDuration(ctx.timeoutValue) + " elapsed)");
      socket.Stop();
    }).detach();
  }

  // The first session's TLS handshake needs the trust store: it is read
  // while the first command is still on its way.
  try {
    std::thread(net::PrepareTls).detach();
  } catch (const std::system_error&) {
    // It is read at the first connection instead.
  }

  auto& threads = *new ConnectionThreads(ctx);
  auto dispatch = [&](int fd) {
    ctx.BeginWork();
    threads.Dispatch(fd);
  };
  while (auto fd = socket.Accept()) dispatch(*fd);
  // Idle exit, or a broken socket: no new command can reach this daemon
  // once its file is gone; what was already accepted or is still queued is
  // answered before the daemon ends.
  // A client whose connect was under way while the file went may still be
  // queued a moment later: the queue is drained until it stays empty for a
  // short quiet time.
  socket.RemoveSocketFileIfOurs();
  while (auto fd = socket.AcceptWithin(kDrainQuietTime)) dispatch(*fd);
  ctx.WaitUntilIdle();
  shutDown(ctx, socket);
}

int RunDaemonCommand(const std::vector<std::string>& args, const std::string& timeoutText) {
  std::string socketPath = args.empty() ? std::string() : args.front();
  if (socketPath.empty()) LogFatal("Error: path to server socket was not provided");
  return RunDaemon(socketPath, timeoutText);
}

}  // namespace qx
