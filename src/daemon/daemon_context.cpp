#include "daemon/daemon_context.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <malloc.h>
#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cstdint>
#include <thread>

#include "daemon/procedures.h"
#include "net/url.h"
#include "protocol/daemon_protocol.h"
#include "util/build_id.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"

namespace qx {

namespace {

// The longest that the login and the job subscription may take.
constexpr Duration kSessionCallTimeout = std::chrono::seconds(120);
// An answer this large leaves memory worth returning once the daemon is idle.
constexpr std::size_t kLargeAnswer = 1 << 20;
// How long a keepalive ping may wait for its pong.
constexpr Duration kPongWait = std::chrono::seconds(10);
constexpr unsigned kStatusOk = 200;
constexpr unsigned kStatusError = 500;

void appendPart(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

// Whether the server's answer to a login refused it: an error, or false.
bool loginWasRefused(std::string_view answer) {
  auto parsed = ParseJson(answer);
  if (!parsed || !parsed->is_object()) return true;
  const auto& object = parsed->get_object();
  if (const json::value* error = object.if_contains("error"); error && !error->is_null()) return true;
  const json::value* result = object.if_contains("result");
  return result == nullptr || (result->is_bool() && !result->get_bool());
}

// The sessions of the slots that are open (created and not failed).
std::vector<std::shared_ptr<QuarrixSession>> openSessions(const DaemonContext::SlotList& slots) {
  std::vector<std::shared_ptr<QuarrixSession>> sessions;
  for (const auto& slot : slots) {
    if (!slot) continue;
    auto outcome = slot->Peek();
    if (outcome.done && outcome.value) sessions.push_back(outcome.value);
  }
  return sessions;
}

// The request body as the call's parameters: a JSON array, or null. Whole
// numbers stay integers, so that the server gets every digit the command
// wrote.
Result<json::value> readParams(const std::string& body) {
  auto parsed = TRY(ParseJson(body, WholeNumbers::AsInteger));
  if (!parsed.is_array() && !parsed.is_null()) {
    return Fail(std::string("json: cannot read a JSON ") + (parsed.is_object() ? "object" : "scalar") +
                " as the array of call parameters");
  }
  return parsed;
}

// The name of a header that the request gives more than once, if any: a
// repeated header is a sign of injected lines, and which copy counts would
// be a guess.
std::optional<std::string> repeatedHeader(const net::HttpRequest& request) {
  const auto& headers = request.headers;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    for (std::size_t j = i + 1; j < headers.size(); ++j) {
      if (EqualsIgnoringCase(headers[i].first, headers[j].first)) return headers[i].first;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string MakeSessionKey(std::string_view url, std::string_view apiKey, std::string_view username,
                           std::string_view password, bool allowInsecure, std::string_view settings) {
  std::string key;
  appendPart(key, url);
  if (!apiKey.empty()) {
    appendPart(key, "key");
    appendPart(key, apiKey);
  } else {
    appendPart(key, "user");
    appendPart(key, username);
    appendPart(key, password);
  }
  appendPart(key, allowInsecure ? "true" : "false");
  appendPart(key, settings);
  return key;
}

DaemonContext::DaemonContext(Duration timeoutValue, Connector connector, Duration keepAliveInterval)
    : timeoutValue(timeoutValue), connector(std::move(connector)), keepAliveInterval(keepAliveInterval) {
  UpdateCountdown();
  restarted = false;  // starting is not a use of a session
}

void DaemonContext::UpdateCountdown() {
  lastUse.store(std::chrono::steady_clock::now().time_since_epoch().count());
  if (timeoutValue == Duration::zero()) return;
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t wait = timeoutValue.count();
  // A timeout beyond the clock's range never fires.
  deadline.store(wait > INT64_MAX - now ? INT64_MAX : now + wait);
  restarted = true;
}

std::optional<std::chrono::steady_clock::time_point> DaemonContext::Deadline() const {
  if (timeoutValue == Duration::zero()) return std::nullopt;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(deadline.load())));
}

void DaemonContext::BeginWork() { ++*inFlight.Lock(); }

void DaemonContext::EndWork() {
  {
    auto work = inFlight.Lock();
    if (*work == 0 || --*work > 0) return;
    // A long call or job wait ends: the daemon idles a whole timeout from
    // now, not from when the call began.
    auto expiry = Deadline();
    if (restarted.exchange(false) && expiry && *expiry <= std::chrono::steady_clock::now()) {
      UpdateCountdown();
      restarted = false;
    }
  }
  workDone.notify_all();
  // Idle after a large answer: the memory it took goes back to the system.
  if (largeAnswerServed.exchange(false)) malloc_trim(0);
}

void DaemonContext::WaitUntilIdle() {
  inFlight.Lock().Wait(workDone, [](std::size_t& work) { return work == 0; });
}

void DaemonContext::WaitForIdleTimeout() {
  for (;;) {
    std::chrono::steady_clock::time_point expiry;
    {
      auto work = inFlight.Lock();
      auto deadline = Deadline();
      if (!deadline) return;
      expiry = *deadline;
      if (std::chrono::steady_clock::now() >= expiry) {
        if (*work == 0) return;
        work.Wait(workDone, [](std::size_t& count) { return count == 0; });
        continue;
      }
    }
    std::this_thread::sleep_until(expiry);
  }
}

std::vector<std::shared_ptr<QuarrixSession>> DaemonContext::AllSessions() {
  SlotList slots;
  {
    auto map = sessionMap.Lock();
    for (auto& [key, list] : *map) slots.insert(slots.end(), list.begin(), list.end());
  }
  return openSessions(slots);
}

std::vector<std::shared_ptr<QuarrixSession>> DaemonContext::KeySessions(const std::string& key) {
  return openSessions(Slots(key));
}

DaemonContext::SlotList DaemonContext::Slots(const std::string& key) {
  auto map = sessionMap.Lock();
  auto found = map->find(key);
  return found == map->end() ? SlotList{} : found->second;
}

net::HttpResponse DaemonContext::response(Result<std::string> result) {
  if (!result) return {kStatusError, std::move(result.error().message)};
  if (result->size() > kLargeAnswer) largeAnswerServed = true;
  return {kStatusOk, std::move(*result)};
}

Result<std::string> DaemonContext::runCall(const SessionCall& call) {
  for (;;) {
    CallOutcome outcome = maybeCreateSessionAndCall(call);
    if (!outcome.dead) return std::move(outcome.result);
  }
}

std::variant<Result<std::string>, SessionCall> DaemonContext::readRequest(const net::HttpRequest& request) {
  std::string method = request.Header(protocol::kCallMethod);
  LogLine("Received request at " + request.target + " for method " + method);
  if (auto repeated = repeatedHeader(request)) return Fail("Header " + *repeated + " was given more than once");
  if (method.empty()) return Fail("QRX-Call-Method was not provided");
  // The one lookup of a procedure's name: an unknown one is refused before
  // any session is touched, and procedures that need no session are
  // answered at once.
  const DaemonProcedure* procedure = FindDaemonProcedure(method);
  if (!procedure && method.starts_with(protocol::kProcedurePrefix)) {
    return Fail("Unrecognised daemon command \"" + method + "\"");
  }
  if (procedure && procedure->runOnDaemon) return procedure->runOnDaemon(*this);
  if (procedure && !procedure->onSession && procedure->run) {
    bool sentCall = false;
    return procedure->run(nullptr, 0, {}, sentCall);
  }

  std::string url = request.Header(protocol::kHostUrl);
  if (url.empty()) return Fail("QRX-Host-Url was not provided");
  std::string apiKey = request.Header(protocol::kApiKey);
  std::string username = request.Header(protocol::kUsername);
  std::string password = request.Header(protocol::kPassword);
  std::string loginMethod;
  json::value loginParams;
  if (!apiKey.empty()) {
    loginMethod = "auth.login_with_api_key";
    loginParams = json::array{json::string(apiKey)};
  } else if (!username.empty() && !password.empty()) {
    loginMethod = "auth.login";
    loginParams = json::array{json::string(username), json::string(password)};
  } else {
    return Fail("QRX-Api-Key was not provided, nor QRX-Username nor QRX-Password");
  }
  bool allowInsecure = EqualsIgnoringCase("true", request.Header(protocol::kAllowInsecure));
  std::string settingsText = request.Header(protocol::kNetworkSettings);
  auto settings = TRY(protocol::NetworkSettings::FromText(settingsText));
  std::string key = MakeSessionKey(url, apiKey, username, password, allowInsecure, settingsText);
  auto params = TRY(readParams(request.body));
  std::string timeoutText = request.Header(protocol::kTimeout);
  if (procedure && procedure->runOnKey) {
    auto job = JobParameter(params);
    if (procedure->takesJob && !job) return Fail(method + " expects the first parameter to be a job number");
    return procedure->runOnKey(KeySessions(key), job.value_or(0));
  }
  return SessionCall{
      std::move(method),      procedure,         std::move(url),         std::move(key), std::move(loginMethod),
      std::move(loginParams), std::move(params), std::move(timeoutText), allowInsecure,  std::move(settings)};
}

void DaemonContext::ServeHTTP(boost::asio::io_context& loop, net::HttpRequest request, net::HttpResponder respond) {
  auto read = readRequest(request);
  if (auto* answer = std::get_if<Result<std::string>>(&read)) {
    respond(response(std::move(*answer)));
    return;
  }
  auto call = std::make_shared<SessionCall>(std::move(std::get<SessionCall>(read)));
  // Whatever may block (opening a session, the daemon's procedures on a
  // session, a call sent again after a dead session) runs on a worker.
  auto onWorker = [this, call, respond] { workers.Run([this, call, respond] { respond(response(runCall(*call))); }); };
  if (call->procedure) return onWorker();
  auto [session, slot] = claimOpenSession(call->key);
  if (!session) return onWorker();
  session->CallAsync(loop, call->method, ReadCallTimeout(call->timeoutText), call->params,
                     [this, call, respond, onWorker, session, slot](CallOutcome outcome) {
                       if (!outcome.dead) return respond(response(std::move(outcome.result)));
                       deleteSession(call->key, slot, session.get());
                       onWorker();
                     });
}

std::pair<std::shared_ptr<QuarrixSession>, std::size_t> DaemonContext::claimOpenSession(const std::string& key) {
  auto map = sessionMap.Lock();
  auto found = map->find(key);
  if (found == map->end()) return {};
  auto& list = found->second;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i]) continue;
    auto outcome = list[i]->Peek();
    if (outcome.done && outcome.value && outcome.value->TryReserve()) return {outcome.value, i};
  }
  return {};
}

CallOutcome DaemonContext::maybeCreateSessionAndCall(const SessionCall& call) {
  const std::string& key = call.key;
  std::shared_ptr<SessionFuture> slotFuture;
  std::size_t slot = 0;
  bool mustCreate = false;
  {
    auto map = sessionMap.Lock();
    auto& list = (*map)[key];
    for (std::size_t i = 0; i < list.size() && !slotFuture; ++i) {
      if (!list[i]) {
        list[i] = MakeFuture<std::shared_ptr<QuarrixSession>>();
        slotFuture = list[i];
        slot = i;
        mustCreate = true;
        break;
      }
      // Claiming the session here, rather than when its call is sent, keeps
      // two requests from choosing the same idle session at once.
      auto outcome = list[i]->Peek();
      if (outcome.done && outcome.value && outcome.value->TryReserve()) {
        slotFuture = list[i];
        slot = i;
      }
    }
    if (!slotFuture) {
      slot = list.size();
      list.push_back(MakeFuture<std::shared_ptr<QuarrixSession>>());
      slotFuture = list.back();
      mustCreate = true;
    }
  }

  std::shared_ptr<QuarrixSession> session;
  std::optional<Error> error;
  if (mustCreate) {
    auto created = createSession(call, slot, ReadCallTimeout(call.timeoutText));
    if (created && *created) {
      session = *created;
      session->TryReserve();  // this request calls first
      slotFuture->Complete(session);
    } else {
      error = created ? Error{"Failed to launch Quarrix client session (unknown error)"} : created.error();
      slotFuture->Fail(*error);
    }
  } else {
    auto outcome = slotFuture->Get();
    session = outcome.value;
    error = outcome.err;
  }
  if (!session) {
    deleteSession(key, slot);
    if (!error) {
      error = Error{"serveImpl: session doesn't exist after waiting for its creation without (unknown error)"};
    }
    return {Fail(std::move(*error)), false};
  }
  if (session->loginRefused) deleteSession(key, slot, session.get());
  CallOutcome outcome = session->callJson(call.procedure, call.method, call.timeoutText, call.params);
  if (outcome.dead) deleteSession(key, slot, session.get());
  if (session->loginRefused) session->retire();
  return outcome;
}

Result<std::shared_ptr<QuarrixSession>> DaemonContext::createSession(const SessionCall& request, std::size_t slot,
                                                                     Duration timeLimit) {
  const std::string& key = request.key;
  const std::string& url = request.url;
  const bool allowInsecure = request.allowInsecure;
  auto start = std::chrono::steady_clock::now();
  auto parsed = TRY(WithContext("Invalid URL: ", net::ParseUrl(url)));
  LogLine(std::string("Daemon: creating connection with allowInsecure=") + (allowInsecure ? "true" : "false"));
  auto conn =
      TRY(WithContext("Failed to connect: ", connector(parsed.Text(), allowInsecure, timeLimit, request.settings)));
  auto session = std::make_shared<QuarrixSession>(url, std::move(conn), *this, key, slot);
  session->settingsShown = request.settings.Shown();
  session->listen();
  // Pings find a connection that died silently before a command uses it.
  session->conn->KeepAlive(keepAliveInterval, std::min(keepAliveInterval, kPongWait));
  // The login and the subscription get what is left of the time limit (at
  // most their own); one that runs out names its step.
  auto call = [&](std::string_view step, std::string_view method, const json::value& params) -> Result<std::string> {
    auto left = timeLimit - std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    bool limitedByRequest = left < kSessionCallTimeout;
    CallOutcome outcome = session->CallFor(method, std::min(left, kSessionCallTimeout), params);
    if (outcome.timedOut && limitedByRequest) {
      return Fail(std::string(step) + parsed.HostPort() + " timed out after " + FormatDuration(timeLimit));
    }
    return std::move(outcome.result);
  };
  auto login = TRY(call("login to ", request.loginMethod, request.loginParams));
  // The request that opened the session still makes its call (and reports
  // what the server says of it); no later one uses the session.
  session->loginRefused = loginWasRefused(login);
  TRY(call("job subscription with ", "core.subscribe", json::array{"core.get_jobs"}));
  return session;
}

Result<std::string> DaemonContext::StatusText() {
  using namespace std::chrono;
  auto ago = [](auto since) { return FormatDuration(duration_cast<seconds>(since)); };
  std::time_t started = system_clock::to_time_t(startedAt);
  std::tm utc{};
  ::gmtime_r(&started, &utc);
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  std::string text = fmt::format("Process: {}\nProgram: {}\nBuild: {}\n", ::getpid(),
                                 error ? std::string("unknown") : program.string(), OwnBuildId());
  text += fmt::format("Started: {:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC ({} ago)\n", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ago(system_clock::now() - startedAt));
  auto idle = steady_clock::now() - steady_clock::time_point(steady_clock::duration(lastUse.load()));
  text += "Idle: " + ago(idle);
  text += timeoutValue == Duration::zero() ? " (it does not end when idle)\n"
                                           : " (it ends after " + FormatDuration(timeoutValue) + " idle)\n";
  std::vector<std::shared_ptr<QuarrixSession>> sessions = AllSessions();
  std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) { return a->url < b->url; });
  text += fmt::format("Sessions: {}\n", sessions.size());
  for (const auto& session : sessions) {
    text += fmt::format("  {}\t{}\t{}\n", session->url, session->IsBusy() ? "busy" : "idle", session->settingsShown);
  }
  return text;
}

void DaemonContext::SetStopHandler(std::function<void()> handler) { *stopHandler.Lock() = std::move(handler); }

void DaemonContext::RequestStop() {
  // A copy runs, without the lock: the handler may take a while.
  auto handler = stopHandler.With([](const std::function<void()>& set) { return set; });
  LogLine("qrxdaemon asked to stop");
  if (handler) handler();
}

void DaemonContext::deleteSession(const std::string& key, std::size_t slot, const QuarrixSession* leaving) {
  auto map = sessionMap.Lock();
  auto found = map->find(key);
  if (found == map->end() || slot >= found->second.size() || !found->second[slot]) return;
  if (leaving && found->second[slot]->Peek().value.get() != leaving) return;
  found->second[slot] = nullptr;
}

}  // namespace qx
