#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "cli/command.h"
#include "net/direct_client.h"
#include "util/error.h"

namespace qx::commands {

// The configuration file the config commands work on: --config-file when it
// is not empty, else the default path.
std::string configFilePath();

// The file's text, or nothing when the file does not exist; other failures
// give the system's message naming the path.
Result<std::optional<std::string>> readConfigText(const std::string& path);

// The configuration file as config login reads it: a missing file is an
// empty object, and a missing or non-object "hosts" becomes an empty object.
Result<boost::json::object> readConfigForLogin(const std::string& path);

// Pings the server through a logged-in client and prints that it connected;
// any answer but "pong" is an error.
Result<void> pingHost(net::Client& client);

// Checks a server and API key with the direct client: logs in and pings,
// printing what it tests and, on success, that it connected.
Result<void> verifyHost(std::string_view host, std::string_view apiKey, bool allowInsecure);

// The body of config login: the interactive dialogue.
Result<void> loginToHost(cli::Command& cmd, const std::vector<std::string>& args);

}  // namespace qx::commands
