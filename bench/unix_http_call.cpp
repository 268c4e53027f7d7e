#include "unix_http_call.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "protocol/http1.h"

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

}  // namespace

std::string DaemonRequestText(std::string_view url, std::string_view apiKey, std::string_view method,
                              std::string_view params) {
  const protocol::HttpHeaders headers = {{"QRX-Host-Url", std::string(url)},
                                         {"QRX-Api-Key", std::string(apiKey)},
                                         {"QRX-Allow-Insecure", "false"},
                                         {"QRX-Call-Method", std::string(method)},
                                         {"QRX-Timeout", "120s"}};
  return protocol::HttpRequestHead("POST", "/qrx-daemon", "unix", headers, params.size()) + std::string(params);
}

HttpAnswer UnixHttpCall(const std::string& socketPath, const std::string& request) {
  HttpAnswer answer;
  sockaddr_un address{};
  if (socketPath.size() >= sizeof(address.sun_path)) return answer;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && writeAll(fd, request)) {
    protocol::HttpReader reader(fd);
    protocol::HttpHead head;
    std::string body;
    if (reader.Read(head, body).end == protocol::HttpReader::End::Message && head.length) {
      answer.status = head.status;
      answer.body = std::move(body);
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace qx::bench
