/*
 * Implements the owning descriptor, whole-file reading, recursive directory creation and a
 * blocking exclusive lock. Each failure becomes a message naming the operation, the path and the
 * system error.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "util/os_error.h"

namespace qx {

constexpr mode_t kLockFileMode = 0600;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Close();
    // Closing first releases the descriptor already held. The source is left at -1, so its
    // destructor closes nothing.
    descriptor = std::exchange(other.descriptor, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() { Close(); }

int UniqueFd::Close() {
  if (descriptor < 0) return 0;
  // The field is set to -1 before close runs, so a second Close or the destructor never closes the
  // same number again.
  return ::close(std::exchange(descriptor, -1));
}

Result<std::string> ReadWholeFile(const std::string& path, int* errorNumber) {
  auto failed = [&](std::string_view operation) {
    int error = errno;
    if (errorNumber) *errorNumber = error;
    return Fail(PathErrorText(operation, path, error));
  };
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) return failed("open");
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return failed("read");
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/x" the slash is at 0; returning "/" keeps the parent from being an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void> MakeDirectories(const std::string& directory, mode_t mode) {
  struct stat info {};
  if (::stat(directory.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return Fail(PathErrorText("mkdir", directory, ENOTDIR));
  }
  std::string parent = DirectoryOf(directory);
  // Recursion stops at ".", "/" or a path that is its own parent. For "a/b/c", "a" is made first,
  // then "a/b", then "a/b/c".
  if (parent != directory && parent != "." && parent != "/") {
    if (auto made = MakeDirectories(parent, mode); !made) return made;
  }
  // EEXIST is accepted because the directory may appear between the stat and the mkdir.
  if (::mkdir(directory.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(PathErrorText("mkdir", directory, errno));
  }
  return {};
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
  // A symlink planted in a shared directory must not make us create or
  // open a file elsewhere.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode));
  if (!fd.Valid()) return Fail(PathErrorText("open", path, errno));
  // flock blocks until the lock is granted; EINTR restarts the wait.
  while (::flock(fd.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(PathErrorText("flock", path, errno));
  }
  return FileLock(std::move(fd));
}

}  // namespace qx
