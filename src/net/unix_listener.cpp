/*
 * Creates a Unix stream socket that only its owner can reach, and accepts connections on it.
 * Listen binds under a temporary name in the same directory with a 077 umask, starts listening,
 * then links or renames the socket to the requested path without replacing anything there. It
 * records the file's device and inode so RemoveSocketFileIfOurs can later tell whether the path
 * still names this socket. The listening socket is non-blocking: the accept methods pair accept4
 * with poll, and an eventfd lets Stop wake a thread blocked in Accept. PeerUid reads the
 * connecting process's credentials.
 */
#include "net/unix_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/os_error.h"

namespace qx::net {

namespace {

constexpr int kBacklog = 512;
// Clears all group and other permission bits on the socket file that bind creates.
constexpr mode_t kOwnerOnlyMask = 077;

bool fillAddress(sockaddr_un& address, const std::string& path) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a terminating NUL, which the zeroing assignment above provides.
  // With a 108-byte sun_path, a 107-byte path fits and a 108-byte one does not.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// A name beside the path for binding before the socket is in place; empty
// when none fits into a socket address.
std::string temporaryName(const std::string& path) {
  // The directory keeps its trailing slash, and a path without a slash gives a name in the current
  // directory. For example, "/run/q/sock" with pid 42 becomes "/run/q/.qrxd-42.tmp".
  auto slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = directory + ".qrxd-" + std::to_string(::getpid()) + ".tmp";
  return name.size() < sizeof(sockaddr_un{}.sun_path) ? name : std::string();
}

// Puts the bound socket at the path without ever replacing a file there.
int linkIntoPlace(const std::string& from, const std::string& to) {
  // link fails with EEXIST instead of overwriting an existing target. On success, the temporary
  // name is dropped so only the path remains.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  int error = errno;
  if (error == EEXIST) return EEXIST;
  // Some file systems cannot link sockets: a rename that refuses to replace
  // serves as well.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

}  // namespace

Result<std::unique_ptr<UnixListener>> UnixListener::Listen(const std::string& path) {
  std::string prefix = "listen unix " + path + ": ";
  sockaddr_un address{};
  if (!fillAddress(address, path)) {
    if (path.empty()) return Fail(prefix + "bind: invalid argument");
    return Fail(prefix + "the path is too long for a Unix socket (" + std::to_string(path.size()) + " bytes, at most " +
                std::to_string(sizeof(address.sun_path) - 1) + ")");
  }
  struct stat existing {};
  // lstat catches any existing entry, including a stale socket or a dangling symlink, and refuses
  // it rather than removing it.
  if (::lstat(path.c_str(), &existing) == 0) return Fail(prefix + "bind: " + ErrnoText(EADDRINUSE));
  std::string temporary = temporaryName(path);
  if (!temporary.empty()) {
    ::unlink(temporary.c_str());  // left by an earlier process of the same id
    // From here on, the address names the temporary file; an empty name means binding at the path
    // itself.
    fillAddress(address, temporary);
  }
  const std::string& bound = temporary.empty() ? path : temporary;

  // Non-blocking, so accept4 returns EAGAIN instead of blocking, and Accept can poll the wake
  // eventfd alongside it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(prefix + "socket: " + ErrnoText(errno));
  mode_t previous = ::umask(kOwnerOnlyMask);
  int bindResult = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // errno is saved before umask runs again.
  int bindError = errno;
  ::umask(previous);
  if (bindResult != 0) {
    ::close(fd);
    return Fail(prefix + "bind: " + ErrnoText(bindError));
  }
  // Undoes the bind by closing the socket and removing whichever name it was bound under.
  auto failAfterBind = [&](const std::string& step, int error) -> Result<std::unique_ptr<UnixListener>> {
    ::close(fd);
    ::unlink(bound.c_str());
    return Fail(prefix + step + ": " + ErrnoText(error));
  };
  struct stat info {};
  // Records the bound file's identity; both link and rename keep the inode, so it still matches
  // once the socket sits at the path.
  if (::lstat(bound.c_str(), &info) != 0 || ::listen(fd, kBacklog) != 0) return failAfterBind("listen", errno);
  if (!temporary.empty()) {
    if (int error = linkIntoPlace(temporary, path); error != 0) {
      // An existing path is reported as EADDRINUSE, the same as a direct bind onto it.
      return failAfterBind("bind", error == EEXIST ? EADDRINUSE : error);
    }
  }
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(prefix + "eventfd: " + ErrnoText(error));
  }
  return std::unique_ptr<UnixListener>(new UnixListener(fd, wakeFd, path, info.st_dev, info.st_ino));
}

UnixListener::~UnixListener() {
  ::close(fd);
  ::close(wakeFd);
}

std::optional<int> UnixListener::Accept() {
  while (!stopped) {
    if (auto client = AcceptWaiting()) return client;
    // Relies on the errno left by TryAccept; anything but "nothing waiting" ends accepting.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // The eventfd becomes readable after Stop, so poll returns and the loop re-checks stopped;
    // EINTR just loops.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<int> UnixListener::TryAccept() {
  for (;;) {
    // Clients are accepted as blocking descriptors because SOCK_NONBLOCK is not passed.
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return client;
    // These errors concern a single connection that was aborted or broke before acceptance, so the
    // next one is tried.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    return std::nullopt;
  }
}

bool UnixListener::OutOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

std::optional<int> UnixListener::AcceptWaiting() {
  for (;;) {
    if (auto client = TryAccept()) return client;
    // Retries every 10 ms for as long as resources stay short, returning only on a connection or
    // another error.
    if (!OutOfResources(errno)) return std::nullopt;
    ::usleep(10000);  // out of descriptors or memory: let running requests finish
  }
}

std::optional<int> UnixListener::AcceptWithin(std::chrono::milliseconds quiet) {
  for (;;) {
    if (auto client = AcceptWaiting()) return client;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    pollfd fds[1] = {{fd, POLLIN, 0}};
    // The full quiet time restarts after each wake-up. With quiet of 0, the call returns nullopt
    // at once when nothing is waiting.
    int ready = ::poll(fds, 1, static_cast<int>(quiet.count()));
    if (ready == 0 || (ready < 0 && errno != EINTR)) return std::nullopt;
  }
}

void UnixListener::Stop() {
  // Set before signalling, so the thread woken from poll sees it.
  stopped = true;
  std::uint64_t one = 1;
  // Only the readiness matters; the counter is never read, and the write result is ignored.
  [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
}

void UnixListener::Shutdown() {
  Stop();
  ::shutdown(fd, SHUT_RDWR);
}

bool UnixListener::RemoveSocketFileIfOurs() const {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  // A different device or inode means the path was replaced, so the file is left in place.
  if (info.st_dev != device || info.st_ino != inode) return false;
  return ::unlink(path.c_str()) == 0;
}

std::optional<uid_t> PeerUid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  // SO_PEERCRED gives the credentials the peer had when it connected.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

}  // namespace qx::net
