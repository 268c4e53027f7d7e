#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "net/event_loop.h"
#include "net/unix_http.h"
#include "protocol/http1.h"
#include "util/os_error.h"

namespace qx::net {

namespace {

namespace asio = boost::asio;

constexpr unsigned kStatusError = 500;
// Parameter arrays of bulk calls run to many megabytes.
constexpr std::uint64_t kRequestBodyLimit = std::uint64_t{1} << 30;
// A request's head (its line and headers) may not be longer.
constexpr std::size_t kMaxHead = 64 * 1024;
// Receives take up to this much at a time; a large body up to the second.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kLargeRead = 1024 * 1024;
// A chunk's size line may not be longer.
constexpr std::size_t kMaxChunkLine = 4096;

// The status line's words for the statuses the daemon answers with.
const char* reasonOf(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

// The head of an answer: the status line, whether the connection stays open
// where the version's default says otherwise, and the body's length.
std::string answerHead(unsigned minorVersion, bool keepAlive, unsigned status, std::size_t length) {
  std::string head =
      "HTTP/1." + std::to_string(minorVersion) + " " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
  if (minorVersion >= 1 && !keepAlive) head += "Connection: close\r\n";
  if (minorVersion == 0 && keepAlive) head += "Connection: keep-alive\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  return head;
}

// One client connection, served with plain system calls on the loop's
// thread: its requests are read, handled and answered one after another.
// Nothing is registered with the loop until the connection must wait: a
// request that is there when the connection is served is read, handled and
// answered without it.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(asio::io_context& ioc, int fd, AsyncHttpHandler handler, RequestHooks hooks)
      : ioc(ioc), fd(fd), handler(std::move(handler)), hooks(std::move(hooks)) {}

  ~HttpConnection() { closeDescriptor(); }

  void Serve() { readRequests(); }

 private:
  // Where the request being read stands.
  enum class Stage { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailers };

  // How one receive ended.
  enum class Received { Data, Nothing, End };

  // Reads and handles requests until one is being handled or the
  // connection must wait for the peer.
  void readRequests() {
    for (;;) {
      if (auto done = parse()) {
        if (!*done) return;  // the connection ended
        handle();
        return;
      }
      switch (receive()) {
        case Received::Data: begin(); continue;
        case Received::Nothing: return await(asio::posix::stream_descriptor::wait_read, &HttpConnection::readRequests);
        case Received::End: return peerEnded();
      }
    }
  }

  // Takes what the buffer holds of the request: true once it is whole,
  // false when the connection was ended over it, nullopt when more must
  // arrive.
  std::optional<bool> parse() {
    for (;;) {
      switch (stage) {
        case Stage::Head: {
          auto end = findFrom("\r\n\r\n");
          if (end == std::string::npos) {
            if (buffer.size() - consumed > kMaxHead) return endConnection();
            return std::nullopt;
          }
          std::string_view text = std::string_view(buffer).substr(consumed, end - consumed);
          auto head = protocol::ParseHttpHead(text);
          if (!head || head->method.empty()) return endConnection();
          // Answered as HTTP/1.0 or as HTTP/1.1.
          minorVersion = head->minorVersion == 0 ? 0 : 1;
          consumed = end + 4;
          request = HttpRequest{std::move(head->method), std::move(head->target), std::move(head->headers), {}};
          keepAlive = head->keepAlive;
          if (head->chunked) {
            stage = Stage::ChunkSize;
          } else {
            bodyLeft = head->length.value_or(0);
            if (bodyLeft > kRequestBodyLimit) return refuse("body limit exceeded");
            request.body.reserve(bodyLeft);
            stage = Stage::Body;
          }
          continue;
        }
        case Stage::Body: {
          takeBody(bodyLeft);
          if (bodyLeft > 0) return std::nullopt;
          return whole();
        }
        case Stage::ChunkSize: {
          auto lineEnd = findFrom("\r\n");
          if (lineEnd == std::string::npos) {
            if (buffer.size() - consumed > kMaxChunkLine) return refuse("bad chunk");
            return std::nullopt;
          }
          auto size = protocol::ParseChunkSize(std::string_view(buffer).substr(consumed, lineEnd - consumed));
          if (!size) return refuse("bad chunk");
          consumed = lineEnd + 2;
          if (*size == 0) {
            stage = Stage::Trailers;
            continue;
          }
          if (*size > kRequestBodyLimit - request.body.size()) return refuse("body limit exceeded");
          bodyLeft = *size;
          stage = Stage::ChunkData;
          continue;
        }
        case Stage::ChunkData: {
          takeBody(bodyLeft);
          if (bodyLeft > 0) return std::nullopt;
          stage = Stage::ChunkEnd;
          continue;
        }
        case Stage::ChunkEnd: {
          if (buffer.size() - consumed < 2) return std::nullopt;
          if (buffer.compare(consumed, 2, "\r\n") != 0) return refuse("bad chunk");
          consumed += 2;
          stage = Stage::ChunkSize;
          continue;
        }
        case Stage::Trailers: {
          // Without trailers the blank line follows at once; trailers end
          // with one.
          if (buffer.size() - consumed < 2) return std::nullopt;
          if (buffer.compare(consumed, 2, "\r\n") == 0) {
            consumed += 2;
            return whole();
          }
          auto end = findFrom("\r\n\r\n");
          if (end == std::string::npos) {
            if (buffer.size() - consumed > kMaxHead) return refuse("bad chunk");
            return std::nullopt;
          }
          consumed = end + 4;
          return whole();
        }
      }
    }
  }

  // Where the text ends in what is not consumed yet; npos when it is not
  // there. What was searched before is not searched again, so that a head
  // arriving a few bytes at a time costs no more than one arriving whole.
  std::size_t findFrom(std::string_view text) {
    const std::size_t from = std::max(consumed, searched);
    auto at = buffer.find(text, from);
    if (at == std::string::npos) {
      searched = std::max(from, buffer.size() - std::min(buffer.size(), text.size() - 1));
    } else {
      searched = 0;
    }
    return at;
  }

  // Moves up to `left` bytes of body from the buffer into the request.
  void takeBody(std::uint64_t& left) {
    std::size_t have = std::min<std::uint64_t>(left, buffer.size() - consumed);
    request.body.append(buffer, consumed, have);
    consumed += have;
    left -= have;
  }

  // The request is whole: what follows it stays for the next one.
  bool whole() {
    buffer.erase(0, consumed);
    consumed = 0;
    searched = 0;
    stage = Stage::Head;
    return true;
  }

  // Answers a request whose body cannot be read with the reason, and ends
  // the connection after it.
  bool refuse(std::string reason) {
    keepAlive = false;
    respond(HttpResponse{kStatusError, std::move(reason)});
    return false;
  }

  bool endConnection() {
    close();
    return false;
  }

  // One receive without waiting. A body of known length whose start is
  // taken already is received straight into the request, in pieces as
  // large as what is left of it; anything else is appended to the buffer.
  Received receive() {
    if (stage == Stage::Body && consumed == buffer.size() && bodyLeft > 0) {
      std::size_t want = std::min<std::uint64_t>(bodyLeft, kLargeRead);
      ssize_t n = receiveInto(request.body, want);
      if (n > 0) bodyLeft -= static_cast<std::size_t>(n);
      return outcomeOf(n);
    }
    // The consumed part of the buffer goes before it grows.
    if (consumed > 0 && (consumed == buffer.size() || consumed >= kReadChunk)) {
      buffer.erase(0, consumed);
      searched -= std::min(searched, consumed);
      consumed = 0;
    }
    return outcomeOf(receiveInto(buffer, kReadChunk));
  }

  // Appends what one receive gives, up to `want` bytes, to the text.
  ssize_t receiveInto(std::string& text, std::size_t want) {
    const std::size_t old = text.size();
    ssize_t n = 0;
    // The length is computed here, not taken from the callback's second
    // argument: libstdc++ 12 passes a size rounded up to the new capacity.
    text.resize_and_overwrite(old + want, [&](char* data, std::size_t) {
      do {
        n = ::recv(fd, data + old, want, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      return old + static_cast<std::size_t>(n > 0 ? n : 0);
    });
    return n;
  }

  Received outcomeOf(ssize_t n) {
    if (n > 0) return Received::Data;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::Nothing;
    endError = n < 0 ? errno : 0;
    return Received::End;
  }

  // The peer closed its end or the connection failed: a request cut short
  // after its head is answered with why, as far as the peer still reads.
  void peerEnded() {
    begin();
    if (stage == Stage::Head) return close();
    refuse(endError != 0 ? ErrnoText(endError) : "partial message");
  }

  void handle() {
    HttpRequest taken = std::move(request);
    request = {};
    // The first answer counts; the responder may run on any thread.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    HttpResponder responder = [self = shared_from_this(), answered](HttpResponse out) {
      if (answered->exchange(true)) return;
      asio::dispatch(self->ioc, [self, out = std::move(out)]() mutable { self->respond(std::move(out)); });
    };
    try {
      handler(std::move(taken), responder);
    } catch (const std::exception& e) {
      responder(HttpResponse{kStatusError, e.what()});
    }
  }

  void respond(HttpResponse answer) {
    head = answerHead(minorVersion, keepAlive, answer.status, answer.body.size());
    body = std::move(answer.body);
    sent = 0;
    writeAnswer();
  }

  // Writes what is left of the answer, waiting for room when the socket is
  // full; then reads the next request or ends the connection.
  void writeAnswer() {
    const std::size_t total = head.size() + body.size();
    while (sent < total) {
      iovec parts[2];
      int count = 0;
      if (sent < head.size()) parts[count++] = {head.data() + sent, head.size() - sent};
      std::size_t bodyFrom = sent > head.size() ? sent - head.size() : 0;
      if (bodyFrom < body.size()) parts[count++] = {body.data() + bodyFrom, body.size() - bodyFrom};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return await(asio::posix::stream_descriptor::wait_write, &HttpConnection::writeAnswer);
      return close();
    }
    head.clear();
    std::string().swap(body);
    end();
    if (!keepAlive) return close();
    if (buffer.size() > consumed) begin();
    readRequests();
  }

  // Registers the connection with the loop the first time it must wait.
  bool watch() {
    if (waiter) return true;
    waiter.emplace(ioc);
    boost::system::error_code ec;
    waiter->assign(fd, ec);
    if (!ec) return true;
    waiter.reset();
    close();
    return false;
  }

  // Goes on with `then` once the socket is ready as asked.
  void await(asio::posix::stream_descriptor::wait_type ready, void (HttpConnection::*then)()) {
    if (!watch()) return;
    waiter->async_wait(ready, [self = shared_from_this(), then](const boost::system::error_code& ec) {
      if (ec) return self->close();
      (self.get()->*then)();
    });
  }

  void begin() {
    if (inProgress) return;
    inProgress = true;
    if (hooks.begun) hooks.begun();
  }

  void end() {
    if (inProgress && hooks.ended) hooks.ended();
    inProgress = false;
  }

  void close() {
    end();
    closeDescriptor();
  }

  void closeDescriptor() {
    if (fd < 0) return;
    if (waiter) {
      boost::system::error_code ignored;
      waiter->close(ignored);
    } else {
      ::close(fd);
    }
    fd = -1;
  }

  asio::io_context& ioc;
  int fd;
  // Set once the connection has had to wait; it then owns the descriptor.
  std::optional<asio::posix::stream_descriptor> waiter;
  AsyncHttpHandler handler;
  RequestHooks hooks;
  // Bytes received; those before `consumed` are read already.
  std::string buffer;
  std::size_t consumed = 0;
  // How far the buffer was searched for the end of a head or line without
  // finding it; 0 once found.
  std::size_t searched = 0;
  Stage stage = Stage::Head;
  // The request being read, and what its body still lacks (of the whole
  // body, or of the current chunk).
  HttpRequest request;
  std::uint64_t bodyLeft = 0;
  unsigned minorVersion = 1;
  bool keepAlive = true;
  // Why the connection ended, when a receive failed.
  int endError = 0;
  // The answer being written.
  std::string head;
  std::string body;
  std::size_t sent = 0;
  // The first request counts as begun when the connection is served.
  bool inProgress = true;
};

}  // namespace

void ServeHttpConnectionOn(EventLoop& loop, int fd, AsyncHttpHandler handler, RequestHooks hooks) {
  std::make_shared<HttpConnection>(loop.Context(), fd, std::move(handler), std::move(hooks))->Serve();
}

std::string HttpRequest::Header(std::string_view name) const { return protocol::HeaderValue(headers, name); }

}  // namespace qx::net
