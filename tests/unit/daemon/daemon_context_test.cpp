#include "daemon/daemon_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "fake_connection.h"
#include "net/event_loop.h"

namespace qx {
namespace {

using testing::Answer;
using testing::FakeConnection;
namespace json = boost::json;
using Answers = std::expected<std::vector<std::string>, net::WriteError>;

// Serves a request as the daemon does: the context's handler runs on the
// loop's thread, and its answer arrives through the future.
std::future<net::HttpResponse> serveOn(net::EventLoop& loop, DaemonContext& ctx, net::HttpRequest request) {
  auto answer = std::make_shared<std::promise<net::HttpResponse>>();
  auto future = answer->get_future();
  boost::asio::post(loop.Context(), [&loop, &ctx, answer, request = std::move(request)]() mutable {
    ctx.ServeHTTP(loop.Context(), std::move(request),
                  [answer](net::HttpResponse response) { answer->set_value(std::move(response)); });
  });
  return future;
}

// A daemon whose connector hands out fake connections: they answer the login
// and the subscription, echo "echo" calls with the connection's number, and
// leave "hold" calls unanswered until the test delivers the answer.
struct DaemonFixture {
  static constexpr const char* kUrl = "wss://server/api/current";

  DaemonFixture()
      : ctx(Duration::zero(), [this](const std::string& url, bool insecure, Duration,
                                     const protocol::NetworkSettings&) { return connect(url, insecure); }) {}

  Result<std::shared_ptr<net::WsConnection>> connect(const std::string& url, bool insecure) {
    std::lock_guard lock(mtx);
    urls.push_back(url + (insecure ? " insecure" : ""));
    if (refuse) return Fail("dial tcp: connection refused");
    std::size_t number = conns.size();
    auto conn = std::make_shared<FakeConnection>([this, number](const json::object& request) -> Answers {
      std::string method(request.at("method").as_string());
      if (method == "hold") return std::vector<std::string>{};
      if (method == "die" && number == 0) {
        return std::unexpected(net::WriteError{net::WriteFailure::kClosed, "write: use of closed network connection"});
      }
      return std::vector<std::string>{Answer(request, std::to_string(number))};
    });
    conns.push_back(conn);
    connected.notify_all();
    return std::shared_ptr<net::WsConnection>(conn);
  }

  // The i-th connection, once it was opened.
  std::shared_ptr<FakeConnection> conn(std::size_t i) {
    std::unique_lock lock(mtx);
    connected.wait(lock, [&] { return conns.size() > i; });
    return conns[i];
  }
  std::size_t connCount() {
    std::lock_guard lock(mtx);
    return conns.size();
  }

  net::HttpResponse request(const std::string& method, std::vector<std::pair<std::string, std::string>> extra = {},
                            std::string body = "[]") {
    return asyncRequest(method, std::move(extra), std::move(body)).get();
  }

  // A request served by the daemon's handler; the answer arrives through the
  // future.
  std::future<net::HttpResponse> asyncRequest(const std::string& method,
                                              std::vector<std::pair<std::string, std::string>> extra = {},
                                              std::string body = "[]") {
    net::HttpRequest request{"POST", "/qrx-daemon", {}, std::move(body)};
    request.headers = {{"QRX-Call-Method", method}, {"QRX-Host-Url", kUrl}, {"QRX-Api-Key", "k"}};
    for (auto& header : extra) request.headers.push_back(header);
    return serve(std::move(request));
  }

  // Any request, served as above.
  net::HttpResponse serveNow(net::HttpRequest request) { return serve(std::move(request)).get(); }
  std::future<net::HttpResponse> serve(net::HttpRequest request) { return serveOn(loop, ctx, std::move(request)); }

  // The readers' end drops the handlers that hold the sessions.
  ~DaemonFixture() {
    for (auto& conn : conns) conn->End("end of test");
  }

  // The slot list of the key that request() uses.
  DaemonContext::SlotList slots() { return ctx.Slots(MakeSessionKey(kUrl, "k", "", "", false)); }

  net::EventLoop loop;
  std::mutex mtx;
  std::condition_variable connected;
  std::vector<std::shared_ptr<FakeConnection>> conns;
  std::vector<std::string> urls;
  bool refuse = false;
  DaemonContext ctx;
};

std::string answerFor(std::int64_t id, const std::string& result) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":" + result + "}";
}

TEST(DaemonContextTest, RequestsRefusedBeforeReachingASession) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {"ping needs no other header", {{"qrx-call-method", "qrx_daemon.ping"}}, "", 200, "\"pong\""},
      {"no method",
       {{"QRX-Host-Url", "wss://h/api/current"}, {"QRX-Api-Key", "k"}},
       "[]",
       500,
       "QRX-Call-Method was not provided"},
      {"no host", {{"QRX-Call-Method", "core.ping"}, {"QRX-Api-Key", "k"}}, "[]", 500, "QRX-Host-Url was not provided"},
      {"no credentials",
       {{"QRX-Call-Method", "core.ping"}, {"QRX-Host-Url", "wss://h/api/current"}},
       "[]",
       500,
       "QRX-Api-Key was not provided, nor QRX-Username nor QRX-Password"},
      {"user without password",
       {{"QRX-Call-Method", "core.ping"}, {"QRX-Host-Url", "wss://h/api/current"}, {"QRX-Username", "u"}},
       "[]",
       500,
       "QRX-Api-Key was not provided, nor QRX-Username nor QRX-Password"},
      {"bad URL",
       {{"QRX-Call-Method", "core.ping"}, {"QRX-Host-Url", "::nonsense"}, {"QRX-Api-Key", "k"}},
       "[]",
       500,
       "Invalid URL: parse \"::nonsense\": missing scheme"},
      {"unknown procedure",
       {{"QRX-Call-Method", "qrx_daemon.nope"}, {"QRX-Host-Url", DaemonFixture::kUrl}, {"QRX-Api-Key", "k"}},
       "[]",
       500,
       "Unrecognised daemon command \"qrx_daemon.nope\""},
      {"bare prefix",
       {{"QRX-Call-Method", "qrx_daemon."}, {"QRX-Host-Url", DaemonFixture::kUrl}, {"QRX-Api-Key", "k"}},
       "[]",
       500,
       "Unrecognised daemon command \"qrx_daemon.\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonFixture f;
    auto response = f.serveNow(net::HttpRequest{"GET", "/qrx-daemon", c.headers, c.body});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
    EXPECT_EQ(f.connCount(), 0u);
    EXPECT_TRUE(f.slots().empty());
  }
}

TEST(DaemonContextTest, BodyMustBeAnArrayOrNull) {
  DaemonFixture f;
  EXPECT_EQ(f.request("echo", {}, "{\"a\":1}").status, 500u);
  EXPECT_EQ(f.request("echo", {}, "[1,").status, 500u);
  EXPECT_EQ(f.connCount(), 0u);
  auto response = f.request("echo", {}, "null");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(f.conn(0)->Sent().back(), "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":null}\n");
}

TEST(DaemonContextTest, NewSessionLogsInSubscribesAndReturnsTheAnswer) {
  DaemonFixture f;
  auto response = f.request("echo", {{"QRX-Allow-Insecure", "TRUE"}}, "[1]");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "{\"jsonrpc\": \"2.0\", \"id\": 3, \"result\": 0}");
  auto sent = f.conn(0)->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"auth.login_with_api_key\",\"params\":[\"k\"]}\n");
  EXPECT_EQ(sent[1], "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"core.subscribe\",\"params\":[\"core.get_jobs\"]}\n");
  EXPECT_EQ(f.urls, std::vector<std::string>{"wss://server/api/current insecure"});
}

TEST(DaemonContextTest, PasswordLoginWhenThereIsNoApiKey) {
  DaemonFixture f;
  net::HttpRequest request{"POST", "/qrx-daemon", {}, "[]"};
  request.headers = {
      {"QRX-Call-Method", "echo"}, {"QRX-Host-Url", "ws://h:81/api"}, {"QRX-Username", "root"}, {"QRX-Password", "pw"}};
  EXPECT_EQ(f.serveNow(request).status, 200u);
  EXPECT_EQ(f.conn(0)->Sent()[0],
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"auth.login\",\"params\":[\"root\",\"pw\"]}\n");
}

TEST(DaemonContextTest, ConcurrentRequestsOpenTwoSessionsAndALaterOneReusesSlotZero) {
  DaemonFixture f;
  auto first = std::async(std::launch::async, [&] { return f.request("hold"); });
  f.conn(0)->WaitForSent(3);  // login, subscription, hold
  auto second = std::async(std::launch::async, [&] { return f.request("hold"); });
  f.conn(1)->WaitForSent(3);
  f.conn(0)->Deliver(answerFor(3, "\"a\""));
  f.conn(1)->Deliver(answerFor(3, "\"b\""));
  EXPECT_EQ(first.get().body, answerFor(3, "\"a\""));
  EXPECT_EQ(second.get().body, answerFor(3, "\"b\""));
  EXPECT_EQ(f.request("echo").body, "{\"jsonrpc\": \"2.0\", \"id\": 4, \"result\": 0}");
  EXPECT_EQ(f.connCount(), 2u);
}

TEST(DaemonContextTest, TimedOutSessionIsClosedAndTheNextRequestOpensAnotherInItsSlot) {
  DaemonFixture f;
  auto timedOut = f.request("hold", {{"QRX-Timeout", "20ms"}});
  EXPECT_EQ(timedOut.status, 500u);
  EXPECT_EQ(timedOut.body, "Request timed out (exceeded 20ms)");
  EXPECT_TRUE(f.conn(0)->Closed());
  EXPECT_EQ(f.request("echo").body, "{\"jsonrpc\": \"2.0\", \"id\": 3, \"result\": 1}");
  EXPECT_EQ(f.slots().size(), 1u);
}

TEST(DaemonContextTest, DeadConnectionIsRetiredAndTheRequestRetriedOnANewSession) {
  DaemonFixture f;
  auto response = f.request("die");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "{\"jsonrpc\": \"2.0\", \"id\": 3, \"result\": 1}");
  // The retried request reused the retired slot.
  EXPECT_EQ(f.connCount(), 2u);
  EXPECT_EQ(f.slots().size(), 1u);
  // The retired session's reader ending later leaves the newer session in its slot.
  f.conn(0)->End("websocket: close 1006");
  ASSERT_NE(f.slots()[0], nullptr);
  EXPECT_EQ(f.request("echo").body, "{\"jsonrpc\": \"2.0\", \"id\": 4, \"result\": 1}");
  EXPECT_EQ(f.connCount(), 2u);
  // A session whose reader ends leaves its slot to the next session.
  f.conn(1)->End("websocket: close 1000");
  EXPECT_EQ(f.slots()[0], nullptr);
  EXPECT_EQ(f.request("echo").body, "{\"jsonrpc\": \"2.0\", \"id\": 3, \"result\": 2}");
  EXPECT_EQ(f.slots().size(), 1u);
}

TEST(DaemonContextTest, FailedConnectionEmptiesTheSlot) {
  DaemonFixture f;
  f.refuse = true;
  auto response = f.request("echo");
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "Failed to connect: dial tcp: connection refused");
  EXPECT_EQ(f.slots()[0], nullptr);
  f.refuse = false;
  EXPECT_EQ(f.request("echo").status, 200u);
}

TEST(DaemonContextTest, SessionKeysNeverCollide) {
  struct Parts {
    const char* url;
    const char* apiKey;
    const char* user;
    const char* password;
    bool insecure;
  };
  const Parts parts[] = {
      {"wss://h/api", "", "a", "bc", false},  {"wss://h/api", "", "ab", "c", false},
      {"wss://h/api", "abc", "", "", false},  {"wss://h/api", "", "abc", "", false},
      {"wss://h/api", "k", "", "", true},     {"wss://h/api", "k", "", "", false},
      {"wss://h/apik", "", "", "", false},    {"wss://h/api", "k", "x", "y", false},
      {"wss://h/api", "true", "", "", false}, {"wss://h/apitrue", "", "", "", false},
  };
  std::set<std::string> keys;
  for (const auto& p : parts) keys.insert(MakeSessionKey(p.url, p.apiKey, p.user, p.password, p.insecure));
  // Only the last-but-two pair is the same session: the user name and password
  // are ignored when there is an API key.
  EXPECT_EQ(keys.size(), std::size(parts) - 1);
  EXPECT_EQ(MakeSessionKey("u", "k", "x", "y", false), MakeSessionKey("u", "k", "", "", false));
}

TEST(DaemonContextTest, DeleteSessionIgnoresUnknownKeysAndSlots) {
  DaemonFixture f;
  f.ctx.deleteSession("missing", 0);
  EXPECT_EQ(f.request("echo").status, 200u);
  std::string key = MakeSessionKey(DaemonFixture::kUrl, "k", "", "", false);
  f.ctx.deleteSession(key, 5);
  EXPECT_NE(f.slots()[0], nullptr);
  f.ctx.deleteSession(key, 0);
  EXPECT_EQ(f.slots()[0], nullptr);
}

// A job notification of the given state and progress.
std::string jobNote(int job, const std::string& state, int percent, const std::string& method = "m") {
  return R"({"method":"collection_update","params":{"collection":"core.get_jobs","id":)" + std::to_string(job) +
         R"(,"fields":{"method":")" + method + R"(","progress":{"percent":)" + std::to_string(percent) +
         R"(},"state":")" + state + R"("}}})";
}

TEST(DaemonContextTest, JobProgressComesFromTheKeysSessionsWithoutClaimingOne) {
  DaemonFixture f;
  auto progress = [&](std::string body, std::string key = "k") {
    net::HttpRequest request{"POST", "/qrx-daemon", {}, std::move(body)};
    request.headers = {
        {"QRX-Call-Method", "qrx_daemon.job_progress"}, {"QRX-Host-Url", DaemonFixture::kUrl}, {"QRX-Api-Key", key}};
    auto response = f.serveNow(request);
    return std::to_string(response.status) + " " + response.body;
  };
  EXPECT_EQ(progress("[5]"), R"(200 {"arguments":[5],"state":"WAITING"})");
  EXPECT_EQ(f.connCount(), 0u);

  // While the only session is busy, the latest record of the running job is
  // answered; the wait job's own records change nothing.
  auto held = std::async(std::launch::async, [&] { return f.request("hold"); });
  f.conn(0)->WaitForSent(3);
  f.conn(0)->Deliver(jobNote(5, "RUNNING", 40));
  f.conn(0)->Deliver(jobNote(6, "RUNNING", 0, "core.job_wait"));
  EXPECT_EQ(progress("[5]"), R"(200 {"method":"m","progress":{"percent":40},"state":"RUNNING"})");
  f.conn(0)->Deliver(jobNote(5, "RUNNING", 60));
  EXPECT_EQ(progress("[5.0]"), R"(200 {"method":"m","progress":{"percent":60},"state":"RUNNING"})");
  f.conn(0)->Deliver(jobNote(5, "SUCCESS", 100));
  EXPECT_EQ(progress("[5]"), R"(200 {"method":"m","progress":{"percent":100},"state":"SUCCESS"})");
  EXPECT_EQ(f.connCount(), 1u);

  // Other credentials see nothing of it; a parameter that is no job number is refused.
  EXPECT_EQ(progress("[5]", "other"), R"(200 {"arguments":[5],"state":"WAITING"})");
  EXPECT_EQ(progress(R"(["5"])"), "500 qrx_daemon.job_progress expects the first parameter to be a job number");
  EXPECT_EQ(f.connCount(), 1u);
  f.conn(0)->Deliver(answerFor(3, "true"));
  EXPECT_EQ(held.get().status, 200u);
}

TEST(DaemonContextTest, LoopCallOnAnIdleSessionIsAnsweredByItsReader) {
  DaemonFixture f;
  // No session yet: a worker opens one.
  EXPECT_EQ(f.asyncRequest("echo").get().body, "{\"jsonrpc\": \"2.0\", \"id\": 3, \"result\": 0}");
  // The open idle session takes the next call at once; its answer arrives
  // when the reader gets it, not before.
  auto held = f.asyncRequest("hold");
  EXPECT_EQ(f.conn(0)->WaitForSent(4), "{\"id\":4,\"jsonrpc\":\"2.0\",\"method\":\"hold\",\"params\":[]}\n");
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // Meanwhile the session is claimed: a second call gets a session of its own.
  EXPECT_EQ(f.asyncRequest("echo").get().body, "{\"jsonrpc\": \"2.0\", \"id\": 3, \"result\": 1}");
  f.conn(0)->Deliver(answerFor(4, "\"late\""));
  auto response = held.get();
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, answerFor(4, "\"late\""));
  // Both sessions are idle again: no third one is opened.
  EXPECT_EQ(f.asyncRequest("echo").get().status, 200u);
  EXPECT_EQ(f.asyncRequest("echo").get().status, 200u);
  EXPECT_EQ(f.connCount(), 2u);
  // Requests answered without a session never claim one, and no name of a
  // daemon procedure reaches the server.
  EXPECT_EQ(f.asyncRequest("qrx_daemon.ping").get().body, "\"pong\"");
  EXPECT_EQ(f.asyncRequest("qrx_daemon.nonsense").get().body, "Unrecognised daemon command \"qrx_daemon.nonsense\"");
  EXPECT_EQ(f.conn(0)->Sent().size(), 6u);
  EXPECT_EQ(f.asyncRequest("qrx_daemon.job_progress").get().body,
            "qrx_daemon.job_progress expects the first parameter to be a job number");
}

TEST(DaemonContextTest, LoopCallThatTimesOutRetiresItsSession) {
  DaemonFixture f;
  EXPECT_EQ(f.asyncRequest("echo").get().status, 200u);
  auto timedOut = f.asyncRequest("hold", {{"QRX-Timeout", "20ms"}}).get();
  EXPECT_EQ(timedOut.status, 500u);
  EXPECT_EQ(timedOut.body, "Request timed out (exceeded 20ms)");
  EXPECT_TRUE(f.conn(0)->Closed());
  EXPECT_EQ(f.slots()[0], nullptr);
  // A late answer changes nothing; the next call opens a new session.
  f.conn(0)->Deliver(answerFor(4, "\"late\""));
  EXPECT_EQ(f.asyncRequest("echo").get().body, "{\"jsonrpc\": \"2.0\", \"id\": 3, \"result\": 1}");
}

TEST(DaemonContextTest, LoopCallOnADeadSessionIsSentOnANewOne) {
  DaemonFixture f;
  EXPECT_EQ(f.asyncRequest("echo").get().status, 200u);
  // The write on session 0 fails as closed: the call was never sent, so it
  // goes to a new session, which takes the retired one's slot.
  auto response = f.asyncRequest("die").get();
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "{\"jsonrpc\": \"2.0\", \"id\": 3, \"result\": 1}");
  EXPECT_EQ(f.connCount(), 2u);
  EXPECT_EQ(f.slots().size(), 1u);
}

TEST(DaemonContextTest, IdleTimeoutWaitsForWorkInFlight) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    bool sessionUsed;  // a call reached a session while the work was in flight
  };
  for (const Case c : {Case{"a call", true}, Case{"only pings", false}}) {
    SCOPED_TRACE(c.name);
    DaemonContext ctx(20ms, nullptr);
    ctx.BeginWork();
    auto waited = std::async(std::launch::async, [&] {
      ctx.WaitForIdleTimeout();
      return Clock::now();
    });
    if (c.sessionUsed) ctx.UpdateCountdown();
    while (Clock::now() < *ctx.Deadline()) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
    auto ended = Clock::now();
    ctx.EndWork();
    auto idle = waited.get();
    if (c.sessionUsed) {
      EXPECT_GE(idle - ended, 20ms);  // the timer restarted when the work ended
    } else {
      EXPECT_LT(*ctx.Deadline(), ended);  // pings never restart it
    }
  }
}

TEST(DaemonContextTest, IdleTimerRestartsOnCallsButNotOnPing) {
  net::EventLoop loop;
  DaemonContext ctx(std::chrono::hours(1), nullptr);
  ctx.UpdateCountdown();
  auto first = ctx.Deadline();
  ASSERT_TRUE(first);
  serveOn(loop, ctx, net::HttpRequest{"GET", "/", {{"QRX-Call-Method", "qrx_daemon.ping"}}, ""}).get();
  EXPECT_EQ(ctx.Deadline(), first);
  ctx.UpdateCountdown();
  EXPECT_GT(*ctx.Deadline(), *first);
  EXPECT_FALSE(DaemonContext(Duration::zero(), nullptr).Deadline());
}

}  // namespace
}  // namespace qx
