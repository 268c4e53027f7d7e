/*
 * Waits, through inotify, for names to be created in or removed from one directory, and hands
 * every event to a test until the test answers true. Open creates the inotify descriptor and its
 * watch. WaitUntil blocks in read, or in poll first when a deadline or an extra descriptor to end
 * on is given. The destructor removes the watch. WaitForCreatedDeletedFiles opens the watch before
 * testing the directory once, so a change between that test and the wait is not missed.
 */
#include "util/file_wait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "util/files.h"
#include "util/os_error.h"

namespace qx {

namespace {

// A name renamed into the directory counts as created, one renamed away as
// deleted.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVED_TO | IN_MOVED_FROM;
constexpr std::size_t kReadBufferSize = 4096;

}  // namespace

Result<DirectoryWatch> DirectoryWatch::Open(const std::string& directory) {
  UniqueFd fd(inotify_init1(IN_CLOEXEC));
  if (!fd.Valid()) return Fail("syscall.InotifyInit: " + ErrnoText(errno));
  int wd = inotify_add_watch(fd.Get(), directory.c_str(), kWatchMask);
  if (wd < 0) return Fail("syscall.InotifyAddWatch: " + ErrnoText(errno));
  return DirectoryWatch(std::move(fd), wd);
}

// The moved-from watch is left with wd -1, so its destructor removes nothing.
DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept
    : fd(std::move(other.fd)), wd(std::exchange(other.wd, -1)) {}

DirectoryWatch::~DirectoryWatch() {
  if (wd >= 0) inotify_rm_watch(fd.Get(), wd);
}

// The descriptor moves into a detached thread that does nothing, so it is closed on that thread
// instead of the caller's. wd becomes -1 so the destructor skips removing the watch; closing an
// inotify descriptor drops its watches anyway.
void DirectoryWatch::CloseInBackground() && {
  try {
    std::thread([fd = std::move(fd)] {}).detach();
  } catch (const std::system_error&) {
    // No thread: the descriptor is closed here, as the destructor would.
  }
  wd = -1;
}

Result<bool> DirectoryWatch::WaitUntil(const FileWaitTest& test,
                                       std::optional<std::chrono::steady_clock::time_point> deadline, int alsoEndOn) {
  alignas(inotify_event) char buffer[kReadBufferSize];
  for (;;) {
    if (deadline || alsoEndOn >= 0) {
      int waitMs = -1;
      if (deadline) {
        // The time left is rounded up to whole milliseconds, so poll never wakes just short of the
        // deadline. A deadline already passed returns false without reading.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        waitMs = static_cast<int>(left.count());
      }
      pollfd watched[2] = {{fd.Get(), POLLIN, 0}, {alsoEndOn, POLLIN, 0}};
      int ready = ::poll(watched, alsoEndOn >= 0 ? 2 : 1, waitMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Fail("syscall.Poll fdInotify: " + ErrnoText(errno));
      // A time-out loops back, and the recomputed time left then ends the call with false.
      if (ready == 0) continue;  // the deadline is checked above
      // The extra descriptor ends the wait only when no inotify event is ready as well; pending
      // events are read first.
      if (!(watched[0].revents & POLLIN) && watched[1].revents != 0) return false;
    }
    ssize_t n = read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte read sets no errno, so it is reported as EIO.
      int error = n < 0 ? errno : EIO;
      return Fail(fmt::format("syscall.Read fdInotify: {} (read {} bytes)", ErrnoText(error), n));
    }
    // Every record of the read is looked at, so that an event is never lost
    // behind another one that arrived with it.
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      // Each record is a fixed header followed by len bytes of name, padding included.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      std::string_view name;
      // The name is padded with zeros, which strnlen trims. An event on the directory itself has
      // no name and is passed with both flags false.
      if (event->len > 0) name = std::string_view(event->name, strnlen(event->name, event->len));
      bool created = !name.empty() && (event->mask & (IN_CREATE | IN_MOVED_TO));
      bool deleted = !name.empty() && (event->mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM));
      if (test(name, created, deleted)) return true;
    }
  }
}

Result<void> WaitForCreatedDeletedFiles(const std::string& directory, const FileWaitTest& test) {
  auto watch = TRY(DirectoryWatch::Open(directory));
  // The test first sees an empty name with no flags, so it checks the directory's present state
  // once the watch already exists.
  if (test("", false, false)) return {};
  // With no deadline and no extra descriptor, WaitUntil returns only when the test accepts or a
  // read fails.
  TRY(watch.WaitUntil(test, std::nullopt, -1));
  return {};
}

}  // namespace qx
