#include "commands/iscsi_names.h"

#include <gtest/gtest.h>

#include "util/hashing.h"

namespace qx::commands {
namespace {

TEST(IscsiTargetNames, PlainNames) {
  struct Case {
    std::string prefix;
    std::string path;
    std::string name;
  } cases[] = {
      {"Lab", "tank/VM_1@snap.2", "lab:tank:vm-1:snap-2"},
      {"", "tank/vm/disk0", "tank:vm:disk0"},
      {"", "pool/vol@snap", "pool:vol:snap"},
      {"", "tank/a:b_c.d", "tank:a-b-c-d"},
      {"x", "Tank", "x:tank"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeIscsiTargetNameFromVolumePath(c.prefix, c.path), c.name) << c.path;
    EXPECT_EQ(MaybeHashIscsiNameFromVolumePath(c.prefix, c.path), c.name) << c.path;
  }
}

TEST(IscsiTargetNames, LongNamesAreHashedToSixtyFourBytes) {
  // "tank/" and 59 more characters: a plain name of exactly 64 bytes.
  std::string path64 = "tank/" + std::string(59, 'v');
  std::string path65 = path64 + "w";
  ASSERT_EQ(MakeIscsiTargetNameFromVolumePath("", path64).size(), 64u);
  EXPECT_EQ(MaybeHashIscsiNameFromVolumePath("", path64), "tank:" + std::string(59, 'v'));

  struct Case {
    std::string prefix;
    std::string path;
    std::string lead;
    std::size_t digestLength;
  } cases[] = {
      {"", path65, "-:", 62},                       // SHA-512
      {"Lab", path65, "Lab:-:", 58},                // the prefix keeps its capitals
      {"abcdefghij", path65, "abcdefghij:-:", 51},  // SHA-256 from a prefix of 10 bytes
      {std::string(24, 'p'), path65, std::string(24, 'p') + ":-:", 37},
      {"", "tank/" + std::string(100, 'x') + "@snap", "-:", 62},
  };
  for (const auto& c : cases) {
    std::string name = MaybeHashIscsiNameFromVolumePath(c.prefix, c.path);
    EXPECT_EQ(name.size(), 64u) << c.prefix;
    EXPECT_EQ(name, c.lead + MakeHashedString(c.path, c.digestLength)) << c.prefix;
  }
  // The digest is taken over the path as typed, not over the converted name.
  EXPECT_NE(MaybeHashIscsiNameFromVolumePath("", path65 + "_"), MaybeHashIscsiNameFromVolumePath("", path65 + "."));
  // A prefix in a plain name is lower-cased.
  EXPECT_EQ(MaybeHashIscsiNameFromVolumePath("LAB", "t/v"), "lab:t:v");
}

TEST(IscsiTargetNames, PrefixIsTrimmedAndLimited) {
  EXPECT_EQ(GetIscsiTargetPrefixOrExit("  lab \t"), "lab");
  EXPECT_EQ(GetIscsiTargetPrefixOrExit(" " + std::string(24, 'p') + " "), std::string(24, 'p'));
  EXPECT_EQ(GetIscsiTargetPrefixOrExit(""), "");
  // Other tests may have left threads behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      GetIscsiTargetPrefixOrExit(" " + std::string(25, 'p') + " "), ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Target prefix exceeded maximum length of 24 \\(was length 25\\)\n$");
}

}  // namespace
}  // namespace qx::commands
