#pragma once

// The steps that open a WebSocket connection: TCP, the proxy tunnel, TLS and
// the upgrade, each bounded by what is left of one time limit.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "net/proxy.h"
#include "net/url.h"
#include "util/duration.h"
#include "util/error.h"

namespace qx::net {

// Dataset listings run to many megabytes.
inline constexpr std::uint64_t kReadMessageMax = std::uint64_t{1} << 30;
inline constexpr std::string_view kUserAgent = "quarrix_ctl";

// Runs the steps that open a connection on its io_context, on the calling
// thread, each step bounded by what is left of one time limit.
class OpeningSteps {
 public:
  // With onLoop set, the io_context is run by a thread of its own: each
  // step then starts on that thread and the caller waits for it.
  OpeningSteps(boost::asio::io_context& ioc, bool onLoop, boost::beast::tcp_stream& tcp, Duration limit)
      : ioc(ioc),
        onLoop(onLoop),
        tcp(tcp),
        limit(std::min(limit, kLongestLimit)),
        deadline(std::chrono::steady_clock::now() + this->limit) {}

  // Starts one asynchronous step, giving it the completion to call with its
  // error code, and waits until the step has completed.
  template <class Start>
  boost::system::error_code run(Start start) {
    if (!onLoop) {
      tcp.expires_at(deadline);
      std::optional<boost::system::error_code> result;
      start([&result](const boost::system::error_code& ec) { result = ec; });
      while (!result) ioc.run_one();
      return *result;
    }
    std::mutex mtx;
    std::condition_variable cv;
    std::optional<boost::system::error_code> result;
    boost::asio::post(ioc, [&] {
      tcp.expires_at(deadline);
      start([&](const boost::system::error_code& ec) {
        std::lock_guard lock(mtx);
        result = ec;
        cv.notify_all();
      });
    });
    std::unique_lock lock(mtx);
    cv.wait(lock, [&] { return result.has_value(); });
    return *result;
  }

  static bool timedOut(const boost::system::error_code& ec) { return ec == boost::beast::error::timeout; }

  // The error of a step that ran out of time, naming the step.
  Error timeOut(std::string_view step) const {
    return Error{std::string(step) + " timed out after " + FormatDuration(limit)};
  }

  // Takes the time limit off the stream once the connection is open.
  void done() {
    if (!onLoop) {
      tcp.expires_never();
      return;
    }
    run([&](auto finished) {
      tcp.expires_never();
      finished(boost::system::error_code{});
    });
  }

 private:
  // Beyond a century a deadline would overflow the clock.
  static constexpr Duration kLongestLimit = std::chrono::hours(24 * 365 * 100);

  boost::asio::io_context& ioc;
  const bool onLoop;
  boost::beast::tcp_stream& tcp;
  const Duration limit;
  const std::chrono::steady_clock::time_point deadline;
};

// Connects the stream to the host and port (no delay on small writes);
// messages name the peer with the prefix ("proxy ") before its address.
Result<void> dialTcp(OpeningSteps& steps, boost::beast::tcp_stream& stream, const std::string& host, std::uint16_t port,
                     std::string_view peer);

// Opens the tunnel through an HTTP proxy with CONNECT.
Result<void> proxyConnect(OpeningSteps& steps, boost::beast::tcp_stream& stream, const ProxyTarget& proxy,
                          const Url& url);

// Sets up certificate checks and name indication, then shakes hands.
Result<void> tlsHandshake(OpeningSteps& steps, boost::beast::ssl_stream<boost::beast::tcp_stream>& stream,
                          const Url& url, bool allowInsecure);

// The TLS settings shared by the process's connections: one that verifies
// nothing, and one for each trust store, which verifies against the
// certificates of certFile and certDir (each OpenSSL's default where empty,
// as SSL_CERT_FILE and SSL_CERT_DIR have it).
std::shared_ptr<boost::asio::ssl::context> tlsContext(bool allowInsecure, const std::string& certFile,
                                                      const std::string& certDir);

// Why the upgrade failed: the server's refusal with its HTTP status, or the
// end of the connection (a TLS alert, say) before any HTTP answer came.
std::string handshakeFailure(const Url& url, const boost::system::error_code& ec,
                             const boost::beast::websocket::response_type& response);

// Upgrades the connection to a WebSocket; the time limit ends with it.
template <class Stream>
Result<void> websocketHandshake(OpeningSteps& steps, Stream& ws, const Url& url) {
  ws.set_option(boost::beast::websocket::stream_base::decorator([](boost::beast::websocket::request_type& request) {
    request.set(boost::beast::http::field::user_agent, kUserAgent);
  }));
  ws.read_message_max(kReadMessageMax);
  ws.text(true);
  boost::beast::websocket::response_type response;
  auto ec = steps.run([&](auto done) { ws.async_handshake(response, url.Authority(), url.target, done); });
  if (OpeningSteps::timedOut(ec)) return Fail(steps.timeOut("WebSocket upgrade with " + url.HostPort()));
  if (ec) return Fail(handshakeFailure(url, ec, response));
  // No subprotocol is offered, so none may be chosen.
  if (auto chosen = response[boost::beast::http::field::sec_websocket_protocol]; !chosen.empty()) {
    return Fail("websocket: bad handshake: the server chose the subprotocol \"" + std::string(chosen) +
                "\", which was not offered");
  }
  steps.done();
  return {};
}

}  // namespace qx::net
