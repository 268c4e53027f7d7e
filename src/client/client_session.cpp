#include "client/client_session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "api/responses.h"
#include "client/job_progress.h"
#include "client/launcher.h"
#include "net/daemon_protocol.h"
#include "util/files.h"
#include "util/json.h"
#include "util/os_error.h"
#include "util/server_address.h"
#include "util/strings.h"

namespace qx {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace protocol = net::daemon_protocol;

constexpr auto kIdleTimeout = 180s;
constexpr int kMaxTries = 10;
constexpr auto kVanishedSocketPause = 500ms;
// A daemon between bind and listen refuses connections for a moment; a
// refused connect is retried this often before the socket counts as stale.
constexpr int kRefusedRetries = 20;
constexpr auto kRefusedPause = 10ms;
constexpr std::size_t kReadReserve = 64 * 1024;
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
// connection per request, checked to belong to a process of this user before
// anything is written.
class ClientSession::Client {
 public:
  // Connects; NoDaemon when the file is missing or nobody accepts on it.
  Outcome connect(const std::string& path, asio::local::stream_protocol::socket& socket,
                  std::string& error) {
    boost::system::error_code ec;
    try {
      socket.connect(asio::local::stream_protocol::endpoint(path), ec);
    } catch (const boost::system::system_error& e) {
      ec = e.code();
    }
    if (ec) {
      error = fmt::format("dial unix {}: connect: {}", path, ErrnoText(ec.value()));
      bool noDaemon = ec == asio::error::connection_refused ||
                      ec == boost::system::errc::no_such_file_or_directory;
      return noDaemon ? Outcome::NoDaemon : Outcome::Failed;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
      error = fmt::format("{}: could not identify the daemon: {}", path, ErrnoText(errno));
      return Outcome::Failed;
    }
    if (peer.uid != ::geteuid()) {
      error = fmt::format("{} is served by a process of user {}, not of this user ({}); refusing to use it",
                          path, peer.uid, ::geteuid());
      return Outcome::Failed;
    }
    return Outcome::Answered;
  }

  // Whether a daemon accepts connections on the path, retrying a refused
  // connect briefly.
  Outcome probe(const std::string& path) {
    for (int attempt = 0;; ++attempt) {
      asio::local::stream_protocol::socket socket(context);
      std::string error;
      boost::system::error_code ec;
      try {
        socket.connect(asio::local::stream_protocol::endpoint(path), ec);
      } catch (const boost::system::system_error& e) {
        ec = e.code();
      }
      if (!ec) return Outcome::Answered;
      if (ec != asio::error::connection_refused || attempt + 1 >= kRefusedRetries) {
        return ec == asio::error::connection_refused || ec == boost::system::errc::no_such_file_or_directory
                   ? Outcome::NoDaemon
                   : Outcome::Failed;
      }
      std::this_thread::sleep_for(kRefusedPause);
    }
  }

  Attempt send(const std::string& path, const DaemonRequest& request) {
    Attempt attempt;
    asio::local::stream_protocol::socket socket(context);
    attempt.outcome = connect(path, socket, attempt.error);
    if (attempt.outcome != Outcome::Answered) return attempt;
    // From here on the request may have reached the daemon: whatever fails
    // is reported, never retried.
    attempt.outcome = Outcome::Failed;
    try {
      http::request<http::string_body> message{request.post ? http::verb::post : http::verb::get, protocol::kPath, 11};
      message.set(http::field::host, protocol::kHost);
      for (const auto& [name, value] : request.headers) message.set(name, value);
      if (request.post) message.body() = request.body;
      message.prepare_payload();
      boost::system::error_code ec;
      http::write(socket, message, ec);
      if (ec) {
        attempt.error = fmt::format("write unix {}: {}", path, ec.message());
        return attempt;
      }
      boost::beast::flat_buffer buffer;
      buffer.reserve(kReadReserve);
      http::response_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      http::read(socket, buffer, parser, ec);
      if (ec == http::error::end_of_stream || ec == asio::error::connection_reset || ec == asio::error::eof) {
        attempt.error = fmt::format("read unix {}: the daemon closed the connection without answering", path);
        if (!parser.got_some()) attempt.outcome = Outcome::Dropped;
        return attempt;
      }
      if (ec) {
        attempt.error = fmt::format("read unix {}: {}", path, ec.message());
        return attempt;
      }
      attempt.status = parser.get().result_int();
      attempt.body = std::move(parser.get().body());
      attempt.outcome = Outcome::Answered;
    } catch (const std::exception& e) {
      attempt.error = e.what();
    }
    return attempt;
  }

 private:
  asio::io_context context;
};

ClientSession::ClientSession(std::string hostName, std::string apiKey, std::string socketPath,
                             bool isDebug, bool allowInsecure)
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
    Client prober;
    switch (prober.probe(SocketPath)) {
      case Outcome::Answered:
        return {};  // it answers (again, or a new daemon replaced it)
      case Outcome::Failed:
        return {};  // not a missing daemon: the retried request reports it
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

ClientSession::DaemonReply ClientSession::requestAndMaybeRetry(const DaemonRequest& request) {
  if (auto checked = checkHeaderValues(request.headers); !checked) return {Fail(checked.error()), false};
  Client* sender = client.get();
  Client standalone;
  if (!sender) sender = &standalone;
  std::string lastError;
  for (int attempt = 0; attempt < kMaxTries; ++attempt) {
    Attempt result = sender->send(SocketPath, request);
    if (result.outcome == Outcome::Answered) {
      if (result.status >= 400) return {Fail("Error: " + result.body), true};
      return {std::move(result.body), true};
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
  DaemonRequest ping{false, {{std::string(protocol::kCallMethod), std::string(protocol::kPing)}}, {}};
  auto reply = requestAndMaybeRetry(ping);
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
  if (IsDebug) std::printf("qrxdaemon connection time: %s\n", elapsedText(start).c_str());
  return {};
}

ClientSession::DaemonRequest ClientSession::callRequest(std::string_view method, std::string body) const {
  return {true,
          {{std::string(protocol::kHostUrl), GetUrl()},
           {std::string(protocol::kApiKey), ApiKey},
           {std::string(protocol::kAllowInsecure), AllowInsecure ? "true" : "false"},
           {std::string(protocol::kCallMethod), std::string(method)}},
          std::move(body)};
}

Result<std::string> ClientSession::CallRaw(std::string_view method, std::int64_t timeoutSeconds,
                                           const boost::json::value& params) {
  auto start = Clock::now();
  auto body = EncodeJson(params);
  if (!body) return Fail(body.error());
  DaemonRequest request = callRequest(method, std::move(*body));
  if (timeoutSeconds > 0) request.headers.emplace_back(protocol::kTimeout, fmt::format("{}s", timeoutSeconds));
  auto reply = requestAndMaybeRetry(request);
  if (reply.answered && IsDebug) {
    std::printf("%.*s: %s\n", static_cast<int>(method.size()), method.data(), elapsedText(start).c_str());
  }
  return std::move(reply.body);
}

Result<JobNumber> ClientSession::CallAsyncRaw(std::string_view method, const boost::json::value& params) {
  auto raw = CallRaw(method, 0, params);
  if (!raw) return Fail(raw.error());
  // A refused job-starting call is an error, not a job that never started.
  if (auto refused = ExtractApiError(*raw); !refused.empty()) return Fail(std::move(refused));
  JobNumber job = GetJobNumber(*raw).value_or(-1);
  jobsList.push_back(job);
  return job;
}

Result<std::string> ClientSession::WaitForJob(JobNumber job) {
  std::optional<JobProgressLine> line;
  if (ProgressLineWanted()) {
    // The progress is asked for on connections of its own while the wait
    // holds one; a question that fails is simply skipped.
    auto poller = std::make_shared<Client>();
    line.emplace(job, [this, poller, request = callRequest(protocol::kJobProgress, fmt::format("[{}]", job))]()
                          -> std::optional<std::string> {
      Attempt attempt = poller->send(SocketPath, request);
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
