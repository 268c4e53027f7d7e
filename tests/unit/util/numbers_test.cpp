/*
 * Tests two integer helpers. ParseDecimalInteger accepts only an optional sign followed by decimal
 * digits filling the whole text, within the int64 range. TruncateToInt64 cuts a JSON number of any
 * kind toward zero, clamps it to the int64 range and maps NaN to 0.
 */
#include "util/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <boost/json.hpp>

namespace qx {
namespace {

// The int64 limits are the clamped results. The double 2^63 is one past kMax and clamps to it,
// while -2^63 equals kMin exactly.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseDecimalInteger, SignsDigitsAndRange) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimalInteger(c.text), c.want) << c.text;
}

TEST(TruncateToInt64, TowardZeroAndClamped) {
  struct Case {
    boost::json::value number;
    std::int64_t want;
  } cases[] = {
      {12.75, 12},
      {-12.75, -12},
      {-0.5, 0},
      {1e300, kMax},
      {-1e300, kMin},
      {9223372036854775808.0, kMax},
      {-9223372036854775808.0, kMin},
      {std::nan(""), 0},
      {std::int64_t{-5}, -5},
      {std::uint64_t{18446744073709551615u}, kMax},
      {std::uint64_t{5}, 5},
  };
  // Each number is serialized so that a failure names it, whatever its kind.
  for (const auto& c : cases) EXPECT_EQ(TruncateToInt64(c.number), c.want) << boost::json::serialize(c.number);
}

}  // namespace
}  // namespace qx
