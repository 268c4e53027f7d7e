#pragma once

// The daemon's HTTP server's limits of a request, and the conversion of
// Beast's messages.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http.hpp>

#include "net/unix_http.h"

namespace qx::net {

// Parameter arrays of bulk calls run to many megabytes.
inline constexpr std::uint64_t kRequestBodyLimit = std::uint64_t{1} << 30;
// Without a large buffer, bodies arrive 512 bytes per read.
inline constexpr std::size_t kRequestBufferReserve = 64 * 1024;

// The request as the handler sees it; the body is moved out of the message.
inline HttpRequest TakeRequest(boost::beast::http::request<boost::beast::http::string_body>& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body());
  return request;
}

// The answer as written: the status, the body (moved in) and its length, and
// whether the connection stays open.
inline boost::beast::http::response<boost::beast::http::string_body> MakeResponse(unsigned version, bool keepAlive,
                                                                                  HttpResponse out) {
  boost::beast::http::response<boost::beast::http::string_body> response{
      static_cast<boost::beast::http::status>(out.status), version};
  response.body() = std::move(out.body);
  response.keep_alive(keepAlive);
  response.prepare_payload();
  return response;
}

}  // namespace qx::net
