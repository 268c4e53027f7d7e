#pragma once

// Files and descriptors: an owning descriptor, whole-file reads, directory
// creation and an exclusive file lock.

#include <sys/types.h>

#include <string>
#include <utility>

#include "util/error.h"

namespace qx {

// A descriptor closed when its owner goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : descriptor(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : descriptor(std::exchange(other.descriptor, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  // The descriptor, -1 when none is held.
  int Get() const { return descriptor; }
  // True while a descriptor is held.
  bool Valid() const { return descriptor >= 0; }
  // Closes now; returns what close returned (0 when none was held).
  int Close();

 private:
  int descriptor;
};

// The whole content of a file; the error names the operation and the path
// ("open /x: permission denied"), and *errorNumber receives the error number.
Result<std::string> ReadWholeFile(const std::string& path, int* errorNumber = nullptr);

// The directory part of a path ("." when it has none, "/" for a file at the root).
std::string DirectoryOf(const std::string& path);

// Creates a directory and its missing parents with the given mode; a path
// that exists but is no directory fails with "mkdir <path>: not a directory".
Result<void> MakeDirectories(const std::string& directory, mode_t mode = 0755);

// An exclusive flock on a file, created with mode 0600 when missing, held for
// the life of the value. A symlink in the file's place is refused, never
// followed.
class FileLock {
 public:
  // Blocks until the lock is taken; fails with the system's message naming
  // the operation ("open" or "flock") and the path.
  static Result<FileLock> Acquire(const std::string& path);

 private:
  explicit FileLock(UniqueFd fd) : descriptor(std::move(fd)) {}
  UniqueFd descriptor;
};

}  // namespace qx
