#include "daemon/run_daemon.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "daemon/daemon_context.h"
#include "net/event_loop.h"
#include "net/unix_http.h"
#include "net/unix_listener.h"
#include "net/ws_connection.h"
#include "util/child_environment.h"
#include "util/duration.h"
#include "util/guarded.h"
#include "util/log.h"
#include "util/strings.h"

namespace qx {

namespace {

namespace asio = boost::asio;

// Blocks at least this large get pages of their own, returned to the system
// when they are freed. Left to itself, malloc raises this threshold to the
// largest block freed so far: the next large answer then comes from a
// thread's heap, whose free top stays resident even through malloc_trim
// (two 60,000-dataset listings left an idle daemon at 39 MB).
constexpr int kOwnPagesFrom = 1 << 20;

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

// Serves one accepted connection on the loop, if it comes from this user.
void serveConnection(net::EventLoop& loop, DaemonContext& ctx, int fd) {
  static const uid_t self = ::geteuid();
  auto uid = net::PeerUid(fd);
  if (!uid || *uid != self) {
    LogLine("Refused a connection from user id " + (uid ? std::to_string(*uid) : std::string("unknown")));
    ::close(fd);
    ctx.EndWork();
    return;
  }
  net::RequestHooks hooks{[&ctx] { ctx.BeginWork(); }, [&ctx] { ctx.EndWork(); }};
  net::ServeHttpConnectionOn(
      loop, fd,
      [&ctx, &loop](net::HttpRequest request, net::HttpResponder respond) {
        ctx.ServeHTTP(loop.Context(), std::move(request), std::move(respond));
      },
      hooks);
}

// Set once, waited for by another thread.
class Latch {
 public:
  void Open() {
    auto locked = open.Lock();
    *locked = true;
    opened.notify_all();
  }
  void Wait() {
    open.Lock().Wait(opened, [](bool& isOpen) { return isOpen; });
  }

 private:
  Guarded<bool> open;
  std::condition_variable opened;
};

// Accepts connections on the event loop and serves each there; an accepted
// connection counts as work from then on. A socket that fails opens the
// latch, as the end of accepting.
class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(net::EventLoop& loop, net::UnixListener& listener, DaemonContext& ctx, Latch& broken)
      : loop(loop), listener(listener), ctx(ctx), broken(broken), waiter(loop.Context(), ::dup(listener.Fd())) {}

  // Starts accepting; call on the loop's thread.
  void Start() { await(); }

  // Stops accepting; call on the loop's thread. Connections still queued
  // stay for the listener's AcceptWithin.
  void Stop() {
    stopped = true;
    boost::system::error_code ignored;
    waiter.cancel(ignored);
    backOff.cancel();
  }

 private:
  void await() {
    waiter.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                        if (self->stopped) return;
                        if (ec) return self->broken.Open();
                        self->acceptWaiting();
                      });
  }

  // Serves every connection that waits, then waits for more. Out of
  // descriptors or memory, it tries again a little later: the requests
  // running meanwhile on this loop give them back.
  void acceptWaiting() {
    while (auto fd = listener.TryAccept()) {
      ctx.BeginWork();
      serveConnection(loop, ctx, *fd);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return await();
    if (!net::UnixListener::OutOfResources(errno)) return broken.Open();
    backOff.expires_after(kBackOff);
    backOff.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec && !self->stopped) self->acceptWaiting();
    });
  }

  static constexpr auto kBackOff = std::chrono::milliseconds(10);

  net::EventLoop& loop;
  net::UnixListener& listener;
  DaemonContext& ctx;
  Latch& broken;
  asio::posix::stream_descriptor waiter;
  asio::steady_timer backOff{loop.Context()};
  bool stopped = false;
};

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

}  // namespace

int RunDaemon(const std::string& socketPath, const std::string& timeoutText) {
  // The daemon holds the keys of every session it keeps: no core dump and
  // no other process of this user (ptrace, /proc/<pid>/mem or environ)
  // reads them, and it keeps no key of its own in its environment.
  ::prctl(PR_SET_DUMPABLE, 0);
  RemoveSecretsFromEnvironment();
  // The stop signals are blocked before the socket exists, in this thread
  // and every thread started from it, so that only the watcher receives
  // them: a signal at any moment ends the daemon through its clean exit.
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);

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

  // The loop and the context live until the process ends: their threads
  // may outlive this function's frame only through _exit, never by
  // unwinding. The loop's thread inherits the blocked stop signals.
  auto& loop = *new net::EventLoop();
  auto connector = [&loop](const std::string& url, bool allowInsecure, Duration timeLimit,
                           const protocol::NetworkSettings& settings) {
    return net::ConnectWebSocketOn(loop, url, allowInsecure, timeLimit, settings);
  };
  DaemonContext& ctx = *new DaemonContext(timeout, connector, keepAliveInterval());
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
  Latch acceptingEnds;
  // A request to stop ends the daemon the way its idle time does.
  ctx.SetStopHandler([&acceptingEnds] { acceptingEnds.Open(); });
  if (ctx.Deadline()) {
    std::thread([&ctx, &acceptingEnds] {
      ctx.WaitForIdleTimeout();
      LogLine("qrxdaemon timed out (" + FormatDuration(ctx.timeoutValue) + " elapsed)");
      acceptingEnds.Open();
    }).detach();
  }

  // The first session's TLS handshake needs the trust store: it is read
  // while the first command is still on its way.
  try {
    std::thread(net::PrepareTls).detach();
  } catch (const std::system_error&) {
    // It is read at the first connection instead.
  }

  auto acceptor = std::make_shared<Acceptor>(loop, socket, ctx, acceptingEnds);
  asio::post(loop.Context(), [acceptor] { acceptor->Start(); });
  acceptingEnds.Wait();
  Latch stopped;
  asio::post(loop.Context(), [acceptor, &stopped] {
    acceptor->Stop();
    stopped.Open();
  });
  stopped.Wait();
  // Idle exit, or a broken socket: no new command can reach this daemon
  // once its file is gone; what was already accepted or is still queued is
  // answered before the daemon ends.
  // A client whose connect was under way while the file went may still be
  // queued a moment later: the queue is drained until it stays empty for a
  // short quiet time.
  socket.RemoveSocketFileIfOurs();
  while (auto fd = socket.AcceptWithin(kDrainQuietTime)) {
    ctx.BeginWork();
    asio::post(loop.Context(), [&loop, &ctx, fd = *fd] { serveConnection(loop, ctx, fd); });
  }
  ctx.WaitUntilIdle();
  shutDown(ctx, socket);
}

int RunDaemonCommand(const std::vector<std::string>& args, const std::string& timeoutText) {
  std::string socketPath = args.empty() ? std::string() : args.front();
  if (socketPath.empty()) LogFatal("Error: path to server socket was not provided");
  return RunDaemon(socketPath, timeoutText);
}

}  // namespace qx
