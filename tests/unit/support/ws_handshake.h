#pragma once

// Pieces of in-process WebSocket test servers: a loopback listener and the
// server side of the opening handshake.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace qx::testing {

// A TCP socket listening on a free loopback port: its descriptor and port
// (descriptor -1 when it could not be set up).
struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};

inline LoopbackListener ListenOnLoopback() {
  LoopbackListener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener.fd, 1) != 0 || ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    listener.fd = -1;
    return listener;
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

// The "101 Switching Protocols" answer (headers and blank line) that accepts
// the upgrade request text.
inline std::string WebSocketUpgradeAnswer(const std::string& request) {
  std::string key;
  for (std::string name : {"Sec-WebSocket-Key: ", "sec-websocket-key: "}) {
    if (auto at = request.find(name); at != std::string::npos) {
      key = request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
    }
  }
  std::string accepted = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(accepted.data()), accepted.size(), digest);
  unsigned char encoded[64];
  int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length)) + "\r\n\r\n";
}

}  // namespace qx::testing
