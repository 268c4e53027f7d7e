#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <exception>

#include "net/unix_http.h"

namespace qx::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Parameter arrays of bulk calls run to many megabytes.
constexpr std::uint64_t kBodyLimit = std::uint64_t{1} << 30;
// Without a large buffer, bodies arrive 512 bytes per read.
constexpr std::size_t kReadBufferReserve = 64 * 1024;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Synchronous operations never run the context; one serves every connection.
asio::io_context& syncContext() {
  static asio::io_context context;
  return context;
}

template <class Socket>
void writeResponse(Socket& socket, unsigned version, bool keepAlive, HttpResponse out,
                   boost::system::error_code& ec) {
  http::response<http::string_body> response{static_cast<http::status>(out.status), version};
  response.body() = std::move(out.body);
  response.keep_alive(keepAlive);
  response.prepare_payload();
  http::write(socket, response, ec);
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

void ServeHttpConnection(int fd, const HttpHandler& handler) {
  asio::local::stream_protocol::socket socket(syncContext());
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  beast::flat_buffer buffer;
  buffer.reserve(kReadBufferReserve);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    http::read(socket, buffer, parser, ec);
    if (ec) {
      if (ec != http::error::end_of_stream && parser.is_header_done()) {
        boost::system::error_code ignored;
        writeResponse(socket, parser.get().version(), false, HttpResponse{500, ec.message()}, ignored);
      }
      break;
    }
    auto& message = parser.get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    HttpResponse out;
    try {
      out = handler(request);
    } catch (const std::exception& e) {
      out = HttpResponse{500, e.what()};
    }
    bool keepAlive = message.keep_alive();
    writeResponse(socket, message.version(), keepAlive, std::move(out), ec);
    if (ec || !keepAlive) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(asio::local::stream_protocol::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace qx::net
