#include "net/unix_http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <string>
#include <thread>

#include "net/event_loop.h"

namespace qx::net {
namespace {

// One end of a connected socket pair served by the loop; the test speaks
// HTTP on the other end.
struct ServedPair {
  explicit ServedPair(AsyncHttpHandler handler) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = fds[0];
    RequestHooks hooks{[this] { ++begun; },
                       [this] {
                         ++ended;
                         endedOnLoop = loop.OnLoopThread();
                       }};
    boost::asio::post(loop.Context(), [this, fd = fds[1], handler = std::move(handler), hooks] {
      ServeHttpConnectionOn(loop, fd, handler, hooks);
    });
  }
  ~ServedPair() {
    if (client >= 0) ::close(client);
  }

  void send(const std::string& text) const {
    ASSERT_EQ(::write(client, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Reads until the text read so far ends with the body of the given length
  // after the header block.
  std::string answer() const {
    std::string text;
    char buffer[4096];
    for (;;) {
      auto headerEnd = text.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        auto at = text.find("Content-Length: ");
        std::size_t length = at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
        if (text.size() >= headerEnd + 4 + length) return text;
      }
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }

  EventLoop loop;
  int client = -1;
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};
  std::atomic<bool> endedOnLoop{false};
};

std::string request(const std::string& method, const std::string& body, const std::string& extra = "") {
  return "POST /qrx-daemon HTTP/1.1\r\nHost: unix\r\nQRX-Call-Method: " + method + "\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(UnixHttpAsyncTest, KeptAliveConnectionCarriesRequestsAnsweredFromAnyThread) {
  // Each request is answered from a thread of its own, after the handler
  // has returned.
  ServedPair pair([](HttpRequest request, HttpResponder respond) {
    std::thread([request = std::move(request), respond] {
      respond(HttpResponse{200, request.Header("qrx-call-method") + ":" + request.body});
    }).detach();
  });
  pair.send(request("first", "[1]"));
  EXPECT_EQ(pair.answer(), "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nfirst:[1]");
  // The next request counts as work again only once it arrives.
  EXPECT_EQ(pair.begun.load(), 0);
  pair.send(request("second", "[2]", "Connection: close\r\n"));
  EXPECT_EQ(pair.answer(), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n\r\nsecond:[2]");
  char byte;
  EXPECT_EQ(::read(pair.client, &byte, 1), 0);  // closed after a request without keep-alive
  EXPECT_EQ(pair.begun.load(), 1);
  EXPECT_EQ(pair.ended.load(), 2);
  EXPECT_TRUE(pair.endedOnLoop.load());
}

TEST(UnixHttpAsyncTest, UnreadableBodyIsAnsweredWithTheReadersErrorAndEndsTheConnection) {
  std::atomic<int> handled{0};
  ServedPair pair([&](HttpRequest, HttpResponder respond) {
    ++handled;
    respond(HttpResponse{200, "ok"});
  });
  pair.send("POST /qrx-daemon HTTP/1.1\r\nHost: unix\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  auto answer = pair.answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("bad chunk")) << answer;
  char byte;
  EXPECT_EQ(::read(pair.client, &byte, 1), 0);
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(pair.ended.load(), 1);
}

TEST(UnixHttpAsyncTest, PeerThatLeavesWithoutARequestEndsItsWork) {
  ServedPair pair([](HttpRequest, HttpResponder respond) { respond(HttpResponse{200, "ok"}); });
  ::shutdown(pair.client, SHUT_WR);
  char byte;
  EXPECT_EQ(::read(pair.client, &byte, 1), 0);
  EXPECT_EQ(pair.ended.load(), 1);
  EXPECT_EQ(pair.begun.load(), 0);
}

}  // namespace
}  // namespace qx::net
