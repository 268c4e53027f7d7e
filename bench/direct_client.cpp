/*
 * Makes synchronous JSON-RPC calls over one WebSocket for the benchmarks. Open connects and
 * installs two handlers that run on the connection's I/O thread: one for messages and one for
 * failure. It then logs in through Call. Call sends a request with a fresh id and blocks on cv_
 * until the message handler has stored an answer with that id or the failure handler has set
 * dead_. mtx_ guards answered_, answer_ and dead_, which both threads share. Answers are matched
 * by scanning the text for its top-level id rather than by decoding it.
 */
#include "direct_client.h"

#include <charconv>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "net/ws_connection.h"
#include "util/json.h"

namespace qx::bench {

namespace {

// The end of the JSON value that starts at `at` (strings, containers and
// scalars skipped without decoding); npos when the text ends first.
std::size_t skipValue(std::string_view text, std::size_t at) {
  // depth counts the containers still open. A string or container at depth 0 ends the value. A
  // scalar at depth 0 ends at a comma, a space, a newline or the closer of its enclosing
  // container.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // A closer at depth 0 belongs to the enclosing container; for example, it ends 7 in
      // {"id":7}.
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\n')) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The number under the top-level "id" of a JSON-RPC message, found without
// decoding the rest (an answer of many megabytes is not parsed here).
std::optional<long> topLevelId(std::string_view text) {
  // For {"jsonrpc":"2.0","id":7}, the key "jsonrpc" and its value are skipped, the comma is found,
  // and the next key, "id", gives 7.
  std::size_t i = text.find('{');
  while (i != std::string_view::npos && i < text.size()) {
    i = text.find('"', i);
    if (i == std::string_view::npos) return std::nullopt;
    std::size_t keyEnd = skipValue(text, i);
    if (keyEnd == std::string_view::npos) return std::nullopt;
    std::string_view key = text.substr(i, keyEnd - i);
    std::size_t colon = text.find(':', keyEnd);
    if (colon == std::string_view::npos) return std::nullopt;
    std::size_t value = text.find_first_not_of(" \t\r\n", colon + 1);
    if (value == std::string_view::npos) return std::nullopt;
    if (key == "\"id\"") {
      long id = 0;
      // An id that is not an integer, such as null or "7", gives nullopt.
      if (std::from_chars(text.data() + value, text.data() + text.size(), id).ec != std::errc()) return std::nullopt;
      return id;
    }
    i = skipValue(text, value);
    if (i == std::string_view::npos) return std::nullopt;
    i = text.find_first_of(",}", i);
    // Reaching the closing brace means the object has no top-level id.
    if (i == std::string_view::npos || text[i] == '}') return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool DirectClient::Open(const std::string& url, const std::string& key) {
  auto conn = net::ConnectWebSocket(url, false, std::chrono::seconds(30));
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().message.c_str());
    return false;
  }
  conn_ = *conn;
  conn_->Start(
      [this](std::string message) {
        // A message without a numeric id is dropped and does not wake Call.
        auto id = topLevelId(message);
        if (!id) return;
        std::lock_guard lock(mtx_);
        // Only the latest answer is kept; Call waits until the id is its own.
        answered_ = *id;
        answer_ = std::move(message);
        cv_.notify_all();
      },
      [this](const Error&) {
        std::lock_guard lock(mtx_);
        dead_ = true;
        cv_.notify_all();
      });
  // The login goes through Call, so it is id 1 on this connection.
  auto login = Call("auth.login_with_api_key", fmt::format("[\"{}\"]", key));
  return login && HasResult(*login);
}

std::optional<std::string> DirectClient::Call(const std::string& method, const std::string& params) {
  // next_ is changed only by the calling thread, one call at a time, so it is not locked.
  long id = ++next_;
  auto sent = conn_->SendText(
      fmt::format("{{\"id\":{},\"jsonrpc\":\"2.0\",\"method\":\"{}\",\"params\":{}}}\n", id, method, params));
  if (!sent) return std::nullopt;
  std::unique_lock lock(mtx_);
  cv_.wait(lock, [&] { return answered_ == id || dead_; });
  if (dead_) return std::nullopt;
  // The answer is moved out; the handler overwrites answer_ with the next one.
  return std::move(answer_);
}

bool DirectClient::HasResult(const std::string& answer) {
  auto parsed = ParseJson(answer);
  return parsed && parsed->is_object() && parsed->as_object().contains("result");
}

DirectClient::~DirectClient() {
  if (!conn_) return;
  if (!closed_) conn_->CloseNetwork();
  conn_->AwaitEnd();
}

void DirectClient::Close() {
  if (!conn_ || closed_) return;
  closed_ = true;
  // Sends a normal close frame before waiting. closed_ keeps the destructor from dropping the
  // network afterwards.
  conn_->Close(net::kCloseNormal);
  conn_->AwaitEnd();
}

}  // namespace qx::bench
