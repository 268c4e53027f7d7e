#include "unix_http_call.h"

#include <unistd.h>

#include <fmt/format.h>

#include "bare_http.h"
#include "net/network_settings.h"

namespace qx::bench {

std::string DaemonRequestText(std::string_view url, std::string_view apiKey, std::string_view method,
                              std::string_view params) {
  // This process's trust store and proxy variables, as a command sends its own.
  std::string settings = net::NetworkSettings::FromEnvironment().Text();
  return fmt::format(
      "POST /qrx-daemon HTTP/1.1\r\nHost: unix\r\nQRX-Host-Url: {}\r\nQRX-Api-Key: {}\r\n"
      "QRX-Allow-Insecure: false\r\nQRX-Call-Method: {}\r\nQRX-Timeout: 120s\r\n{}Content-Length: {}\r\n\r\n{}",
      url, apiKey, method, settings.empty() ? std::string() : "QRX-Network-Settings: " + settings + "\r\n",
      params.size(), params);
}

HttpAnswer UnixHttpCall(const std::string& socketPath, const std::string& request) {
  HttpAnswer answer;
  int fd = bare_connect(socketPath.c_str());
  if (fd < 0) return answer;
  bare_message message{};
  if (bare_write_all(fd, request.data(), request.size()) == 0 && bare_read_message(fd, &message) == 0) {
    answer.status = bare_status(&message);
    answer.body.assign(message.data + message.body_start, message.body_length);
  }
  ::close(fd);
  bare_message_free(&message);
  return answer;
}

}  // namespace qx::bench
