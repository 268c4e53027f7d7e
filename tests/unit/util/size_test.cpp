/*
 * Checks ParseSizeString, which turns a size text into a byte count or into an error carrying a
 * message. One table lists accepted texts with their byte values; the other lists rejected texts
 * with the exact message each must give.
 */
#include <gtest/gtest.h>

#include "util/size.h"

namespace qx {
namespace {

// Units are powers of 1024 and ignore case ("2k" is 2048). Fractions round down, so "0.1K" is
// 102.4, giving 102, and "1.5" gives 1. Whitespace is skipped even inside the number, so "1\t2\n"
// is 12, and a unit may sit between digits, so "1K5" is 15 × 1024. "8191P" is 2^63 − 2^50, just
// under the int64 limit.
TEST(ParseSizeString, Sizes) {
  struct Case {
    const char* text;
    std::int64_t bytes;
  };
  const Case cases[] = {
      {"10", 10},
      {"1.5G", 1610612736},
      {"0.1K", 102},
      {"2k", 2048},
      {"1 KiB", 1024},
      {"10G", 10737418240},
      {"16K", 16384},
      {"512B", 512},
      {"1.5", 1},
      {"8191P", 8191LL << 50},
      {"9223372036854775807", 9223372036854775807LL},
      {"1\t2\n", 12},
      {"1K5", 1024 * 15},
  };
  for (const auto& c : cases) {
    auto r = ParseSizeString(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.bytes) << c.text;
  }
}

// A sign or missing digits give the not-a-number message, and a second unit gives the units
// message. A complete UTF-8 character is quoted whole, while a truncated one is quoted as its lone
// byte. Anything past 2^63 − 1 is too large.
TEST(ParseSizeString, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "size was not a number"},
      {"-1", "size was not a number"},
      {"K", "size was not a number"},
      {"1K2M", "invalid size units in \"1K2M\""},
      {"12x", "unrecognized character 'x' in \"12x\""},
      {"10\u00b5", "unrecognized character '\u00b5' in \"10\u00b5\""},
      {"1\u20ac5", "unrecognized character '\u20ac' in \"1\u20ac5\""},
      {"1\xc2", "unrecognized character '\xc2' in \"1\xc2\""},
      {"16385P", "size \"16385P\" is too large"},
      {"9223372036854775808", "size \"9223372036854775808\" is too large"},
      {"99999999999999999999999", "size \"99999999999999999999999\" is too large"},
  };
  for (const auto& c : cases) {
    auto r = ParseSizeString(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace qx
