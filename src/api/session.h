#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "util/error.h"

namespace qx {

// A server job number; negative means no job was started.
using JobNumber = std::int64_t;

// Takes the text of a call's answer piece by piece as it arrives, so that
// the whole text need not be held.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // The answer's length when it is known, before its first piece.
  virtual void Expect(std::optional<std::size_t> length) { (void)length; }
  // The next piece of the answer's text.
  virtual void Take(std::string_view piece) = 0;
};

// How command bodies reach the server. The product's one implementation,
// ClientSession, forwards every call to the session daemon.
class Session {
 public:
  virtual ~Session() = default;

  // Starts a job-starting method; records and returns its job number (-1
  // when the answer holds none).
  virtual Result<JobNumber> CallAsyncRaw(std::string_view method, const boost::json::value& params) = 0;
  // Sends one call (timeoutSeconds <= 0: the daemon's default) and returns
  // the daemon's answer unchanged: the whole JSON-RPC response text.
  virtual Result<std::string> CallRaw(std::string_view method, std::int64_t timeoutSeconds,
                                      const boost::json::value& params) = 0;
  // Sends one call as CallRaw does and hands the answer's text to sink as it
  // arrives instead of returning it; a failure may come after some pieces.
  // Unless a session reads answers in pieces, the whole answer is one piece.
  virtual Result<void> CallInto(std::string_view method, std::int64_t timeoutSeconds, const boost::json::value& params,
                                AnswerSink& sink) {
    auto raw = TRY(CallRaw(method, timeoutSeconds, params));
    sink.Expect(raw.size());
    sink.Take(raw);
    return {};
  }
  // Waits for the started jobs and returns the command's final result.
  virtual Result<void> Close(Result<void> bodyResult) = 0;
  // The server's host name (with ":port" when it has one).
  virtual std::string GetHostName() const = 0;
  // The server's API URL.
  virtual std::string GetUrl() const = 0;
  // True between a successful Login and Close.
  virtual bool IsLoggedIn() const = 0;
  // Makes sure a daemon answers, starting one when needed.
  virtual Result<void> Login() = 0;
  // Close will not wait for this job.
  virtual void SkipWaitingJobOnClose(JobNumber job) = 0;
  // Blocks until the job ended; returns its record as JSON text.
  virtual Result<std::string> WaitForJob(JobNumber job) = 0;
};

}  // namespace qx
