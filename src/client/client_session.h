#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/session.h"
#include "client/daemon_connection.h"
#include "util/duration.h"
#include "util/error.h"

namespace qx {

// A session that forwards every call as one HTTP request over the daemon's
// Unix socket, starting the daemon when there is none, and that waits for
// the jobs it started when it is closed.
class ClientSession : public Session {
 public:
  ClientSession(std::string hostName, std::string apiKey, std::string socketPath, bool isDebug, bool allowInsecure);
  ~ClientSession() override;

  Result<JobNumber> CallAsyncRaw(std::string_view method, const boost::json::value& params) override;
  Result<std::string> CallRaw(std::string_view method, std::int64_t timeoutSeconds,
                              const boost::json::value& params) override;
  Result<void> CallInto(std::string_view method, std::int64_t timeoutSeconds, const boost::json::value& params,
                        AnswerSink& sink) override;
  Result<void> Close(Result<void> bodyResult) override;
  std::string GetHostName() const override;
  std::string GetUrl() const override;
  bool IsLoggedIn() const override;
  Result<void> Login() override;
  void SkipWaitingJobOnClose(JobNumber job) override;
  Result<std::string> WaitForJob(JobNumber job) override;

  // The jobs started through this session, in order.
  const std::vector<JobNumber>& JobsList() const { return jobsList; }

  std::string HostName;
  std::string ApiKey;
  std::string SocketPath;
  bool IsDebug = false;
  bool AllowInsecure = false;
  // Whether a missing or stale daemon is started; without, it is an error.
  bool StartDaemon = true;

  // One request to the daemon.
  using DaemonRequest = DaemonHttpRequest;
  // What one request came to: the answer's body, or the error; answered
  // tells whether the daemon's answer was received.
  struct DaemonReply {
    Result<std::string> body;
    bool answered = false;
    pid_t daemonPid = 0;  // the daemon that answered
  };

 private:
  class Client;

  // Sends a request, recovering a daemon that is not there (a stale socket
  // is replaced by a fresh daemon); a request that was written is never sent
  // again. With keepOpen, the connection stays open for the next request
  // when the daemon keeps it alive. With a sink, the body of an answer that
  // is not an error goes to the sink and the reply's body stays empty.
  DaemonReply requestAndMaybeRetry(const DaemonRequest& request, bool keepOpen = false, AnswerSink* sink = nullptr);
  // A call's request to the daemon: the method, the server and the
  // credentials in headers, the parameters as the body.
  DaemonRequest callRequest(std::string_view method, std::string body) const;
  // A call's request with its time limit and the time its answer may take.
  Result<DaemonRequest> timedCallRequest(std::string_view method, std::int64_t timeoutSeconds,
                                         const boost::json::value& params) const;
  // Sends a call's request (printing its time in debug mode).
  DaemonReply sendCall(std::string_view method, const DaemonRequest& request, AnswerSink* sink);
  // Under the launch lock: makes sure a daemon listens on SocketPath, starting
  // one when the path is missing (missingOnly) or stale.
  Result<void> ensureDaemon(bool missingOnly);
  // Whether the daemon process runs another build of the program.
  bool isOtherBuild(pid_t daemonPid);
  // The build id the daemon names for itself (empty when it names none).
  std::string askedBuildId();
  // Under the launch lock: moves the daemon whose socket file is `reached`
  // aside and starts a daemon of this build on SocketPath.
  Result<void> replaceDaemon(const struct stat& reached);

  std::unique_ptr<Client> client;
  Duration timeout{};
  std::vector<JobNumber> jobsList;
  std::set<JobNumber> mapSkipWaitOnClose;
};

}  // namespace qx
