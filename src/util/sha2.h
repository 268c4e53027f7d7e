#pragma once

#include <array>
#include <string_view>

namespace qx {

// The SHA-256 digest of the bytes of text.
std::array<unsigned char, 32> Sha256(std::string_view text);

// The SHA-512 digest of the bytes of text.
std::array<unsigned char, 64> Sha512(std::string_view text);

}  // namespace qx
