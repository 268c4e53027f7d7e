#pragma once

// The HTTP/1.1 that a command and its daemon speak over the Unix socket, as
// plain text and system calls: the writer of requests and answers and the
// reader of either, shared by the client, the test stand-in of the daemon
// and the benchmarks. (The daemon's own server reads requests as they
// arrive, without waiting, and parses their heads with ParseHttpHead.)

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace qx::protocol {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, its name compared without letter case; empty
// when the header is missing.
std::string HeaderValue(const HttpHeaders& headers, std::string_view name);

// The head of a request or an answer.
struct HttpHead {
  // A request's method and target; empty in an answer.
  std::string method;
  std::string target;
  // An answer's status; 0 in a request.
  unsigned status = 0;
  HttpHeaders headers;
  // The minor number of the message's HTTP/1.x version, and what the head
  // says of the connection and the body.
  unsigned minorVersion = 1;
  bool keepAlive = true;
  bool chunked = false;
  std::optional<std::size_t> length;

  // The first value of a header, its name compared without letter case;
  // empty when the header is missing.
  std::string Header(std::string_view name) const;
};

// The head of a request: the request line, Host, the headers, when the
// request has a body its length, and "Connection: close" unless keepAlive;
// the blank line ends it.
std::string HttpRequestHead(std::string_view method, std::string_view target, std::string_view host,
                            const HttpHeaders& headers, std::optional<std::size_t> bodyLength, bool keepAlive = true);

// A whole answer: the status line, the body's length, "Connection: close"
// unless keepAlive, and the body.
std::string HttpAnswerText(unsigned status, std::string_view body, bool keepAlive);

// Reads the head of a request or an answer (without its blank line).
Result<HttpHead> ParseHttpHead(std::string_view head);

// The size a chunk's size line gives (hexadecimal, extensions after ';'
// ignored); none when it is not a number.
std::optional<std::size_t> ParseChunkSize(std::string_view line);

// Reads HTTP/1.1 messages from a connected stream socket with blocking
// system calls; what arrives after one message is kept for the next.
class HttpReader {
 public:
  // How a read ended.
  enum class End {
    Message,      // a whole message was read
    Closed,       // the peer closed (or reset) before sending anything
    Cut,          // the peer closed in the middle of the message
    Failed,       // a system call failed (errorNumber; EAGAIN for a receive time-out)
    HeadTooLong,  // the head went on past the bound
    Malformed,    // the bytes are not an HTTP/1.1 message (problem says why)
  };
  struct Outcome {
    End end = End::Message;
    int errorNumber = 0;
    std::string problem;
  };

  // Reads from fd, which the caller keeps open; heads above maxHead bytes
  // are refused.
  explicit HttpReader(int fd, std::size_t maxHead = 64 * 1024) : fd_(fd), maxHead_(maxHead) {}

  // Takes a body piece by piece as it arrives.
  using BodyPieces = std::function<void(std::string_view piece)>;

  // Reads the next message: its head, then its body by its length, its
  // chunks or, without either, none for a request and the rest of the
  // connection for an answer. A large body is read straight into its own
  // string.
  Outcome Read(HttpHead& head, std::string& body);

  // Reads the head of the next message; its body follows with ReadBody.
  Outcome ReadHead(HttpHead& head);
  // Reads the body of the message whose head ReadHead read, handing it to
  // pieces as it arrives, so that it is never held whole; a body that runs
  // to the end of the connection clears head.keepAlive.
  Outcome ReadBody(HttpHead& head, const BodyPieces& pieces);

  // Whether bytes beyond the last message have arrived.
  bool HasMore() const { return !buffer_.empty(); }

 private:
  // Appends what one receive gives to the buffer; the end when none came.
  std::optional<Outcome> receive();
  Outcome readChunks(const BodyPieces& pieces);

  int fd_;
  std::size_t maxHead_;
  std::string buffer_;
};

}  // namespace qx::protocol
