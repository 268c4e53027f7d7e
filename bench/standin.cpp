// The stand-in for the daemon that the command floor talks to: one logged-in
// WebSocket to the server, and for every HTTP request on its Unix socket one
// call on that WebSocket (the QRX-Call-Method header, the body as the
// parameters), answered with the server's answer text.
//
//   standin <socket> <url> <api-key>
//
// Prints "ready" once it listens; runs until it is signalled.

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "direct_client.h"
#include "net/event_loop.h"
#include "net/unix_http.h"
#include "net/unix_listener.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: standin <socket> <url> <api-key>\n", stderr);
    return 2;
  }
  qx::bench::DirectClient client;
  if (!client.Open(argv[2], argv[3])) return 1;
  auto listener = qx::net::UnixListener::Listen(argv[1]);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().message.c_str());
    return 1;
  }
  // Calls go one at a time on the one WebSocket, each on a thread of its own
  // so that the loop goes on reading other connections meanwhile.
  std::mutex callMutex;
  qx::net::AsyncHttpHandler handler = [&](qx::net::HttpRequest request, qx::net::HttpResponder respond) {
    std::thread([&, request = std::move(request), respond = std::move(respond)] {
      std::lock_guard lock(callMutex);
      auto answer = client.Call(request.Header("QRX-Call-Method"), request.body.empty() ? "[]" : request.body);
      respond(answer ? qx::net::HttpResponse{200, std::move(*answer)}
                     : qx::net::HttpResponse{500, "the connection ended"});
    }).detach();
  };
  qx::net::EventLoop loop;
  std::puts("ready");
  std::fflush(stdout);
  while (auto fd = (*listener)->Accept()) {
    boost::asio::post(loop.Context(),
                      [&loop, fd = *fd, &handler] { qx::net::ServeHttpConnectionOn(loop, fd, handler); });
  }
  return 0;
}
