#include "net/direct_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "../support/ws_handshake.h"
#include "util/json.h"

namespace qx::net {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// A plain WebSocket server for one connection. Every text message received
// is recorded and passed to the script, whose answers are sent back in order;
// a close message is recorded and, unless told otherwise, answered before the
// connection ends.
class ScriptedServer {
 public:
  using Script = std::function<std::vector<std::string>(const std::string& message)>;

  explicit ScriptedServer(Script script, bool answerClose = true)
      : script_(std::move(script)), answerClose_(answerClose) {
    auto listener = qx::testing::ListenOnLoopback();
    EXPECT_GE(listener.fd, 0);
    listenFd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    Drop();
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }

  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/api/current"; }

  // Sends a text message to the client now.
  void Push(const std::string& text) {
    std::lock_guard lock(mtx_);
    if (clientFd_ >= 0) sendFrame(0x1, text);
  }

  // Drops the connection without a close message.
  void Drop() {
    std::lock_guard lock(mtx_);
    if (clientFd_ >= 0) ::shutdown(clientFd_, SHUT_RDWR);
  }

  std::vector<std::string> Received() {
    std::lock_guard lock(mtx_);
    return received_;
  }

  // The status code of the client's close message, once it arrived.
  std::optional<int> WaitForClose(std::chrono::milliseconds limit) {
    std::unique_lock lock(mtx_);
    cv_.wait_for(lock, limit, [&] { return closeCode_.has_value(); });
    return closeCode_;
  }

 private:
  bool readExactly(void* into, std::size_t size) {
    auto* out = static_cast<char*>(into);
    while (size > 0) {
      ssize_t n = ::read(clientFd_, out, size);
      if (n <= 0) return false;
      out += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Writes one unmasked server frame; the caller holds mtx_.
  void sendFrame(unsigned char opcode, const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      frame += static_cast<char>(payload.size());
    } else {
      frame += static_cast<char>(126);
      frame += static_cast<char>((payload.size() >> 8) & 0xff);
      frame += static_cast<char>(payload.size() & 0xff);
    }
    frame += payload;
    [[maybe_unused]] ssize_t ignored = ::write(clientFd_, frame.data(), frame.size());
  }

  bool handshake() {
    std::string request;
    char c;
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (::read(clientFd_, &c, 1) != 1) return false;
      request += c;
    }
    std::string answer = qx::testing::WebSocketUpgradeAnswer(request);
    return ::write(clientFd_, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
  }

  void serve() {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    {
      std::lock_guard lock(mtx_);
      clientFd_ = fd;
    }
    if (handshake()) readFrames();
    std::lock_guard lock(mtx_);
    ::close(clientFd_);
    clientFd_ = -1;
  }

  void readFrames() {
    for (;;) {
      unsigned char head[2];
      if (!readExactly(head, 2)) return;
      std::size_t size = head[1] & 0x7f;
      if (size == 126) {
        unsigned char ext[2];
        if (!readExactly(ext, 2)) return;
        size = (std::size_t{ext[0]} << 8) | ext[1];
      } else if (size == 127) {
        unsigned char ext[8];
        if (!readExactly(ext, 8)) return;
        size = 0;
        for (unsigned char b : ext) size = (size << 8) | b;
      }
      unsigned char mask[4] = {};
      if ((head[1] & 0x80) && !readExactly(mask, 4)) return;
      std::string payload(size, '\0');
      if (size > 0 && !readExactly(payload.data(), size)) return;
      for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      unsigned char opcode = head[0] & 0x0f;
      if (opcode == 0x8) {
        std::lock_guard lock(mtx_);
        closeCode_ =
            size >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]) : 0;
        cv_.notify_all();
        if (!answerClose_) continue;
        sendFrame(0x8, payload.substr(0, 2));
        return;  // the server ends the TCP connection after the closing handshake
      }
      if (opcode != 0x1) continue;
      {
        std::lock_guard lock(mtx_);
        received_.push_back(payload);
      }
      for (const std::string& reply : script_(payload)) Push(reply);
    }
  }

  Script script_;
  bool answerClose_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mtx_;
  std::condition_variable cv_;
  int clientFd_ = -1;
  std::vector<std::string> received_;
  std::optional<int> closeCode_;
};

// The id of a request as the client wrote it.
long long requestId(const std::string& request) {
  auto parsed = ParseJsonObject(request);
  return parsed ? static_cast<long long>(parsed->at("id").to_number<double>()) : -1;
}

std::string answer(long long id, const std::string& result) {
  return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":" + result + "}";
}

std::unique_ptr<Client> connect(const ScriptedServer& server, JobCallback callback = nullptr) {
  auto client = NewClientWithCallback(server.Url(), false, std::move(callback));
  EXPECT_TRUE(client) << client.error().message;
  return client ? std::move(*client) : nullptr;
}

TEST(DirectClientTest, WritesRequestsWithIncreasingIds) {
  ScriptedServer server([](const std::string& m) { return std::vector{answer(requestId(m), "\"ok\"")}; });
  auto client = connect(server);
  ASSERT_TRUE(client);
  json::array params{"a", 1, json::object{{"x", "<&>"}}};
  ASSERT_TRUE(client->Call("first.method", 5s, params));
  ASSERT_TRUE(client->Call("second.method", 5s, json::array()));
  EXPECT_EQ(server.Received(),
            (std::vector<std::string>{
                R"({"id":1,"jsonrpc":"2.0","method":"first.method","params":["a",1,{"x":"\u003c\u0026\u003e"}]})"
                "\n",
                R"({"id":2,"jsonrpc":"2.0","method":"second.method","params":[]})"
                "\n"}));
}

TEST(DirectClientTest, HandsOnlyTheMatchingAnswerToTheCall) {
  // Everything the server sends before the answer must be passed over.
  const std::vector<std::string> noise = {
      "not json at all",
      "[1,2,3]",
      R"({"method":"collection_update","params":{"id":7,"fields":{"state":"RUNNING"}}})",
      R"({"method":"collection_update","params":"odd"})",
      R"({"id":999,"jsonrpc":"2.0","result":"for nobody"})",
      R"({"id":"1","jsonrpc":"2.0","result":"string id"})",
      R"({"id":1.5,"jsonrpc":"2.0","result":"fractional id"})",
      R"({"jsonrpc":"2.0","result":"no id"})",
  };
  ScriptedServer server([&](const std::string& m) {
    std::vector<std::string> replies = noise;
    replies.push_back(answer(requestId(m), "\"mine\""));
    return replies;
  });
  auto client = connect(server);
  ASSERT_TRUE(client);
  auto result = client->Call("core.ping", 5s, json::array());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, answer(1, "\"mine\""));
}

TEST(DirectClientTest, CallWithoutAnswerTimesOutAndItsLateAnswerIsIgnored) {
  ScriptedServer server([](const std::string& m) -> std::vector<std::string> {
    long long id = requestId(m);
    if (id == 1) return {};
    return {answer(1, "\"late\""), answer(id, "\"second\"")};
  });
  auto client = connect(server);
  ASSERT_TRUE(client);
  auto started = std::chrono::steady_clock::now();
  auto first = client->Call("core.ping", 200ms, json::array());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "call timed out");
  auto second = client->Call("core.ping", 5s, json::array());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, answer(2, "\"second\""));
}

// A call waiting when the connection drops ends at once with the reason,
// long before its time limit.
TEST(DirectClientTest, CallPendingWhenTheConnectionDropsEndsAtOnce) {
  ScriptedServer* serverRef = nullptr;
  ScriptedServer server([&](const std::string&) {
    serverRef->Drop();
    return std::vector<std::string>{};
  });
  serverRef = &server;
  auto client = connect(server);
  ASSERT_TRUE(client);
  auto started = std::chrono::steady_clock::now();
  auto result = client->Call("core.ping", 600s, json::array());
  ASSERT_FALSE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 300s);
  EXPECT_NE(result.error().message, "call timed out");
  EXPECT_TRUE(client->Close());
}

TEST(DirectClientTest, LoginOutcomes) {
  struct Case {
    const char* name;
    std::string user, password, key;
    std::string reply;       // the result or error member text; empty: raw reply below
    std::string raw;         // a whole reply
    std::string wantMethod;  // empty: nothing is sent
    std::string wantParams;
    std::string wantError;  // empty: success
  };
  const std::vector<Case> cases = {
      {"key wins over user and password", "u", "p", "K1", "true", "", "auth.login_with_api_key", R"(["K1"])", ""},
      {"user and password", "u", "p", "", "true", "", "auth.login", R"(["u","p"])", ""},
      {"result false", "", "", "K1", "false", "", "auth.login_with_api_key", R"(["K1"])",
       "login failed, unexpected response"},
      {"error member", "", "", "K1", "", R"({"id":1,"error":{"code":22,"message":"bad key"}})",
       "auth.login_with_api_key", R"(["K1"])", "login error: map[code:22 message:bad key]"},
      {"no credentials", "u", "", "", "true", "", "", "", "either username/password or API key must be provided"},
      {"no user name", "", "p", "", "true", "", "", "", "either username/password or API key must be provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(
        [&](const std::string& m) { return std::vector{c.raw.empty() ? answer(requestId(m), c.reply) : c.raw}; });
    auto client = connect(server);
    ASSERT_TRUE(client);
    auto login = client->Login(c.user, c.password, c.key);
    if (c.wantError.empty()) {
      EXPECT_TRUE(login) << login.error().message;
    } else {
      ASSERT_FALSE(login);
      EXPECT_EQ(login.error().message, c.wantError);
    }
    ASSERT_TRUE(client->Close());
    auto received = server.Received();
    if (c.wantMethod.empty()) {
      EXPECT_TRUE(received.empty());
      continue;
    }
    ASSERT_EQ(received.size(), 1u);
    auto request = ParseJsonObject(received[0]);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->at("method").as_string(), c.wantMethod);
    EXPECT_EQ(*EncodeJson(request->at("params")), c.wantParams);
  }
}

TEST(DirectClientTest, PingOutcomes) {
  struct Case {
    std::string result;
    std::optional<std::string> want;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"\"pong\"", "pong", ""},
      {"\"something else\"", "something else", ""},
      {"42", std::nullopt, "unexpected ping response format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    ScriptedServer server([&](const std::string& m) { return std::vector{answer(requestId(m), c.result)}; });
    auto client = connect(server);
    ASSERT_TRUE(client);
    auto pong = client->Ping();
    if (c.want) {
      ASSERT_TRUE(pong) << pong.error().message;
      EXPECT_EQ(*pong, *c.want);
    } else {
      ASSERT_FALSE(pong);
      EXPECT_EQ(pong.error().message, c.wantError);
    }
  }
}

TEST(DirectClientTest, CloseSendsNormalClosureOnceAndDoesNotHangOnASilentServer) {
  for (bool answerClose : {true, false}) {
    SCOPED_TRACE(answerClose ? "server answers the close" : "server stays silent");
    ScriptedServer server([](const std::string&) { return std::vector<std::string>{}; }, answerClose);
    auto client = connect(server);
    ASSERT_TRUE(client);
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(client->Close());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(server.WaitForClose(5s), 1000);
    EXPECT_TRUE(client->Close());
    auto after = client->Call("core.ping", 1s, json::array());
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().message.starts_with("failed to send call: ")) << after.error().message;
  }
}

TEST(DirectClientTest, JobNotificationsReachTheCallback) {
  struct Seen {
    double job, waited;
    std::string state;
  };
  std::mutex mtx;
  std::vector<Seen> seen;
  ScriptedServer server([](const std::string& m) {
    return std::vector<std::string>{
        R"({"method":"collection_update","params":{"id":5,"fields":{"state":"RUNNING"}}})",
        R"({"method":"collection_update","params":{"id":6,"fields":{"method":"core.job_wait","arguments":[5],"state":"SUCCESS"}}})",
        R"({"method":"collection_update","params":{"id":"7","fields":{}}})", answer(requestId(m), "null")};
  });
  auto client = connect(server, [&](double job, double waited, const json::object& fields) {
    std::lock_guard lock(mtx);
    seen.push_back({job, waited, std::string(fields.at("state").as_string())});
  });
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Call("core.ping", 5s, json::array()));
  std::lock_guard lock(mtx);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].job, 5);
  EXPECT_EQ(seen[0].waited, 5);
  EXPECT_EQ(seen[0].state, "RUNNING");
  EXPECT_EQ(seen[1].job, 6);
  EXPECT_EQ(seen[1].waited, 5);
}

TEST(DirectClientTest, CreationFailures) {
  auto invalid = NewClientWithCallback("wss://server1:port/api/current", false, nullptr);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message.starts_with("invalid URL: ")) << invalid.error().message;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/current";
  auto refused = NewClientWithCallback(url, false, nullptr);  // bound but not listening
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("failed to connect: ")) << refused.error().message;
}

}  // namespace
}  // namespace qx::net
