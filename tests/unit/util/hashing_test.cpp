#include "util/hashing.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(MakeHashedString, DigestCharacters) {
  struct Case {
    std::string text;
    std::size_t length;
    std::string hashed;
  } cases[] = {
      // 50 bits fit in SHA-256.
      {"abc", 10, "n9s1dfsf07"},
      // 310 bits need SHA-512.
      {"abc", 62, "rmnjb8cjc5tblj21ed4qs821649eduieh6knt8gajrneciqlqed234kp58jkvg"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeHashedString(c.text, c.length), c.hashed) << c.length;
}

TEST(MakeHashedString, StopsWhereTheDigestEnds) {
  // SHA-256 up to 51 characters (255 bits); SHA-512 from 52, at most 102.
  EXPECT_EQ(MakeHashedString("abc", 51).size(), 51u);
  EXPECT_EQ(MakeHashedString("abc", 51).substr(0, 10), "n9s1dfsf07");
  EXPECT_EQ(MakeHashedString("abc", 52).substr(0, 10), "rmnjb8cjc5");
  EXPECT_EQ(MakeHashedString("abc", 200).size(), 102u);
  EXPECT_EQ(MakeHashedString("abc", 200).find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
}

}  // namespace
}  // namespace qx
