#include "client/client_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "api/responses.h"
#include "client/job_progress.h"
#include "client/job_wait.h"
#include "client/launcher.h"
#include "protocol/daemon_protocol.h"
#include "protocol/network_settings.h"
#include "util/build_id.h"
#include "util/files.h"
#include "util/json.h"
#include "util/os_error.h"
#include "util/server_address.h"
#include "util/strings.h"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kIdleTimeout = 180s;
// The daemon's time limit of a call that names none.
constexpr auto kDaemonCallLimit = 10s;
// What a loaded machine may add to a daemon's answer beyond its time limits;
// also the bound on answers that involve no server.
constexpr auto kAnswerSlack = 30s;
constexpr int kMaxTries = 10;
constexpr auto kVanishedSocketPause = 500ms;
// A daemon between bind and listen refuses connections for a moment; a
// refused connect is retried this often before the socket counts as stale.
constexpr int kRefusedRetries = 20;
constexpr auto kRefusedPause = 10ms;
// A request that may be sent again (the ping) waits this long after a
// dying daemon dropped it.
constexpr auto kDroppedPause = 50ms;

// How one attempt to reach the daemon ended. Dropped: the connection closed
// before any answer came, as when the daemon is dying.
enum class Outcome { Answered, NoDaemon, Dropped, Failed };

struct Attempt {
  Outcome outcome = Outcome::Failed;
  unsigned status = 0;
  std::string body;
  std::string error;
  pid_t daemonPid = 0;  // the process that accepted the connection
};

std::string elapsedText(Clock::time_point start) {
  return FormatDuration(std::chrono::duration_cast<Duration>(Clock::now() - start));
}

// An exclusive lock on the file beside the socket that serialises probing,
// removing a stale socket and launching the daemon. Taken on a best-effort
// basis: without a lock file (an unwritable directory) the work goes on.
class LaunchLock {
 public:
  explicit LaunchLock(const std::string& socketPath) : lock(FileLock::Acquire(socketPath + ".lock")) {}

 private:
  Result<FileLock> lock;
};

// Refuses header values that could end their header line early and add
// headers of their own (a line break in an API key, say).
Result<void> checkHeaderValues(const std::vector<std::pair<std::string, std::string>>& headers) {
  static constexpr std::pair<std::string_view, std::string_view> kShownNames[] = {
      {protocol::kApiKey, "The API key"}, {protocol::kHostUrl, "The server address"}};
  for (const auto& [name, value] : headers) {
    if (!HasControlCharacter(value)) continue;
    std::string shown = "The value of header " + name;
    for (const auto& [header, text] : kShownNames) {
      if (header == name) shown = text;
    }
    return Fail(shown + " holds a control character (such as a line break), which cannot be sent");
  }
  return {};
}

}  // namespace

// The HTTP client whose every connection leads to the daemon's socket: one
// connection per written request, checked to belong to a process of this
// user before anything is written. The connection of Login's ping may stay
// open for the request that follows it.
class ClientSession::Client {
 public:
  // Whether a daemon accepts connections on the path, retrying a refused
  // connect briefly.
  static Outcome probe(const std::string& path) {
    for (int attempt = 0;; ++attempt) {
      switch (DaemonConnection::Probe(path)) {
        case DaemonExchange::Answered: return Outcome::Answered;
        case DaemonExchange::NoDaemon:
          if (attempt + 1 >= kRefusedRetries || ::access(path.c_str(), F_OK) != 0) return Outcome::NoDaemon;
          break;
        default: return Outcome::Failed;
      }
      std::this_thread::sleep_for(kRefusedPause);
    }
  }

  // With a sink, an answer's body that is not an error goes to the sink.
  Attempt send(const std::string& path, const DaemonRequest& request, bool keepOpen, AnswerSink* sink = nullptr) {
    Attempt attempt;
    DaemonHttpResponse response;
    DaemonExchange outcome = DaemonExchange::NotDelivered;
    if (kept.Open()) {
      // A connection the daemon dropped before reading the request (it
      // ended meanwhile) carried nothing: a fresh one takes the request.
      DaemonConnection reused = std::move(kept);
      attempt.daemonPid = reused.PeerPid();
      outcome = reused.Exchange(request, keepOpen, response, attempt.error, sink);
      if (outcome == DaemonExchange::Answered && reused.Open()) kept = std::move(reused);
    }
    if (outcome == DaemonExchange::NotDelivered) {
      DaemonConnection connection;
      outcome = DaemonConnection::Connect(path, connection, attempt.error);
      if (outcome != DaemonExchange::Answered) {
        attempt.outcome = outcome == DaemonExchange::NoDaemon ? Outcome::NoDaemon : Outcome::Failed;
        return attempt;
      }
      attempt.daemonPid = connection.PeerPid();
      // From here on the request may have reached the daemon: whatever fails
      // is reported, never retried.
      outcome = connection.Exchange(request, keepOpen, response, attempt.error, sink);
      if (outcome == DaemonExchange::Answered && connection.Open()) kept = std::move(connection);
    }
    if (outcome != DaemonExchange::Answered) {
      // Closed before any answer came, as when the daemon is dying.
      bool dropped = outcome == DaemonExchange::Dropped || outcome == DaemonExchange::NotDelivered;
      attempt.outcome = dropped ? Outcome::Dropped : Outcome::Failed;
      return attempt;
    }
    attempt.outcome = Outcome::Answered;
    attempt.status = response.status;
    attempt.body = std::move(response.body);
    return attempt;
  }

 private:
  DaemonConnection kept;
};

ClientSession::ClientSession(std::string hostName, std::string apiKey, std::string socketPath, bool isDebug,
                             bool allowInsecure)
    : HostName(std::move(hostName)),
      ApiKey(std::move(apiKey)),
      SocketPath(std::move(socketPath)),
      IsDebug(isDebug),
      AllowInsecure(allowInsecure) {}

ClientSession::~ClientSession() = default;

std::string ClientSession::GetHostName() const { return GetHostNameFromApiUrl(HostName); }

std::string ClientSession::GetUrl() const { return GetApiUrlFromHostName(HostName); }

bool ClientSession::IsLoggedIn() const { return client != nullptr; }

void ClientSession::SkipWaitingJobOnClose(JobNumber job) { mapSkipWaitOnClose.insert(job); }

Result<void> ClientSession::ensureDaemon(bool missingOnly) {
  if (!StartDaemon) return Fail("no daemon serves " + SocketPath);
  LaunchLock lock(SocketPath);
  struct stat info {};
  if (::stat(SocketPath.c_str(), &info) != 0) {
    if (errno != ENOENT) return Fail(PathErrorText("stat", SocketPath, errno));
    if (!missingOnly) return Fail(PathErrorText("stat", SocketPath, ENOENT));
  } else if (!S_ISSOCK(info.st_mode)) {
    return Fail(SocketPath + " was not a socket");
  } else if (missingOnly) {
    return {};  // another command started the daemon meanwhile
  } else {
    switch (Client::probe(SocketPath)) {
      case Outcome::Answered: return {};  // it answers (again, or a new daemon replaced it)
      case Outcome::Failed:
      case Outcome::Dropped: return {};  // not a missing daemon: the retried request reports it
      case Outcome::NoDaemon:
        // A socket file that nobody listens on is stale.
        if (::unlink(SocketPath.c_str()) != 0 && errno != ENOENT) {
          return Fail(PathErrorText("remove", SocketPath, errno));
        }
        break;
    }
  }
  if (auto launched = launchDaemonAndAwaitSocket(SocketPath, timeout); !launched) {
    return Fail("launchDaemonAndAwaitSocket: " + launched.error().message);
  }
  return {};
}

namespace {

// The program this command starts as its daemon (empty when it cannot be
// found).
const std::string& launchedProgram() {
  static const std::string path = NetworkProgramPath().value_or(std::string());
  return path;
}

// Its build id (empty when it cannot be read).
const std::string& launchedBuildId() {
  static const std::string id = launchedProgram().empty() ? std::string() : FileBuildId(launchedProgram());
  return id;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {
  }, second{};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

bool ClientSession::isOtherBuild(pid_t daemonPid) {
  if (daemonPid <= 0 || launchedProgram().empty()) return false;
  std::string executable = fmt::format("/proc/{}/exe", daemonPid);
  // The very file this command would start holds this build (a program file
  // cannot be written while it runs): nothing more to read.
  if (sameFile(executable, launchedProgram()) || launchedBuildId().empty()) return false;
  // Only a daemon this program started ("<program> daemon ...") is replaced,
  // never another server that answers on the socket.
  auto cmdline = ReadWholeFile(fmt::format("/proc/{}/cmdline", daemonPid));
  if (!cmdline) return false;
  std::string_view arguments(*cmdline);
  auto programEnd = arguments.find('\0');
  if (programEnd == std::string_view::npos) return false;
  arguments.remove_prefix(programEnd + 1);
  if (arguments.substr(0, arguments.find('\0')) != "daemon") return false;
  std::string theirs = FileBuildId(executable);
  // A daemon that cannot be dumped keeps its program file from other
  // processes of its user: it names its build itself.
  if (theirs.empty()) theirs = askedBuildId();
  return !theirs.empty() && theirs != launchedBuildId();
}

std::string ClientSession::askedBuildId() {
  DaemonRequest ask{false, {{std::string(protocol::kCallMethod), std::string(protocol::kBuildId)}}, {}};
  auto reply = requestAndMaybeRetry(ask, true);
  if (!reply.body) return {};
  auto id = ParseJson(*reply.body);
  return id && id->is_string() ? std::string(id->get_string()) : std::string();
}

Result<void> ClientSession::replaceDaemon(const struct stat& reached) {
  LaunchLock lock(SocketPath);
  struct stat now {};
  if (::stat(SocketPath.c_str(), &now) == 0) {
    if (now.st_dev != reached.st_dev || now.st_ino != reached.st_ino) return {};  // replaced meanwhile
    // The old daemon keeps answering what it accepted and ends when its idle
    // time is up; it never removes a socket file that is not its own.
    if (::unlink(SocketPath.c_str()) != 0 && errno != ENOENT) {
      return Fail(PathErrorText("remove", SocketPath, errno));
    }
  }
  if (auto launched = launchDaemonAndAwaitSocket(SocketPath, timeout); !launched) {
    return Fail("launchDaemonAndAwaitSocket: " + launched.error().message);
  }
  return {};
}

ClientSession::DaemonReply ClientSession::requestAndMaybeRetry(const DaemonRequest& request, bool keepOpen,
                                                               AnswerSink* sink) {
  if (auto checked = checkHeaderValues(request.headers); !checked) return {Fail(checked.error()), false};
  Client* sender = client.get();
  Client standalone;
  if (!sender) sender = &standalone;
  std::string lastError;
  for (int attempt = 0; attempt < kMaxTries; ++attempt) {
    Attempt result = sender->send(SocketPath, request, keepOpen, sink);
    if (result.outcome == Outcome::Answered) {
      if (result.status >= 400) return {Fail("Error: " + result.body), true, result.daemonPid};
      return {std::move(result.body), true, result.daemonPid};
    }
    if (result.outcome == Outcome::Dropped && !request.post) {
      // Only a ping is sent again: a call may already have run.
      lastError = result.error;
      std::this_thread::sleep_for(kDroppedPause);
      continue;
    }
    if (result.outcome == Outcome::Failed || result.outcome == Outcome::Dropped) return {Fail(result.error), false};
    lastError = result.error;
    auto recovered = ensureDaemon(false);
    if (!recovered) {
      // The socket vanished (the daemon ended): give a replacement a moment.
      struct stat info {};
      if (::stat(SocketPath.c_str(), &info) != 0 && errno == ENOENT) {
        std::this_thread::sleep_for(kVanishedSocketPause);
        continue;
      }
      return {Fail(recovered.error()), false};
    }
  }
  return {Fail(lastError), false};
}

Result<void> ClientSession::Login() {
  auto start = Clock::now();
  std::string missing;
  if (HostName.empty()) missing += "Hostname was not provided\n";
  if (ApiKey.empty()) missing += "API key was not provided\n";
  if (SocketPath.empty()) missing += "Socket path was not provided\n";
  if (!missing.empty()) return Fail(missing);
  if (SocketPath.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Fail(
        fmt::format("the daemon socket path {} is too long for a Unix socket ({} bytes, at most {}); "
                    "choose a shorter one with --daemon-socket",
                    SocketPath, SocketPath.size(), sizeof(sockaddr_un{}.sun_path) - 1));
  }
  timeout = kIdleTimeout;

  struct stat info {};
  if (::stat(SocketPath.c_str(), &info) != 0) {
    if (auto ensured = ensureDaemon(true); !ensured) return ensured;
    if (::stat(SocketPath.c_str(), &info) != 0) return Fail(PathErrorText("stat", SocketPath, errno));
  }
  if (!S_ISSOCK(info.st_mode)) return Fail(SocketPath + " was not a socket");

  auto fresh = client ? nullptr : std::make_unique<Client>();
  Client* previous = client.get();
  if (fresh) client = std::move(fresh);
  DaemonRequest ping{false, {{std::string(protocol::kCallMethod), std::string(protocol::kPing)}}, {}, kAnswerSlack};
  auto reply = requestAndMaybeRetry(ping, true);
  auto dropNewClient = [&] {
    if (!previous) client.reset();
  };
  if (!reply.body) {
    dropNewClient();
    return Fail(reply.body.error());
  }
  if (*reply.body != protocol::kPong) {
    dropNewClient();
    return Fail("Unexpected response: " + *reply.body);
  }
  if (StartDaemon && isOtherBuild(reply.daemonPid)) {
    // A daemon of another build (one from before an upgrade) is replaced by
    // one of this build; this session talks to the new one.
    if (auto replaced = replaceDaemon(info); !replaced) {
      dropNewClient();
      return replaced;
    }
    reply = requestAndMaybeRetry(ping);
    if (!reply.body || *reply.body != protocol::kPong) {
      dropNewClient();
      return Fail(reply.body ? "Unexpected response: " + *reply.body : reply.body.error().message);
    }
  }
  if (IsDebug) std::printf("qrxdaemon connection time: %s\n", elapsedText(start).c_str());
  return {};
}

ClientSession::DaemonRequest ClientSession::callRequest(std::string_view method, std::string body) const {
  // The daemon connects with this command's proxy and trust store, never
  // with those of the command that started it.
  static const std::string settings = protocol::NetworkSettings::FromEnvironment().Text();
  DaemonRequest request{true,
                        {{std::string(protocol::kHostUrl), GetUrl()},
                         {std::string(protocol::kApiKey), ApiKey},
                         {std::string(protocol::kAllowInsecure), AllowInsecure ? "true" : "false"},
                         {std::string(protocol::kCallMethod), std::string(method)}},
                        std::move(body)};
  if (!settings.empty()) request.headers.emplace_back(protocol::kNetworkSettings, settings);
  return request;
}

Result<ClientSession::DaemonRequest> ClientSession::timedCallRequest(std::string_view method,
                                                                     std::int64_t timeoutSeconds,
                                                                     const boost::json::value& params) const {
  auto body = TRY(EncodeJson(params));
  DaemonRequest request = callRequest(method, std::move(body));
  if (timeoutSeconds > 0) request.headers.emplace_back(protocol::kTimeout, fmt::format("{}s", timeoutSeconds));
  // A job wait lasts as long as its job; any other call has its time limit
  // for opening a session and as much again for the call itself.
  if (method != protocol::kAwaitJob) {
    request.answerWithin =
        2 * (timeoutSeconds > 0 ? std::chrono::seconds(timeoutSeconds) : kDaemonCallLimit) + kAnswerSlack;
  }
  return request;
}

ClientSession::DaemonReply ClientSession::sendCall(std::string_view method, const DaemonRequest& request,
                                                   AnswerSink* sink) {
  auto start = Clock::now();
  auto reply = requestAndMaybeRetry(request, false, sink);
  if (reply.answered && IsDebug) {
    std::printf("%.*s: %s\n", static_cast<int>(method.size()), method.data(), elapsedText(start).c_str());
  }
  return reply;
}

Result<std::string> ClientSession::CallRaw(std::string_view method, std::int64_t timeoutSeconds,
                                           const boost::json::value& params) {
  auto request = TRY(timedCallRequest(method, timeoutSeconds, params));
  return std::move(sendCall(method, request, nullptr).body);
}

Result<void> ClientSession::CallInto(std::string_view method, std::int64_t timeoutSeconds,
                                     const boost::json::value& params, AnswerSink& sink) {
  auto request = TRY(timedCallRequest(method, timeoutSeconds, params));
  auto reply = sendCall(method, request, &sink);
  if (!reply.body) return Fail(std::move(reply.body).error());
  return {};
}

Result<JobNumber> ClientSession::CallAsyncRaw(std::string_view method, const boost::json::value& params) {
  auto raw = TRY(CallRaw(method, 0, params));
  // A refused job-starting call is an error, not a job that never started.
  if (auto refused = ExtractApiError(raw); !refused.empty()) return Fail(std::move(refused));
  JobNumber job = GetJobNumber(raw).value_or(-1);
  jobsList.push_back(job);
  return job;
}

Result<std::string> ClientSession::WaitForJob(JobNumber job) {
  // Ctrl-C ends the wait, never the job.
  InterruptibleJobWait wait(job);
  if (ProgressLineWanted()) {
    // The progress is asked for on connections of its own while the wait
    // holds one; a question that fails is simply skipped.
    auto poller = std::make_shared<Client>();
    DaemonRequest progress = callRequest(protocol::kJobProgress, fmt::format("[{}]", job));
    progress.answerWithin = kAnswerSlack;
    wait.ShowProgress([this, poller, request = std::move(progress)]() -> std::optional<std::string> {
      Attempt attempt = poller->send(SocketPath, request, false);
      if (attempt.outcome != Outcome::Answered || attempt.status >= 400) return std::nullopt;
      return std::move(attempt.body);
    });
  }
  return CallRaw(protocol::kAwaitJob, 0, boost::json::array{job});
}

Result<void> ClientSession::Close(Result<void> bodyResult) {
  if (!client) return bodyResult;
  std::vector<Error> errors;
  if (!bodyResult) errors.push_back(bodyResult.error());
  std::unordered_set<JobNumber> awaited;
  for (JobNumber job : jobsList) {
    if (job < 0 || mapSkipWaitOnClose.contains(job) || !awaited.insert(job).second) continue;
    auto record = WaitForJob(job);
    if (!record) {
      errors.push_back(record.error());
      continue;
    }
    for (auto& text : GetJobRecordErrors(*record, job)) errors.push_back(Error{std::move(text)});
  }
  client.reset();
  return MakeErrorFromList(errors);
}

}  // namespace qx
