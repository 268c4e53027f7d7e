/* The least a warm command could do: connect to the daemon's socket, send
 * the HTTP requests a command sent (captured byte for byte, one file each)
 * one after another on that connection, and print the last answer's body.
 * Linked statically, without C++.
 *
 *   replay <socket> <request-file>...
 *
 * Exits 0 when every answer has status 200. */

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bare_http.h"

/* The whole text of a file into m (its head fields left unset), or -1. */
static int read_file(const char* path, struct bare_message* m) {
  int fd = open(path, O_RDONLY);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) return -1;
  m->size = (size_t)info.st_size;
  m->data = malloc(m->size ? m->size : 1);
  size_t got = 0;
  while (m->data && got < m->size) {
    ssize_t n = read(fd, m->data + got, m->size - got);
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  return m->data && got == m->size ? 0 : -1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: replay <socket> <request-file>...\n", stderr);
    return 2;
  }
  int fd = bare_connect(argv[1]);
  if (fd < 0) {
    perror("connect");
    return 1;
  }
  struct bare_message answer = {0};
  for (int i = 2; i < argc; ++i) {
    struct bare_message request = {0};
    if (read_file(argv[i], &request) != 0) {
      perror(argv[i]);
      return 1;
    }
    if (bare_write_all(fd, request.data, request.size) != 0 || bare_read_message(fd, &answer) != 0 ||
        bare_status(&answer) != 200) {
      fprintf(stderr, "replay: request %d got no answer of status 200\n", i - 1);
      return 1;
    }
    bare_message_free(&request);
  }
  fwrite(answer.data + answer.body_start, 1, answer.body_length, stdout);
  fputc('\n', stdout);
  return 0;
}
