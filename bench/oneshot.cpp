// A one-shot C++ client: connects over TLS (verified against SSL_CERT_FILE),
// logs in with the API key, makes one call, prints the answer and exits
// without closing the connection, as a process that ends does.
//
//   oneshot <url> <api-key> <method> <params>
//
// Exits 0 when the answer carries a result.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "direct_client.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: oneshot <url> <api-key> <method> <params>\n", stderr);
    return 2;
  }
  qx::bench::DirectClient client;
  if (!client.Open(argv[1], argv[2])) return 1;
  auto answer = client.Call(argv[3], argv[4]);
  if (!answer) return 1;
  std::fwrite(answer->data(), 1, answer->size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::_Exit(qx::bench::DirectClient::HasResult(*answer) ? 0 : 1);
}
