/*
 * Checks that the id read from the running executable equals the program's own id, that a copy
 * with one id byte changed reads as a different id, and that missing or non-ELF files give an
 * empty string.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "util/build_id.h"

namespace qx {
namespace {

TEST(BuildId, OfTheRunningProgramAndOfACopyThatDiffersInIt) {
  const std::string& own = OwnBuildId();
  ASSERT_GE(own.size(), 16u);
  EXPECT_EQ(FileBuildId("/proc/self/exe"), own);

  // A copy whose id bytes differ counts as another build.
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string raw;
  // Two hex digits make one byte, so "a1" becomes 0xa1, and the raw bytes can then be searched for
  // in the file.
  for (std::size_t i = 0; i < own.size(); i += 2) raw += static_cast<char>(std::stoi(own.substr(i, 2), nullptr, 16));
  auto at = bytes.find(raw);
  ASSERT_NE(at, std::string::npos);
  // Inverting one byte keeps the id's length but changes its value.
  bytes[at] = static_cast<char>(bytes[at] ^ 0xff);
  std::string path = ::testing::TempDir() + "build_id_copy";
  std::ofstream(path, std::ios::binary) << bytes;
  std::string other = FileBuildId(path);
  EXPECT_EQ(other.size(), own.size());
  EXPECT_NE(other, own);
  std::remove(path.c_str());
}

TEST(BuildId, NoneForFilesWithoutOne) {
  EXPECT_EQ(FileBuildId("/nonexistent/program"), "");
  std::string path = ::testing::TempDir() + "build_id_text";
  std::ofstream(path) << "#!/bin/sh\necho not an ELF file\n";
  EXPECT_EQ(FileBuildId(path), "");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace qx
