#include "daemon/quarrix_session.h"

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <cmath>
#include <exception>
#include <vector>

#include "daemon/procedures.h"
#include "protocol/daemon_protocol.h"
#include "util/json.h"
#include "util/log.h"
#include "util/numbers.h"

namespace qx {

namespace asio = boost::asio;

namespace {

constexpr Duration kDefaultCallTimeout = std::chrono::seconds(10);
// Beyond a century a timer's deadline would overflow the clock.
constexpr Duration kLongestCallTimeout = std::chrono::hours(24 * 365 * 100);
constexpr std::string_view kJobWaitMethod = "core.job_wait";

using CallFuture = Future<std::string>;

const json::value* member(const json::value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return object->as_object().if_contains(key);
}

bool isString(const json::value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_string() == text;
}

// The job that a finished-job notification completes, and its record text.
std::optional<std::pair<std::int64_t, std::string>> finishedJob(const json::object& message) {
  if (!isString(message.if_contains("method"), "collection_update")) return std::nullopt;
  const json::value* params = message.if_contains("params");
  const json::value* fields = member(params, "fields");
  if (fields == nullptr || !fields->is_object()) return std::nullopt;
  const json::value* state = member(fields, "state");
  if (!isString(state, "SUCCESS") && !isString(state, "FAILED")) return std::nullopt;
  const json::value* id = member(params, "id");
  std::int64_t job = id != nullptr && id->is_number() ? TruncateToInt64(*id) : 0;
  if (isString(member(fields, "method"), kJobWaitMethod)) {
    const json::value* arguments = member(fields, "arguments");
    if (arguments != nullptr && arguments->is_array() && !arguments->as_array().empty() &&
        arguments->as_array()[0].is_number()) {
      job = TruncateToInt64(arguments->as_array()[0]);
    }
  }
  auto text = EncodeJson(*fields);
  if (!text) return std::nullopt;
  return std::pair{job, std::move(*text)};
}

// The record of a job still running that a job notification carries (waits
// for other jobs left out: they tell nothing of those jobs' progress).
std::optional<std::pair<std::int64_t, std::string>> runningJob(const json::object& message) {
  if (!isString(message.if_contains("method"), "collection_update")) return std::nullopt;
  const json::value* params = message.if_contains("params");
  const json::value* fields = member(params, "fields");
  const json::value* id = member(params, "id");
  if (fields == nullptr || !fields->is_object() || id == nullptr || !id->is_number()) return std::nullopt;
  const json::value* state = member(fields, "state");
  if (isString(state, "SUCCESS") || isString(state, "FAILED") || isString(member(fields, "method"), kJobWaitMethod)) {
    return std::nullopt;
  }
  auto text = EncodeJson(*fields);
  if (!text) return std::nullopt;
  return std::pair{TruncateToInt64(*id), std::move(*text)};
}

// True when a JSON-RPC answer carries an error member that is not null.
bool answerHasError(std::string_view raw) {
  auto parsed = ParseJson(raw);
  if (!parsed || !parsed->is_object()) return false;
  const json::value* error = parsed->as_object().if_contains("error");
  return error != nullptr && !error->is_null();
}

Result<std::string> outcomeResult(FutureOutcome<std::string> outcome) {
  if (outcome.err) return Fail(std::move(*outcome.err));
  return std::move(outcome.value);
}

// The id of a message that answers a call: only a whole number can equal
// the id of a call (3.5 answers none).
std::optional<std::int64_t> answerId(const json::value* id) {
  if (id == nullptr || !id->is_number()) return std::nullopt;
  if (id->is_double()) return ExactInt64(id->get_double());
  return id->is_int64() ? std::optional(id->get_int64()) : std::nullopt;
}

// What the scan of a message found: whether it answers a call (and which),
// or why it cannot be read at all (and whether it is JSON nonetheless).
struct AnswerScan {
  bool isAnswer = false;
  std::optional<std::int64_t> id;  // none: it answers no call of this session
  std::optional<Error> unreadable;
  bool tooDeep = false;
};

// The answer to a call: a message with an "id" and no "method". Answers pass
// through as received, so they are only scanned, never decoded: a large
// listing is not built as values in the daemon.
AnswerScan scanAnswer(const std::string& message) {
  static constexpr std::string_view kNames[] = {"id", "method"};
  auto members = ScanTopLevelMembers(message, kNames);
  if (!members) {
    if (IsNestingError(members.error())) {
      return {false, std::nullopt,
              Error{fmt::format("the server's answer is nested deeper than {} levels", kMaxJsonDepth)}, true};
    }
    return {false, std::nullopt, Error{"the server sent a message that is not JSON: " + members.error().message}};
  }
  if (!members->isObject || !members->present[0] || members->present[1]) return {};
  const auto& id = members->numbers[0];
  return {true, id ? ExactInt64(*id) : std::nullopt, std::nullopt};
}

}  // namespace

std::optional<std::int64_t> JobParameter(const json::value& params) {
  const auto* array = params.if_array();
  if (array == nullptr || array->empty() || !(*array)[0].is_number()) return std::nullopt;
  return TruncateToInt64((*array)[0]);
}

Duration ReadCallTimeout(std::string_view timeoutText) {
  if (timeoutText.empty()) return kDefaultCallTimeout;
  auto parsed = ParseDuration(timeoutText);
  return parsed && *parsed >= Duration::zero() ? *parsed : kDefaultCallTimeout;
}

std::string MakeIncompleteJobStatus(std::int64_t job) {
  return fmt::format("{{\"arguments\":[{}],\"state\":\"WAITING\"}}", job);
}

namespace {

// A request as one message: the compact written form and a line feed.
Result<std::string> requestText(const json::value& value) {
  auto text = TRY(EncodeJson(value));
  text.push_back('\n');
  return text;
}

SessionWriteError sessionWriteError(const net::WriteError& failure) {
  switch (failure.kind) {
    case net::WriteFailure::kFault:
      return SessionWriteError{Error{std::string(kWriteFaultMarker) + failure.message}, true};
    case net::WriteFailure::kClosed: return SessionWriteError{Error{failure.message}, true};
    case net::WriteFailure::kOther: break;
  }
  return SessionWriteError{Error{failure.message}, false};
}

json::object callRequest(std::int64_t id, std::string_view method, const json::value& params) {
  json::object request;
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = json::string(method);
  request["params"] = params;
  return request;
}

Error timedOutError(Duration timeout) { return Error{"Request timed out (exceeded " + FormatDuration(timeout) + ")"}; }

}  // namespace

// One server call in progress: its answer, a failed write and its time limit
// race, from any thread; the first to take the handler ends the call.
class QuarrixSession::CallInFlight {
 public:
  explicit CallInFlight(CallDone handler) : done(std::move(handler)) {}

  // The handler, once: null when the call has ended already.
  CallDone Take() { return std::exchange(*done.Lock(), nullptr); }

 private:
  Guarded<CallDone> done;
};

QuarrixSession::QuarrixSession(std::string url, std::shared_ptr<net::WsConnection> conn, SessionOwner& owner,
                               std::string sessionKey, std::size_t channel)
    : url(std::move(url)), conn(std::move(conn)), owner(owner), sessionKey(std::move(sessionKey)), channel(channel) {}

bool QuarrixSession::IsBusy() { return state.Lock()->callInProgress; }

bool QuarrixSession::IsRetired() { return state.Lock()->retired; }

bool QuarrixSession::TryReserve() {
  auto locked = state.Lock();
  if (locked->callInProgress || locked->reserved) return false;
  locked->reserved = true;
  return true;
}

std::shared_ptr<CallFuture> QuarrixSession::getJobFuture(std::int64_t job) {
  auto locked = state.Lock();
  auto found = locked->jobMap.find(job);
  return found == locked->jobMap.end() ? nullptr : found->second;
}

std::shared_ptr<CallFuture> QuarrixSession::PendingCall(std::int64_t id) {
  auto locked = state.Lock();
  auto found = locked->callMap.find(id);
  return found == locked->callMap.end() ? nullptr : found->second;
}

std::size_t QuarrixSession::PendingCallCount() { return state.Lock()->callMap.size(); }

std::size_t QuarrixSession::JobCount() { return state.Lock()->jobMap.size(); }

CallOutcome QuarrixSession::callJson(const DaemonProcedure* procedure, std::string_view method,
                                     std::string_view timeoutText, const json::value& params) {
  owner.UpdateCountdown();
  if (procedure) {
    // The request keeps its claim on the session until a call it sends takes
    // the claim over, so the session never looks idle in between.
    bool sentCall = false;
    auto result = runProcedure(*procedure, timeoutText, params, sentCall);
    if (!sentCall) state.Lock()->reserved = false;
    return {std::move(result), false};
  }
  return sendAndAwait(method, ReadCallTimeout(timeoutText), params);
}

CallOutcome QuarrixSession::CallFor(std::string_view method, Duration timeout, const json::value& params) {
  owner.UpdateCountdown();
  return sendAndAwait(method, timeout, params);
}

void QuarrixSession::retire() {
  bool closeNow = false;
  {
    auto locked = state.Lock();
    if (locked->retired) return;
    locked->retired = true;
    closeNow = locked->jobWaiters == 0;
  }
  owner.deleteSession(sessionKey, channel, this);
  if (closeNow) conn->CloseNetwork();
}

void QuarrixSession::endJobWait() {
  bool closeNow = false;
  {
    auto locked = state.Lock();
    closeNow = --locked->jobWaiters == 0 && locked->retired;
  }
  if (closeNow) conn->CloseNetwork();
}

CallOutcome QuarrixSession::sendAndAwait(std::string_view method, Duration timeout, const json::value& params) {
  auto outcome = MakeFuture<CallOutcome>();
  auto call = startCall(method, params, [outcome](CallOutcome ended) { outcome->Complete(std::move(ended)); });
  // The outcome has this one waiter: it is moved out, not copied.
  auto waited = outcome->TakeWithin(timeout);
  if (waited.done) return std::move(waited.value);
  if (call->Take()) {
    retire();
    return {Fail(timedOutError(timeout)), false, true};
  }
  // The answer ended the call as the time ran out.
  return std::move(outcome->Get().value);
}

std::shared_ptr<QuarrixSession::CallInFlight> QuarrixSession::startCall(std::string_view method,
                                                                        const json::value& params, CallDone done) {
  auto call = std::make_shared<CallInFlight>(std::move(done));
  auto [id, future] = fileCall();
  auto text = requestText(callRequest(id, method, params));
  if (!text) {
    answered(id);
    call->Take()({Fail(text.error()), false});
    return call;
  }
  // The reader fills the future; the answer is moved through, not copied.
  // The future lives in the session's file: it holds the session weakly.
  future->OnDone([weak = weak_from_this(), call, id](FutureOutcome<std::string> outcome) {
    auto session = weak.lock();
    if (!session) return;
    auto handler = call->Take();
    if (!handler) return;
    session->answered(id);
    handler({outcomeResult(std::move(outcome)), false});
  });
  conn->SendTextAsync(std::move(*text), [call](std::expected<void, net::WriteError> written) {
    if (written) return;
    auto handler = call->Take();
    if (!handler) return;
    auto failure = sessionWriteError(written.error());
    handler({Fail(std::move(failure.error)), failure.dead});
  });
  return call;
}

std::pair<std::int64_t, std::shared_ptr<Future<std::string>>> QuarrixSession::fileCall() {
  auto future = MakeFuture<std::string>();
  auto locked = state.Lock();
  std::int64_t id = ++locked->curCallId;
  locked->callMap[id] = future;
  locked->callInProgress = true;
  locked->reserved = false;
  return {id, future};
}

void QuarrixSession::answered(std::int64_t id) {
  auto locked = state.Lock();
  locked->callMap.erase(id);
  locked->callInProgress = false;
}

void QuarrixSession::CallAsync(asio::io_context& loop, std::string_view method, Duration timeout,
                               const json::value& params, CallDone done) {
  owner.UpdateCountdown();
  // The outcome is handed over on the loop's thread, which alone touches the
  // timer.
  auto timer = std::make_shared<asio::steady_timer>(loop);
  auto call =
      startCall(method, params, [timer, executor = loop.get_executor(), done = std::move(done)](CallOutcome outcome) {
        asio::dispatch(executor, [timer, done, outcome = std::move(outcome)]() mutable {
          timer->cancel();
          done(std::move(outcome));
        });
      });
  timer->expires_after(std::min(timeout, kLongestCallTimeout));
  timer->async_wait([self = shared_from_this(), call, timeout](const boost::system::error_code& ec) {
    if (ec) return;
    auto handler = call->Take();
    if (!handler) return;
    self->retire();
    handler({Fail(timedOutError(timeout)), false, true});
  });
}

Result<std::string> QuarrixSession::runProcedure(const DaemonProcedure& procedure, std::string_view timeoutText,
                                                 const json::value& params, bool& sentCall) {
  std::optional<std::int64_t> job = JobParameter(params);
  if (procedure.takesJob && !job)
    return Fail(std::string(procedure.name) + " expects the first parameter to be a job number");
  return procedure.run(this, job.value_or(0), timeoutText, sentCall);
}

Result<std::string> QuarrixSession::PeekJob(std::int64_t job) {
  auto future = getJobFuture(job);
  if (!future) return Fail(fmt::format("Job #{} could not be found internally", job));
  auto outcome = future->Peek();
  if (!outcome.done) return MakeIncompleteJobStatus(job);
  return outcomeResult(outcome);
}

Result<std::string> QuarrixSession::AwaitJob(std::int64_t job, std::string_view timeoutText, bool& sentCall) {
  std::shared_ptr<CallFuture> future;
  bool existed = false;
  {
    auto locked = state.Lock();
    auto& slot = locked->jobMap[job];
    existed = slot != nullptr;
    if (!slot) slot = MakeFuture<std::string>();
    future = slot;
    ++locked->jobWaiters;
  }
  // A retired session keeps its connection until its last job waiter is done.
  struct JobWait {
    QuarrixSession& session;
    ~JobWait() { session.endJobWait(); }
  } jobWait{*this};
  if (existed) {
    if (auto outcome = future->Peek(); outcome.done) return outcomeResult(outcome);
  }
  sentCall = true;
  CallOutcome wait = sendAndAwait(kJobWaitMethod, ReadCallTimeout(timeoutText), json::array{job});
  auto answer = TRY(std::move(wait.result));
  // The server refused the wait (for example for a job it does not know):
  // no notification will come, so its answer is the result.
  if (answerHasError(answer)) return answer;
  return outcomeResult(future->Get());
}

std::optional<JobSighting> QuarrixSession::LatestJobRecord(std::int64_t job) {
  std::shared_ptr<CallFuture> future;
  std::optional<JobSighting> running;
  {
    auto locked = state.Lock();
    auto found = locked->jobMap.find(job);
    if (found != locked->jobMap.end()) future = found->second;
    if (auto seen = locked->runningJobs.find(job); seen != locked->runningJobs.end()) running = seen->second;
  }
  if (future) {
    auto outcome = future->Peek();
    if (outcome.done && !outcome.err)
      return JobSighting{std::move(outcome.value), std::chrono::steady_clock::now(), true};
  }
  return running;
}

void QuarrixSession::listen() {
  auto self = shared_from_this();
  conn->Start([self](std::string message) { self->onMessage(std::move(message)); },
              [self](const Error& readError) { self->onEnd(readError); });
}

void QuarrixSession::onMessage(std::string message) {
  if (fault) return;
  try {
    AnswerScan scan = scanAnswer(message);
    if (scan.unreadable) {
      // Which call it answers cannot be read: the calls waiting on this
      // session fail with the reason at once. A server that sends what is
      // not JSON is not asked again; deep nesting is only beyond our bound.
      failPendingCalls(*scan.unreadable);
      if (!scan.tooDeep) retire();
      return;
    }
    if (scan.isAnswer) {
      owner.UpdateCountdown();
      std::shared_ptr<CallFuture> callFuture;
      if (scan.id) callFuture = PendingCall(*scan.id);
      if (callFuture) callFuture->Complete(std::move(message));
      return;
    }
    auto parsed = ParseJson(message);
    if (!parsed || !parsed->is_object()) return;
    owner.UpdateCountdown();
    const json::object& object = parsed->as_object();
    if (auto running = runningJob(object)) {
      state.Lock()->runningJobs[running->first] =
          JobSighting{std::move(running->second), std::chrono::steady_clock::now()};
    }
    auto job = finishedJob(object);
    std::optional<std::int64_t> requestId = answerId(object.if_contains("id"));
    if (!job && !requestId) return;

    std::shared_ptr<CallFuture> jobFuture;
    std::shared_ptr<CallFuture> callFuture;
    {
      auto locked = state.Lock();
      if (job) {
        locked->runningJobs.erase(job->first);
        auto& slot = locked->jobMap[job->first];
        if (!slot) slot = MakeFuture<std::string>();
        jobFuture = slot;
      }
      if (requestId) {
        auto found = locked->callMap.find(*requestId);
        if (found != locked->callMap.end()) callFuture = found->second;
      }
    }
    if (jobFuture) jobFuture->Complete(std::move(job->second));
    if (callFuture) callFuture->Complete(message);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  if (fault) {
    LogLine("Recovered from panic: " + *fault);
    conn->CloseNetwork();
  }
}

void QuarrixSession::failPendingCalls(const Error& error) {
  std::vector<std::shared_ptr<CallFuture>> waiting;
  {
    auto locked = state.Lock();
    for (auto& [id, future] : locked->callMap) waiting.push_back(future);
  }
  for (auto& future : waiting) future->Fail(error);
}

void QuarrixSession::onEnd(const Error& readError) {
  std::string cause = fault ? *fault : readError.message;
  if (!fault) LogLine("listen s.conn.ReadMessage: " + readError.message);
  Error exiting{"listen() exiting: " + cause};
  conn->CloseNetwork();
  std::vector<std::shared_ptr<CallFuture>> waiting;
  {
    auto locked = state.Lock();
    for (auto& [id, future] : locked->callMap) waiting.push_back(future);
    for (auto& [id, future] : locked->jobMap) waiting.push_back(future);
  }
  for (auto& future : waiting) future->Fail(exiting);
  owner.deleteSession(sessionKey, channel, this);
  LogLine("listen exiting");
}

}  // namespace qx
