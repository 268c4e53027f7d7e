#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/network_settings.h"
#include "util/duration.h"
#include "util/error.h"

namespace qx::net {

// Why a write failed.
enum class WriteFailure {
  kFault,   // the writer refused: another write on the connection was in progress
  kClosed,  // this process had already closed the connection
  kOther,   // the network or the peer failed the write
};

// A failed write: its kind and the text describing it.
struct WriteError {
  WriteFailure kind = WriteFailure::kOther;
  std::string message;
};

// The text of the fault raised when a write starts while another write on the
// same connection is in progress.
inline constexpr std::string_view kConcurrentWriteFault = "concurrent write to websocket connection";

// The status code of a normal closure.
inline constexpr std::uint16_t kCloseNormal = 1000;

class EventLoop;

// One WebSocket client connection carrying text messages. All reads and
// writes run on the connection's I/O thread (its own, or the thread of the
// event loop it was opened on); other threads hand their writes over and wait
// for them.
class WsConnection {
 public:
  // Called with the outcome of a write started by SendTextAsync.
  using WriteCallback = std::function<void(std::expected<void, WriteError>)>;

  // Called on the I/O thread for every text message received.
  using MessageHandler = std::function<void(std::string message)>;
  // Called once on the I/O thread when reading ends, with the read error.
  using EndHandler = std::function<void(const Error& readError)>;

  virtual ~WsConnection() = default;

  // Starts reading: every message goes to onMessage until a read fails, then
  // onEnd runs once. Both handlers are dropped after onEnd. Call once.
  virtual void Start(MessageHandler onMessage, EndHandler onEnd) = 0;

  // Sends one text message and waits until it is written. A write that starts
  // while another is in progress is refused with WriteFailure::kFault.
  virtual std::expected<void, WriteError> SendText(std::string_view text) = 0;

  // Starts writing one text message and returns; done gets the outcome on the
  // I/O thread. Call on the I/O thread only. A connection dropped meanwhile
  // may never call done: its reader's end reports the failure. Refusals are
  // those of SendText. This base form writes with SendText and calls done at
  // once.
  virtual void SendTextAsync(std::string text, WriteCallback done) { done(SendText(text)); }

  // Sends a close message with the status code, waits about a second for the
  // peer's reply, then drops the network connection.
  virtual void Close(std::uint16_t code) = 0;

  // Drops the network connection at once, without a closing handshake; the
  // reader then ends with an error and later writes fail with kClosed.
  virtual void CloseNetwork() = 0;

  // Blocks until the connection's I/O thread has ended, after Close or
  // CloseNetwork. Never call it from that thread (it then returns at once).
  virtual void AwaitEnd() = 0;

  // Sends a ping every interval; when its pong does not come within
  // pongWait, drops the network connection and the reader ends with an
  // error saying so. Call after Start, once.
  virtual void KeepAlive(Duration interval, Duration pongWait) = 0;
};

// Loads the verifying TLS settings of this process's environment (the trust
// store SSL_CERT_FILE and SSL_CERT_DIR name, else the system's) now rather
// than at the first wss:// connection, so that a caller can do it ahead of
// time.
void PrepareTls();

// Opens a WebSocket connection to a ws:// or wss:// URL: through the proxy
// that the environment names for it (HTTP CONNECT), with TLS verified against
// the system trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) unless
// allowInsecure is set. Connecting, the tunnel, the TLS handshake and the
// upgrade together take at most timeLimit; running out fails with an error
// naming the step ("TLS handshake with host:port timed out after 10s").
// Reading starts with Start.
Result<std::shared_ptr<WsConnection>> ConnectWebSocket(const std::string& url, bool allowInsecure, Duration timeLimit);

// ConnectWebSocket with the proxy and trust store of the settings given.
Result<std::shared_ptr<WsConnection>> ConnectWebSocketWith(const std::string& url, bool allowInsecure,
                                                           Duration timeLimit,
                                                           const protocol::NetworkSettings& settings);

// Opens a connection like ConnectWebSocket, with the proxy and trust store of
// the settings given rather than of this process's environment, whose reads
// and writes run on the event loop's thread instead of a thread of its own.
// Call from another thread than the loop's.
Result<std::shared_ptr<WsConnection>> ConnectWebSocketOn(EventLoop& loop, const std::string& url, bool allowInsecure,
                                                         Duration timeLimit, const protocol::NetworkSettings& settings);

}  // namespace qx::net
