/*
 * Tests the HTTP/1.1 pieces used over local sockets: writing request and answer heads, parsing
 * heads back, and HttpReader, which reads a whole message or streams its body from a socket. Peer
 * writes a fixed byte string into one end of a socket pair from its own thread and then closes, so
 * each case sees exactly those bytes followed by end of stream. Each reading case checks how the
 * reading ended, the body gathered so far, and, for a complete message, whether unread bytes
 * remain.
 */
#include "protocol/http1.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "util/files.h"

namespace qx::protocol {
namespace {

using End = HttpReader::End;

// ParseHttpHead takes the head without its final blank line, hence the last four bytes are
// dropped, and header lookup ignores case. A final false argument adds Connection: close, and
// HTTP/1.0 is not kept alive by default.
TEST(Http1, WrittenHeadsReadBack) {
  std::string request = HttpRequestHead("POST", "/qrx-daemon", "unix", {{"QRX-Call-Method", "core.ping"}}, 2);
  EXPECT_EQ(request,
            "POST /qrx-daemon HTTP/1.1\r\nHost: unix\r\nQRX-Call-Method: core.ping\r\nContent-Length: 2\r\n\r\n");
  auto head = ParseHttpHead(request.substr(0, request.size() - 4));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "/qrx-daemon");
  EXPECT_EQ(head->Header("qrx-call-method"), "core.ping");
  EXPECT_EQ(head->length, 2u);
  EXPECT_EQ(HttpRequestHead("GET", "/", "unix", {}, std::nullopt), "GET / HTTP/1.1\r\nHost: unix\r\n\r\n");
  auto last = HttpRequestHead("POST", "/", "unix", {}, 0, false);
  EXPECT_EQ(last, "POST / HTTP/1.1\r\nHost: unix\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto lastHead = ParseHttpHead(last.substr(0, last.size() - 4));
  ASSERT_TRUE(lastHead);
  EXPECT_FALSE(lastHead->keepAlive);
  auto old = ParseHttpHead("GET / HTTP/1.0");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->minorVersion, 0u);
  EXPECT_FALSE(old->keepAlive);
  // An answer carries its Content-Length and body; status 500 gets the reason text Error.
  EXPECT_EQ(HttpAnswerText(500, "no", false), "HTTP/1.1 500 Error\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
}

// Refused: empty text, versions other than 1.x, a status of 2000 or letters, a header line without
// a colon and a length with trailing garbage. Accepted: chunked encoding on HTTP/1.0, a lowercase
// header name and blanks around a length value.
TEST(Http1, HeadsThatAreNotHttpAreRefused) {
  const char* refused[] = {
      "",
      "HTTP/2 200 OK",
      "HTTP/1.1 2000 OK",
      "HTTP/1.1 abc OK",
      "HTTP/1.1 200 OK\r\nno colon here",
      "HTTP/1.1 200 OK\r\nContent-Length: 12x",
      "GET",
      "GET /x HTTP/3.0",
  };
  for (const char* text : refused) EXPECT_FALSE(ParseHttpHead(text)) << text;
  auto old = ParseHttpHead("HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked");
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->keepAlive);
  EXPECT_TRUE(old->chunked);
  auto closing = ParseHttpHead("HTTP/1.1 404 Not Found\r\nConnection: close\r\ncontent-length:  7 ");
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->status, 404u);
  EXPECT_FALSE(closing->keepAlive);
  EXPECT_EQ(closing->length, 7u);
}

// What a reader makes of the bytes a peer wrote and then closed on.
struct ReadCase {
  const char* name;
  std::string sent;
  End end;
  std::string body;
  bool more = false;
};

// One end of a socket pair whose other end writes the bytes and closes.
class Peer {
 public:
  // The writer thread writes every byte it can and then closes its end, so the reader sees end of
  // stream; a failed write stops it early.
  explicit Peer(std::string sent) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    mine_ = UniqueFd(fds[0]);
    writer_ = std::thread([fd = fds[1], sent = std::move(sent)] {
      std::size_t done = 0;
      while (done < sent.size()) {
        ssize_t n = ::write(fd, sent.data() + done, sent.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  // Joining ensures the writer thread has finished before the test moves on to the next case.
  ~Peer() { writer_.join(); }
  int Fd() const { return mine_.Get(); }

 private:
  UniqueFd mine_;
  std::thread writer_;
};

TEST(Http1, ReaderReadsEachBodyFormAndTellsHowItEnded) {
  const std::string big(200'000, 'x');
  // A response without a length is read until close, but a request without one has an empty body
  // and leaves NEXT unread. A close before any byte is Closed, and a close partway through is Cut
  // with the body read so far. A non-hex chunk size or a non-HTTP first line is Malformed, and an
  // overlong head is HeadTooLong.
  const ReadCase cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", End::Message, "hello"},
      {"large body", "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + big, End::Message, big},
      {"bytes after the body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", End::Message, "ok", true},
      {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
       End::Message, "abcde"},
      {"chunks with a trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nT: 1\r\n\r\n",
       End::Message, "z"},
      {"to the end", "HTTP/1.1 200 OK\r\n\r\nall of it", End::Message, "all of it"},
      {"request without a length", "GET / HTTP/1.1\r\nHost: unix\r\n\r\nNEXT", End::Message, "", true},
      {"nothing", "", End::Closed, ""},
      {"cut in the head", "HTTP/1.1 200 OK\r\nContent-", End::Cut, ""},
      {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", End::Cut, "abc"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", End::Malformed, ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", End::Malformed, ""},
      {"endless head", "HTTP/1.1 200 OK\r\n" + std::string(70'000, 'h'), End::HeadTooLong, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.sent);
    HttpReader reader(peer.Fd());
    HttpHead head;
    std::string body;
    auto outcome = reader.Read(head, body);
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(body, c.body);
    if (c.end == End::Message) {
      EXPECT_EQ(reader.HasMore(), c.more);
    }
  }
}

TEST(Http1, ReaderHandsEachBodyFormOnInPieces) {
  // The same messages as above, the body read in pieces: the pieces make the
  // same body and the reading ends the same way; a large body never comes
  // as one piece.
  const std::string big(200'000, 'x');
  const ReadCase cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", End::Message, "hello"},
      {"large body", "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + big, End::Message, big},
      {"bytes after the body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", End::Message, "ok", true},
      {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\nN",
       End::Message, "abcde", true},
      {"large chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n30d40\r\n" + big + "\r\n0\r\n\r\n",
       End::Message, big},
      {"chunks with a trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nT: 1\r\n\r\n",
       End::Message, "z"},
      {"to the end", "HTTP/1.1 200 OK\r\n\r\nall of it", End::Message, "all of it"},
      {"large to the end", "HTTP/1.1 200 OK\r\n\r\n" + big, End::Message, big},
      {"request without a length", "GET / HTTP/1.1\r\nHost: unix\r\n\r\nNEXT", End::Message, "", true},
      {"nothing", "", End::Closed, ""},
      {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", End::Cut, "abc"},
      {"cut in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", End::Cut, "abc"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", End::Malformed, ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", End::Malformed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.sent);
    HttpReader reader(peer.Fd());
    HttpHead head;
    std::string body;
    std::size_t largest = 0;
    // If the head does not end as Message, that outcome stands and the body is never read.
    auto outcome = reader.ReadHead(head);
    if (outcome.end == End::Message) {
      outcome = reader.ReadBody(head, [&](std::string_view piece) {
        body.append(piece);
        largest = std::max(largest, piece.size());
      });
    }
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(body, c.body);
    if (c.end == End::Message) {
      EXPECT_EQ(reader.HasMore(), c.more);
    }
    // A body as large as big must have arrived in several pieces, which shows the reader hands on
    // a large body without buffering it whole first.
    if (body.size() == big.size()) {
      EXPECT_LT(largest, big.size());
    }
  }
}

}  // namespace
}  // namespace qx::protocol
