/*
 * Carries out the opening steps of a WebSocket client connection and turns each failure into a
 * plain message: a TCP connect (to the server or to a proxy), an HTTP CONNECT tunnel through the
 * proxy, and a TLS handshake that checks the certificate against the host name or IP address. Each
 * network step runs through OpeningSteps::run, which hands a completion to one asynchronous
 * operation and returns its error code. timedOut and timeOut turn a spent time limit into an error
 * naming the step. Connection::Open calls dialTcp, then proxyConnect, then tlsHandshake for wss;
 * tlsContext builds and caches one TLS client context per trust-store setting.
 */
#include "net/ws_opening.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <cctype>
#include <map>
#include <tuple>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>

namespace qx::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string base64(std::string_view text) {
  // encoded_size is an upper bound and encode returns the length actually written; for a 7-byte
  // "user:pw" both are 12.
  std::string out(beast::detail::base64::encoded_size(text.size()), '\0');
  out.resize(beast::detail::base64::encode(out.data(), text.data(), text.size()));
  return out;
}

// The system's message of an error, starting in lower case.
std::string plainCause(const boost::system::error_code& ec) {
  std::string text = ec.message();
  // The cast to unsigned char keeps tolower defined for bytes above 127; "Connection refused"
  // becomes "connection refused".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// What a failed connection attempt to the address means, in plain words.
std::string connectFailure(const std::string& where, const boost::system::error_code& ec) {
  if (ec == asio::error::connection_refused) return where + " refused the connection (nothing listens on that port)";
  if (ec == asio::error::timed_out) return where + " did not answer (the connection attempt timed out)";
  if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable) {
    return where + " cannot be reached from this host (" + plainCause(ec) + ")";
  }
  return "could not connect to " + where + " (" + plainCause(ec) + ")";
}

std::string hostPort(const std::string& host, std::uint16_t port) {
  // IPv6 literals are bracketed so that the port stays readable: "::1" and 443 give "[::1]:443",
  // while "example.org" and 80 give "example.org:80".
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

Result<void> dialTcp(OpeningSteps& steps, beast::tcp_stream& stream, const std::string& host, std::uint16_t port,
                     std::string_view peer) {
  boost::system::error_code ec;
  tcp::resolver resolver(stream.get_executor());
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  // peer is a prefix such as "proxy ", which makes "proxy host:port" in every connect message
  // below.
  std::string where = std::string(peer) + hostPort(host, port);
  if (ec) return Fail("the server name " + host + " could not be resolved (" + plainCause(ec) + ")");
  ec = steps.run([&](auto done) {
    // The range overload tries each resolved endpoint in turn; only the error is passed on and the
    // endpoint is dropped.
    stream.async_connect(endpoints, [done](const boost::system::error_code& e, const tcp::endpoint&) { done(e); });
  });
  // The time-out is tested before the other errors so that it is reported with the step's name
  // rather than as a connect failure.
  if (OpeningSteps::timedOut(ec)) return Fail(steps.timeOut("connect to " + where));
  if (ec) return Fail(connectFailure(where, ec));
  boost::system::error_code ignored;
  // This turns off Nagle's delay so that small frames go out at once; a failure only loses that
  // and is ignored.
  stream.socket().set_option(tcp::no_delay(true), ignored);
  return {};
}

Result<void> proxyConnect(OpeningSteps& steps, beast::tcp_stream& stream, const ProxyTarget& proxy, const Url& url) {
  // The CONNECT target and the Host header are both the WebSocket server's host:port, not the
  // proxy's.
  std::string request = "CONNECT " + url.HostPort() + " HTTP/1.1\r\nHost: " + url.HostPort() + "\r\n";
  if (proxy.hasCredentials) {
    // Basic credentials are the base64 of "username:password".
    request += "Proxy-Authorization: Basic " + base64(proxy.username + ":" + proxy.password) + "\r\n";
  }
  request += "\r\n";
  std::string tunnel = "proxy tunnel to " + url.HostPort();
  auto ec = steps.run([&](auto done) {
    asio::async_write(stream, asio::buffer(request),
                      [done](const boost::system::error_code& e, std::size_t) { done(e); });
  });
  if (OpeningSteps::timedOut(ec)) return Fail(steps.timeOut(tunnel));
  if (ec) return Fail("proxy CONNECT " + url.HostPort() + ": " + ec.message());
  // A proxy's answer to CONNECT is a status line and a few headers.
  constexpr std::size_t kMaxProxyAnswer = 16 * 1024;
  // The buffer's size limit makes read_until fail with not_found when no blank line arrives within
  // 16 KiB, which is the case handled below.
  asio::streambuf answer(kMaxProxyAnswer);
  std::size_t headerEnd = 0;
  ec = steps.run([&](auto done) {
    asio::async_read_until(stream, answer, "\r\n\r\n",
                           [done, &headerEnd](const boost::system::error_code& e, std::size_t n) {
                             // n counts up to and including the blank line; the buffer may already
                             // hold bytes read past it.
                             headerEnd = n;
                             done(e);
                           });
  });
  if (OpeningSteps::timedOut(ec)) return Fail(steps.timeOut(tunnel));
  if (ec == asio::error::not_found) {
    return Fail("proxy CONNECT " + url.HostPort() + ": the proxy's answer has a header longer than 16 KiB");
  }
  if (ec) return Fail("proxy CONNECT " + url.HostPort() + ": " + ec.message());
  std::string head(asio::buffers_begin(answer.data()), asio::buffers_begin(answer.data()) + headerEnd);
  std::string statusLine = head.substr(0, head.find("\r\n"));
  std::size_t blank = statusLine.find(' ');
  // "HTTP/1.1 200 Connection established" has its first space at 8 and '2' at 9, so it is
  // accepted; any 2xx status passes.
  bool ok =
      statusLine.starts_with("HTTP/1.") && blank != std::string::npos && statusLine.compare(blank + 1, 1, "2") == 0;
  if (!ok && statusLine.starts_with("HTTP/1.") && blank != std::string::npos) {
    // An HTTP answer with another status is reported by its code and text, for example "answered
    // 407 Proxy Authentication Required".
    return Fail("proxy " + hostPort(proxy.host, proxy.port) + " answered " + statusLine.substr(blank + 1));
  }
  if (!ok) return Fail("proxy CONNECT " + url.HostPort() + ": " + statusLine);
  // The TLS and WebSocket layers read from the socket, not from this buffer, so any bytes past the
  // answer would be lost.
  if (answer.size() > headerEnd) return Fail("proxy CONNECT " + url.HostPort() + ": unexpected data after the answer");
  return {};
}

namespace {

std::string tlsFailure(SSL* handle, const Url& url, const boost::system::error_code& ec, bool allowInsecure) {
  // Without checks the certificate's result tells nothing of the failure.
  long verify = allowInsecure ? X509_V_OK : SSL_get_verify_result(handle);
  if (verify != X509_V_OK) {
    return "the certificate of " + url.HostPort() + " is not trusted (" + X509_verify_cert_error_string(verify) +
           "): add the certificate of the server or of its issuer to the system's trusted certificates (or name "
           "a file of them in SSL_CERT_FILE), or, if you trust the network, use --allow-insecure";
  }
  return "the TLS handshake with " + url.HostPort() + " failed (" + plainCause(ec) + ")";
}

}  // namespace

Result<void> tlsHandshake(OpeningSteps& steps, beast::ssl_stream<beast::tcp_stream>& stream, const Url& url,
                          bool allowInsecure) {
  SSL* handle = stream.native_handle();
  bool isAddress = IsIpLiteral(url.host);
  // The server name is not sent for IP literals, since SNI carries only host names.
  if (!isAddress && SSL_set_tlsext_host_name(handle, url.host.c_str()) != 1) {
    return Fail("tls: cannot set server name \"" + url.host + "\"");
  }
  if (!allowInsecure) {
    // An IP literal is matched against the certificate's IP addresses and a name against its DNS
    // names; either check is set only when verifying.
    int set = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str())
                        : SSL_set1_host(handle, url.host.c_str());
    if (set != 1) return Fail("tls: cannot check the certificate against \"" + url.host + "\"");
  }
  auto ec = steps.run([&](auto done) { stream.async_handshake(ssl::stream_base::client, done); });
  if (OpeningSteps::timedOut(ec)) return Fail(steps.timeOut("TLS handshake with " + url.HostPort()));
  if (ec) return Fail(tlsFailure(handle, url, ec, allowInsecure));
  return {};
}

std::string handshakeFailure(const Url& url, const boost::system::error_code& ec,
                             const websocket::response_type& response) {
  // TLS categories are tested first, since a TLS failure during the upgrade would otherwise read
  // as a bad handshake.
  if (ec.category() == ssl::error::get_stream_category() || ec.category() == asio::error::get_ssl_category()) {
    return "the TLS connection with " + url.HostPort() + " failed before the WebSocket upgrade was answered (" +
           plainCause(ec) + ")";
  }
  if (ec == websocket::error::upgrade_declined) {
    return "websocket: bad handshake (HTTP status " + std::to_string(response.result_int()) + "): " + ec.message();
  }
  if (ec == beast::http::error::end_of_stream || ec.category() == asio::error::get_misc_category() ||
      ec.category() == boost::system::system_category()) {
    return "websocket: bad handshake: the connection ended before the server answered (" + plainCause(ec) + ")";
  }
  return "websocket: bad handshake: " + ec.message();
}

// The trust store is read once per setting of SSL_CERT_FILE and SSL_CERT_DIR,
// on first use, so processes that never use TLS never load it. Settings are
// made one at a time each, never waiting for others: a command that names its
// own store does not wait while another store is read.
std::shared_ptr<ssl::context> tlsContext(bool allowInsecure, const std::string& certFile, const std::string& certDir) {
  struct Made {
    std::mutex making;
    std::shared_ptr<ssl::context> context;
  };
  // Never destroyed: a thread may still be making them as the process exits.
  static auto* mtx = new std::mutex;
  static auto* made = new std::map<std::tuple<bool, std::string, std::string>, std::shared_ptr<Made>>;
  std::shared_ptr<Made> slot;
  {
    std::lock_guard lock(*mtx);
    // With allowInsecure the paths are blanked, so that every insecure call shares one entry
    // whatever store it names.
    auto& entry = (*made)[{allowInsecure, allowInsecure ? "" : certFile, allowInsecure ? "" : certDir}];
    if (!entry) entry = std::make_shared<Made>();
    // The map lock is held only to find or create the slot; building happens under the slot's own
    // mutex. Calls with the same settings wait and then reuse the context, while calls with
    // different settings build theirs in parallel.
    slot = entry;
  }
  std::lock_guard making(slot->making);
  if (!slot->context) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    if (allowInsecure) {
      context->set_verify_mode(ssl::verify_none, ec);
    } else {
      // What set_default_verify_paths reads, from the settings given rather
      // than from this process's environment; a missing file or directory
      // adds nothing, as there.
      const std::string file = certFile.empty() ? X509_get_default_cert_file() : certFile;
      const std::string dir = certDir.empty() ? X509_get_default_cert_dir() : certDir;
      SSL_CTX_load_verify_file(context->native_handle(), file.c_str());
      SSL_CTX_load_verify_dir(context->native_handle(), dir.c_str());
      // Loads of a missing file or directory leave errors on OpenSSL's per-thread queue; clearing
      // them keeps later TLS errors from showing them.
      ERR_clear_error();
      context->set_verify_mode(ssl::verify_peer, ec);
    }
    // The slot is filled only once the context is fully set up; if building throws, the slot stays
    // empty and the next call tries again.
    slot->context = std::move(context);
  }
  return slot->context;
}

}  // namespace qx::net
