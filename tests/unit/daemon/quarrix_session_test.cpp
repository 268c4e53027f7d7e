/*
 * Drives one server session over a scripted connection. Calls go out as numbered JSON-RPC requests
 * and their answers come back unchanged. Job notifications fill per-job results that the daemon's
 * peek_job and await_job procedures read. Timeouts, write failures or the end of the reader retire
 * the session. The session reports to its owner, here a RecordingOwner that logs each
 * deleteSession so tests can check that the session left its slot. Each SessionFixture builds a
 * fresh connection and session and calls listen before any call, so answers that the responder
 * delivers synchronously reach the session's reader.
 */
#include "daemon/quarrix_session.h"
#include "daemon/procedures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_connection.h"
#include "util/json.h"

namespace qx {
namespace {

using testing::Answer;
using testing::FakeConnection;
namespace json = boost::json;

// An owner that records what its sessions ask of it.
class RecordingOwner : public SessionOwner {
 public:
  void UpdateCountdown() override { ++countdowns; }
  // Logs key/slot, with " (any)" appended when the session passed no pointer to itself.
  void deleteSession(const std::string& key, std::size_t slot, const QuarrixSession* leaving) override {
    deleted.push_back(key + "/" + std::to_string(slot) + (leaving ? "" : " (any)"));
  }

  std::atomic<int> countdowns{0};
  std::vector<std::string> deleted;
};

// A session on a fake connection, filed as slot 0 of the key "key".
struct SessionFixture {
  explicit SessionFixture(FakeConnection::Responder responder = nullptr)
      : conn(std::make_shared<FakeConnection>(std::move(responder))),
        session(std::make_shared<QuarrixSession>("ws://server/api/current", conn, owner, "key", 0)) {
    session->listen();
  }
  // The reader's end drops the handlers that hold the session.
  ~SessionFixture() { conn->End("end of test"); }

  // Passes whatever FindDaemonProcedure finds for the name and returns either the answer text or
  // the error prefixed with "error: "; every call made through here is expected not to mark the
  // connection dead.
  std::string call(std::string_view method, const json::value& params, std::string_view timeout = "") {
    auto outcome = session->callJson(FindDaemonProcedure(method), method, timeout, params);
    EXPECT_FALSE(outcome.dead);
    return outcome.result ? *outcome.result : "error: " + outcome.result.error().message;
  }

  RecordingOwner owner;
  std::shared_ptr<FakeConnection> conn;
  std::shared_ptr<QuarrixSession> session;
};

// Builds a core.get_jobs update whose id is written from a double, so that fractional ids can be
// sent; state, method and the arguments text go into fields as given.
std::string jobUpdate(double id, const std::string& state, const std::string& method = "pool.scrub",
                      const std::string& arguments = "[]") {
  return R"({"msg":"changed","method":"collection_update","params":{"collection":"core.get_jobs","id":)" +
         json::serialize(json::value(id)) + R"(,"fields":{"state":")" + state + R"(","method":")" + method +
         R"(","arguments":)" + arguments + R"(,"result":null}}})";
}

TEST(QuarrixSessionTest, WritesRequestsAndPassesAnswersThroughUnchanged) {
  SessionFixture f([](const json::object& request) -> std::expected<std::vector<std::string>, net::WriteError> {
    return std::vector<std::string>{Answer(request, "{\"b\": 1,  \"a\": [1.50]}")};
  });
  EXPECT_EQ(f.call("pool.query", json::array{1, "x<y"}),
            "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"b\": 1,  \"a\": [1.50]}}");
  EXPECT_EQ(f.call("core.ping", nullptr), "{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": {\"b\": 1,  \"a\": [1.50]}}");
  auto sent = f.conn->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"pool.query\",\"params\":[1,\"x\\u003cy\"]}\n");
  EXPECT_EQ(sent[1], "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"core.ping\",\"params\":null}\n");
  EXPECT_FALSE(f.session->IsBusy());
}

// A timeout leaves the session busy, retired and closed, and the session asks the owner to drop
// slot 0 of its key.
TEST(QuarrixSessionTest, TimedOutCallRetiresAndClosesTheSession) {
  SessionFixture f;
  EXPECT_EQ(f.call("slow.method", json::array{}, "50ms"), "error: Request timed out (exceeded 50ms)");
  EXPECT_TRUE(f.session->IsBusy());
  EXPECT_TRUE(f.session->IsRetired());
  EXPECT_TRUE(f.conn->Closed());
  EXPECT_EQ(f.owner.deleted, std::vector<std::string>{"key/0"});
  // A late answer only ends the orphaned call, whose waiter is gone.
  auto call = f.session->PendingCall(1);
  // The call with id 1 stays pending after its waiter gave up, so the late answer still fills it
  // without reviving the session.
  ASSERT_TRUE(call);
  EXPECT_FALSE(call->Peek().done);
  f.conn->Deliver(R"({"jsonrpc":"2.0","id":1,"result":true})");
  EXPECT_TRUE(call->Peek().done);
  EXPECT_TRUE(f.session->IsRetired());
}

// While a wait for job 7 is outstanding, a retired session keeps its connection open; the
// connection closes only after the job's finishing notification answers that waiter.
TEST(QuarrixSessionTest, RetiredSessionStaysConnectedUntilItsJobWaitersAreAnswered) {
  SessionFixture f([](const json::object& request) -> std::expected<std::vector<std::string>, net::WriteError> {
    if (request.at("method") == "core.job_wait") return std::vector<std::string>{Answer(request, "8")};
    return std::vector<std::string>{};
  });
  auto awaited = std::async(std::launch::async, [&] { return f.call("qrx_daemon.await_job", json::array{7}); });
  f.conn->WaitForSent(1);
  // The wait job's answer clears the call; the request then waits for the job.
  while (f.session->IsBusy()) std::this_thread::yield();
  EXPECT_EQ(f.call("slow.method", json::array{}, "20ms"), "error: Request timed out (exceeded 20ms)");
  EXPECT_TRUE(f.session->IsRetired());
  EXPECT_FALSE(f.conn->Closed());
  f.conn->Deliver(jobUpdate(7, "SUCCESS"));
  EXPECT_EQ(awaited.get(), R"({"arguments":[],"method":"pool.scrub","result":null,"state":"SUCCESS"})");
  EXPECT_TRUE(f.conn->Closed());
}

TEST(QuarrixSessionTest, FinishedJobNotificationsFillJobFutures) {
  struct Case {
    const char* name;
    std::string message;
    std::int64_t job;  // the job whose future is filled; 0: none is
  };
  // Only SUCCESS and FAILED, in upper case, fill a job. A finished core.job_wait fills the job
  // named by a numeric first argument and otherwise its own id. An id of 12.75 is filed as 12, and
  // the collection name is not checked.
  const Case cases[] = {
      {"success", jobUpdate(5, "SUCCESS"), 5},
      {"failed", jobUpdate(6, "FAILED"), 6},
      {"running fills nothing", jobUpdate(7, "RUNNING"), 0},
      {"lower-case state fills nothing", jobUpdate(8, "success"), 0},
      {"wait job fills the awaited job", jobUpdate(9, "SUCCESS", "core.job_wait", "[42]"), 42},
      {"wait job with a text argument", jobUpdate(10, "SUCCESS", "core.job_wait", "[\"42\"]"), 10},
      {"wait job without arguments", jobUpdate(11, "SUCCESS", "core.job_wait", "[]"), 11},
      {"fractional id is truncated", jobUpdate(12.75, "SUCCESS"), 12},
      {"other collection counts too",
       R"({"method":"collection_update","params":{"collection":"x","id":13,"fields":{"state":"SUCCESS"}}})", 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture f;
    f.conn->Deliver(c.message);
    if (c.job == 0) {
      EXPECT_EQ(f.session->JobCount(), 0u);
      continue;
    }
    auto future = f.session->getJobFuture(c.job);
    ASSERT_TRUE(future);
    auto outcome = future->Peek();
    EXPECT_TRUE(outcome.done);
    // The filled value is the notification's fields object, compared as parsed JSON so that
    // formatting does not matter.
    EXPECT_EQ(json::parse(outcome.value), json::parse(c.message).at("params").at("fields"));
    EXPECT_EQ(f.session->JobCount(), 1u);
  }
}

TEST(QuarrixSessionTest, JobResultIsTheWrittenFormOfTheRecord) {
  SessionFixture f;
  f.conn->Deliver(
      R"({"method":"collection_update","params":{"id":3,"fields":{"state":"SUCCESS","result":{"z":1,"a":"<&>"},"method":"m","arguments":[]}}})");
  EXPECT_EQ(f.call("qrx_daemon.peek_job", json::array{3}),
            R"({"arguments":[],"method":"m","result":{"a":"\u003c\u0026\u003e","z":1},"state":"SUCCESS"})");
}

// Text that is not JSON, JSON that is not an object, an answer to no pending id, or another method
// leaves both tables empty.
TEST(QuarrixSessionTest, MessagesThatAreNotAnswersAreIgnored) {
  SessionFixture f;
  for (const char* message : {"not json", "[1,2]", "\"text\"", R"({"id":99,"result":1})", R"({"method":"other"})"}) {
    f.conn->Deliver(message);
  }
  EXPECT_EQ(f.session->JobCount(), 0u);
  EXPECT_EQ(f.session->PendingCallCount(), 0u);
}

// An answer one level deeper than kMaxJsonDepth fails only the waiting call: the session is freed
// and the connection stays open.
TEST(QuarrixSessionTest, AnswerNestedTooDeepFailsTheWaitingCall) {
  std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  SessionFixture f([&](const json::object& request) -> std::expected<std::vector<std::string>, net::WriteError> {
    return std::vector<std::string>{Answer(request, deep)};
  });
  EXPECT_EQ(f.call("pool.query", json::array{}, "1h"), "error: the server's answer is nested deeper than 512 levels");
  EXPECT_FALSE(f.session->IsBusy());
  EXPECT_FALSE(f.conn->Closed());
}

// Bad or missing job numbers and unknown jobs are refused by the daemon itself, so nothing reaches
// the connection.
TEST(QuarrixSessionTest, DaemonProcedureErrors) {
  struct Case {
    std::string method;
    json::value params;
    std::string expected;
  };
  const Case cases[] = {
      {"qrx_daemon.peek_job", json::array{7}, "error: Job #7 could not be found internally"},
      {"qrx_daemon.peek_job", json::array{},
       "error: qrx_daemon.peek_job expects the first parameter to be a job number"},
      {"qrx_daemon.peek_job", nullptr, "error: qrx_daemon.peek_job expects the first parameter to be a job number"},
      {"qrx_daemon.await_job", json::array{"7"},
       "error: qrx_daemon.await_job expects the first parameter to be a job number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    SessionFixture f;
    EXPECT_EQ(f.call(c.method, c.params), c.expected);
    EXPECT_TRUE(f.conn->Sent().empty());
  }
}

// await_job sends core.job_wait for the job. Until the wait job (number 8 here) finishes, peek_job
// reports the job as WAITING with its arguments.
TEST(QuarrixSessionTest, AwaitJobWaitsThroughTheWaitJobAndPeekShowsWaiting) {
  SessionFixture f([](const json::object& request) -> std::expected<std::vector<std::string>, net::WriteError> {
    return std::vector<std::string>{Answer(request, "8")};  // the wait job's number
  });
  auto awaited = std::async(std::launch::async, [&] { return f.call("qrx_daemon.await_job", json::array{7}); });
  std::string sent = f.conn->WaitForSent(1);
  EXPECT_EQ(sent, "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"core.job_wait\",\"params\":[7]}\n");
  EXPECT_EQ(f.call("qrx_daemon.peek_job", json::array{7}), R"({"arguments":[7],"state":"WAITING"})");
  f.conn->Deliver(jobUpdate(8, "SUCCESS", "core.job_wait", "[7]"));
  EXPECT_EQ(awaited.get(), R"({"arguments":[7],"method":"core.job_wait","result":null,"state":"SUCCESS"})");
  // A second wait is answered from the stored result, without a server call.
  EXPECT_EQ(f.call("qrx_daemon.await_job", json::array{7.9}),
            R"({"arguments":[7],"method":"core.job_wait","result":null,"state":"SUCCESS"})");
  // 7.9 is taken as job 7 and answered from the stored record, so the single core.job_wait remains
  // the only message sent.
  EXPECT_EQ(f.conn->Sent().size(), 1u);
}

// An error answer to core.job_wait is handed back as the call's result text, not as an error, and
// it frees the session.
TEST(QuarrixSessionTest, AwaitJobReturnsTheServersRefusalOfTheWait) {
  const std::string refusal = R"({"jsonrpc":"2.0","id":1,"error":{"code":22,"message":"Job 404 not found"}})";
  SessionFixture f([&](const json::object&) -> std::expected<std::vector<std::string>, net::WriteError> {
    return std::vector<std::string>{refusal};
  });
  EXPECT_EQ(f.call("qrx_daemon.await_job", json::array{404}), refusal);
  EXPECT_FALSE(f.session->IsBusy());
}

// Ending the reader fails the pending call with "listen() exiting: " plus the read error, closes
// the connection and frees slot 0.
TEST(QuarrixSessionTest, EndOfTheConnectionFailsWaitersAndLeavesTheTable) {
  SessionFixture f;
  auto waiting = std::async(std::launch::async, [&] { return f.call("slow.method", json::array{}, "1h"); });
  f.conn->WaitForSent(1);
  f.conn->End("websocket: close 1001");
  EXPECT_EQ(waiting.get(), "error: listen() exiting: websocket: close 1001");
  EXPECT_TRUE(f.conn->Closed());
  EXPECT_EQ(f.owner.deleted, std::vector<std::string>{"key/0"});
}

// callJson with no procedure sends straight to the server. A fault or a closed write marks the
// outcome dead, and only faults get kWriteFaultMarker in front of the message. Other failures are
// not dead, and in every case the session stays busy.
TEST(QuarrixSessionTest, WriteFailuresAndTheDeadFlag) {
  struct Case {
    net::WriteFailure kind;
    std::string error;
    bool dead;
  };
  const Case cases[] = {
      {net::WriteFailure::kFault, std::string(kWriteFaultMarker) + "busy", true},
      {net::WriteFailure::kClosed, "busy", true},
      {net::WriteFailure::kOther, "busy", false},
  };
  for (const auto& c : cases) {
    SessionFixture f([&](const json::object&) -> std::expected<std::vector<std::string>, net::WriteError> {
      return std::unexpected(net::WriteError{c.kind, "busy"});
    });
    auto outcome = f.session->callJson(nullptr, "pool.query", "", json::array{});
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().message, c.error);
    EXPECT_EQ(outcome.dead, c.dead);
    EXPECT_TRUE(f.session->IsBusy());
  }
}

// ms, s and m are read, with fractions, so 1.5s gives 1500ms and 2m gives 120s. Empty,
// unparseable, unitless, negative or oversized text falls back to 10s.
TEST(QuarrixSessionTest, ReadCallTimeout) {
  using namespace std::chrono_literals;
  struct Case {
    const char* text;
    Duration expected;
  };
  const Case cases[] = {
      {"", 10s},  {"garbage", 10s}, {"10", 10s},  {"-5s", 10s},   {"2562048h", 10s},
      {"1s", 1s}, {"1.5s", 1500ms}, {"2m", 120s}, {"120s", 120s}, {"250ms", 250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadCallTimeout(c.text), c.expected);
  }
}

}  // namespace
}  // namespace qx
