/* HTTP/1.1 over a Unix socket with plain system calls only: what the
 * benchmark clients, the bare server and the replaying program share.
 * Messages are read up to the end of the head and the Content-Length body;
 * nothing else of HTTP is understood. */
#ifndef QUARRIX_BENCH_BARE_HTTP_H
#define QUARRIX_BENCH_BARE_HTTP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One message as read: its whole text, where the head ends (the blank line
 * excluded) and where the body starts and how long it is. */
struct bare_message {
  char* data;
  size_t size;
  size_t capacity;
  size_t head_end;
  size_t body_start;
  size_t body_length;
};

/* A stream socket connected to path, or -1. */
int bare_connect(const char* path);

/* A listening stream socket bound to path (an old socket file replaced), or -1. */
int bare_listen(const char* path);

/* Writes all of data; 0 on success, -1 when the peer went away. */
int bare_write_all(int fd, const char* data, size_t size);

/* Reads one message from fd into m (its buffer reused, grown as needed):
 * 0 once the head and its Content-Length body are in, -1 when the
 * connection ends first or the head has no Content-Length. */
int bare_read_message(int fd, struct bare_message* m);

/* The status of an answer's status line ("HTTP/1.1 200 ..."), 0 if none. */
unsigned bare_status(const struct bare_message* m);

void bare_message_free(struct bare_message* m);

#ifdef __cplusplus
}
#endif

#endif
