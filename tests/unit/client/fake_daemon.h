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
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(listener, 64) == 0;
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
  std::vector<DaemonRequest> Requests() {
    std::lock_guard lock(mutex);
    return requests;
  }
  // The requests for one QRX-Call-Method.
  std::vector<DaemonRequest> RequestsFor(const std::string& method) {
    std::vector<DaemonRequest> found;
    for (auto& r : Requests()) {
      if (r.Header("qrx-call-method") == method) found.push_back(r);
    }
    return found;
  }

 private:
  void serve() {
    for (int connection = 0;; ++connection) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      DaemonRequest request;
      request.connection = connection;
      while (readRequest(fd, request)) {
        {
          std::lock_guard lock(mutex);
          requests.push_back(request);
        }
        DaemonAnswer answer = handler(request);
        if (answer.hangUp) break;
        std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Length: " +
                           std::to_string(answer.body.size()) + "\r\n" +
                           (answer.keepAlive ? "" : "Connection: close\r\n") + "\r\n" + answer.body;
        writeAll(fd, text);
        if (!answer.keepAlive || answer.dropAfter) break;
        request = DaemonRequest{.connection = connection};
      }
      ::close(fd);
    }
  }

  static bool readRequest(int fd, DaemonRequest& request) {
    std::string data;
    char buffer[4096];
    std::size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    request.method = requestLine.substr(0, requestLine.find(' '));
    request.target = requestLine.substr(request.method.size() + 1,
                                        requestLine.rfind(' ') - request.method.size() - 1);
    std::size_t length = 0;
    for (std::size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[name] = value;
        if (name == "content-length") length = std::stoul(value);
      }
      pos = next;
    }
    request.body = data.substr(headerEnd + 4);
    while (request.body.size() < length) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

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
