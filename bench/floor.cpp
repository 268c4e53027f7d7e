// The floor of a command: a trivial program linked like quarrix_ctl.
//
//   floor                                       prints one line and exits
//   floor <socket> <url> <api-key> <method> <params>
//                                               one HTTP request over a Unix
//                                               socket (as a command sends the
//                                               daemon), prints the answer body
//
// Exits 0 when the answer has status 200.

#include <cstdio>
#include <string>

#include "unix_http_call.h"

int main(int argc, char** argv) {
  if (argc == 1) {
    std::puts("floor");
    return 0;
  }
  if (argc != 6) {
    std::fputs("usage: floor [<socket> <url> <api-key> <method> <params>]\n", stderr);
    return 2;
  }
  auto answer = qx::bench::UnixHttpCall(argv[1], qx::bench::DaemonRequestText(argv[2], argv[3], argv[4], argv[5]));
  std::fwrite(answer.body.data(), 1, answer.body.size(), stdout);
  std::fputc('\n', stdout);
  return answer.status == 200 ? 0 : 1;
}
