#include "util/file_wait.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/files.h"
#include "util/os_error.h"

namespace qx {

namespace {

// A name renamed into the directory counts as created, one renamed away as
// deleted.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVED_TO | IN_MOVED_FROM;
constexpr std::size_t kReadBufferSize = 4096;

// An inotify instance with one watch, both released on scope exit.
struct Watch {
  UniqueFd fd;
  int wd = -1;
  ~Watch() {
    if (wd >= 0) inotify_rm_watch(fd.Get(), wd);
  }
};

}  // namespace

Result<void> WaitForCreatedDeletedFiles(const std::string& directory, const FileWaitTest& test) {
  Watch watch;
  watch.fd = UniqueFd(inotify_init1(IN_CLOEXEC));
  if (!watch.fd.Valid()) return Fail("syscall.InotifyInit: " + ErrnoText(errno));
  watch.wd = inotify_add_watch(watch.fd.Get(), directory.c_str(), kWatchMask);
  if (watch.wd < 0) return Fail("syscall.InotifyAddWatch: " + ErrnoText(errno));

  if (test("", false, false)) return {};
  alignas(inotify_event) char buffer[kReadBufferSize];
  for (;;) {
    ssize_t n = read(watch.fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      return Fail(fmt::format("syscall.Read fdInotify: {} (read {} bytes)", ErrnoText(error), n));
    }
    // Every record of the read is looked at, so that an event is never lost
    // behind another one that arrived with it.
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      std::string_view name;
      if (event->len > 0) name = std::string_view(event->name, strnlen(event->name, event->len));
      bool created = !name.empty() && (event->mask & (IN_CREATE | IN_MOVED_TO));
      bool deleted = !name.empty() && (event->mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM));
      if (test(name, created, deleted)) return {};
    }
  }
}

}  // namespace qx
