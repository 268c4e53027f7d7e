#include "util/size.h"

#include <cmath>
#include <limits>
#include <string>

namespace qx {
namespace {

__extension__ typedef __int128 Wide;

int unitShift(char c) {
  switch (c) {
    case 'K': case 'k': return 10;
    case 'M': case 'm': return 20;
    case 'G': case 'g': return 30;
    case 'T': case 't': return 40;
    case 'P': case 'p': return 50;
    default: return -1;
  }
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
  for (char c : text) {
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
        if (whole > kMax) return tooLarge();
      }
    } else if (c == 'B' || c == 'b' || c == 'I' || c == 'i' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      continue;
    } else {
      return Fail(std::string("unrecognized character '") + c + "' in " + quoted);
    }
  }
  const std::int64_t multiplier = shift >= 0 ? std::int64_t{1} << shift : 1;
  const double part = std::pow(10.0, -fractionDigits) * static_cast<double>(fraction) * static_cast<double>(multiplier);
  const Wide total = whole * multiplier + static_cast<Wide>(std::trunc(part));
  if (total > kMax) return tooLarge();
  return static_cast<std::int64_t>(total);
}

}  // namespace qx
