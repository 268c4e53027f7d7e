#include "net/unix_http.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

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
    server = fds[1];
    // A server that never answers fails the test instead of hanging it.
    timeval patience{30, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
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

  // Writes the pieces one after another, each once the server has read all
  // before it, so that every piece comes to it in a read of its own.
  void sendApart(const std::vector<std::string>& pieces) const {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      send(pieces[i]);
      if (i + 1 == pieces.size()) break;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      int unread = 0;
      while (::ioctl(server, FIONREAD, &unread) == 0 && unread > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
  }

  // Reads until the text read so far ends with the body of the given length
  // after the header block.
  std::string answer() const {
    std::string text;
    std::size_t whole = std::string::npos;  // the answer's length, once its head is read
    char buffer[65536];
    while (whole == std::string::npos || text.size() < whole) {
      if (whole == std::string::npos) {
        auto headerEnd = text.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
          auto at = text.find("Content-Length: ");
          std::size_t length = at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
          whole = headerEnd + 4 + length;
          continue;
        }
      }
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  EventLoop loop;
  int client = -1;
  int server = -1;  // the served end, owned by the connection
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

TEST(UnixHttpAsyncTest, UnreadableBodyIsAnsweredWithWhyAndEndsTheConnection) {
  struct Case {
    const char* name;
    std::string sent;
    bool peerLeaves;  // the peer shuts down its sending side after it
    std::string why;
  } cases[] = {
      {"bad chunk", "POST /qrx-daemon HTTP/1.1\r\nHost: unix\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       "bad chunk"},
      {"peer leaves in the middle of the body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n[1,", true,
       "partial message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> handled{0};
    ServedPair pair([&](HttpRequest, HttpResponder respond) {
      ++handled;
      respond(HttpResponse{200, "ok"});
    });
    pair.send(c.sent);
    if (c.peerLeaves) ::shutdown(pair.client, SHUT_WR);
    std::string expected = "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: ";
    expected.append(std::to_string(c.why.size())).append("\r\n\r\n").append(c.why);
    EXPECT_EQ(pair.answer(), expected);
    char byte;
    EXPECT_EQ(::read(pair.client, &byte, 1), 0);
    EXPECT_EQ(handled.load(), 0);
    EXPECT_EQ(pair.ended.load(), 1);
  }
}

// Answers with the call method, the body's length and the body's first and
// last byte.
void echoShape(HttpRequest request, HttpResponder respond) {
  std::string shape = request.Header("qrx-call-method");
  shape.append(":").append(std::to_string(request.body.size()));
  if (!request.body.empty()) shape.append(":").append(1, request.body.front()).append(1, request.body.back());
  respond(HttpResponse{200, shape});
}

// An answer of status 200 that keeps the connection open.
std::string okAnswer(std::string_view body) {
  std::string text = "HTTP/1.1 200 OK\r\nContent-Length: ";
  text.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  return text;
}

TEST(UnixHttpAsyncTest, RequestsAreReadHoweverTheirBytesArrive) {
  const std::string big(3 * 1024 * 1024 + 7, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // written one after another
    std::string answers;              // all that comes back before the end
  };
  // A request written a byte at a time.
  std::vector<std::string> bytes;
  for (char c : request("m", "[1]")) bytes.emplace_back(1, c);
  const Case cases[] = {
      {"a byte at a time", bytes, okAnswer("m:3:[]")},
      {"head and body split",
       {"POST / HTTP/1.1\r\nQRX-Call-", "Method: m\r\nContent-Length: 3\r\n\r", "\n[", "1]"},
       okAnswer("m:3:[]")},
      {"chunked, with extensions and trailers",
       {"POST / HTTP/1.1\r\nQRX-Call-Method: m\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\n[1\r\n1\r\n]\r\n0\r\nA: "
        "b\r\n\r\n"},
       okAnswer("m:3:[]")},
      {"two requests in one write",
       {request("a", "[1]") + request("b", "[22]", "Connection: close\r\n")},
       okAnswer("a:3:[]").append("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6\r\n\r\nb:4:[]")},
      {"a body of megabytes", {request("m", big)}, okAnswer("m:" + std::to_string(big.size()) + ":bb")},
      {"HTTP/1.0 closes after its answer",
       {"GET / HTTP/1.0\r\nQRX-Call-Method: p\r\n\r\n"},
       "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\np:0"},
      {"a body over the limit",
       {"POST / HTTP/1.1\r\nContent-Length: 2000000000\r\n\r\n[]"},
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 19\r\n\r\nbody limit exceeded"},
      {"not a request", {"HTTP/1.1 200 OK\r\n\r\n"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedPair pair(echoShape);
    pair.sendApart(c.pieces);
    std::string received;
    char chunk[4096];
    if (c.name == std::string("HTTP/1.0 closes after its answer") || c.answers.empty() ||
        c.answers.find("Connection: close") != std::string::npos) {
      for (ssize_t n; (n = ::read(pair.client, chunk, sizeof chunk)) > 0;) received.append(chunk, n);
    } else {
      while (received.size() < c.answers.size()) {
        ssize_t n = ::read(pair.client, chunk, sizeof chunk);
        if (n <= 0) break;
        received.append(chunk, n);
      }
    }
    EXPECT_EQ(received, c.answers);
  }
}

TEST(UnixHttpAsyncTest, LargeAnswerIsWrittenAsThePeerReadsIt) {
  // Far more than a socket holds: the rest is written as room appears.
  const std::string body(8 * 1024 * 1024, 'x');
  ServedPair pair([&](HttpRequest, HttpResponder respond) { respond(HttpResponse{200, body}); });
  pair.send(request("m", "[]"));
  auto answer = pair.answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\nxxx"));
  EXPECT_EQ(answer.size(), 8388608 + 44);
  pair.send(request("again", "[]"));
  EXPECT_EQ(pair.answer().size(), 8388608 + 44);
  EXPECT_EQ(pair.ended.load(), 2);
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
