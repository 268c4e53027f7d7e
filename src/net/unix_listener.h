#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "util/error.h"

namespace qx::net {

// A listening Unix-domain stream socket whose file only its owner may use.
class UnixListener {
 public:
  // Creates the socket file at its final path under umask 077 (so it is
  // never open to others, not even for a moment) and listens on it. Fails
  // when the path exists already.
  static Result<std::unique_ptr<UnixListener>> Listen(const std::string& path);

  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Waits for the next connection and returns its descriptor; nullopt once
  // Shutdown was called or the socket failed.
  std::optional<int> Accept();

  // Wakes a thread blocked in Accept and makes every later Accept fail.
  void Shutdown();

  // Removes the socket file if it is still the one this listener created
  // (same device and inode), so a newer daemon's socket is left alone.
  // Returns true when the file was removed.
  bool RemoveSocketFileIfOurs() const;

  const std::string& Path() const { return path; }

 private:
  UnixListener(int fd, std::string path, dev_t device, ino_t inode)
      : fd(fd), path(std::move(path)), device(device), inode(inode) {}

  int fd;
  std::string path;
  dev_t device;
  ino_t inode;
  std::atomic<bool> shutDown{false};
};

// The user id of the process at the other end of a connected Unix socket.
std::optional<uid_t> PeerUid(int fd);

}  // namespace qx::net
