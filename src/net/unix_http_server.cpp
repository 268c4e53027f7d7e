/*
 * Serves HTTP/1.x requests one after another over a single connected socket, stopping when the
 * peer closes, an error occurs or a response is not kept alive. FdStream adapts the raw descriptor
 * to Beast's synchronous stream interface using blocking recv and sendmsg, so http::read and
 * http::write can drive it directly. ServeHttpConnection keeps one flat_buffer for the whole
 * connection, so bytes read past one request start the next. For each request it parses, calls the
 * handler and writes the response through writeResponse. The begun and ended hooks bracket each
 * request, and the descriptor is closed when the loop ends.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cerrno>
#include <exception>

#include "net/http_message.h"
#include "net/unix_http.h"
#include "util/strings.h"

namespace qx::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A blocking stream over a connected socket for Beast's synchronous reads
// and writes: plain system calls, without registering with an event loop.
class FdStream {
 public:
  explicit FdStream(int fd) : fd(fd) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer buffer(*it);
      // Only the first non-empty buffer is filled, since read_some may return after any positive
      // count. If every buffer is empty, the function falls through and returns 0 with no error.
      if (buffer.size() == 0) continue;
      ssize_t n = 0;
      do {
        n = ::recv(fd, buffer.data(), buffer.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      // A zero-byte recv means the peer closed its end. Beast expects asio's eof here so it can
      // report end_of_stream.
      if (n == 0) ec = asio::error::eof;
      return static_cast<std::size_t>(n);
    }
    return 0;
  }

  // This throwing overload, and the one for write_some, complete the synchronous stream interface
  // Beast's algorithms require.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    // At most 16 non-empty buffers go out per call. Beast calls write_some again for whatever a
    // short count leaves.
    constexpr int kMaxPieces = 16;
    iovec pieces[kMaxPieces];
    int count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < kMaxPieces; ++it) {
      asio::const_buffer buffer(*it);
      if (buffer.size() == 0) continue;
      // iovec's base pointer is non-const, but sendmsg only reads from it.
      pieces[count++] = iovec{const_cast<void*>(buffer.data()), buffer.size()};
    }
    if (count == 0) return 0;
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = 0;
    do {
      // sendmsg is used instead of writev so MSG_NOSIGNAL can be passed. Writing to a closed peer
      // then fails with EPIPE instead of raising SIGPIPE.
      n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    return static_cast<std::size_t>(n);
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd;
};

template <class Socket>
void writeResponse(Socket& socket, unsigned version, bool keepAlive, HttpResponse out,
                   boost::system::error_code& ec) {
  auto response = MakeResponse(version, keepAlive, std::move(out));
  http::write(socket, response, ec);
}

}  // namespace

// Returns the first header whose name matches ignoring case. A missing header and an empty one
// both yield an empty string.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return {};
}

// Blocks until the socket has something to read (or has ended).
void awaitReadable(int fd) {
  // The timeout of -1 waits indefinitely, and the loop restarts only on EINTR; any other poll
  // failure simply returns.
  pollfd readable{fd, POLLIN, 0};
  while (::poll(&readable, 1, -1) < 0 && errno == EINTR) {
  }
}

// Takes ownership of fd and closes it on every exit path.
void ServeHttpConnection(int fd, const HttpHandler& handler, const RequestHooks& hooks) {
  FdStream socket(fd);
  boost::system::error_code ec;
  beast::flat_buffer buffer;
  buffer.reserve(kRequestBufferReserve);
  // Starts true, so begun is not called for the first request, while ended still is.
  bool inProgress = true;
  // Calls ended at most once per request; the final call after close does nothing if the last
  // response already ended it.
  auto end = [&] {
    if (inProgress && hooks.ended) hooks.ended();
    inProgress = false;
  };
  for (;;) {
    if (!inProgress) {
      // Waits for the next request's first bytes before counting it as begun, so an idle
      // keep-alive connection is not in progress. Bytes already buffered from pipelining skip the
      // wait.
      if (buffer.size() == 0) awaitReadable(fd);
      inProgress = true;
      if (hooks.begun) hooks.begun();
    }
    // A fresh parser is needed for each message; leftover bytes live in the buffer, not the
    // parser.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kRequestBodyLimit);
    http::read(socket, buffer, parser, ec);
    if (ec) {
      // A 500 carrying the error text is sent only when the headers parsed, so the version is
      // known, and the failure was not a clean close. Its write result is ignored because the
      // connection closes anyway.
      if (ec != http::error::end_of_stream && parser.is_header_done()) {
        boost::system::error_code ignored;
        writeResponse(socket, parser.get().version(), false, HttpResponse{500, ec.message()}, ignored);
      }
      break;
    }
    auto& message = parser.get();
    HttpRequest request = TakeRequest(message);
    HttpResponse out;
    try {
      out = handler(request);
    } catch (const std::exception& e) {
      out = HttpResponse{500, e.what()};
    }
    bool keepAlive = message.keep_alive();
    writeResponse(socket, message.version(), keepAlive, std::move(out), ec);
    end();
    // A failed write or a response that is not kept alive ends the connection.
    if (ec || !keepAlive) break;
  }
  ::close(fd);
  end();
}

}  // namespace qx::net
