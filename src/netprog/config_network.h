#pragma once

// The config commands' work that connects to a server itself, with the
// direct client: only the network program holds it.

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "net/direct_client.h"
#include "util/error.h"

namespace qx::netprog {

// Pings the server through a logged-in client and prints that it connected;
// any answer but "pong" is an error.
Result<void> pingHost(net::Client& client);

// Checks a server and API key with the direct client: logs in and pings,
// printing what it tests and, on success, that it connected.
Result<void> verifyHost(std::string_view host, std::string_view apiKey, bool allowInsecure);

// The body of config login: the interactive dialogue.
Result<void> loginToHost(cli::Command& cmd, const std::vector<std::string>& args);

}  // namespace qx::netprog
