// Calls per second of core.ping: through the daemon (each request a new
// connection to its Unix socket, as commands make them) or directly, each
// client on its own logged-in WebSocket.
//
//   daemon_throughput daemon <socket> <url> <api-key> <clients> <seconds>
//   daemon_throughput direct <url> <api-key> <clients> <seconds>
//
// Prints one line: mode clients calls failures seconds calls_per_second.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "net/ws_connection.h"
#include "util/json.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Counts {
  std::atomic<long> calls{0};
  std::atomic<long> failures{0};
};

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One request on a new connection; true for status 200 with a result.
bool daemonCall(const std::string& socketPath, const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && writeAll(fd, request);
  std::string answer;
  std::size_t wanted = std::string::npos;
  char buffer[4096];
  while (ok) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    std::size_t headerEnd = answer.find("\r\n\r\n");
    if (headerEnd != std::string::npos && wanted == std::string::npos) {
      std::size_t length = answer.find("Content-Length: ");
      if (length == std::string::npos) length = answer.find("content-length: ");
      if (length == std::string::npos) break;
      wanted = headerEnd + 4 + std::stoul(answer.substr(length + 16));
    }
    if (wanted != std::string::npos && answer.size() >= wanted) break;
  }
  ::close(fd);
  return ok && answer.starts_with("HTTP/1.1 200") && answer.find("\"result\"") != std::string::npos;
}

void runDaemonClient(const std::string& socketPath, const std::string& url, const std::string& key,
                     Clock::time_point end, Counts& counts) {
  std::string body = "[]";
  std::string request = fmt::format(
      "POST /qrx-daemon HTTP/1.1\r\nHost: unix\r\nQRX-Host-Url: {}\r\nQRX-Api-Key: {}\r\n"
      "QRX-Allow-Insecure: false\r\nQRX-Call-Method: core.ping\r\nContent-Length: {}\r\n\r\n{}",
      url, key, body.size(), body);
  while (Clock::now() < end) {
    (daemonCall(socketPath, request) ? counts.calls : counts.failures)++;
  }
}

// One logged-in WebSocket with one call outstanding at a time.
class DirectClient {
 public:
  bool Open(const std::string& url, const std::string& key) {
    auto conn = qx::net::ConnectWebSocket(url, false);
    if (!conn) {
      std::fprintf(stderr, "connect: %s\n", conn.error().message.c_str());
      return false;
    }
    conn_ = *conn;
    conn_->Start(
        [this](std::string message) {
          auto parsed = qx::ParseJson(message);
          if (!parsed || !parsed->is_object()) return;
          const auto* id = parsed->as_object().if_contains("id");
          if (id == nullptr || !id->is_number()) return;
          std::lock_guard lock(mtx_);
          answered_ = static_cast<long>(id->to_number<double>());
          ok_ = parsed->as_object().contains("result");
          cv_.notify_all();
        },
        [this](const qx::Error&) {
          std::lock_guard lock(mtx_);
          dead_ = true;
          cv_.notify_all();
        });
    return Call("auth.login_with_api_key", fmt::format("[\"{}\"]", key));
  }

  bool Call(const std::string& method, const std::string& params) {
    long id = ++next_;
    auto sent = conn_->SendText(fmt::format("{{\"id\":{},\"jsonrpc\":\"2.0\",\"method\":\"{}\",\"params\":{}}}\n", id,
                                            method, params));
    if (!sent) return false;
    std::unique_lock lock(mtx_);
    cv_.wait(lock, [&] { return answered_ == id || dead_; });
    return !dead_ && ok_;
  }

  void Close() { conn_->Close(qx::net::kCloseNormal); }

 private:
  std::shared_ptr<qx::net::WsConnection> conn_;
  std::mutex mtx_;
  std::condition_variable cv_;
  long next_ = 0;
  long answered_ = 0;
  bool ok_ = false;
  bool dead_ = false;
};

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
  std::vector<DirectClient> direct(viaDaemon ? 0 : static_cast<std::size_t>(clients));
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
      while (Clock::now() < end) (direct[static_cast<std::size_t>(i)].Call("core.ping", "[]") ? counts.calls : counts.failures)++;
    });
  }
  for (auto& thread : threads) thread.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& client : direct) client.Close();
  std::printf("%s %d %ld %ld %.3f %.1f\n", viaDaemon ? "daemon" : "direct", clients, counts.calls.load(),
              counts.failures.load(), elapsed, static_cast<double>(counts.calls.load()) / elapsed);
  return 0;
}
