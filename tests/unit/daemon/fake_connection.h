#pragma once

// A scripted WebSocket connection for daemon unit tests: records every sent
// message, answers through a responder (synchronously, as if the reader had
// received the answer) and lets the test deliver messages or end the reader.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "net/ws_connection.h"

namespace qx::testing {

class FakeConnection : public net::WsConnection {
 public:
  // Answers a sent request: the messages to deliver back (possibly none), or
  // a write failure.
  using Responder =
      std::function<std::expected<std::vector<std::string>, net::WriteError>(const boost::json::object& request)>;

  explicit FakeConnection(Responder responder = nullptr) : responder(std::move(responder)) {}

  void Start(MessageHandler onMessage, EndHandler onEnd) override {
    std::lock_guard lock(mtx_);
    onMessage_ = std::move(onMessage);
    onEnd_ = std::move(onEnd);
  }

  std::expected<void, net::WriteError> SendText(std::string_view text) override {
    {
      std::lock_guard lock(mtx_);
      if (closed_) return std::unexpected(net::WriteError{net::WriteFailure::kClosed, "write: closed"});
      sent_.emplace_back(text);
      cv_.notify_all();
    }
    if (!responder) return {};
    auto request = boost::json::parse(text).as_object();
    auto answers = responder(request);
    if (!answers) return std::unexpected(answers.error());
    for (auto& answer : *answers) Deliver(answer);
    return {};
  }

  void Close(std::uint16_t) override { CloseNetwork(); }
  void KeepAlive(Duration, Duration) override {}
  void AwaitEnd() override {}
  void CloseNetwork() override {
    std::lock_guard lock(mtx_);
    closed_ = true;
  }

  // Hands a message to the reader, as the I/O thread would.
  void Deliver(const std::string& message) {
    MessageHandler handler;
    {
      std::lock_guard lock(mtx_);
      handler = onMessage_;
    }
    if (handler) handler(message);
  }

  // Ends the reader with a read error.
  void End(const std::string& error) {
    EndHandler handler;
    {
      std::lock_guard lock(mtx_);
      handler = std::move(onEnd_);
      onEnd_ = nullptr;
      onMessage_ = nullptr;
    }
    if (handler) handler(Error{error});
  }

  // Blocks until at least count messages were sent; returns the last of them.
  std::string WaitForSent(std::size_t count) {
    std::unique_lock lock(mtx_);
    cv_.wait(lock, [&] { return sent_.size() >= count; });
    return sent_[count - 1];
  }

  std::vector<std::string> Sent() {
    std::lock_guard lock(mtx_);
    return sent_;
  }

  bool Closed() {
    std::lock_guard lock(mtx_);
    return closed_;
  }

 private:
  Responder responder;
  std::mutex mtx_;
  std::condition_variable cv_;
  MessageHandler onMessage_;
  EndHandler onEnd_;
  std::vector<std::string> sent_;
  bool closed_ = false;
};

// A JSON-RPC answer with a result, as the server writes it.
inline std::string Answer(const boost::json::object& request, const std::string& resultJson) {
  return "{\"jsonrpc\": \"2.0\", \"id\": " + boost::json::serialize(request.at("id")) + ", \"result\": " + resultJson +
         "}";
}

}  // namespace qx::testing
