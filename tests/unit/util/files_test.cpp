/*
 * Tests the file helpers in a fresh temporary directory per test: reading a whole file or its
 * system error, making nested directories with a mode, and taking the directory part of a path.
 */
#include "util/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace qx {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qx-files-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern then holds the created
    // directory's name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string dir;
};

TEST_F(FilesTest, ReadWholeFileGivesContentOrTheSystemError) {
  const std::string path = dir + "/f";
  std::string big(200000, 'x');  // more than one read
  std::ofstream(path) << big;
  auto content = ReadWholeFile(path);
  ASSERT_TRUE(content) << content.error().message;
  EXPECT_EQ(*content, big);

  int error = 0;
  // The second argument receives the errno value, here ENOENT, besides the message in the error.
  auto missing = ReadWholeFile(dir + "/none", &error);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(missing.error().message, "open " + dir + "/none: no such file or directory");
}

TEST_F(FilesTest, MakeDirectoriesCreatesParentsAndRefusesAFileInTheWay) {
  ASSERT_TRUE(MakeDirectories(dir + "/a/b/c", 0700));
  struct stat info {};
  ASSERT_EQ(::stat((dir + "/a/b/c").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(MakeDirectories(dir + "/a/b"));  // already there

  std::ofstream(dir + "/file") << "x";
  auto made = MakeDirectories(dir + "/file/sub");
  ASSERT_FALSE(made);
  // The error names the path component that is a file, not the full path asked for.
  EXPECT_EQ(made.error().message, "mkdir " + dir + "/file: not a directory");
}

TEST(DirectoryOf, PathParts) {
  struct Case {
    std::string path, want;
  } cases[] = {{"a.json", "."}, {"/a.json", "/"}, {"/x/y/a.json", "/x/y"}, {"x/a.json", "x"}};
  for (const auto& c : cases) EXPECT_EQ(DirectoryOf(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace qx
