#include "net/unix_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/os_error.h"

namespace qx::net {

namespace {

constexpr int kBacklog = 512;
constexpr mode_t kOwnerOnlyMask = 077;

}  // namespace

Result<std::unique_ptr<UnixListener>> UnixListener::Listen(const std::string& path) {
  std::string prefix = "listen unix " + path + ": ";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return Fail(prefix + "bind: invalid argument");
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(prefix + "socket: " + ErrnoText(errno));
  mode_t previous = ::umask(kOwnerOnlyMask);
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  int bindError = errno;
  ::umask(previous);
  if (bound != 0) {
    ::close(fd);
    return Fail(prefix + "bind: " + ErrnoText(bindError));
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || ::listen(fd, kBacklog) != 0) {
    int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(prefix + "listen: " + ErrnoText(error));
  }
  return std::unique_ptr<UnixListener>(new UnixListener(fd, path, info.st_dev, info.st_ino));
}

UnixListener::~UnixListener() { ::close(fd_); }

std::optional<int> UnixListener::Accept() {
  while (!shutDown_) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return client;
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      ::usleep(10000);  // out of descriptors or memory: let running requests finish
      continue;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

void UnixListener::Shutdown() {
  shutDown_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

bool UnixListener::RemoveSocketFileIfOurs() const {
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0) return false;
  if (info.st_dev != device_ || info.st_ino != inode_) return false;
  return ::unlink(path_.c_str()) == 0;
}

std::optional<uid_t> PeerUid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

}  // namespace qx::net
