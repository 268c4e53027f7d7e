#pragma once

// The server side of a WebSocket opening handshake, for in-process test
// servers: the 101 answer to a client's upgrade request.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

namespace qx::testing {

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
