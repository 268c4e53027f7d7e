#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qx::net {
class WsConnection;
}

namespace qx::bench {

// One logged-in WebSocket with one call outstanding at a time.
class DirectClient {
 public:
  DirectClient() = default;
  // Drops a connection still open and waits for its I/O thread, whose
  // handlers use this object.
  ~DirectClient();
  DirectClient(const DirectClient&) = delete;
  DirectClient& operator=(const DirectClient&) = delete;

  // Connects (TLS verified against SSL_CERT_FILE) and logs in with the key.
  bool Open(const std::string& url, const std::string& key);

  // Sends one call and waits for its answer; the whole answer text, or
  // nullopt when the connection ended first.
  std::optional<std::string> Call(const std::string& method, const std::string& params);

  // Whether a call's answer carries a result.
  static bool HasResult(const std::string& answer);

  // Closes the connection and waits for its I/O thread to end.
  void Close();

 private:
  std::shared_ptr<net::WsConnection> conn_;
  std::mutex mtx_;
  std::condition_variable cv_;
  long next_ = 0;
  long answered_ = 0;
  std::string answer_;
  bool dead_ = false;
  bool closed_ = false;
};

}  // namespace qx::bench
