#pragma once

#include <chrono>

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
  // Listens on a socket made under umask 077 (so it is never open to others,
  // not even for a moment) under a temporary name beside the path, then
  // links it into place: the path exists only once connections are
  // accepted. Fails when the path exists already.
  static Result<std::unique_ptr<UnixListener>> Listen(const std::string& path);

  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Waits for the next connection and returns its descriptor; nullopt once
  // Stop or Shutdown was called or the socket failed.
  std::optional<int> Accept();

  // A connection that is already waiting, without blocking; nullopt when
  // there is none.
  std::optional<int> AcceptWaiting();

  // A connection that is already waiting, without blocking or waiting out a
  // lack of descriptors or memory: nullopt with errno set when there is none
  // or accepting failed.
  std::optional<int> TryAccept();

  // Whether accepting failed for want of descriptors or memory, which
  // requests that finish give back.
  static bool OutOfResources(int error);

  // A connection that is waiting or arrives within the quiet time; nullopt
  // once none came for that long.
  std::optional<int> AcceptWithin(std::chrono::milliseconds quiet);

  // Makes Accept return nullopt; connections still waiting stay queued for
  // AcceptWaiting.
  void Stop();

  // Wakes a thread blocked in Accept and makes every later Accept fail.
  void Shutdown();

  // Removes the socket file if it is still the one this listener created
  // (same device and inode), so a newer daemon's socket is left alone.
  // Returns true when the file was removed.
  bool RemoveSocketFileIfOurs() const;

  const std::string& Path() const { return path; }

  // The listening socket's descriptor (non-blocking), owned by the listener.
  int Fd() const { return fd; }

 private:
  UnixListener(int fd, int wakeFd, std::string path, dev_t device, ino_t inode)
      : fd(fd), wakeFd(wakeFd), path(std::move(path)), device(device), inode(inode) {}

  int fd;
  int wakeFd;  // an eventfd that Stop and Shutdown signal
  std::string path;
  dev_t device;
  ino_t inode;
  std::atomic<bool> stopped{false};
};

// The user id of the process at the other end of a connected Unix socket.
std::optional<uid_t> PeerUid(int fd);

}  // namespace qx::net
