/*
 * Serves HTTP/1.1 on a Unix socket from one background thread that the constructor starts. serve
 * accepts connections in turn and readRequest parses each message into a DaemonRequest with
 * lower-cased header names. The request is appended to a mutex-guarded list, and only then passed
 * to the handler, whose DaemonAnswer decides whether to reply, keep reading or close. Tests read
 * the list through Requests or RequestsFor, which work on copies taken under the lock. The
 * destructor stops the thread by shutting down the listener.
 */
#pragma once

// A stand-in for the session daemon in unit tests: serves HTTP/1.1 on a Unix
// socket, one connection at a time, records every request and answers it
// through a handler.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/http1.h"

namespace qx::testing {

struct DaemonRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int connection = 0;  // which accepted connection carried it, from 0

  bool Has(const std::string& name) const { return headers.contains(name); }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct DaemonAnswer {
  unsigned status = 200;
  std::string body;
  bool hangUp = false;     // close the connection without answering
  bool keepAlive = false;  // answer without "Connection: close" and read the next request
  bool dropAfter = false;  // with keepAlive: close the connection right after answering
};

class FakeDaemon {
 public:
  using Handler = std::function<DaemonAnswer(const DaemonRequest&)>;

  FakeDaemon(const std::string& path, Handler handler) : handler(std::move(handler)) {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of sun_path, and the zeroed address keeps that last byte as
    // the terminator, so a longer path binds to its cut-off form.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // ok stays false if socket, bind or listen fails, and then no serving thread is started.
    ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener, 64) == 0;
    if (ok) thread = std::thread([this] { serve(); });
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;
  ~FakeDaemon() {
    ::shutdown(listener, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    ::close(listener);
  }

  bool Listening() const { return ok; }
  // Returns a copy taken under the lock, so a test can read it while the serving thread keeps
  // appending.
  std::vector<DaemonRequest> Requests() {
    std::lock_guard lock(mutex);
    return requests;
  }
  // The requests for one QRX-Call-Method.
  std::vector<DaemonRequest> RequestsFor(const std::string& method) {
    std::vector<DaemonRequest> found;
    for (auto& r : Requests()) {
      // Names are stored lower-case, so the lookup must use the lower-case name; Header gives an
      // empty string when the header is absent, so an empty method matches exactly the requests
      // without it.
      if (r.Header("qrx-call-method") == method) found.push_back(r);
    }
    return found;
  }

 private:
  void serve() {
    // connection counts accepted sockets from 0, and every request read from one socket carries
    // the same number.
    for (int connection = 0;; ++connection) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // Fails once the destructor has shut the listener down, which is the only way this loop
      // ends.
      if (fd < 0) return;
      DaemonRequest request;
      request.connection = connection;
      protocol::HttpReader reader(fd);
      while (readRequest(reader, request)) {
        {
          std::lock_guard lock(mutex);
          // Recorded before the handler runs, so a request answered with hangUp still shows up in
          // Requests.
          requests.push_back(request);
        }
        // The handler runs on the serving thread without the lock held, so anything it captures is
        // shared with the test thread.
        DaemonAnswer answer = handler(request);
        if (answer.hangUp) break;
        writeAll(fd, protocol::HttpAnswerText(answer.status, answer.body, answer.keepAlive));
        if (!answer.keepAlive || answer.dropAfter) break;
        // A fresh request is needed because readRequest only overwrites the header names present
        // in the new message; reusing the old one would carry earlier headers into the next
        // request.
        request = DaemonRequest{.connection = connection};
      }
      ::close(fd);
    }
  }

  // Returns false for anything but a complete message, for example when the client closes, which
  // ends that connection's loop. Two names that differ only in case collapse to one entry, and one
  // value overwrites the other.
  static bool readRequest(protocol::HttpReader& reader, DaemonRequest& request) {
    protocol::HttpHead head;
    if (reader.Read(head, request.body).end != protocol::HttpReader::End::Message) return false;
    request.method = head.method;
    request.target = head.target;
    for (auto& [name, value] : head.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      request.headers[lower] = value;
    }
    return true;
  }

  // write may send only part of the text, so it loops until all is sent; on an error or a
  // zero-length write it gives up silently and the client sees a short response.
  static void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  Handler handler;
  int listener = -1;
  bool ok = false;
  std::thread thread;
  std::mutex mutex;
  std::vector<DaemonRequest> requests;
};

}  // namespace qx::testing
