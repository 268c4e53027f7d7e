#pragma once

#include <string>
#include <string_view>

namespace qx::bench {

// The answer to one HTTP request: the status (0 when none came) and the body.
struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// The request a command sends the daemon for one call, with this process's
// network settings (trust store, proxy variables); the stand-in of the
// command floor reads the same form.
std::string DaemonRequestText(std::string_view url, std::string_view apiKey, std::string_view method,
                              std::string_view params);

// Sends one request on a new connection to a Unix socket and reads the answer
// up to its Content-Length, with plain system calls only.
HttpAnswer UnixHttpCall(const std::string& socketPath, const std::string& request);

}  // namespace qx::bench
