#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "cli/command.h"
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

}  // namespace qx::commands
