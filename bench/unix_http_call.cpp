#include "unix_http_call.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace qx::bench {

namespace {

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The value of the Content-Length header in a header block; npos if missing.
std::size_t contentLength(std::string_view head) {
  for (std::string_view name : {"Content-Length: ", "content-length: "}) {
    std::size_t at = head.find(name);
    if (at == std::string_view::npos) continue;
    std::size_t value = 0;
    const char* begin = head.data() + at + name.size();
    if (std::from_chars(begin, head.data() + head.size(), value).ec == std::errc()) return value;
  }
  return std::string::npos;
}

}  // namespace

std::string DaemonRequestText(std::string_view url, std::string_view apiKey, std::string_view method,
                              std::string_view params) {
  return fmt::format(
      "POST /qrx-daemon HTTP/1.1\r\nHost: unix\r\nQRX-Host-Url: {}\r\nQRX-Api-Key: {}\r\n"
      "QRX-Allow-Insecure: false\r\nQRX-Call-Method: {}\r\nQRX-Timeout: 120s\r\nContent-Length: {}\r\n\r\n{}",
      url, apiKey, method, params.size(), params);
}

HttpAnswer UnixHttpCall(const std::string& socketPath, const std::string& request) {
  HttpAnswer answer;
  sockaddr_un address{};
  if (socketPath.size() >= sizeof(address.sun_path)) return answer;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && writeAll(fd, request);
  std::string text;
  std::size_t headerEnd = std::string::npos;
  std::size_t wanted = std::string::npos;
  char buffer[64 * 1024];
  while (ok) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (headerEnd == std::string::npos) {
      headerEnd = text.find("\r\n\r\n");
      if (headerEnd == std::string::npos) continue;
      std::size_t length = contentLength(std::string_view(text).substr(0, headerEnd + 2));
      if (length == std::string::npos) break;
      wanted = headerEnd + 4 + length;
    }
    if (text.size() >= wanted) break;
  }
  ::close(fd);
  constexpr std::string_view kStatusLine = "HTTP/1.1 ";
  if (wanted == std::string::npos || text.size() < wanted || !text.starts_with(kStatusLine)) return answer;
  std::from_chars(text.data() + kStatusLine.size(), text.data() + text.size(), answer.status);
  answer.body = text.substr(headerEnd + 4, wanted - headerEnd - 4);
  return answer;
}

}  // namespace qx::bench
