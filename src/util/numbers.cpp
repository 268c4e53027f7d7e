/*
 * Converts decimal text and doubles to 64-bit integers: text is checked digit by digit before
 * from_chars, doubles are truncated and clamped or taken only when exact, and JSON numbers take
 * the path of the kind they hold.
 */
#include "util/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json/value.hpp>

namespace qx {

std::optional<std::int64_t> ParseDecimalInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading '-' but not '+'.
  std::string_view parsed = (!text.empty() && text.front() == '+') ? digits : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
  // Overflow shows up here as a from_chars error, so "99999999999999999999" gives none.
  if (ec != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
  return value;
}

std::int64_t TruncateToInt64(double value) {
  // 2^63 is exact as a double while the int64 maximum is not, so comparing against it keeps the
  // cast in range: 1e19 gives the maximum, and -2^63 itself gives the minimum, which equals it.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  double d = std::trunc(value);
  if (std::isnan(d)) return 0;
  if (d >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> ExactInt64(double value) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // The negated range test also rejects NaN, whose comparisons are all false; -2^63 passes, 2^63
  // does not.
  if (!(value >= -kTwoTo63 && value < kTwoTo63) || std::trunc(value) != value) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::int64_t TruncateToInt64(const boost::json::value& number) {
  if (number.is_int64()) return number.get_int64();
  if (number.is_uint64()) {
    auto u = number.get_uint64();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return u > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
  }
  return TruncateToInt64(number.get_double());
}

}  // namespace qx
