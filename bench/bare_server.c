/* The bare Unix-socket HTTP round trip that the daemon's hop is measured
 * against: accept a connection, read the request up to the end of its head
 * and its Content-Length body, write one fixed answer, close; one
 * connection at a time.
 *
 *   bare_server <socket>
 *
 * Prints "ready" once it listens; runs until it is signalled. */

#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bare_http.h"

/* About the size of the server's answer to core.ping. */
static const char answer[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 38\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":true}";

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: bare_server <socket>\n", stderr);
    return 2;
  }
  int listener = bare_listen(argv[1]);
  if (listener < 0) {
    perror("listen");
    return 1;
  }
  puts("ready");
  fflush(stdout);
  struct bare_message request = {0};
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) continue;
    if (bare_read_message(fd, &request) == 0) bare_write_all(fd, answer, sizeof answer - 1);
    close(fd);
  }
}
