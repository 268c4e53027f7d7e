#pragma once

// Integers read from text and from JSON numbers.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace qx {

// Reads a decimal integer with an optional sign; none when the text is not
// one or does not fit in 64 bits.
std::optional<std::int64_t> ParseDecimalInteger(std::string_view text);

// A double truncated toward zero and clamped to the 64-bit range; NaN gives 0.
std::int64_t TruncateToInt64(double value);

// The integer a double stands for exactly; none for a fraction, NaN or a
// value outside the 64-bit range.
std::optional<std::int64_t> ExactInt64(double value);

// A JSON number as a 64-bit integer: integers as they are (unsigned ones above
// the range clamped), doubles through TruncateToInt64.
std::int64_t TruncateToInt64(const boost::json::value& number);

}  // namespace qx
