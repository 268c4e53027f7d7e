#include "net/direct_client.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/json.hpp>

#include "net/ws_connection.h"
#include "util/json.h"
#include "util/server_address.h"

namespace qx::net {

namespace json = boost::json;

// What the calling thread and the reader share.
struct Client::State {
  std::mutex mu;
  std::condition_variable answered;
  bool isClosed = false;
  // Why the connection ended (a close from the server, say), once it has.
  std::optional<std::string> endReason;
  std::int64_t callID = 0;
  // Calls waiting for their answer; the slot is filled once by the reader.
  std::map<std::int64_t, std::optional<std::string>> pending;
  JobCallback jobsCb;
};

namespace {

// Hands a job notification to the callback; malformed ones are dropped.
void handleNotification(const json::object& message, const JobCallback& callback) {
  if (!callback) return;
  const json::value* params = message.if_contains("params");
  if (!params || !params->is_object()) return;
  const json::value* id = params->get_object().if_contains("id");
  const json::value* fields = params->get_object().if_contains("fields");
  if (!id || !id->is_number() || !fields || !fields->is_object()) return;
  double jobId = id->to_number<double>();
  double waitedId = jobId;
  const json::object& f = fields->get_object();
  const json::value* method = f.if_contains("method");
  const json::value* arguments = f.if_contains("arguments");
  if (method && method->is_string() && method->get_string() == "core.job_wait" && arguments && arguments->is_array() &&
      !arguments->get_array().empty() && arguments->get_array()[0].is_number()) {
    waitedId = arguments->get_array()[0].to_number<double>();
  }
  callback(jobId, waitedId, f);
}

// The reader's handling of one message: job notifications go to the
// callback, answers to the call waiting for their id; the rest is dropped.
void handleMessage(Client::State& state, std::string text) {
  {
    std::lock_guard lock(state.mu);
    if (state.isClosed) return;
  }
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) return;
  const json::object& message = parsed->get_object();
  const json::value* method = message.if_contains("method");
  if (method && method->is_string() && method->get_string() == "collection_update") {
    handleNotification(message, state.jobsCb);
    return;
  }
  const json::value* id = message.if_contains("id");
  if (!id || !id->is_number()) return;
  double number = id->to_number<double>();
  auto key = static_cast<std::int64_t>(number);
  if (static_cast<double>(key) != number) return;
  std::lock_guard lock(state.mu);
  auto it = state.pending.find(key);
  if (it == state.pending.end() || it->second) return;
  it->second = std::move(text);
  state.answered.notify_all();
}

}  // namespace

Result<std::unique_ptr<Client>> NewClientWithCallback(const std::string& url, bool allowInsecure,
                                                      JobCallback callback) {
  TRY(WithContext("invalid URL: ", ParseUrl(url)));
  auto conn = TRY(WithContext("failed to connect: ", ConnectWebSocket(url, allowInsecure, kDirectLoginTimeout)));
  auto state = std::make_shared<Client::State>();
  state->jobsCb = std::move(callback);
  std::weak_ptr<Client::State> weakState = state;
  std::weak_ptr<WsConnection> weakConn = conn;
  conn->Start(
      [weakState](std::string message) {
        if (auto s = weakState.lock()) handleMessage(*s, std::move(message));
      },
      [weakState, weakConn](const Error& ended) {
        // The connection failed or was closed: the client counts as closed,
        // and calls still waiting end at once with the reason.
        if (auto s = weakState.lock()) {
          std::lock_guard lock(s->mu);
          s->isClosed = true;
          s->endReason = ended.message;
          s->answered.notify_all();
        }
        if (auto c = weakConn.lock()) c->CloseNetwork();
      });
  return std::unique_ptr<Client>(new Client(url, std::move(conn), std::move(state)));
}

Client::Client(std::string url, std::shared_ptr<WsConnection> conn, std::shared_ptr<State> state)
    : url_(std::move(url)), conn_(std::move(conn)), state_(std::move(state)) {}

Client::~Client() { (void)Close(); }

Result<std::string> Client::Call(std::string_view method, std::chrono::milliseconds timeout,
                                 const json::value& params) {
  if (!conn_) return Fail("failed to send call: use of closed network connection");
  State& s = *state_;
  std::int64_t id = 0;
  {
    std::lock_guard lock(s.mu);
    id = ++s.callID;
    s.pending.emplace(id, std::nullopt);
  }
  // The call's slot goes with the call, however it ends (an answered call's
  // slot was taken already).
  struct Forget {
    State& s;
    std::int64_t id;
    ~Forget() {
      std::lock_guard lock(s.mu);
      s.pending.erase(id);
    }
  } forget{s, id};

  json::object request;
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = params;
  auto text = TRY(WithContext("failed to send call: ", EncodeJson(request)));
  text.push_back('\n');  // every request on the wire ends with a line feed
  if (auto sent = conn_->SendText(text); !sent) return Fail("failed to send call: " + sent.error().message);

  std::unique_lock lock(s.mu);
  s.answered.wait_for(lock, timeout, [&] {
    auto it = s.pending.find(id);
    return s.endReason || (it != s.pending.end() && it->second.has_value());
  });
  auto node = s.pending.extract(id);
  if (!node.empty() && node.mapped()) return std::move(*node.mapped());
  if (s.endReason) return Fail(*s.endReason);
  return Fail("call timed out");
  return std::move(*node.mapped());
}

Result<void> Client::Login(std::string_view username, std::string_view password, std::string_view apiKey) {
  std::string_view method;
  json::array params;
  if (!apiKey.empty()) {
    method = "auth.login_with_api_key";
    params.emplace_back(apiKey);
  } else if (username.empty() || password.empty()) {
    return Fail("either username/password or API key must be provided");
  } else {
    method = "auth.login";
    params.emplace_back(username);
    params.emplace_back(password);
  }
  auto answer = TRY(WithContext("login failed: ", Call(method, kDirectLoginTimeout, params)));
  auto parsed = TRY(WithContext("failed to parse login response: ", ParseJsonObject(answer)));
  if (const json::value* error = parsed.if_contains("error")) return Fail("login error: " + TextForm(*error));
  const json::value* result = parsed.if_contains("result");
  if (result && result->is_bool() && result->get_bool()) return {};
  return Fail("login failed, unexpected response");
}

bool Client::IsOpen() const {
  if (!conn_) return false;
  std::lock_guard lock(state_->mu);
  return !state_->isClosed;
}

Result<std::string> Client::Ping() {
  auto answer = TRY(Call("core.ping", kDirectLoginTimeout, json::array()));
  auto parsed = TRY(WithContext("failed to parse ping response: ", ParseJsonObject(answer)));
  const json::value* result = parsed.if_contains("result");
  if (!result || !result->is_string()) return Fail("unexpected ping response format");
  return std::string(result->get_string());
}

Result<void> Client::Close() {
  if (!conn_) return {};
  {
    std::lock_guard lock(state_->mu);
    state_->isClosed = true;
  }
  std::shared_ptr<WsConnection> conn = std::move(conn_);
  // Sends the close message; the wait for the server's reply is bounded by
  // the connection, and the network connection is dropped in every case.
  conn->Close(kCloseNormal);
  // The connection's thread ends before the client is gone, so nothing of
  // it is left running when the command exits.
  conn->AwaitEnd();
  return {};
}

}  // namespace qx::net
