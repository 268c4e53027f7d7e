#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::net {

class EventLoop;

// One HTTP request as the daemon's handler sees it.
struct HttpRequest {
  std::string method;
  std::string target;  // the URL as written in the request line, e.g. /qrx-daemon
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, its name compared without letter case; empty
  // when the header is missing.
  std::string Header(std::string_view name) const;
};

// The status and body of an answer; no headers beyond the length are sent.
struct HttpResponse {
  unsigned status = 200;
  std::string body;
};

// Tells the owner of a connection when it has a request in progress.
struct RequestHooks {
  // A request after the first has begun to arrive (the first one counts as
  // begun when the connection is served).
  std::function<void()> begun;
  // The request begun last was answered, or the connection ended with it.
  std::function<void()> ended;
};

// Answers one request: call it once, from any thread.
using HttpResponder = std::function<void(HttpResponse)>;

// Handles one request without blocking: answers it through the responder,
// now or later.
using AsyncHttpHandler = std::function<void(HttpRequest, HttpResponder)>;

// Serves HTTP/1.1 requests on a connected stream socket, one after another,
// until the peer closes it or stops keeping it alive; then closes the
// descriptor. A request whose body cannot be read is answered with status
// 500 and why (such as "bad chunk", "body limit exceeded" or "partial
// message") and ends the connection; a head that is not a request's ends it
// without an answer. Reads and writes never block, whatever the descriptor's
// mode; the connection is registered with the loop only once it has to wait.
// Asynchronous on the loop: returns at once; the handler and the hooks run on
// the loop's thread. Call on that thread.
void ServeHttpConnectionOn(EventLoop& loop, int fd, AsyncHttpHandler handler, RequestHooks hooks = {});

}  // namespace qx::net
