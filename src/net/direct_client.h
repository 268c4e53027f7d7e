#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "util/error.h"

namespace qx::net {

class WsConnection;

// Receives a job notification: the job id, the id of the job it waits for
// (the job itself unless it is a core.job_wait), and the job's fields.
using JobCallback = std::function<void(double jobId, double waitedJobId, const boost::json::object& fields)>;

// A small JSON-RPC client on its own WebSocket connection, used by the
// config commands to check a server and a key without the daemon. One thread
// calls it; the connection's I/O thread reads and hands answers over.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and waits up to timeout for the message that answers
  // it; returns that message's whole text.
  Result<std::string> Call(std::string_view method, std::chrono::milliseconds timeout,
                           const boost::json::value& params);

  // Logs in with the API key when it is not empty, else with user name and
  // password.
  Result<void> Login(std::string_view username, std::string_view password, std::string_view apiKey);

  // Calls core.ping and returns the server's text answer.
  Result<std::string> Ping();

  // Sends a close message (normal closure) and drops the connection; later
  // calls do nothing.
  Result<void> Close();

  // False once the connection failed or was closed.
  bool IsOpen() const;

  // The URL given at creation.
  const std::string& Url() const { return url_; }

  struct State;

 private:
  friend Result<std::unique_ptr<Client>> NewClientWithCallback(const std::string& url, bool allowInsecure,
                                                               JobCallback callback);
  Client(std::string url, std::shared_ptr<WsConnection> conn, std::shared_ptr<State> state);

  std::string url_;
  std::shared_ptr<WsConnection> conn_;
  std::shared_ptr<State> state_;
};

// Opens a connection to the URL (TLS verified unless allowInsecure, proxies
// from the environment) and starts reading; job notifications go to the
// callback when one is given and are dropped otherwise.
Result<std::unique_ptr<Client>> NewClientWithCallback(const std::string& url, bool allowInsecure, JobCallback callback);

// The time limit of Login and Ping.
inline constexpr std::chrono::seconds kDirectLoginTimeout{30};

}  // namespace qx::net
