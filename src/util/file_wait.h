#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/files.h"

namespace qx {

// Decides whether a watch may end: called once with an empty name and both
// flags false before any event is read (to check the present state), then
// for each event with the entry's name and whether it was created or
// deleted. Returns true to end the wait.
using FileWaitTest = std::function<bool(std::string_view name, bool created, bool deleted)>;

// An inotify watch on one directory: in place from Open on, so that no
// event after it is missed, and read when waited on.
class DirectoryWatch {
 public:
  // Sets the watch up; fails with "syscall.InotifyInit: ..." or
  // "syscall.InotifyAddWatch: ...".
  static Result<DirectoryWatch> Open(const std::string& directory);

  DirectoryWatch(DirectoryWatch&& other) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&&) = delete;
  ~DirectoryWatch();

  // Calls the test for each event until it returns true (true), or until
  // the deadline passes or alsoEndOn (a descriptor; -1 for none) becomes
  // readable (false). Reading failures are errors.
  Result<bool> WaitUntil(const FileWaitTest& test, std::optional<std::chrono::steady_clock::time_point> deadline,
                         int alsoEndOn);

  // Ends the watch without waiting for the system to release it: closing an
  // inotify instance waits for a kernel grace period (often over 10 ms),
  // so a detached thread does it while the caller goes on.
  void CloseInBackground() &&;

 private:
  DirectoryWatch(UniqueFd fd, int wd) : fd(std::move(fd)), wd(wd) {}
  UniqueFd fd;
  int wd = -1;
};

// Watches a directory with inotify until the test returns true or the watch
// fails. Has no time limit of its own: callers that need one wait on another
// thread and give up on their own.
Result<void> WaitForCreatedDeletedFiles(const std::string& directory, const FileWaitTest& test);

}  // namespace qx
