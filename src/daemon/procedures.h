#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qx {

class DaemonContext;
class QuarrixSession;

// One of the daemon's own procedures ("qrx_daemon." methods).
struct DaemonProcedure {
  // The full method name, for example qrx_daemon.peek_job.
  std::string_view name;
  // Runs on a server session of the request's key; otherwise it is answered
  // at once, before any session is touched or the idle timer restarted.
  bool onSession = false;
  // Expects the first parameter to be a job number.
  bool takesJob = false;
  // The procedure: session is null unless onSession; job is the first
  // parameter when takesJob; sentCall is set when it sent a server call.
  Result<std::string> (*run)(QuarrixSession* session, std::int64_t job, std::string_view timeoutText,
                             bool& sentCall) = nullptr;
  // Set instead of run: answered from every session of the request's key,
  // none of them claimed, so that it never waits behind a call.
  Result<std::string> (*runOnKey)(const std::vector<std::shared_ptr<QuarrixSession>>& sessions,
                                  std::int64_t job) = nullptr;
  // Set instead of run: answered at once from the daemon itself, before any
  // session is touched (status, stop).
  Result<std::string> (*runOnDaemon)(DaemonContext& daemon) = nullptr;
};

// The procedure of that full method name, or null when there is none.
const DaemonProcedure* FindDaemonProcedure(std::string_view method);

}  // namespace qx
