#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qx {

using Duration = std::chrono::nanoseconds;

// Reads a duration such as 300ms, 1.5h, 2h45m, -1.5h or 0 (units ns, us, µs,
// ms, s, m, h).
Result<Duration> ParseDuration(std::string_view text);

// Writes a duration in the compact form: 10s, 2m0s, 1h0m0s, 1.5s, 250ms, 0s.
std::string FormatDuration(Duration duration);

}  // namespace qx
