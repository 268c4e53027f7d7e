#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "daemon/future.h"
#include "net/ws_connection.h"
#include "util/duration.h"
#include "util/error.h"
#include "util/guarded.h"

namespace boost::asio {
class io_context;
}

namespace qx {

class QuarrixSession;

// The outcome of one call on a session: the raw answer or an error, and
// whether the session's connection proved unusable (then the request may be
// retried on another session; never set together with a result).
struct CallOutcome {
  Result<std::string> result;
  bool dead = false;
  // No answer came within the time limit (the error says so).
  bool timedOut = false;
};

// Gets the outcome of a call made without waiting.
using CallDone = std::function<void(CallOutcome)>;

// A failed request write: its error text and whether the connection is dead.
struct SessionWriteError {
  Error error;
  bool dead = false;
};

// The text that starts the error of a write refused by the connection's
// writer (a second write starting while one is in progress).
inline constexpr std::string_view kWriteFaultMarker = "WebSocket writer fault: ";

// A record of a job that a session has seen.
struct JobSighting {
  std::string record;                          // the job's fields as JSON text
  std::chrono::steady_clock::time_point seen;  // when it arrived
  bool finished = false;                       // SUCCESS or FAILED
};

// The first parameter of a procedure as a job number, when it is a JSON number.
std::optional<std::int64_t> JobParameter(const boost::json::value& params);

// The time to wait for a call's answer: the duration text, or 10 seconds when
// it is empty, does not parse or is negative.
Duration ReadCallTimeout(std::string_view timeoutText);

// The status text of a job that has not finished:
// {"arguments":[<job>],"state":"WAITING"}.
std::string MakeIncompleteJobStatus(std::int64_t job);

// What a session needs from the daemon that owns it.
class SessionOwner {
 public:
  virtual ~SessionOwner() = default;

  // Restarts the daemon's idle countdown.
  virtual void UpdateCountdown() = 0;

  // Takes a session out of its slot; given the leaving session, only while
  // the slot still holds that session.
  virtual void deleteSession(const std::string& key, std::size_t slot, const QuarrixSession* leaving) = 0;
};

// A logged-in JSON-RPC connection to one server: matches answers to calls by
// id and collects finished jobs from the job subscription.
struct DaemonProcedure;

class QuarrixSession : public std::enable_shared_from_this<QuarrixSession> {
 public:
  QuarrixSession(std::string url, std::shared_ptr<net::WsConnection> conn, SessionOwner& owner, std::string sessionKey,
                 std::size_t channel);

  // Runs the daemon procedure when one is given, else sends the call and
  // waits for its answer for the timeout text (10 seconds when empty or
  // unparsable).
  CallOutcome callJson(const DaemonProcedure* procedure, std::string_view method, std::string_view timeoutText,
                       const boost::json::value& params);

  // Sends one server call and waits for its answer at most the timeout.
  CallOutcome CallFor(std::string_view method, Duration timeout, const boost::json::value& params);

  // Sends one server call without waiting for it: call on the thread of the
  // loop that runs the session's connection, with the session claimed by
  // TryReserve. done gets the outcome on that thread; a call that gets no
  // answer within the timeout retires the session, as callJson does.
  void CallAsync(boost::asio::io_context& loop, std::string_view method, Duration timeout,
                 const boost::json::value& params, CallDone done);

  // Starts the reader: answers and job notifications are dispatched on the
  // connection's I/O thread until the connection fails.
  void listen();

  // Runs a daemon procedure on this session. sentCall tells whether it sent
  // a server call, which took over the session's claim.
  Result<std::string> runProcedure(const DaemonProcedure& procedure, std::string_view timeoutText,
                                   const boost::json::value& params, bool& sentCall);

  // The job's future, or null when the session knows nothing of the job.
  std::shared_ptr<Future<std::string>> getJobFuture(std::int64_t job);

  // The future of a call still filed under its request id, or null.
  std::shared_ptr<Future<std::string>> PendingCall(std::int64_t id);

  // How many calls are filed, and how many jobs.
  std::size_t PendingCallCount();
  std::size_t JobCount();

  // Whether a call is in progress.
  bool IsBusy();

  // Whether the session was retired after a call that timed out.
  bool IsRetired();

  // Claims an idle session for one request: fails when a call is in progress
  // or another request has claimed it. The claim ends when that request's
  // call starts (callJson).
  bool TryReserve();

  // The peek_job procedure: the job's result, its waiting status, or an error
  // when the session knows nothing of it.
  Result<std::string> PeekJob(std::int64_t job);

  // The await_job procedure: the job's result once it has ended, asking the
  // server to wait for it first; sentCall as for handleDaemonProcedure.
  Result<std::string> AwaitJob(std::int64_t job, std::string_view timeoutText, bool& sentCall);

  // The job's result once it has ended, else its latest record seen while it
  // ran; none when the session has seen neither.
  std::optional<JobSighting> LatestJobRecord(std::int64_t job);

  // Takes the session out of its owner's table and drops its connection as
  // soon as no request waits for a job on it.
  void retire();

  const std::string url;
  const std::shared_ptr<net::WsConnection> conn;
  // Set once, before the session is shared, when the server refused its
  // login: it serves the request that opened it and no other.
  bool loginRefused = false;
  // The proxy and trust store it was opened with, as the status shows them;
  // set once, before the session is shared.
  std::string settingsShown;
  SessionOwner& owner;
  const std::string sessionKey;
  const std::size_t channel;

 private:
  class CallInFlight;
  // Sends one server call and waits for its outcome: startCall and a wait.
  // A call that gets no answer in time retires the session: its late answer
  // is of no use.
  CallOutcome sendAndAwait(std::string_view method, Duration timeout, const boost::json::value& params);
  // Files and writes one server call; done gets its answer or a failed
  // write, on the thread that saw it, unless the returned call was taken
  // first (by its time limit).
  std::shared_ptr<CallInFlight> startCall(std::string_view method, const boost::json::value& params, CallDone done);
  // Files a new call (the session is then busy) and returns its id and future.
  std::pair<std::int64_t, std::shared_ptr<Future<std::string>>> fileCall();
  // Takes an answered call off the file: the session is idle again.
  void answered(std::int64_t id);
  void onMessage(std::string message);
  void onEnd(const Error& readError);
  // Fails every call still waiting for its answer (answered ones keep theirs).
  void failPendingCalls(const Error& error);

  // Set on the I/O thread when a message handler failed; the reader then
  // ends with this fault.
  std::optional<std::string> fault;

  // What the reader, the request threads and the time limits share. Taken
  // after the daemon's session table when both are held (the table claims a
  // session with TryReserve), never before it.
  struct State {
    bool callInProgress = false;
    std::int64_t curCallId = 0;
    std::map<std::int64_t, std::shared_ptr<Future<std::string>>> callMap;
    std::map<std::int64_t, std::shared_ptr<Future<std::string>>> jobMap;
    // The latest record of each job seen running; dropped when it ends.
    std::map<std::int64_t, JobSighting> runningJobs;
    // Claimed by a request that has chosen this session but not yet called.
    bool reserved = false;
    // Requests waiting for a job result of this session.
    std::size_t jobWaiters = 0;
    // Out of the table; the connection goes when the last job waiter is done.
    bool retired = false;
  };

  // Ends one request's wait for a job: a retired session's connection goes
  // with its last job waiter.
  void endJobWait();

  Guarded<State> state;
};

}  // namespace qx
