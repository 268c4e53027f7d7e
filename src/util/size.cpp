/*
 * Parses a human-written size into bytes. ParseSizeString walks the text once and collects three
 * things: the integer part, exactly, in a 128-bit value; the digits after the point, as an integer
 * with a digit count; and at most one unit letter. It then adds the unit-scaled whole part to the
 * truncated, scaled fraction.
 */
#include "util/size.h"

#include <cmath>
#include <limits>
#include <string>

namespace qx {
namespace {

// A 128-bit type, so that a whole part up to the int64 maximum times the largest unit, 2^50,
// cannot overflow before the final check.
__extension__ typedef __int128 Wide;

// Binary power for a unit letter in either case, from K at 2^10 to P at 2^50; -1 for any other
// character.
int unitShift(char c) {
  switch (c) {
    case 'K':
    case 'k': return 10;
    case 'M':
    case 'm': return 20;
    case 'G':
    case 'g': return 30;
    case 'T':
    case 't': return 40;
    case 'P':
    case 'p': return 50;
    default: return -1;
  }
}

// The length of the UTF-8 sequence that starts at i (1 for a byte that starts none),
// so that a message shows the whole character.
std::size_t utf8Length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  // A truncated or broken sequence shows only its first byte.
  if (length > text.size() - i) return 1;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

}  // namespace

Result<std::int64_t> ParseSizeString(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return Fail("size was not a number");
  const std::string quoted = "\"" + std::string(text) + "\"";
  const auto tooLarge = [&] { return Fail("size " + quoted + " is too large"); };
  constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();

  Wide whole = 0;
  std::uint64_t fraction = 0;
  int fractionDigits = 0;
  bool afterPoint = false;
  int shift = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A unit may stand anywhere in the text, even between digits, but only once: "1K2" reads as
    // 12K.
    if (int s = unitShift(c); s >= 0) {
      if (shift >= 0) return Fail("invalid size units in " + quoted);
      shift = s;
    } else if (c == '.') {
      afterPoint = true;
    } else if (c >= '0' && c <= '9') {
      const unsigned digit = static_cast<unsigned>(c - '0');
      if (afterPoint) {
        // Digits beyond what a double can carry change nothing.
        if (fraction <= (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
          fraction = fraction * 10 + digit;
          ++fractionDigits;
        }
      } else {
        whole = whole * 10 + digit;
        // The check runs after each digit, so whole never goes past the int64 maximum by more than
        // one digit's step.
        if (whole > kMax) return tooLarge();
      }
    } else if (c == 'B' || c == 'b' || c == 'I' || c == 'i' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      continue;
    } else {
      return Fail("unrecognized character '" + std::string(text.substr(i, utf8Length(text, i))) + "' in " + quoted);
    }
  }
  const std::int64_t multiplier = shift >= 0 ? std::int64_t{1} << shift : 1;
  // For "1.5T", fraction 5 with one digit gives 0.1·5·2^40 = 549755813888, which is added to
  // 1·2^40 for 1649267441664 in all; "0.1K" gives 102.4, truncated to 102.
  const double part = std::pow(10.0, -fractionDigits) * static_cast<double>(fraction) * static_cast<double>(multiplier);
  const Wide total = whole * multiplier + static_cast<Wide>(std::trunc(part));
  if (total > kMax) return tooLarge();
  return static_cast<std::int64_t>(total);
}

}  // namespace qx
