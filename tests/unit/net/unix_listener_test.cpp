/*
 * Tests the Unix-domain socket listener, giving each test its own temporary directory. Listening
 * creates an owner-only socket file at the exact path and refuses to bind over an existing one. A
 * stopped listener refuses Accept but still drains the connections already queued, through
 * AcceptWaiting. Removing the socket file succeeds only while the file at the path is the one this
 * listener created. Raw client sockets from connectTo act as peers, and entries lists the
 * directory to prove no other names are left behind.
 */
#include "net/unix_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace qx::net {
namespace {

namespace fs = std::filesystem;

// Creates a unique directory under /tmp (mkdtemp replaces the six X's in place) and deletes it
// with everything inside when the test ends, so each test's socket path is private.
struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/qx-listen-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// Returns a connected client descriptor or -1. The path is copied without its terminating zero, so
// the zero-initialised sockaddr_un supplies the end of the string, and the whole structure size is
// passed as the address length.
int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> entries(const std::string& directory) {
  std::vector<std::string> names;
  // Keeps only file names, so comparing with a one-element list proves the directory holds the
  // socket and nothing else.
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
  return names;
}

TEST(UnixListenerTest, SocketAppearsInPlaceForItsOwnerOnlyAndNeverReplacesAFile) {
  TempDir dir;
  std::string path = dir.path + "/d.sock";
  auto listener = UnixListener::Listen(path);
  ASSERT_TRUE(listener) << listener.error().message;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask 077 keeps only the group and other permission bits, so any nonzero value would mean
  // other users can reach the socket.
  EXPECT_EQ(info.st_mode & 077, 0u);
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"d.sock"});  // no temporary name left

  // A second listener on a live socket must fail at bind rather than unlink and replace the
  // existing file, and the directory must still hold only the first socket.
  auto second = UnixListener::Listen(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "listen unix " + path + ": bind: address already in use");
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"d.sock"});
}

TEST(UnixListenerTest, StoppedListenerStillHandsOverTheConnectionsThatWaited) {
  TempDir dir;
  std::string path = dir.path + "/d.sock";
  auto listener = UnixListener::Listen(path);
  ASSERT_TRUE(listener) << listener.error().message;
  // Both connections complete in the kernel backlog before anything is accepted.
  int first = connectTo(path);
  int second = connectTo(path);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  (*listener)->Stop();
  // After Stop, Accept reports nothing, but AcceptWaiting keeps returning the two queued
  // connections until the backlog is empty.
  EXPECT_FALSE((*listener)->Accept());
  std::vector<int> accepted;
  while (auto fd = (*listener)->AcceptWaiting()) accepted.push_back(*fd);
  EXPECT_EQ(accepted.size(), 2u);
  for (int fd : accepted) ::close(fd);
  ::close(first);
  ::close(second);
}

TEST(UnixListenerTest, RemovesOnlyItsOwnSocketFile) {
  TempDir dir;
  std::string path = dir.path + "/d.sock";
  auto listener = UnixListener::Listen(path);
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_TRUE((*listener)->RemoveSocketFileIfOurs());
  EXPECT_FALSE(fs::exists(path));
  // The newer listener binds a fresh socket file at the same path, so the first listener must now
  // see that the file is not its own and leave it in place.
  auto newer = UnixListener::Listen(path);
  ASSERT_TRUE(newer) << newer.error().message;
  EXPECT_FALSE((*listener)->RemoveSocketFileIfOurs());
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace qx::net
