#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qx {

// length characters from 0-9 and a-v, five digest bits each, taken from the
// SHA-256 digest of text when 5 * length fits in 256 bits, else from its
// SHA-512 digest; shorter when the digest runs out (51 or 102 characters).
std::string MakeHashedString(std::string_view text, std::size_t length);

}  // namespace qx
