// Wall time of one call made directly on a logged-in WebSocket beside the same
// call through the daemon (a new connection to its Unix socket per call, as
// commands make them), interleaved; with a bare server's socket, also the
// same request's round trip to that server (bare_server), the least any
// hop over a Unix socket costs.
//
//   call_latency <socket> <url> <api-key> <method> <params> <runs> [<bare-socket>]
//
// Prints one line per run: "direct <ms> daemon <ms> bytes <answer size>",
// followed by " bare <ms>" with a bare server.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "direct_client.h"
#include "unix_http_call.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::fputs("usage: call_latency <socket> <url> <api-key> <method> <params> <runs> [<bare-socket>]\n", stderr);
    return 2;
  }
  std::string socketPath = argv[1], url = argv[2], key = argv[3], method = argv[4], params = argv[5];
  int runs = std::stoi(argv[6]);
  std::string bareSocket = argc == 8 ? argv[7] : "";
  qx::bench::DirectClient client;
  if (!client.Open(url, key)) return 1;
  std::string request = qx::bench::DaemonRequestText(url, key, method, params);
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto direct = client.Call(method, params);
    double directMs = millisecondsSince(start);
    start = Clock::now();
    auto through = qx::bench::UnixHttpCall(socketPath, request);
    double daemonMs = millisecondsSince(start);
    if (!direct || through.status != 200 ||
        std::abs(static_cast<long>(through.body.size()) - static_cast<long>(direct->size())) > 32) {
      std::fprintf(stderr, "run %d: a call failed or the answers differ in size\n", i);
      return 1;
    }
    std::printf("direct %.3f daemon %.3f bytes %zu", directMs, daemonMs, direct->size());
    if (!bareSocket.empty()) {
      start = Clock::now();
      auto bare = qx::bench::UnixHttpCall(bareSocket, request);
      double bareMs = millisecondsSince(start);
      if (bare.status != 200) {
        std::fprintf(stderr, "run %d: the bare server did not answer\n", i);
        return 1;
      }
      std::printf(" bare %.3f", bareMs);
    }
    std::putchar('\n');
  }
  client.Close();
  return 0;
}
