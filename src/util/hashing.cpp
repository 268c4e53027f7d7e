/*
 * Turns text into a string over a 32-character alphabet by reading a SHA digest five bits at a
 * time.
 */
#include "util/hashing.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "util/sha2.h"

namespace qx {

namespace {

constexpr std::size_t kBitsPerCharacter = 5;
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";

}  // namespace

std::string MakeHashedString(std::string_view text, std::size_t length) {
  std::array<unsigned char, 64> digest{};
  std::size_t digestBytes = 0;
  // Length 51 needs 255 bits, which fits SHA-256's 256; length 52 needs 260 and switches to
  // SHA-512.
  if (kBitsPerCharacter * length <= 256) {
    auto short256 = Sha256(text);
    std::copy(short256.begin(), short256.end(), digest.begin());
    digestBytes = short256.size();
  } else {
    digest = Sha512(text);
    digestBytes = digest.size();
  }

  std::string out;
  const std::size_t digestBits = digestBytes * 8;
  for (std::size_t bit = 0; out.size() < length && bit + kBitsPerCharacter <= digestBits; bit += kBitsPerCharacter) {
    unsigned value = 0;
    for (std::size_t i = bit; i < bit + kBitsPerCharacter; ++i) {
      // Bits are taken most significant first within each byte: bit 0 is the top bit of digest[0].
      value = (value << 1) | ((digest[i / 8] >> (7 - i % 8)) & 1u);
    }
    out += kDigits[value];
  }
  return out;
}

}  // namespace qx
