/*
 * Wraps a regular file's descriptor in a custom stdio stream. fopen_pread allocates the state and
 * buffer, and stdio then calls the read, seek and close hooks with that state as cookie. Reads use
 * pread at the stored offset, so the descriptor's own position is neither used nor moved.
 */
#include "base/pread_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

struct pread_state {
  int fd;
  size_t buffer_size;
  char* buffer;
  off64_t offset;
  off64_t size;  // fixed when the stream is made
};

ssize_t pread_read(void* cookie, char* out, size_t count) {
  auto* s = static_cast<pread_state*>(cookie);
  ssize_t n;
  do {
    n = pread(s->fd, out, count, s->offset);
  } while (n < 0 && errno == EINTR);
  // End of file (0) and errors leave the offset where it was.
  if (n > 0) s->offset += n;
  return n;
}

int pread_seek(void* cookie, off64_t* where, int whence) {
  auto* s = static_cast<pread_state*>(cookie);
  off64_t target;
  switch (whence) {
    case SEEK_SET:
      target = *where;
      break;
    case SEEK_CUR:
      target = s->offset + *where;
      break;
    case SEEK_END:
      target = s->size + *where;
      break;
    default:
      target = s->offset;
      break;
  }
  // Checked before the offset changes, so a refused seek keeps the position; a target equal to
  // size is allowed.
  if (target < 0 || target > s->size) {
    errno = EINVAL;
    return -1;
  }
  s->offset = target;
  *where = target;
  return 0;
}

int pread_close(void* cookie) {
  auto* s = static_cast<pread_state*>(cookie);
  // stdio does not free a buffer passed to setvbuf, so it is freed here.
  std::free(s->buffer);
  delete s;
  return 0;
}

}  // namespace

FILE* fopen_pread(FILE* source, int buffer_size) {
  int fd = fileno(source);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  if (!S_ISREG(st.st_mode)) {
    // fstat succeeded, so errno has to be set by hand.
    errno = ESPIPE;
    return nullptr;
  }
  size_t bytes = buffer_size > 0 ? static_cast<size_t>(buffer_size) : 65536;
  char* buffer = static_cast<char*>(std::malloc(bytes));
  if (!buffer) return nullptr;
  auto* state = new pread_state{fd, bytes, buffer, 0, static_cast<off64_t>(st.st_size)};
  cookie_io_functions_t io{};
  io.read = pread_read;
  io.seek = pread_seek;
  io.close = pread_close;
  FILE* f = fopencookie(state, "r", io);
  if (!f) {
    int saved = errno;
    std::free(buffer);
    delete state;
    errno = saved;
    return nullptr;
  }
  // Same as setbuffer; setvbuf states the size to every checker.
  setvbuf(f, buffer, _IOFBF, bytes);
  return f;
}
