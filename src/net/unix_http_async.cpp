#include <unistd.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "net/event_loop.h"
#include "net/http_message.h"
#include "net/unix_http.h"
#include "protocol/http1.h"

namespace qx::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Socket = asio::local::stream_protocol::socket;

constexpr unsigned kStatusError = 500;

// One client connection: its requests are read, handled and answered one
// after another, all on the loop's thread.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(asio::io_context& ioc, int fd, AsyncHttpHandler handler, RequestHooks hooks)
      : socket(ioc), handler(std::move(handler)), hooks(std::move(hooks)) {
    boost::system::error_code ec;
    socket.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) ::close(fd);
    buffer.reserve(kRequestBufferReserve);
  }

  void Serve() {
    if (!socket.is_open()) {
      end();
      return;
    }
    readRequest();
  }

 private:
  // The next request on a kept-alive connection counts as begun once its
  // first bytes are there.
  void awaitNext() {
    if (buffer.size() != 0) {
      begin();
      readRequest();
      return;
    }
    socket.async_wait(Socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
      self->begin();
      if (ec) {
        self->close();
        return;
      }
      self->readRequest();
    });
  }

  void readRequest() {
    parser.emplace();
    parser->body_limit(kRequestBodyLimit);
    http::async_read(
        socket, buffer, *parser,
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) { self->onRequest(ec); });
  }

  void onRequest(const boost::system::error_code& ec) {
    if (ec) {
      if (ec != http::error::end_of_stream && parser->is_header_done()) {
        respond(parser->get().version(), false, HttpResponse{kStatusError, ec.message()});
        return;
      }
      close();
      return;
    }
    auto& message = parser->get();
    HttpRequest request = TakeRequest(message);
    unsigned version = message.version();
    bool keepAlive = message.keep_alive();
    parser.reset();
    // The first answer counts; the responder may run on any thread.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    HttpResponder responder = [self = shared_from_this(), answered, version, keepAlive](HttpResponse out) {
      if (answered->exchange(true)) return;
      asio::dispatch(self->socket.get_executor(), [self, version, keepAlive, out = std::move(out)]() mutable {
        self->respond(version, keepAlive, std::move(out));
      });
    };
    try {
      handler(std::move(request), responder);
    } catch (const std::exception& e) {
      responder(HttpResponse{kStatusError, e.what()});
    }
  }

  void respond(unsigned version, bool keepAlive, HttpResponse out) {
    auto response =
        std::make_shared<http::response<http::string_body>>(MakeResponse(version, keepAlive, std::move(out)));
    http::async_write(
        socket, *response,
        [self = shared_from_this(), response, keepAlive](const boost::system::error_code& ec, std::size_t) {
          self->end();
          if (ec || !keepAlive) {
            self->close();
            return;
          }
          self->awaitNext();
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
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  Socket socket;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  AsyncHttpHandler handler;
  RequestHooks hooks;
  // The first request counts as begun when the connection is served.
  bool inProgress = true;
};

}  // namespace

void ServeHttpConnectionOn(EventLoop& loop, int fd, AsyncHttpHandler handler, RequestHooks hooks) {
  std::make_shared<HttpConnection>(loop.Context(), fd, std::move(handler), std::move(hooks))->Serve();
}

std::string HttpRequest::Header(std::string_view name) const { return protocol::HeaderValue(headers, name); }

}  // namespace qx::net
