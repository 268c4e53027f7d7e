#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace qx {

// Reads a size such as 10G, 1.5T, 512, 1 KiB or 0.1K as a number of bytes
// (binary multiples K, M, G, T, P; B, i and white space ignored).
Result<std::int64_t> ParseSizeString(std::string_view text);

}  // namespace qx
