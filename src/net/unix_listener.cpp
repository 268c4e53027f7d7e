#include "net/unix_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qx::net {

namespace {

constexpr int kBacklog = 512;
constexpr mode_t kOwnerOnlyMask = 077;

std::string lowerError(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

Result<std::unique_ptr<UnixListener>> UnixListener::Listen(const std::string& path) {
  std::string prefix = "listen unix " + path + ": ";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return Fail(prefix + "bind: invalid argument");
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(prefix + "socket: " + lowerError(errno));
  mode_t previous = ::umask(kOwnerOnlyMask);
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  int bindError = errno;
  ::umask(previous);
  if (bound != 0) {
    ::close(fd);
    return Fail(prefix + "bind: " + lowerError(bindError));
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || ::listen(fd, kBacklog) != 0) {
    int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(prefix + "listen: " + lowerError(error));
  }
  return std::unique_ptr<UnixListener>(new UnixListener(fd, path, info.st_dev, info.st_ino));
}

UnixListener::~UnixListener() { ::close(fd); }

std::optional<int> UnixListener::Accept() {
  while (!shutDown) {
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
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
  shutDown = true;
  ::shutdown(fd, SHUT_RDWR);
}

bool UnixListener::RemoveSocketFileIfOurs() const {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (info.st_dev != device || info.st_ino != inode) return false;
  return ::unlink(path.c_str()) == 0;
}

std::optional<uid_t> PeerUid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

}  // namespace qx::net
