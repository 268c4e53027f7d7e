/*
 * Computes SHA-256 and SHA-512 digests with one pair of templates, parametrised by a variant
 * struct. digest passes each whole block of the input straight to compress, then builds the
 * padding in a zeroed stack buffer of one or two blocks and compresses those too. compress updates
 * the eight-word running state in place. The output is the final state written out big-endian and
 * cut to N bytes.
 */
#include "util/sha2.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace qx {

namespace {

// Round constants for the 32-bit variant; compress adds one per round.
constexpr std::uint32_t kRound256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Round constants for the 64-bit variant, one for each of its 80 rounds.
constexpr std::uint64_t kRound512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// The two variants differ in word size, round constants, rotation amounts
// and the width of the length field; the compression is the same.
struct Variant256 {
  using Word = std::uint32_t;
  static constexpr int kRounds = 64;
  static constexpr const Word* kRound = kRound256;
  // The Big triples are the three rotations of the round function; the Small triples are two
  // rotations and a right shift in the message schedule.
  static constexpr int kBig0[3] = {2, 13, 22}, kBig1[3] = {6, 11, 25};
  static constexpr int kSmall0[3] = {7, 18, 3}, kSmall1[3] = {17, 19, 10};
  // Starting state that digest copies in before the first block.
  static constexpr Word kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
};

struct Variant512 {
  using Word = std::uint64_t;
  static constexpr int kRounds = 80;
  static constexpr const Word* kRound = kRound512;
  static constexpr int kBig0[3] = {28, 34, 39}, kBig1[3] = {14, 18, 41};
  static constexpr int kSmall0[3] = {1, 8, 7}, kSmall1[3] = {19, 61, 6};
  static constexpr Word kInitial[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                                       0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
};

// Processes one block of 16 words: 64 bytes for the 32-bit variant, 128 for the 64-bit one.
template <class V>
void compress(typename V::Word (&state)[8], const unsigned char* block) {
  using Word = typename V::Word;
  constexpr std::size_t kBytes = sizeof(Word);
  Word w[V::kRounds];
  // Words are read big-endian, so bytes 01 02 03 04 give 0x01020304.
  for (int i = 0; i < 16; ++i) {
    Word word = 0;
    for (std::size_t b = 0; b < kBytes; ++b) word = (word << 8) | block[i * kBytes + b];
    w[i] = word;
  }
  // Extends the 16 words to one per round; each new word uses the words 2, 7, 15 and 16 places
  // back.
  for (int i = 16; i < V::kRounds; ++i) {
    Word s0 = std::rotr(w[i - 15], V::kSmall0[0]) ^ std::rotr(w[i - 15], V::kSmall0[1]) ^ (w[i - 15] >> V::kSmall0[2]);
    Word s1 = std::rotr(w[i - 2], V::kSmall1[0]) ^ std::rotr(w[i - 2], V::kSmall1[1]) ^ (w[i - 2] >> V::kSmall1[2]);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  Word a = state[0], b = state[1], c = state[2], d = state[3];
  Word e = state[4], f = state[5], g = state[6], h = state[7];
  // Each round mixes one schedule word and one constant into the eight working words, which then
  // shift down by one place.
  for (int i = 0; i < V::kRounds; ++i) {
    Word big1 = std::rotr(e, V::kBig1[0]) ^ std::rotr(e, V::kBig1[1]) ^ std::rotr(e, V::kBig1[2]);
    Word t1 = h + big1 + ((e & f) ^ (~e & g)) + V::kRound[i] + w[i];
    Word big0 = std::rotr(a, V::kBig0[0]) ^ std::rotr(a, V::kBig0[1]) ^ std::rotr(a, V::kBig0[2]);
    Word t2 = big0 + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The block's result is added to the incoming state rather than replacing it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

template <class V, std::size_t N>
std::array<unsigned char, N> digest(std::string_view text) {
  using Word = typename V::Word;
  constexpr std::size_t kBlock = 16 * sizeof(Word);
  // The length field is two words: 8 bytes for SHA-256, 16 for SHA-512. Only its last 8 bytes are
  // written, and the rest stays zero from the buffer's initialiser.
  constexpr std::size_t kLengthField = 2 * sizeof(Word);
  Word state[8];
  std::memcpy(state, V::kInitial, sizeof state);
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t whole = text.size() / kBlock * kBlock;
  for (std::size_t at = 0; at < whole; at += kBlock) compress<V>(state, data + at);

  // The rest, a one bit, zeros, and the length in bits at the very end.
  unsigned char tail[2 * kBlock] = {};
  std::size_t rest = text.size() - whole;
  std::memcpy(tail, data + whole, rest);
  tail[rest] = 0x80;
  // The padding fits in one block when the rest, the 0x80 byte and the length field all fit. For
  // SHA-256 a 55-byte rest needs 55+1+8=64, one block, while a 56-byte rest needs 65, two blocks;
  // for SHA-512 the one-block limit is 111 bytes.
  std::size_t tailSize = rest + 1 + kLengthField <= kBlock ? kBlock : 2 * kBlock;
  std::uint64_t bits = static_cast<std::uint64_t>(text.size()) * 8;
  // The length in bits goes big-endian into the last 8 bytes.
  for (std::size_t i = 0; i < 8; ++i) tail[tailSize - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  for (std::size_t at = 0; at < tailSize; at += kBlock) compress<V>(state, tail + at);

  std::array<unsigned char, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    // Byte i comes from word i/sizeof(Word), most significant byte first.
    out[i] = static_cast<unsigned char>(state[i / sizeof(Word)] >> (8 * (sizeof(Word) - 1 - i % sizeof(Word))));
  }
  return out;
}

}  // namespace

std::array<unsigned char, 32> Sha256(std::string_view text) { return digest<Variant256, 32>(text); }

std::array<unsigned char, 64> Sha512(std::string_view text) { return digest<Variant512, 64>(text); }

}  // namespace qx
