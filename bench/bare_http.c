/*
 * Opens Unix stream sockets and moves whole HTTP messages over them with raw system calls.
 * bare_connect and bare_listen share the address built by fill_address. bare_read_message reads
 * into a caller-owned bare_message: it first finds the blank line that ends the head, then takes
 * the body size from Content-Length and reads only the bytes still missing. bare_status reads the
 * three status digits from such a message. The buffer is reused across reads and released only by
 * bare_message_free.
 */
#define _GNU_SOURCE /* memmem */
#include "bare_http.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int fill_address(const char* path, struct sockaddr_un* address) {
  size_t length = strlen(path);
  memset(address, 0, sizeof *address);
  /* A path that would fill sun_path leaves no room for a terminating NUL, so it is refused; the
     memset supplies that NUL for shorter paths. */
  if (length >= sizeof address->sun_path) return -1;
  address->sun_family = AF_UNIX;
  memcpy(address->sun_path, path, length);
  return 0;
}

int bare_connect(const char* path) {
  struct sockaddr_un address;
  if (fill_address(path, &address) != 0) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int bare_listen(const char* path) {
  struct sockaddr_un address;
  if (fill_address(path, &address) != 0) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  /* Removes a leftover socket file so that bind does not fail on it; the result is ignored, so a
     missing file is fine. */
  unlink(path);
  if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int bare_write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    /* A write interrupted by a signal is retried. A write of zero bytes counts as failure, so the
       loop cannot spin. */
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

/* The Content-Length of a head (names compared without regard to case), or -1. */
static long content_length(const char* head, size_t size) {
  /* The leading CRLF matches the name only at the start of a line, so the first line of the head
     and a name such as X-Content-Length never match. */
  static const char name[] = "\r\ncontent-length:";
  const size_t name_size = sizeof name - 1;
  for (size_t i = 0; i + name_size <= size; ++i) {
    if (strncasecmp(head + i, name, name_size) != 0) continue;
    char* end;
    long value = strtol(head + i + name_size, &end, 10);
    /* strtol skips the space after the colon, so "Content-Length: 38" gives 38. No digits or a
       negative value gives -1. Only the first match counts. */
    return end == head + i + name_size || value < 0 ? -1 : value;
  }
  return -1;
}

static int grow(struct bare_message* m, size_t wanted) {
  if (m->capacity >= wanted) return 0;
  /* The capacity doubles from 4096 or from the current capacity, so wanting 10000 bytes from empty
     gives 16384. */
  size_t capacity = m->capacity ? m->capacity : 4096;
  while (capacity < wanted) capacity *= 2;
  char* data = realloc(m->data, capacity);
  if (!data) return -1;
  m->data = data;
  m->capacity = capacity;
  return 0;
}

int bare_read_message(int fd, struct bare_message* m) {
  m->size = 0;
  m->head_end = m->body_start = m->body_length = 0;
  size_t wanted = 0; /* the whole message's size once the head is in */
  for (;;) {
    if (wanted == 0) {
      /* Until the blank line appears, the whole buffer is searched again after each read. */
      char* end = m->size >= 4 ? memmem(m->data, m->size, "\r\n\r\n", 4) : NULL;
      if (end) {
        m->head_end = (size_t)(end - m->data);
        m->body_start = m->head_end + 4;
        /* Adding 2 keeps the CRLF that ends the last header line inside the search, so only header
           lines are scanned. */
        long length = content_length(m->data, m->head_end + 2);
        if (length < 0) return -1;
        m->body_length = (size_t)length;
        wanted = m->body_start + m->body_length;
        if (grow(m, wanted + 1) != 0) return -1;
      }
    }
    if (wanted != 0 && m->size >= wanted) return 0;
    /* Before the head is complete, each read takes up to 64 KiB. After that, it takes only what is
       missing: body_start 40 and body_length 38 give wanted 78, so with 60 bytes in hand it reads
       at most 18. */
    size_t room = wanted != 0 ? wanted - m->size : 64 * 1024;
    if (grow(m, m->size + room + 1) != 0) return -1;
    ssize_t n = read(fd, m->data + m->size, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    m->size += (size_t)n;
  }
}

unsigned bare_status(const struct bare_message* m) {
  static const char prefix[] = "HTTP/1.1 ";
  /* sizeof prefix is 10, which counts the NUL, so at least 12 bytes are needed: 9 for the prefix
     and 3 digits at offsets 9 to 11. */
  if (m->size < sizeof prefix + 2 || memcmp(m->data, prefix, sizeof prefix - 1) != 0) return 0;
  unsigned status = 0;
  for (size_t i = sizeof prefix - 1; i < sizeof prefix + 2; ++i) {
    if (m->data[i] < '0' || m->data[i] > '9') return 0;
    status = status * 10 + (unsigned)(m->data[i] - '0');
  }
  return status;
}

void bare_message_free(struct bare_message* m) {
  free(m->data);
  m->data = NULL;
  /* These are reset so that the same struct can be read into again. */
  m->size = m->capacity = 0;
}
