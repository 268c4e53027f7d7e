/*
 * Tests the WebSocket client connection against small loopback servers, running each parameterised
 * test twice: once with the connection's own I/O thread and once on a shared EventLoop.
 * StalledServer answers one opening handshake, sends one short text frame and then never reads
 * again. The client's writes therefore fill the socket buffers and stay in progress. That drives
 * the checks on refusing a concurrent write, on keepalive expiry and on the kClosed failure once
 * the network side is closed. The timeout and connect-failure tests check that each error message
 * names the failing step and the address.
 */
#include "net/ws_connection.h"
#include "../support/ws_handshake.h"
#include "net/event_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qx::net {
namespace {

// A WebSocket server that completes one opening handshake, sends one text
// message and then never reads again, so that a large write blocks.
class StalledServer {
 public:
  // The listening socket exists before the thread starts, so a client can connect to Url as soon
  // as the constructor returns.
  explicit StalledServer(std::string greeting) : greeting_(std::move(greeting)) {
    auto listener = qx::testing::ListenOnLoopback();
    EXPECT_GE(listener.fd, 0);
    listenFd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  // Joining first waits for serve to finish the handshake and greeting, so clientFd_ has been set
  // before it is closed here.
  ~StalledServer() {
    thread_.join();
    if (clientFd_ >= 0) ::close(clientFd_);
    ::close(listenFd_);
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/api/current"; }

 private:
  void serve() {
    clientFd_ = ::accept(listenFd_, nullptr, nullptr);
    // A small receive buffer on the server side makes the client's large write back up sooner.
    int small = 4096;
    ::setsockopt(clientFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::string request;
    char buffer[1024];
    // Reads until the blank line that ends the upgrade request. If the client closes or fails
    // first, serve returns without answering.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(clientFd_, buffer, sizeof(buffer));
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::string answer = qx::testing::WebSocketUpgradeAnswer(request);
    answer += static_cast<char>(0x81);  // final text frame
    // The greeting's length goes into the single payload-length byte of an unmasked server frame,
    // which only holds lengths up to 125, so the greeting must stay that short.
    answer += static_cast<char>(greeting_.size());
    answer += greeting_;
    EXPECT_EQ(::write(clientFd_, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  }

  std::string greeting_;
  int listenFd_ = -1;
  int clientFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Every test runs twice: on a connection with its own I/O thread, and on one
// served by a shared event loop.
class WsConnectionTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter chooses the path. False dials with ConnectWebSocket, which uses its own thread.
  // True dials through ConnectWebSocketOn with the test's EventLoop and default network settings.
  Result<std::shared_ptr<WsConnection>> connect(const std::string& url, Duration timeLimit) {
    if (!GetParam()) return ConnectWebSocket(url, false, timeLimit);
    return ConnectWebSocketOn(loop, url, false, timeLimit, protocol::NetworkSettings{});
  }

  EventLoop loop;
};

// Turns the bool parameter into readable test-name suffixes.
INSTANTIATE_TEST_SUITE_P(OwnThreadAndSharedLoop, WsConnectionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SharedLoop" : "OwnThread"; });

TEST_P(WsConnectionTest, RefusesAWriteWhileAnotherIsInProgress) {
  StalledServer server("{\"hello\":1}");
  auto conn = connect(server.Url(), std::chrono::seconds(10));
  ASSERT_TRUE(conn) << conn.error().message;

  std::mutex mtx;
  std::condition_variable cv;
  std::vector<std::string> messages;
  std::optional<std::string> ended;
  (*conn)->Start(
      [&](std::string message) {
        std::lock_guard lock(mtx);
        messages.push_back(std::move(message));
        cv.notify_all();
      },
      [&](const Error& error) {
        std::lock_guard lock(mtx);
        ended = error.message;
        cv.notify_all();
      });
  {
    std::unique_lock lock(mtx);
    // Receiving the greeting proves the handshake finished and the read side works before any
    // write is tried.
    cv.wait(lock, [&] { return !messages.empty(); });
    EXPECT_EQ(messages[0], "{\"hello\":1}");
  }

  // A write far larger than the socket buffers stays in progress for good.
  std::string large(64 << 20, 'x');
  // Retries while SendText reports kFault, which happens if a small probe got in first. It returns
  // the first result that is not a fault, and the test then expects that result to be a kClosed
  // failure after CloseNetwork.
  auto blocked = std::async(std::launch::async, [&] {
    for (;;) {
      auto written = (*conn)->SendText(large);
      if (written || written.error().kind != WriteFailure::kFault) return written;
    }
  });
  std::expected<void, WriteError> probe;
  // Small sends are repeated until one is refused, because the early ones may succeed before the
  // large write has started. The refusal must be the concurrent-write fault with its fixed
  // message.
  do {
    probe = (*conn)->SendText("small");
  } while (probe);
  EXPECT_EQ(probe.error().kind, WriteFailure::kFault);
  EXPECT_EQ(probe.error().message, kConcurrentWriteFault);

  (*conn)->CloseNetwork();
  auto result = blocked.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, WriteFailure::kClosed);
  {
    std::unique_lock lock(mtx);
    cv.wait(lock, [&] { return ended.has_value(); });
  }
  // Once the connection has ended, a later send fails as kClosed rather than as a fault.
  auto after = (*conn)->SendText("late");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, WriteFailure::kClosed);
}

// Checks that SendTextAsync completion callbacks run on the loop's thread, both when the call is
// made from another thread and when it is posted onto the loop.
TEST(WsConnectionOnALoopTest, AsyncWriteRunsOnTheLoopsThread) {
  EventLoop loop;
  StalledServer server("{\"hello\":1}");
  auto conn = ConnectWebSocketOn(loop, server.Url(), false, std::chrono::seconds(10), protocol::NetworkSettings{});
  ASSERT_TRUE(conn) << conn.error().message;
  std::promise<std::string> greeted;
  (*conn)->Start([&](std::string message) { greeted.set_value(std::move(message)); }, [](const Error&) {});
  EXPECT_EQ(greeted.get_future().get(), "{\"hello\":1}");

  // From another thread: the write is handed to the loop and completes there.
  std::promise<bool> outside;
  (*conn)->SendTextAsync("outside", [&](std::expected<void, WriteError> written) {
    outside.set_value(written.has_value() && loop.OnLoopThread());
  });
  EXPECT_TRUE(outside.get_future().get());

  // On the loop's thread: the write completes there, and a second one while
  // it is in progress is refused as a fault.
  std::promise<std::pair<bool, WriteFailure>> onLoop;
  std::promise<bool> first;
  // Both sends are issued in one posted task, so the first is still in progress when the second
  // arrives, and the second must be refused with kFault.
  boost::asio::post(loop.Context(), [&] {
    (*conn)->SendTextAsync("first", [&](std::expected<void, WriteError> written) {
      first.set_value(written.has_value() && loop.OnLoopThread());
    });
    (*conn)->SendTextAsync("second", [&](std::expected<void, WriteError> written) {
      // kOther only fills the pair when a write succeeds; the test expects this write to fail.
      onLoop.set_value({written.has_value(), written ? WriteFailure::kOther : written.error().kind});
    });
  });
  auto second = onLoop.get_future().get();
  EXPECT_FALSE(second.first);
  EXPECT_EQ(second.second, WriteFailure::kFault);
  EXPECT_TRUE(first.get_future().get());
  (*conn)->CloseNetwork();
}

TEST_P(WsConnectionTest, KeepAliveEndsAConnectionWhosePongsDoNotCome) {
  StalledServer server("{\"hello\":1}");  // it never reads again, so it never answers a ping
  auto conn = connect(server.Url(), std::chrono::seconds(10));
  ASSERT_TRUE(conn) << conn.error().message;
  std::promise<std::string> ended;
  (*conn)->Start([](std::string) {}, [&](const Error& error) { ended.set_value(error.message); });
  (*conn)->KeepAlive(std::chrono::milliseconds(20), std::chrono::milliseconds(50));
  EXPECT_EQ(ended.get_future().get(), "websocket: no answer to a keepalive ping within 50ms");
  auto after = (*conn)->SendText("late");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, WriteFailure::kClosed);
}

TEST_P(WsConnectionTest, OpeningAServerThatNeverSpeaksTimesOutNamingTheStep) {
  // Connections complete in the listener's backlog; nothing is ever read or
  // written on them.
  auto listener = qx::testing::ListenOnLoopback();
  ASSERT_GE(listener.fd, 0);
  std::string where = "127.0.0.1:" + std::to_string(listener.port);
  struct Case {
    std::string scheme;
    std::string error;
  };
  // The idle peer answers nothing, so wss stalls in the TLS handshake and ws stalls in the HTTP
  // upgrade. Each message names the step, the address and the 200ms limit.
  const Case cases[] = {
      {"wss", "TLS handshake with " + where + " timed out after 200ms"},
      {"ws", "WebSocket upgrade with " + where + " timed out after 200ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    auto start = std::chrono::steady_clock::now();
    auto conn = connect(c.scheme + "://" + where + "/api/current", std::chrono::milliseconds(200));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message, c.error);
    // The 5-second bound checks that the 200ms limit is honoured rather than some longer wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  ::close(listener.fd);
}

TEST_P(WsConnectionTest, ConnectFailures) {
  struct Case {
    const char* url;
    const char* start;
  };
  // Messages are compared by prefix only. A wrong scheme fails the URL check, port 1 on loopback
  // is expected to refuse the connection, and text without a scheme fails parsing with the text
  // quoted.
  const Case cases[] = {
      {"http://127.0.0.1:1/api", "malformed ws or wss URL"},
      {"ws://127.0.0.1:1/api", "127.0.0.1:1 refused the connection (nothing listens on that port)"},
      {"not a url", "parse \"not a url\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto conn = connect(c.url, std::chrono::seconds(10));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().message.starts_with(c.start)) << conn.error().message;
  }
}

}  // namespace
}  // namespace qx::net
