#pragma once

#include <string_view>

namespace qx {

// Writes "YYYY/MM/DD hh:mm:ss message" (local time) and a line break on
// standard error.
void LogLine(std::string_view message);

// Logs the message like LogLine and ends the process with status 1 at once.
[[noreturn]] void LogFatal(std::string_view message);

}  // namespace qx
