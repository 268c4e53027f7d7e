/*
 * Builds the request a command sends the daemon and makes one such call over a new Unix-socket
 * connection. DaemonRequestText produces the head and the parameters as the body. UnixHttpCall
 * writes that text with the bare_http helpers and reads the answer with the program's HTTP reader.
 */
#include "unix_http_call.h"

#include <unistd.h>

#include "bare_http.h"
#include "protocol/http1.h"
#include "protocol/network_settings.h"

namespace qx::bench {

std::string DaemonRequestText(std::string_view url, std::string_view apiKey, std::string_view method,
                              std::string_view params) {
  protocol::HttpHeaders headers = {{"QRX-Host-Url", std::string(url)},
                                   {"QRX-Api-Key", std::string(apiKey)},
                                   {"QRX-Allow-Insecure", "false"},
                                   {"QRX-Call-Method", std::string(method)},
                                   {"QRX-Timeout", "120s"}};
  // This process's trust store and proxy variables, as a command sends its own.
  static const std::string settings = protocol::NetworkSettings::FromEnvironment().Text();
  // settings is computed once per process. When it is empty, no network-settings header is sent.
  if (!settings.empty()) headers.emplace_back("QRX-Network-Settings", settings);
  // The one request on its connection, as a command's call is.
  return protocol::HttpRequestHead("POST", "/qrx-daemon", "unix", headers, params.size(), false) + std::string(params);
}

HttpAnswer UnixHttpCall(const std::string& socketPath, const std::string& request) {
  HttpAnswer answer;
  int fd = bare_connect(socketPath.c_str());
  // A failed connect returns status 0 with an empty body.
  if (fd < 0) return answer;
  if (bare_write_all(fd, request.data(), request.size()) == 0) {
    protocol::HttpReader reader(fd);
    protocol::HttpHead head;
    std::string body;
    // Status and body are kept only when a whole message arrived and head.length is set; otherwise
    // status stays 0, which callers treat as failure.
    if (reader.Read(head, body).end == protocol::HttpReader::End::Message && head.length) {
      answer.status = head.status;
      answer.body = std::move(body);
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace qx::bench
