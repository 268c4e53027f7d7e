#include "net/ws_connection.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <cctype>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>

#include "net/event_loop.h"
#include "net/proxy.h"
#include "net/url.h"
#include "net/ws_opening.h"
#include "util/duration.h"
#include "util/guarded.h"

namespace qx::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The largest read buffer kept between messages.
constexpr std::size_t kKeptReadBuffer = 1 << 20;
// How long Close waits for the peer's close reply.
constexpr auto kCloseWait = std::chrono::seconds(1);

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

using WriteResult = std::expected<void, WriteError>;

// A one-shot hand-over between the I/O thread and a waiting caller.
class Completion {
 public:
  void Finish(WriteResult result) {
    auto locked = outcome.Lock();
    if (*locked) return;
    *locked = std::move(result);
    finished.notify_all();
  }
  WriteResult Wait() {
    auto locked = outcome.Lock();
    locked.Wait(finished, isFinished);
    return **locked;
  }
  bool WaitFor(std::chrono::milliseconds limit) { return outcome.Lock().WaitFor(finished, limit, isFinished); }

 private:
  static bool isFinished(const std::optional<WriteResult>& result) { return result.has_value(); }

  // The result, once finished.
  Guarded<std::optional<WriteResult>> outcome;
  std::condition_variable finished;
};

std::string readFailure(const boost::system::error_code& ec, bool closedByUs, const websocket::close_reason& reason) {
  if (closedByUs) return "read: use of closed network connection";
  if (ec == websocket::error::closed) {
    std::string text = "websocket: close " + std::to_string(reason.code);
    if (!reason.reason.empty()) text += " " + std::string(reason.reason.c_str());
    return text;
  }
  return "websocket: read: " + ec.message();
}

// The Beast connection. It runs either on an I/O thread of its own, which
// holds a reference until it ends, or on a shared event loop.
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(bool allowInsecure, EventLoop* loop, const protocol::NetworkSettings& settings)
      : loop(loop), ioc(loop ? loop->Context() : ownIoc.emplace(1)) {
    if (!loop) workGuard.emplace(ioc.get_executor());
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      sslCtx = tlsContext(allowInsecure, settings.CertFile(), settings.CertDir());
      ws.emplace(ioc, *sslCtx);
    } else {
      (void)allowInsecure;
      (void)settings;
      ws.emplace(ioc);
    }
  }

  ~Connection() {
    if (ioThread.joinable()) {
      if (ioThread.get_id() == std::this_thread::get_id()) {
        ioThread.detach();
      } else {
        ioThread.join();
      }
    }
  }

  Result<void> Open(const Url& url, const std::optional<ProxyTarget>& proxy, bool allowInsecure, Duration timeLimit) {
    auto& tcpStream = beast::get_lowest_layer(*ws);
    OpeningSteps steps(ioc, loop != nullptr, tcpStream, timeLimit);
    TRY(proxy ? dialTcp(steps, tcpStream, proxy->host, proxy->port, "proxy ")
              : dialTcp(steps, tcpStream, url.host, url.port, ""));
    if (proxy) TRY(proxyConnect(steps, tcpStream, *proxy, url));
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      TRY(tlsHandshake(steps, ws->next_layer(), url, allowInsecure));
    } else {
      (void)allowInsecure;
    }
    return websocketHandshake(steps, *ws, url);
  }

  void RunThread() {
    ioThread = std::thread([self = this->shared_from_this()] {
      self->ioThreadId.store(std::this_thread::get_id());
      for (;;) {
        try {
          self->ioc.run();
          break;
        } catch (...) {
          // A handler threw; the connection cannot be trusted any more.
          self->closedByUs = true;
          boost::system::error_code ignored;
          beast::get_lowest_layer(*self->ws).socket().close(ignored);
          self->workGuard.reset();
        }
      }
      self->afterRun();
    });
  }

  void Start(WsConnection::MessageHandler onMessage, WsConnection::EndHandler onEnd) {
    messageHandler = std::move(onMessage);
    endHandler = std::move(onEnd);
    postIfRunning([self = this->shared_from_this()] { self->doRead(); });
  }

  // SendTextAsync and a wait; the end of the I/O thread ends the wait too.
  WriteResult SendText(std::string_view text) {
    if (onIoThread())
      return std::unexpected(WriteError{WriteFailure::kOther, "write from the connection's own I/O thread"});
    auto done = std::make_shared<Completion>();
    {
      auto locked = endState.Lock();
      if (locked->ended) return std::unexpected(closedError());
      locked->pendingWrite = done;
    }
    SendTextAsync(std::string(text), [done](WriteResult result) { done->Finish(std::move(result)); });
    WriteResult result = done->Wait();
    endState.Lock()->pendingWrite.reset();
    return result;
  }

  // The write guard is taken before the write is handed to the I/O thread,
  // so that a second write is refused at once, from whichever thread.
  void SendTextAsync(std::string text, WsConnection::WriteCallback done) {
    if (writing.exchange(true)) {
      done(std::unexpected(WriteError{WriteFailure::kFault, std::string(kConcurrentWriteFault)}));
      return;
    }
    if (onIoThread()) return startWrite(std::move(text), std::move(done));
    auto payload = std::make_shared<std::string>(std::move(text));
    auto handed = std::make_shared<WsConnection::WriteCallback>(std::move(done));
    bool posted = postIfRunning([self = this->shared_from_this(), payload, handed] {
      self->startWrite(std::move(*payload), std::move(*handed));
    });
    if (!posted) {
      writing = false;
      (*handed)(std::unexpected(closedError()));
    }
  }

  void Close(std::uint16_t code) {
    auto done = std::make_shared<Completion>();
    bool posted = postIfRunning([self = this->shared_from_this(), done, code] {
      if (self->closedByUs || !self->ws) {
        done->Finish({});
        return;
      }
      self->closeTimer.expires_after(kCloseWait);
      self->closeTimer.async_wait([self, done](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        self->closeSocket();
        done->Finish({});
      });
      self->ws->async_close(websocket::close_reason(code), [self, done](const boost::system::error_code&) {
        self->closeSocket();
        done->Finish({});
      });
    });
    if (!posted) return;
    if (!onIoThread())
      done->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseWait) + std::chrono::milliseconds(200));
    CloseNetwork();
  }

  void AwaitEnd() {
    // The handle that calls this holds a reference: the connection is not
    // destroyed (nor its thread detached) meanwhile.
    if (!onIoThread() && ioThread.joinable()) ioThread.join();
  }

  void KeepAlive(Duration interval, Duration pongWait) {
    postIfRunning([self = this->shared_from_this(), interval, pongWait] {
      if (!self->ws) return;
      // The stream's own callback: it holds no reference to the connection.
      self->ws->control_callback([raw = self.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) raw->pongArrived();
      });
      self->pingInterval = interval;
      self->pongWait = pongWait;
      self->armPing();
    });
  }

  void CloseNetwork() {
    closedByUs = true;
    if (onIoThread()) {
      closeSocket();
    } else {
      postIfRunning([self = this->shared_from_this()] { self->closeSocket(); });
    }
  }

 private:
  static WriteError closedError() {
    return WriteError{WriteFailure::kClosed, "write: use of closed network connection"};
  }

  bool onIoThread() const { return loop ? loop->OnLoopThread() : ioThreadId.load() == std::this_thread::get_id(); }

  // Writes one message, on the I/O thread, holding the write guard.
  void startWrite(std::string text, WsConnection::WriteCallback done) {
    if (closedByUs || !ws) {
      writing = false;
      done(std::unexpected(closedError()));
      return;
    }
    auto payload = std::make_shared<std::string>(std::move(text));
    ws->async_write(asio::buffer(*payload), [self = this->shared_from_this(), payload, done = std::move(done)](
                                                const boost::system::error_code& ec, std::size_t) {
      self->writing = false;
      if (!ec) {
        done({});
      } else if (self->closedByUs) {
        done(std::unexpected(closedError()));
      } else {
        done(std::unexpected(WriteError{WriteFailure::kOther, "write: " + ec.message()}));
      }
    });
  }

  // Hands work to the I/O thread unless it has ended: work posted after that
  // would never run, and the reference it holds would keep the connection
  // alive for good.
  template <class Handler>
  bool postIfRunning(Handler handler) {
    auto locked = endState.Lock();
    if (locked->ended) return false;
    asio::post(ioc, std::move(handler));
    return true;
  }

  // The keepalive, on the I/O thread: a ping after each quiet interval.
  void armPing() {
    if (closedByUs) return;
    pingTimer.expires_after(pingInterval);
    pingTimer.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->closedByUs || !self->ws) return;
      self->sendPing();
    });
  }

  void sendPing() {
    awaitingPong = true;
    pongTimer.expires_after(pongWait);
    pongTimer.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      if (ec || !self->awaitingPong || self->closedByUs) return;
      self->keepAliveFailure = "websocket: no answer to a keepalive ping within " + FormatDuration(self->pongWait);
      self->closeSocket();
    });
    ws->async_ping({}, [self = this->shared_from_this()](const boost::system::error_code&) {
      // A failed ping means a failed connection, which the reader reports.
    });
  }

  void pongArrived() {
    if (!awaitingPong) return;
    awaitingPong = false;
    pongTimer.cancel();
    armPing();
  }

  void doRead() {
    if (!ws) return;
    ws->async_read(readBuffer, [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
      if (!self->ws) return;  // the stream is gone: the end was reported
      if (ec) {
        self->finish(self->keepAliveFailure ? *self->keepAliveFailure
                                            : readFailure(ec, self->closedByUs, self->ws->reason()));
        return;
      }
      std::string message = beast::buffers_to_string(self->readBuffer.data());
      self->readBuffer.consume(self->readBuffer.size());
      // A large message leaves a large buffer behind: give it back.
      if (self->readBuffer.capacity() > kKeptReadBuffer) self->readBuffer = beast::flat_buffer();
      try {
        if (self->messageHandler) self->messageHandler(std::move(message));
      } catch (const std::exception& e) {
        self->finish(std::string("fault in message handler: ") + e.what());
        return;
      } catch (...) {
        self->finish("fault in message handler");
        return;
      }
      self->doRead();
    });
  }

  // Runs the end handler once, then drops the connection.
  void finish(std::string error) {
    auto onEnd = std::move(endHandler);
    endHandler = nullptr;
    messageHandler = nullptr;
    try {
      if (onEnd) onEnd(Error{std::move(error)});
    } catch (...) {
    }
    closedByUs = true;
    closeSocket();
    if (loop) {
      // Operations aborted by the close complete first; then the stream goes
      // with what it still holds suspended.
      asio::post(ioc, [self = this->shared_from_this()] { self->endOnLoop(); });
    }
  }

  // The end of a connection on a shared loop: what afterRun does for one with
  // its own thread, without stopping the loop.
  void endOnLoop() {
    markEnded();
    ws.reset();
  }

  // Nothing is posted from now on; a write still waiting fails as closed.
  void markEnded() {
    std::shared_ptr<Completion> pending;
    {
      auto locked = endState.Lock();
      locked->ended = true;
      pending = locked->pendingWrite;
    }
    if (pending) pending->Finish(std::unexpected(closedError()));
  }

  void closeSocket() {
    if (!ws) return;
    boost::system::error_code ignored;
    closeTimer.cancel();
    pingTimer.cancel();
    pongTimer.cancel();
    auto& socket = beast::get_lowest_layer(*ws).socket();
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
    workGuard.reset();
  }

  void afterRun() {
    markEnded();
    // Work posted just before the end still runs; nothing is posted after.
    ioc.restart();
    ioc.poll();
    if (endHandler) finish("connection ended");
    // Operations that the stream holds suspended (a write waiting behind a
    // ping, say) keep references to this connection: drop them with the
    // stream, then run the completions of the operations its end aborted.
    ws.reset();
    ioc.restart();
    ioc.poll();
  }

  // The shared loop, or none when the connection has its own I/O thread.
  EventLoop* const loop;
  std::optional<asio::io_context> ownIoc;
  asio::io_context& ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard;
  asio::steady_timer closeTimer{ioc};
  // The keepalive's state, used on the I/O thread only.
  asio::steady_timer pingTimer{ioc};
  asio::steady_timer pongTimer{ioc};
  Duration pingInterval{};
  Duration pongWait{};
  bool awaitingPong = false;
  std::optional<std::string> keepAliveFailure;
  std::shared_ptr<ssl::context> sslCtx;
  std::optional<Stream> ws;
  beast::flat_buffer readBuffer;
  WsConnection::MessageHandler messageHandler;
  WsConnection::EndHandler endHandler;
  std::atomic<bool> writing{false};
  std::atomic<bool> closedByUs{false};
  std::atomic<std::thread::id> ioThreadId{};
  // Whether the I/O thread has ended (nothing is posted after that), and the
  // write that SendText waits for, which then fails as closed.
  struct End {
    bool ended = false;
    std::shared_ptr<Completion> pendingWrite;
  };
  Guarded<End> endState;
  std::thread ioThread;
};

// What callers hold: dropping the last handle drops the network connection.
template <class Stream>
class Handle : public WsConnection {
 public:
  explicit Handle(std::shared_ptr<Connection<Stream>> connection) : connection(std::move(connection)) {}
  ~Handle() override { connection->CloseNetwork(); }

  void Start(MessageHandler onMessage, EndHandler onEnd) override {
    connection->Start(std::move(onMessage), std::move(onEnd));
  }
  std::expected<void, WriteError> SendText(std::string_view text) override { return connection->SendText(text); }
  void SendTextAsync(std::string text, WriteCallback done) override {
    connection->SendTextAsync(std::move(text), std::move(done));
  }
  void Close(std::uint16_t code) override { connection->Close(code); }
  void CloseNetwork() override { connection->CloseNetwork(); }
  void AwaitEnd() override { connection->AwaitEnd(); }
  void KeepAlive(Duration interval, Duration pongWait) override { connection->KeepAlive(interval, pongWait); }

 private:
  std::shared_ptr<Connection<Stream>> connection;
};

template <class Stream>
Result<std::shared_ptr<WsConnection>> open(EventLoop* loop, const Url& url, const std::optional<ProxyTarget>& proxy,
                                           bool allowInsecure, Duration timeLimit,
                                           const protocol::NetworkSettings& settings) {
  std::shared_ptr<Connection<Stream>> connection;
  try {
    connection = std::make_shared<Connection<Stream>>(allowInsecure, loop, settings);
    TRY(connection->Open(url, proxy, allowInsecure, timeLimit));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!loop) connection->RunThread();
  return std::shared_ptr<WsConnection>(std::make_shared<Handle<Stream>>(std::move(connection)));
}

}  // namespace

void PrepareTls() {
  try {
    // The store of the environment the daemon was started with, which is
    // the one the command that started it names.
    const auto settings = protocol::NetworkSettings::FromEnvironment();
    tlsContext(false, settings.CertFile(), settings.CertDir());
  } catch (const std::exception&) {
    // The settings could not be made now; the first connection tries again
    // and reports what fails.
  }
}

namespace {

Result<std::shared_ptr<WsConnection>> connect(EventLoop* loop, const std::string& text, bool allowInsecure,
                                              Duration timeLimit, const protocol::NetworkSettings& settings) {
  auto url = TRY(ParseUrl(text));
  if (url.scheme != "ws" && url.scheme != "wss") return Fail("malformed ws or wss URL \"" + url.Text() + "\"");
  auto proxy = TRY(ProxyForUrl(url, settings.Lookup()));
  if (url.scheme == "wss") return open<TlsStream>(loop, url, proxy, allowInsecure, timeLimit, settings);
  return open<PlainStream>(loop, url, proxy, allowInsecure, timeLimit, settings);
}

}  // namespace

Result<std::shared_ptr<WsConnection>> ConnectWebSocket(const std::string& url, bool allowInsecure, Duration timeLimit) {
  return connect(nullptr, url, allowInsecure, timeLimit, protocol::NetworkSettings::FromEnvironment());
}

Result<std::shared_ptr<WsConnection>> ConnectWebSocketWith(const std::string& url, bool allowInsecure,
                                                           Duration timeLimit,
                                                           const protocol::NetworkSettings& settings) {
  return connect(nullptr, url, allowInsecure, timeLimit, settings);
}

Result<std::shared_ptr<WsConnection>> ConnectWebSocketOn(EventLoop& loop, const std::string& url, bool allowInsecure,
                                                         Duration timeLimit,
                                                         const protocol::NetworkSettings& settings) {
  return connect(&loop, url, allowInsecure, timeLimit, settings);
}

}  // namespace qx::net
