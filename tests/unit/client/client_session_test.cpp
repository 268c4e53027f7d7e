/*
 * Tests ClientSession against a FakeDaemon that listens on a Unix socket in a fresh temporary
 * directory and records every request it receives. A session is built from a host, an API key, a
 * socket path and debug and insecure flags. Login checks those settings, refuses a path that is
 * not a socket or is served by another user, and pings the daemon. After that, each call goes out
 * as an HTTP request: its headers carry the method, target URL, key, insecure flag and optional
 * timeout, and its body holds the JSON parameters. CallAsyncRaw records job numbers, and Close
 * waits for the recorded jobs and combines their failures with the body's result.
 */
#include "client/client_session.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "fake_daemon.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::DaemonAnswer;
using testing::DaemonRequest;
using testing::FakeDaemon;

// Wraps a result in a JSON-RPC 2.0 envelope with id 1, the shape of a successful answer in these
// tests.
std::string rpcResult(const std::string& result) { return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}"; }

// A temporary directory with a fake daemon's socket in it; the handler
// answers pings and then whatever the test's table says.
class ClientSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the pattern must be a writable array, not a string
    // literal.
    char pattern[] = "/tmp/qx-client-XXXXXX";
    dir = mkdtemp(pattern);
    socketPath = dir + "/qrxdaemon.sock";
  }
  void TearDown() override {
    // Stops the daemon before its directory, socket included, is removed.
    daemon.reset();
    fs::remove_all(dir);
  }
  // Starts the fake daemon; calls answer from `answers` by method (pings
  // answered with "pong" unless listed).
  void startDaemon(std::map<std::string, DaemonAnswer> answers) {
    daemon = std::make_unique<FakeDaemon>(socketPath, [answers](const DaemonRequest& r) {
      std::string method = r.Header("qrx-call-method");
      // Every wait shares one method name, so the body, the job number in brackets, is appended to
      // key the table by job, as in "qrx_daemon.await_job [12]".
      if (method == "qrx_daemon.await_job") method += " " + r.body;
      if (auto it = answers.find(method); it != answers.end()) return it->second;
      if (method == "qrx_daemon.ping") return DaemonAnswer{200, "\"pong\""};
      // An unlisted method answers 500, so a call the test did not plan for surfaces as an error.
      return DaemonAnswer{500, "no answer for " + method};
    });
    ASSERT_TRUE(daemon->Listening());
  }
  ClientSession session(bool debug = false, bool insecure = false) {
    // Every session uses the same host, key and socket; only the two flags vary.
    return ClientSession("server1", "key-1", socketPath, debug, insecure);
  }

  std::string dir;
  std::string socketPath;
  std::unique_ptr<FakeDaemon> daemon;
};

TEST_F(ClientSessionTest, LoginChecksItsSettings) {
  struct Case {
    std::string host, key, socket, want;
  } cases[] = {
      {"", "", "", "Hostname was not provided\nAPI key was not provided\nSocket path was not provided\n"},
      {"h", "", "/s", "API key was not provided\n"},
      {"", "k", "/s", "Hostname was not provided\n"},
      {"h", "k", "", "Socket path was not provided\n"},
  };
  // All missing settings are reported in one message, one line each in the order host, key,
  // socket, and the session stays logged out.
  for (const auto& c : cases) {
    ClientSession s(c.host, c.key, c.socket, false, false);
    auto login = s.Login();
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().message, c.want);
    EXPECT_FALSE(s.IsLoggedIn());
  }
}

TEST_F(ClientSessionTest, RegularFileAtTheSocketPathIsLeftAlone) {
  // A regular file where the socket should be makes Login fail, and the file is neither deleted
  // nor replaced.
  std::ofstream(socketPath) << "not a socket";
  auto s = session();
  auto login = s.Login();
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message, socketPath + " was not a socket");
  EXPECT_TRUE(fs::is_regular_file(socketPath));
}

TEST_F(ClientSessionTest, LoginPingsTheDaemon) {
  startDaemon({});
  auto s = session();
  ASSERT_TRUE(s.Login());
  EXPECT_TRUE(s.IsLoggedIn());
  auto pings = daemon->Requests();
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].method, "GET");
  EXPECT_EQ(pings[0].target, "/qrx-daemon");
  EXPECT_EQ(pings[0].Header("qrx-call-method"), "qrx_daemon.ping");
  // A ping carries no qrx- header except the method, so neither the API key nor the host URL goes
  // with it.
  for (const auto& [name, value] : pings[0].headers) {
    EXPECT_TRUE(name == "qrx-call-method" || !name.starts_with("qrx-")) << name;
  }
}

TEST_F(ClientSessionTest, UnexpectedPingAnswer) {
  // The ping answer must be the JSON string "pong"; the bare text pong fails Login and is quoted
  // in the error.
  startDaemon({{"qrx_daemon.ping", DaemonAnswer{200, "pong"}}});
  auto s = session();
  auto login = s.Login();
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message, "Unexpected response: pong");
  EXPECT_FALSE(s.IsLoggedIn());
}

TEST_F(ClientSessionTest, CallRawSendsTheCallInHeaders) {
  struct Case {
    std::int64_t timeout;
    bool insecure;
    std::string host;
    std::optional<std::string> wantTimeout;
    std::string wantUrl;
  } cases[] = {
      {0, false, "server1", std::nullopt, "wss://server1/api/current"},
      {-5, true, "server1:8443", std::nullopt, "wss://server1:8443/api/current"},
      {45, false, "ws://127.0.0.1:9000/api/current", "45s", "ws://127.0.0.1:9000/api/current"},
  };
  startDaemon({{"pool.dataset.query", DaemonAnswer{200, rpcResult("[]")}}});
  // A bare host, with or without a port, gets the wss scheme and the /api/current path, while a
  // full URL passes unchanged. A timeout of zero or below sends no timeout header; a positive one
  // is sent in seconds with an s suffix, so 45 becomes "45s".
  for (const auto& c : cases) {
    ClientSession s(c.host, "key-1", socketPath, false, c.insecure);
    ASSERT_TRUE(s.Login());
    auto raw = s.CallRaw("pool.dataset.query", c.timeout, json::array{json::array{}, json::object{{"a", "<&>"}}});
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_EQ(*raw, rpcResult("[]"));
    auto sent = daemon->RequestsFor("pool.dataset.query").back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, R"([[],{"a":"\u003c\u0026\u003e"}])");
    EXPECT_EQ(sent.Header("qrx-host-url"), c.wantUrl);
    EXPECT_EQ(sent.Header("qrx-api-key"), "key-1");
    EXPECT_EQ(sent.Header("qrx-allow-insecure"), c.insecure ? "true" : "false");
    EXPECT_EQ(sent.Has("qrx-timeout"), c.wantTimeout.has_value());
    if (c.wantTimeout) {
      EXPECT_EQ(sent.Header("qrx-timeout"), *c.wantTimeout);
    }
    // No user name or password header is sent; the API key is the only credential.
    EXPECT_FALSE(sent.Has("qrx-username"));
    EXPECT_FALSE(sent.Has("qrx-password"));
  }
}

TEST_F(ClientSessionTest, DaemonErrorsAndLostAnswers) {
  // The third answer field makes the daemon drop the answer, so the call sees no reply.
  startDaemon(
      {{"m.fail", DaemonAnswer{500, "Request timed out (exceeded 2m0s)"}}, {"m.lost", DaemonAnswer{200, "", true}}});
  auto s = session();
  ASSERT_TRUE(s.Login());
  auto failed = s.CallRaw("m.fail", 120, json::array{});
  ASSERT_FALSE(failed);
  // A non-200 answer's body becomes the error message, prefixed with "Error: ".
  EXPECT_EQ(failed.error().message, "Error: Request timed out (exceeded 2m0s)");
  // A request that reached the daemon is never sent again, even when its
  // answer is lost.
  auto lost = s.CallRaw("m.lost", 0, json::array{"tank/a"});
  EXPECT_FALSE(lost);
  EXPECT_EQ(daemon->RequestsFor("m.lost").size(), 1u);
}

// Gathers what a call hands on.
struct GatheredAnswer : AnswerSink {
  // Records the length the session announces; every successful case expects it to equal the body's
  // size, zero included.
  void Expect(std::optional<std::size_t> length) override { expected = length; }
  // Counts pieces so the test can see that a large answer arrives in more than one piece.
  void Take(std::string_view piece) override {
    text.append(piece);
    ++pieces;
  }
  std::optional<std::size_t> expected;
  std::string text;
  int pieces = 0;
};

TEST_F(ClientSessionTest, CallIntoHandsTheAnswerOnAsItArrives) {
  // About 300,000 bytes, well above the 100,000-byte size from which the test demands more than
  // one piece.
  const std::string large = rpcResult("[\"" + std::string(300'000, 'x') + "\"]");
  struct Case {
    std::string method;
    DaemonAnswer answer;
    std::string error;  // empty: the answer's body reaches the sink
  } cases[] = {
      {"m.small", DaemonAnswer{200, rpcResult("[]")}, ""},
      {"m.large", DaemonAnswer{200, large}, ""},
      {"m.empty", DaemonAnswer{200, ""}, ""},
      {"m.fail", DaemonAnswer{500, "Request timed out (exceeded 2m0s)"}, "Error: Request timed out (exceeded 2m0s)"},
      {"m.lost", DaemonAnswer{200, "", true}, "read unix "},
  };
  // One daemon serves every case, each under its own method name, so each case sees exactly one
  // request of its own.
  std::map<std::string, DaemonAnswer> answers;
  for (const auto& c : cases) answers[c.method] = c.answer;
  startDaemon(answers);
  auto s = session();
  ASSERT_TRUE(s.Login());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    GatheredAnswer sink;
    auto sent = s.CallInto(c.method, 30, json::array{"tank"}, sink);
    auto request = daemon->RequestsFor(c.method);
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].body, R"(["tank"])");
    // CallInto sends its timeout the same way as CallRaw, here as "30s".
    EXPECT_EQ(request[0].Header("qrx-timeout"), "30s");
    if (!c.error.empty()) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message.substr(0, c.error.size()), c.error);
      // On failure nothing reaches the sink, not even the failed answer's body.
      EXPECT_EQ(sink.text, "");
      continue;
    }
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(sink.text, c.answer.body);
    EXPECT_EQ(sink.expected, c.answer.body.size());
    // A large answer is never one piece.
    if (c.answer.body.size() > 100'000) {
      EXPECT_GT(sink.pieces, 1);
    }
  }
}

TEST_F(ClientSessionTest, PingConnectionCarriesTheNextRequestOnly) {
  // A daemon that keeps connections alive takes the ping and the call that
  // follows on one connection; every later request has one of its own.
  daemon = std::make_unique<FakeDaemon>(socketPath, [](const DaemonRequest& r) {
    // The fourth answer field keeps the connection open after the answer.
    if (r.Header("qrx-call-method") == "qrx_daemon.ping") return DaemonAnswer{200, "\"pong\"", false, true};
    return DaemonAnswer{200, rpcResult("1"), false, true};
  });
  ASSERT_TRUE(daemon->Listening());
  auto s = session();
  ASSERT_TRUE(s.Login());
  ASSERT_TRUE(s.CallRaw("m.first", 0, json::array{}));
  ASSERT_TRUE(s.CallRaw("m.second", 0, json::array{}));
  auto sent = daemon->Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].connection, sent[0].connection);
  EXPECT_NE(sent[2].connection, sent[1].connection);
  // A call is the last request on its connection: the daemon may close it
  // after the answer, rather than wait for this end to.
  EXPECT_EQ(sent[0].Header("connection"), "");
  EXPECT_EQ(sent[1].Header("connection"), "close");
  EXPECT_EQ(sent[2].Header("connection"), "close");
}

TEST_F(ClientSessionTest, KeptConnectionClosedBeforeTheCallIsReplaced) {
  // The daemon closes the ping's connection without reading further (as one
  // that ends while idle does): the call goes once, on a fresh connection.
  struct Case {
    bool dropAfterPing;
    std::size_t wantConnections;
  } cases[] = {{true, 2}, {false, 1}};
  // Connections are numbered from 0 in order of opening. When the ping's connection is dropped,
  // the call goes on connection 1; otherwise it reuses connection 0.
  for (const auto& c : cases) {
    daemon = std::make_unique<FakeDaemon>(socketPath, [c](const DaemonRequest& r) {
      if (r.Header("qrx-call-method") == "qrx_daemon.ping") {
        // The fifth field closes the kept connection after the ping without reading more.
        return DaemonAnswer{200, "\"pong\"", false, true, c.dropAfterPing};
      }
      return DaemonAnswer{200, rpcResult("1")};
    });
    ASSERT_TRUE(daemon->Listening());
    auto s = session();
    ASSERT_TRUE(s.Login());
    auto raw = s.CallRaw("m.call", 0, json::array{});
    ASSERT_TRUE(raw) << raw.error().message;
    auto calls = daemon->RequestsFor("m.call");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(static_cast<std::size_t>(calls[0].connection) + 1, c.wantConnections);
    // Ends this case's daemon and removes its socket so the next case can bind the same path.
    daemon.reset();
    fs::remove(socketPath);
  }
}

TEST_F(ClientSessionTest, CallAsyncRawRecordsJobs) {
  struct Case {
    std::string answer;
    std::optional<JobNumber> job;  // none: the call fails
    std::string error;
  } cases[] = {
      {rpcResult("17"), 17, ""},
      {rpcResult("\"17\""), -1, ""},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":22,"message":"Invalid params","data":{"reason":"[EINVAL] x"}}})",
       std::nullopt, "\nError 22\nInvalid params\n[EINVAL] x"},
  };
  // A numeric result is recorded as the job number, and a quoted number as -1. An error answer
  // records no job and formats as lines: empty, "Error" with the code, the message, and
  // data.reason.
  for (const auto& c : cases) {
    daemon.reset();
    fs::remove(socketPath);
    startDaemon({{"pool.dataset.delete", DaemonAnswer{200, c.answer}}});
    auto s = session();
    ASSERT_TRUE(s.Login());
    auto job = s.CallAsyncRaw("pool.dataset.delete", json::array{"tank/a"});
    // A job-starting call sends no timeout header, while calls made through CallRaw with a
    // positive timeout do.
    EXPECT_FALSE(daemon->RequestsFor("pool.dataset.delete")[0].Has("qrx-timeout"));
    if (c.job) {
      ASSERT_TRUE(job) << c.answer;
      EXPECT_EQ(*job, *c.job);
      EXPECT_EQ(s.JobsList(), std::vector<JobNumber>{*c.job});
    } else {
      ASSERT_FALSE(job) << c.answer;
      EXPECT_EQ(job.error().message, c.error);
      EXPECT_TRUE(s.JobsList().empty());
    }
  }
}

TEST_F(ClientSessionTest, CloseWaitsForJobsAndCombinesErrors) {
  const std::string ok = R"({"method":"pool.dataset.delete","state":"SUCCESS","result":true,"error":null})";
  struct Case {
    std::string name;
    std::vector<std::string> starts;            // answers to the job-starting calls
    std::map<std::string, DaemonAnswer> waits;  // by job number
    std::vector<JobNumber> skip;
    bool bodyFails;
    std::optional<std::string> want;
    std::vector<std::string> awaited;
  } cases[] = {
      {"body error first, then the job's",
       {rpcResult("1"), rpcResult("2")},
       {{"1", {200, ok}}, {"2", {200, R"({"state":"FAILED","error":"[EFAULT] reason"})"}}},
       {},
       true,
       "\nbody failed\n[EFAULT] reason",
       {"[1]", "[2]"}},
      {"all jobs succeed",
       {rpcResult("1"), rpcResult("2")},
       {{"1", {200, ok}}, {"2", {200, ok}}},
       {},
       false,
       std::nullopt,
       {"[1]", "[2]"}},
      {"skipped and unknown jobs are not awaited",
       {rpcResult("1"), rpcResult("null"), rpcResult("3")},
       {{"3", {200, ok}}},
       {1},
       false,
       std::nullopt,
       {"[3]"}},
      {"a job started twice is awaited once",
       {rpcResult("4"), rpcResult("4")},
       {{"4", {200, R"({"state":"FAILED","error":null})"}}},
       {},
       false,
       "\nJob #4 failed",
       {"[4]"}},
      {"failed bulk items in order",
       {rpcResult("5")},
       {{"5", {200, R"({"method":"core.bulk","state":"SUCCESS","error":null,"result":[
            {"job_id":6,"result":null,"error":"[ENOENT] a"},{"job_id":7,"result":{"id":1},"error":null},
            {"job_id":8,"result":null,"error":"[EBUSY] c"}]})"}}},
       {},
       false,
       "\n[ENOENT] a\n[EBUSY] c",
       {"[5]"}},
      {"error objects of the record",
       {rpcResult("9")},
       {{"9", {200, R"({"state":"FAILED","error":{"code":5,"message":"m"}})"}}},
       {},
       false,
       "\n\nError 5\nm\n",
       {"[9]"}},
      {"a failed wait",
       {rpcResult("10")},
       {{"10", {500, "listen() exiting: EOF"}}},
       {},
       false,
       "\nError: listen() exiting: EOF",
       {"[10]"}},
  };
  // Close waits for jobs in start order, skipping numbers passed to SkipWaitingJobOnClose or
  // started with a null answer, and waiting for a repeated number once. A failure begins with a
  // newline and joins: the body's error; each failed job's error, or "Job #N failed" if it has
  // none; failed bulk items' errors in order; and a failed wait as "Error: " with its text.
  for (const auto& c : cases) {
    daemon.reset();
    fs::remove(socketPath);
    std::map<std::string, DaemonAnswer> answers;
    for (const auto& [job, answer] : c.waits) answers["qrx_daemon.await_job [" + job + "]"] = answer;
    // The handler is copied and not mutable, so the start answers and the counter live behind
    // shared pointers; each job.start takes the next answer in turn.
    auto starts = std::make_shared<std::vector<std::string>>(c.starts);
    auto next = std::make_shared<std::size_t>(0);
    daemon = std::make_unique<FakeDaemon>(socketPath, [answers, starts, next](const DaemonRequest& r) {
      std::string method = r.Header("qrx-call-method");
      if (method == "qrx_daemon.ping") return DaemonAnswer{200, "\"pong\""};
      if (method == "qrx_daemon.await_job") {
        auto it = answers.find(method + " " + r.body);
        return it == answers.end() ? DaemonAnswer{500, "unexpected wait " + r.body} : it->second;
      }
      return DaemonAnswer{200, (*starts)[(*next)++]};
    });
    auto s = session();
    ASSERT_TRUE(s.Login());
    for (std::size_t i = 0; i < c.starts.size(); ++i) ASSERT_TRUE(s.CallAsyncRaw("job.start", json::array{}));
    for (JobNumber job : c.skip) s.SkipWaitingJobOnClose(job);
    // A failing body result, which Close reports before any job's error.
    Result<void> body = c.bodyFails ? Result<void>(Fail("body failed")) : Result<void>();
    auto closed = s.Close(body);
    EXPECT_EQ(closed.has_value(), !c.want.has_value()) << c.name;
    if (!closed && c.want) {
      EXPECT_EQ(closed.error().message, *c.want) << c.name;
    }
    std::vector<std::string> awaited;
    for (auto& r : daemon->RequestsFor("qrx_daemon.await_job")) {
      EXPECT_FALSE(r.Has("qrx-timeout")) << c.name;
      awaited.push_back(r.body);
    }
    EXPECT_EQ(awaited, c.awaited) << c.name;
    // Close leaves the session logged out whatever the outcome.
    EXPECT_FALSE(s.IsLoggedIn()) << c.name;
  }
}

TEST_F(ClientSessionTest, CloseWithoutLoginContactsNothing) {
  startDaemon({});
  auto s = session();
  // Without Login, Close returns the body's result as given and sends nothing, not even job waits.
  auto closed = s.Close(Fail("body failed"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "body failed");
  EXPECT_TRUE(s.Close({}));
  EXPECT_TRUE(daemon->Requests().empty());
}

TEST_F(ClientSessionTest, WaitForJobAsksTheDaemon) {
  startDaemon({{"qrx_daemon.await_job [12]", DaemonAnswer{200, R"({"state":"SUCCESS"})"}}});
  auto s = session();
  ASSERT_TRUE(s.Login());
  // WaitForJob returns the wait answer's body text as it came.
  EXPECT_EQ(*s.WaitForJob(12), R"({"state":"SUCCESS"})");
}

// A socket that vanished after Login (the daemon ended) is waited for, not
// replaced: every try fails to connect, no daemon is started, and the last
// connection error is returned.
TEST_F(ClientSessionTest, VanishedSocketIsNotReplaced) {
  startDaemon({});
  auto s = session();
  ASSERT_TRUE(s.Login());
  daemon.reset();
  fs::remove(socketPath);
  auto call = s.CallRaw("core.ping", 0, json::array{});
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message, "dial unix " + socketPath + ": connect: no such file or directory");
  EXPECT_FALSE(fs::exists(socketPath));
}

TEST_F(ClientSessionTest, DebugTimingLines) {
  startDaemon({{"sharing.nfs.query", DaemonAnswer{200, rpcResult("[]")}}, {"m.fail", DaemonAnswer{500, "boom"}}});
  // With debug on, Login prints one connection-time line and each call prints one line named by
  // its method, even when the call fails.
  auto s = session(true);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(s.Login());
  ASSERT_TRUE(s.CallRaw("sharing.nfs.query", 0, json::array{}));
  ASSERT_FALSE(s.CallRaw("m.fail", 0, json::array{}));
  // Flushes C stdio so every line printed so far is in the captured text.
  std::fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  // Splits on newlines; text after the last newline is dropped, so only complete lines are
  // counted.
  for (std::size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1) {
    lines.push_back(out.substr(pos, end - pos));
  }
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_TRUE(lines[0].starts_with("qrxdaemon connection time: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("sharing.nfs.query: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("m.fail: ")) << lines[2];
  // The call's line ends with the elapsed time and its unit.
  EXPECT_TRUE(lines[1].ends_with("s")) << lines[1];
}

TEST_F(ClientSessionTest, GetHostNameAndUrl) {
  // For a full URL, GetHostName drops the scheme, path and IPv6 brackets but keeps the port.
  // GetUrl returns a full URL unchanged and builds one from a bare host.
  ClientSession s("wss://[2001:db8::5]:8443/api/current", "k", socketPath, false, false);
  EXPECT_EQ(s.GetHostName(), "2001:db8::5:8443");
  EXPECT_EQ(s.GetUrl(), "wss://[2001:db8::5]:8443/api/current");
  ClientSession bare("server1", "k", socketPath, false, false);
  EXPECT_EQ(bare.GetHostName(), "server1");
  EXPECT_EQ(bare.GetUrl(), "wss://server1/api/current");
}

// A daemon socket served by a process of another user is never written to:
// it could be a planted socket collecting API keys.
TEST_F(ClientSessionTest, RefusesADaemonOfAnotherUser) {
  // Only root can run a child as another user, so other runs skip. The directory is then made
  // writable by all so that the child can bind its socket there.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  ::chmod(dir.c_str(), 0777);
  // The child writes one byte once it is listening, so Login starts only after the socket exists.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed before the user, since after setuid the process could no longer change
    // its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the buffer; the zeroed address keeps the path terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) ::_exit(1);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    for (;;) {
      int peer = ::accept(fd, nullptr, nullptr);
      char buffer[1024];
      // Nothing may ever arrive: report it by the exit status.
      if (peer >= 0 && ::read(peer, buffer, sizeof buffer) > 0) ::_exit(3);
      if (peer >= 0) ::close(peer);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  auto s = session();
  auto login = s.Login();
  ::kill(child, SIGTERM);
  // The child was sent SIGTERM, which ends its endless accept loop, so waitpid returns; a signal
  // exit means the child never read data.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(login);
  EXPECT_NE(login.error().message.find("is served by a process of user 65534"), std::string::npos)
      << login.error().message;
  EXPECT_TRUE(WIFSIGNALED(status)) << "the planted daemon received data";
  // The refused socket is left in place rather than removed.
  EXPECT_TRUE(fs::is_socket(socketPath));
}

}  // namespace
}  // namespace qx
