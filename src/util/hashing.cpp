#include "util/hashing.h"

#include <openssl/sha.h>

#include <cstdint>

namespace qx {

namespace {

constexpr std::size_t kBitsPerCharacter = 5;
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";

}  // namespace

std::string MakeHashedString(std::string_view text, std::size_t length) {
  unsigned char digest[SHA512_DIGEST_LENGTH];
  std::size_t digestBytes = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  if (kBitsPerCharacter * length <= SHA256_DIGEST_LENGTH * 8) {
    SHA256(data, text.size(), digest);
    digestBytes = SHA256_DIGEST_LENGTH;
  } else {
    SHA512(data, text.size(), digest);
    digestBytes = SHA512_DIGEST_LENGTH;
  }

  std::string out;
  const std::size_t digestBits = digestBytes * 8;
  for (std::size_t bit = 0; out.size() < length && bit + kBitsPerCharacter <= digestBits;
       bit += kBitsPerCharacter) {
    unsigned value = 0;
    for (std::size_t i = bit; i < bit + kBitsPerCharacter; ++i) {
      value = (value << 1) | ((digest[i / 8] >> (7 - i % 8)) & 1u);
    }
    out += kDigits[value];
  }
  return out;
}

}  // namespace qx
