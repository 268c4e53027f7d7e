// Calls per second of core.ping: through the daemon (each request a new
// connection to its Unix socket, as commands make them) or directly, each
// client on its own logged-in WebSocket.
//
//   daemon_throughput daemon <socket> <url> <api-key> <clients> <seconds>
//   daemon_throughput direct <url> <api-key> <clients> <seconds>
//
// Prints one line: mode clients calls failures seconds calls_per_second.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "direct_client.h"
#include "unix_http_call.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Counts {
  std::atomic<long> calls{0};
  std::atomic<long> failures{0};
};

// True for status 200 with a result.
bool daemonCall(const std::string& socketPath, const std::string& request) {
  auto answer = qx::bench::UnixHttpCall(socketPath, request);
  return answer.status == 200 && answer.body.find("\"result\"") != std::string::npos;
}

void runDaemonClient(const std::string& socketPath, const std::string& url, const std::string& key,
                     Clock::time_point end, Counts& counts) {
  std::string request = qx::bench::DaemonRequestText(url, key, "core.ping", "[]");
  while (Clock::now() < end) {
    (daemonCall(socketPath, request) ? counts.calls : counts.failures)++;
  }
}

bool directCall(qx::bench::DirectClient& client) {
  auto answer = client.Call("core.ping", "[]");
  return answer && answer->find("\"result\"") != std::string::npos;
}

int usage() {
  std::fprintf(stderr,
               "usage: daemon_throughput daemon <socket> <url> <api-key> <clients> <seconds>\n"
               "       daemon_throughput direct <url> <api-key> <clients> <seconds>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool viaDaemon = !args.empty() && args[0] == "daemon";
  if (args.size() != (viaDaemon ? 6u : 5u) || (!viaDaemon && args[0] != "direct")) return usage();
  std::size_t at = viaDaemon ? 2 : 1;
  std::string socketPath = viaDaemon ? args[1] : "";
  std::string url = args[at];
  std::string key = args[at + 1];
  int clients = std::stoi(args[at + 2]);
  double seconds = std::stod(args[at + 3]);

  Counts counts;
  std::vector<qx::bench::DirectClient> direct(viaDaemon ? 0 : static_cast<std::size_t>(clients));
  for (auto& client : direct) {
    if (!client.Open(url, key)) return 1;
  }
  auto duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto start = Clock::now();
  auto end = start + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      if (viaDaemon) {
        runDaemonClient(socketPath, url, key, end, counts);
        return;
      }
      while (Clock::now() < end) (directCall(direct[static_cast<std::size_t>(i)]) ? counts.calls : counts.failures)++;
    });
  }
  for (auto& thread : threads) thread.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& client : direct) client.Close();
  std::printf("%s %d %ld %ld %.3f %.1f\n", viaDaemon ? "daemon" : "direct", clients, counts.calls.load(),
              counts.failures.load(), elapsed, static_cast<double>(counts.calls.load()) / elapsed);
  return 0;
}
