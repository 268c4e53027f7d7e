#pragma once

// Threads of the daemon:
// - the event loop's thread accepts connections, reads and answers their
//   HTTP requests (ServeHTTP) and runs every session's connection: it reads
//   and writes the WebSockets and runs the sessions' readers (answers, job
//   updates, their end). A call on an idle open session is written from the
//   request's handler and answered from the reader, without another thread;
//   an accepted connection counts as work in flight until its request is
//   answered (BeginWork, EndWork);
// - worker threads run what may block: opening a session, the daemon's
//   procedures on a session (job waits), a call sent again after a dead
//   session (runCall);
// - the main thread waits for the idle timer, then stops the accepting and
//   answers what was accepted; the watcher thread waits for a stop signal
//   and ends the process.
// The count of work in flight, the session table and each session's call and
// job state are each Guarded. Lock order: the session table, then a
// session's state (a session is claimed with the table locked), never the
// reverse. Neither is held while connecting, writing or waiting. Every Future
// has its own lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "daemon/future.h"
#include "daemon/procedures.h"
#include "daemon/quarrix_session.h"
#include "daemon/worker_threads.h"
#include "net/unix_http.h"
#include "net/ws_connection.h"
#include "protocol/network_settings.h"
#include "util/duration.h"
#include "util/error.h"
#include "util/guarded.h"

namespace qx {

// One slot of a session key's list: the session being created or created.
using SessionFuture = Future<std::shared_ptr<QuarrixSession>>;

// A request for a call on a session, read from its headers and body.
struct SessionCall {
  std::string method;
  // The daemon procedure it names, run on a session; null for a server call.
  const DaemonProcedure* procedure = nullptr;
  std::string url;
  std::string key;  // the session key of the connection and credentials
  std::string loginMethod;
  boost::json::value loginParams;
  boost::json::value params;
  std::string timeoutText;
  bool allowInsecure = false;
  protocol::NetworkSettings settings;  // the proxy and trust store of the command
};

// Opens the WebSocket connection of a new session.
using Connector = std::function<Result<std::shared_ptr<net::WsConnection>>(
    const std::string& url, bool allowInsecure, Duration timeLimit, const protocol::NetworkSettings& settings)>;

// The key that files sessions: the parts are joined with their lengths, so
// that no two different URL/credential/switch combinations share a key.
// The network settings are part of it: sessions opened through different
// proxies or trust stores are never shared.
std::string MakeSessionKey(std::string_view url, std::string_view apiKey, std::string_view username,
                           std::string_view password, bool allowInsecure, std::string_view settings = {});

// The daemon's state: its idle timer and its table of server sessions.
class DaemonContext : public SessionOwner {
 public:
  // One slot list of the table.
  using SlotList = std::vector<std::shared_ptr<SessionFuture>>;

  // How often an open session's connection is pinged, unless told otherwise.
  static constexpr Duration kKeepAliveInterval = std::chrono::seconds(30);

  // The idle timer starts running at once.
  explicit DaemonContext(Duration timeoutValue, Connector connector = net::ConnectWebSocketWith,
                         Duration keepAliveInterval = kKeepAliveInterval);

  // The HTTP handler of the event loop (call on the thread of the loop that
  // runs the sessions' connections): answers what needs no session at once,
  // sends a call on an idle open session without blocking, and hands the
  // rest to a worker thread.
  void ServeHTTP(boost::asio::io_context& loop, net::HttpRequest request, net::HttpResponder respond);

  // Checks a request's headers and body: the answer when it needs no call on
  // a session (an error, or a procedure answered at once), else the call.
  std::variant<Result<std::string>, SessionCall> readRequest(const net::HttpRequest& request);

  // Makes the call on an idle session, opening one when none is idle, and
  // again on another when the session proved dead.
  Result<std::string> runCall(const SessionCall& call);

  // Claims an idle open session of the key; null when there is none.
  std::pair<std::shared_ptr<QuarrixSession>, std::size_t> claimOpenSession(const std::string& key);

  // Picks an idle session for the key (or opens one in a free slot) and makes
  // the call on it; reports whether the session's connection was dead.
  CallOutcome maybeCreateSessionAndCall(const SessionCall& call);

  // Connects, starts the reader, logs in and subscribes to job updates, all
  // within the request's time limit.
  Result<std::shared_ptr<QuarrixSession>> createSession(const SessionCall& call, std::size_t slot, Duration timeLimit);

  // Empties the slot, if the key exists and the index lies within its list.
  // Given the session that is going away, the slot is emptied only while it
  // still holds that session: a slot retired and filled again keeps its newer
  // session.
  void deleteSession(const std::string& key, std::size_t slot, const QuarrixSession* leaving = nullptr) override;

  // Restarts the idle timer, if the daemon has one.
  void UpdateCountdown() override;

  // When the idle timer fires; nullopt without a timer.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Counts a request (or a connection whose request is still being read) as
  // in flight: the daemon does not end for idleness while any is.
  void BeginWork();

  // Ends one piece of work. When the last one ends after the idle timer
  // would have fired, and a session was used meanwhile (not just pings
  // answered), the timer restarts.
  void EndWork();

  // Blocks until no work is in flight.
  void WaitUntilIdle();

  // Blocks until the idle timer has run out with no work in flight; returns
  // at once without a timer.
  void WaitForIdleTimeout();

  // Every session held by a slot of the table.
  std::vector<std::shared_ptr<QuarrixSession>> AllSessions();

  // The open sessions of one key.
  std::vector<std::shared_ptr<QuarrixSession>> KeySessions(const std::string& key);

  // A copy of the key's slot list (empty when the key has none).
  SlotList Slots(const std::string& key);

  // What the daemon is and holds, for people: its process, program and
  // build, when it started, how long it has been idle, and each session's
  // server, whether it is busy and the network settings it was opened with.
  // No key or password appears.
  Result<std::string> StatusText();

  // What a request to stop does (run_daemon stops accepting, answers what
  // was accepted and ends); RequestStop runs it.
  void SetStopHandler(std::function<void()> handler);
  void RequestStop();

  const Duration timeoutValue;

 private:
  // The answer to a request: the result with status 200, or the error with 500.
  net::HttpResponse response(Result<std::string> result);

  const Connector connector;
  const Duration keepAliveInterval;
  // The idle timer: its deadline in steady-clock nanoseconds.
  std::atomic<std::int64_t> deadline{0};
  // Whether the timer was restarted since work was last idle.
  std::atomic<bool> restarted{false};
  // Whether a large answer was served since the daemon was last idle.
  std::atomic<bool> largeAnswerServed{false};
  // When the daemon started, and when a session was last used (steady-clock
  // ticks).
  const std::chrono::system_clock::time_point startedAt = std::chrono::system_clock::now();
  std::atomic<std::chrono::steady_clock::rep> lastUse{std::chrono::steady_clock::now().time_since_epoch().count()};
  Guarded<std::function<void()>> stopHandler;

  // Requests and accepted connections not yet answered. The idle timer is
  // read and restarted with this lock held, so that the end of the last work
  // and the idle timeout's check see one another.
  Guarded<std::size_t> inFlight;
  std::condition_variable workDone;

  // The session slots of each key. Taken before any session's state, never
  // while one is held.
  Guarded<std::map<std::string, SlotList>> sessionMap;

  // Runs the requests that may block; destroyed first.
  WorkerThreads workers;
};

}  // namespace qx
