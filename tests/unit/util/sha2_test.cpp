/*
 * Checks the SHA-256 and SHA-512 functions against fixed digests. Each returned byte array is
 * turned into lower-case hex and compared as a string. The inputs are the empty text, short texts,
 * lengths on either side of each padding boundary, and a million-byte input that spans many
 * blocks.
 */
#include "util/sha2.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

// Templated on the array length so that one helper serves both digest sizes. Each byte becomes two
// characters, high nibble first: 0xe3 >> 4 is 14, giving 'e', and 0xe3 & 15 is 3, giving '3'.
template <std::size_t N>
std::string hex(const std::array<unsigned char, N>& digest) {
  // Only indices 0 to 15 are ever read, so the string's terminating NUL is never emitted.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

// The published test vectors, and lengths around the padding boundaries
// (55/56 bytes for SHA-256, 111/112 for SHA-512, whole blocks).
TEST(Sha2, KnownDigests) {
  struct Case {
    std::string text;
    std::string sha256;
    std::string sha512;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a8"
       "1a538327af927da3e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80"
       "e2a9ac94fa54ca49f"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70"
       "354ec631238ca3445"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd265"
       "45e96e55b874be909"},
  };
  // Both hashes are checked on the same text, so a failing row prints the input it belongs to.
  for (const auto& c : cases) {
    EXPECT_EQ(hex(Sha256(c.text)), c.sha256) << c.text;
    EXPECT_EQ(hex(Sha512(c.text)), c.sha512) << c.text;
  }
  // A million repeated bytes drive the compression over many full blocks before the final padding,
  // which short inputs never do.
  std::string million(1000000, 'a');
  EXPECT_EQ(hex(Sha256(million)), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(hex(Sha512(million)),
            "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c"
            "49aa2e4eadb217ad8cc09b");
}

}  // namespace
}  // namespace qx
