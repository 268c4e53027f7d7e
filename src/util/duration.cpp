/*
 * Parses and prints durations as unit-suffixed text, counted in nanoseconds. ParseDuration reads
 * an optional sign, then repeated number-and-unit pairs. It sums them in 128-bit arithmetic, so a
 * result too large for 64 bits is caught before conversion. FormatDuration builds its text
 * backwards, from the unit toward the leading digits, and reverses it at the end.
 */
#include "util/duration.h"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace qx {
namespace {

// A 128-bit unsigned integer, so sums and products of a 64-bit count and a unit cannot wrap before
// the range checks.
__extension__ typedef unsigned __int128 Wide;

constexpr std::int64_t kNanosecond = 1;
constexpr std::int64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::int64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::int64_t kSecond = 1000 * kMillisecond;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;

constexpr std::array<std::pair<std::string_view, std::int64_t>, 8> kUnits{{
    {"ns", kNanosecond},
    {"us", kMicrosecond},
    {"\xC2\xB5s", kMicrosecond},  // U+00B5 micro sign
    {"\xCE\xBCs", kMicrosecond},  // U+03BC Greek mu
    {"ms", kMillisecond},
    {"s", kSecond},
    {"m", kMinute},
    {"h", kHour},
}};

// Wraps the text in double quotes and escapes quotes and backslashes; used for error messages.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Fraction digits beyond the 18th are ignored: they are far below a
// nanosecond of any unit, and fraction times unit stays within 128 bits.
constexpr Wide kMaxFractionScale = static_cast<Wide>(1'000'000'000'000'000'000);

// Writes the fraction of v / 10^prec without trailing zeros; returns v / 10^prec.
std::uint64_t formatFraction(std::string& reversed, std::uint64_t v, int prec) {
  // print turns on at the first nonzero digit from the right, which drops the fraction's trailing
  // zeros. Example: v = 1500 and prec = 3 append "5" then ".", and return 1, which reads "1.5"
  // once reversed.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(v % 10);
    print = print || digit != 0;
    if (print) reversed += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) reversed += '.';
  return v;
}

void formatInt(std::string& reversed, std::uint64_t v) {
  if (v == 0) {
    reversed += '0';
    return;
  }
  while (v > 0) {
    reversed += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail("time: invalid duration " + quoted(orig)); };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only number allowed without a unit.
  if (text == "0") return Duration{0};
  if (text.empty()) return invalid();

  Wide total = 0;
  // limit is 2^63, one above the largest int64. It is allowed for a negative total, since -2^63
  // fits, but is refused later for a positive one.
  const Wide limit = static_cast<Wide>(std::numeric_limits<std::int64_t>::max()) + 1;
  while (!text.empty()) {
    if (!(text[0] == '.' || isDigit(text[0]))) return invalid();
    Wide whole = 0;
    std::size_t i = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
      whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
      // Checking after each digit keeps whole far below 128-bit wrap-around.
      if (whole > limit) return invalid();
    }
    bool pre = i > 0;
    text.remove_prefix(i);
    Wide fraction = 0;
    Wide scale = 1;
    bool post = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      std::size_t j = 0;
      for (; j < text.size() && isDigit(text[j]); ++j) {
        // Digits after the 18th are consumed but not added, so scale stops at 10^18.
        if (scale < kMaxFractionScale) {
          fraction = fraction * 10 + static_cast<unsigned>(text[j] - '0');
          scale *= 10;
        }
      }
      post = j > 0;
      text.remove_prefix(j);
    }
    // A number needs a digit on at least one side of the point: "." fails, while "5." and ".5" are
    // accepted.
    if (!pre && !post) return invalid();
    std::size_t u = 0;
    while (u < text.size() && text[u] != '.' && !isDigit(text[u])) ++u;
    if (u == 0) return Fail("time: missing unit in duration " + quoted(orig));
    std::string_view unitText = text.substr(0, u);
    text.remove_prefix(u);
    std::int64_t unit = 0;
    for (const auto& [name, value] : kUnits) {
      if (name == unitText) unit = value;
    }
    if (unit == 0) {
      return Fail("time: unknown unit " + quoted(unitText) + " in duration " + quoted(orig));
    }
    total += whole * static_cast<Wide>(unit);
    // The fraction is multiplied by the unit before dividing. So 1.5h gives 5 * 3600e9 / 10 =
    // 1800e9 nanoseconds on top of the whole hour, and any part below a nanosecond is truncated.
    total += fraction * static_cast<Wide>(unit) / scale;
    if (total > limit) return invalid();
  }
  // A total of exactly 2^63 is accepted only as a negative duration.
  if (!negative && total == limit) return invalid();
  auto value = static_cast<std::int64_t>(static_cast<std::uint64_t>(total));
  return Duration{negative ? -value : value};
}

std::string FormatDuration(Duration duration) {
  const std::int64_t d = duration.count();
  // The magnitude is taken in unsigned arithmetic, so the most negative count is negated without
  // signed overflow.
  std::uint64_t u = d < 0 ? -static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
  if (u == 0) return "0s";
  std::string reversed;
  // Below a second, one unit is chosen and the value is printed as a decimal in that unit.
  // Example: 1500000 ns falls in the millisecond range with prec 6, and prints as "1.5ms".
  if (u < static_cast<std::uint64_t>(kSecond)) {
    int prec = 0;
    if (u < static_cast<std::uint64_t>(kMicrosecond)) {
      reversed = "sn";
    } else if (u < static_cast<std::uint64_t>(kMillisecond)) {
      reversed = "s\xB5\xC2";  // "µs" reversed byte-wise
      prec = 3;
    } else {
      reversed = "sm";
      prec = 6;
    }
    u = formatFraction(reversed, u, prec);
    formatInt(reversed, u);
  } else {
    reversed = "s";
    // From a second up, nanoseconds become a decimal fraction of seconds, followed by whole
    // seconds, minutes and hours. Zero units between them are kept, so 3600 s prints as "1h0m0s".
    u = formatFraction(reversed, u, 9);
    formatInt(reversed, u % 60);
    u /= 60;
    if (u > 0) {
      reversed += 'm';
      formatInt(reversed, u % 60);
      u /= 60;
      if (u > 0) {
        reversed += 'h';
        formatInt(reversed, u);
      }
    }
  }
  // The minus sign is appended last, so it comes first after the reversal.
  if (d < 0) reversed += '-';
  return std::string(reversed.rbegin(), reversed.rend());
}

}  // namespace qx
