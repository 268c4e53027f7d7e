#pragma once

// A recording Session for unit tests: every call is logged with its method,
// timeout and encoded parameters, and answered from a queue of canned
// replies (or a responder function).

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/responses.h"
#include "api/session.h"
#include "util/json.h"

namespace qx::testing {

struct RecordedCall {
  std::string kind;    // "call", "async" or "wait"
  std::string method;  // for "wait": empty
  std::int64_t timeout = 0;
  std::string params;  // written form of the parameters (or the job number)
};

class FakeSession : public Session {
 public:
  // A reply: the raw text, or an error.
  using Reply = Result<std::string>;
  using Responder = std::function<Reply(const RecordedCall&)>;

  std::vector<RecordedCall> calls;
  std::deque<Reply> replies;  // used in order when no responder is set
  Responder responder;
  std::vector<JobNumber> jobs;
  std::vector<JobNumber> skipped;
  bool loggedIn = false;
  int logins = 0;
  std::string host = "server1";

  Result<JobNumber> CallAsyncRaw(std::string_view method, const boost::json::value& params) override {
    auto reply = next({"async", std::string(method), 0, encode(params)});
    if (!reply) return std::unexpected(reply.error());
    // Like ClientSession: a refused job-starting call fails and records nothing.
    if (auto refused = ExtractApiError(*reply); !refused.empty()) return Fail(refused);
    JobNumber job = -1;
    if (auto parsed = ParseJson(*reply); parsed && parsed->is_object()) {
      if (auto* r = parsed->as_object().if_contains("result"); r && r->is_number()) {
        job = static_cast<JobNumber>(r->to_number<double>());
      }
    }
    jobs.push_back(job);
    return job;
  }
  Result<std::string> CallRaw(std::string_view method, std::int64_t timeout,
                              const boost::json::value& params) override {
    return next({"call", std::string(method), timeout, encode(params)});
  }
  Result<void> Close(Result<void> body) override {
    loggedIn = false;
    return body;
  }
  std::string GetHostName() const override { return host; }
  std::string GetUrl() const override { return "wss://" + host + "/api/current"; }
  bool IsLoggedIn() const override { return loggedIn; }
  Result<void> Login() override {
    ++logins;
    loggedIn = true;
    return {};
  }
  void SkipWaitingJobOnClose(JobNumber job) override { skipped.push_back(job); }
  Result<std::string> WaitForJob(JobNumber job) override { return next({"wait", "", 0, std::to_string(job)}); }

  // Every call so far as "kind method params", in order.
  std::vector<std::string> CallLines() const {
    std::vector<std::string> lines;
    for (const auto& call : calls) lines.push_back(call.kind + " " + call.method + " " + call.params);
    return lines;
  }

  // Queues a successful JSON-RPC reply carrying result (given as JSON text).
  void QueueResult(const std::string& resultJson) {
    replies.push_back(R"({"jsonrpc":"2.0","id":1,"result":)" + resultJson + "}");
  }

 private:
  static std::string encode(const boost::json::value& v) {
    auto text = EncodeJson(v);
    return text ? *text : std::string("<unencodable>");
  }
  Reply next(RecordedCall call) {
    calls.push_back(call);
    if (responder) return responder(calls.back());
    if (replies.empty()) return Fail("FakeSession: no reply queued for " + call.method);
    Reply r = replies.front();
    replies.pop_front();
    return r;
  }
};

}  // namespace qx::testing
