/*
 * Checks that a server answers. verifyHost builds the API URL from the host name, makes a direct
 * client, logs in with the API key alone, then passes the client to pingHost, which prints success
 * only when the server answers "pong". Once the client exists, it is closed on every path.
 */
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "commands/config_internal.h"
#include "netprog/config_network.h"
#include "util/server_address.h"

namespace qx::netprog {

namespace {

// The answer of a healthy server to core.ping.
constexpr const char* kPong = "pong";

}  // namespace

Result<void> pingHost(net::Client& client) {
  const std::string& url = client.Url();
  auto pong = client.Ping();
  if (!pong) return Fail(fmt::format("Failed to ping {}: {}", url, pong.error().message));
  if (*pong != kPong) return Fail(fmt::format("Unexpected ping response from {}: {}", url, *pong));
  fmt::print("Successfully connected to {}\n", url);
  std::fflush(stdout);
  return {};
}

Result<void> verifyHost(std::string_view host, std::string_view apiKey, bool allowInsecure) {
  std::string url = GetApiUrlFromHostName(host);
  fmt::print("Testing connection to {}...\n", url);
  std::fflush(stdout);
  auto client = net::NewClientWithCallback(url, allowInsecure, nullptr);
  if (!client) return Fail(fmt::format("Failed to create connection to {}: {}", url, client.error().message));
  // The user name and password are empty, so the API key alone logs in. Close's result is dropped
  // so that the login error is the one reported.
  if (auto login = (*client)->Login("", "", apiKey); !login) {
    (void)(*client)->Close();
    return Fail(fmt::format("Failed to login to {}: {}", url, login.error().message));
  }
  auto pinged = pingHost(**client);
  (void)(*client)->Close();
  return pinged;
}

}  // namespace qx::netprog
