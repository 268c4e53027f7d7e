/*
 * Tests ParseDuration on accepted and rejected texts, with exact error messages, and
 * FormatDuration's compact text form, each as a table of cases checked in a loop.
 */
#include <gtest/gtest.h>

#include "util/duration.h"

namespace qx {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ParseDuration, AcceptedTexts) {
  struct Case {
    const char* text;
    Duration expected;
  };
  // Fractions finer than a nanosecond are dropped, not rounded: the thirty nines of an hour give
  // one nanosecond short of an hour, and the long 1.000…1s gives exactly one second.
  const Case cases[] = {
      {"300ms", milliseconds(300)},
      {"1.5h", minutes(90)},
      {"2h45m", minutes(165)},
      {"-1.5h", -minutes(90)},
      {"0", Duration(0)},
      {"+10s", seconds(10)},
      {"1.5s", milliseconds(1500)},
      {"3m0s", minutes(3)},
      {"10ns", nanoseconds(10)},
      {"7us", nanoseconds(7000)},
      {"7\xC2\xB5s", nanoseconds(7000)},
      {".5s", milliseconds(500)},
      {"1h1m1s1ms", hours(1) + minutes(1) + seconds(1) + milliseconds(1)},
      {"0.999999999999999999999999999999h", hours(1) - nanoseconds(1)},
      {"1.000000000000000000000000000000000000001s", seconds(1)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message;
    EXPECT_EQ(*d, c.expected) << c.text;
  }
}

TEST(ParseDuration, RejectedTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A bare number other than 0 needs a unit, a lone sign or dot is invalid, and an hour count as
  // large as 9999999999 is reported as invalid.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"10", "time: missing unit in duration \"10\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().message, c.message);
  }
}

TEST(FormatDuration, CompactTextForm) {
  struct Case {
    Duration value;
    const char* expected;
  };
  // Hours and minutes always carry the smaller units down to seconds, so two minutes print as
  // 2m0s, while values under a second use the largest unit with a nonzero whole part, as
  // 12500000ns becomes 12.5ms.
  const Case cases[] = {
      {seconds(10), "10s"},
      {minutes(2), "2m0s"},
      {minutes(3), "3m0s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"},
      {Duration(0), "0s"},
      {hours(1), "1h0m0s"},
      {hours(2) + minutes(45), "2h45m0s"},
      {nanoseconds(12500000), "12.5ms"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {nanoseconds(7), "7ns"},
      {-minutes(90), "-1h30m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.value), c.expected);
}

}  // namespace
}  // namespace qx
