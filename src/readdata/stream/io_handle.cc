/*
 * Chooses a stream class for a file and adds text formatting and line reading on top of the
 * virtual stream calls. The text helpers end in the handle's own write(), so buffering and errors
 * stay with the concrete class. One opener goes by the file name and asks a local prototype for
 * the new handle; the other goes by the first bytes of the file.
 */
#include "readdata/stream/io_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/message.h"
#include "readdata/stream/bgzf_format.h"
#include "readdata/stream/bgzf_handle.h"
#include "readdata/stream/posix_io_handle.h"

const char* IOHandle::error_string() { return strerror(error_); }

int64_t IOHandle::puts(const char* text) { return write(text, strlen(text)); }

int64_t IOHandle::printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintf(fmt, args);
  va_end(args);
  return r;
}

int IOHandle::vprintf(const char* fmt, va_list args) {
  char local[1024];
  va_list again;
  // The first vsnprintf consumes args, so the heap pass needs its own copy, which each return path
  // must end.
  va_copy(again, args);
  int len = vsnprintf(local, sizeof local, fmt, args);
  if (len < 0) {
    va_end(again);
    error_ = EINVAL;
    return -1;
  }
  // vsnprintf returns the length without the terminator: 1023 characters still fit here, 1024 go
  // to the heap.
  if (len < static_cast<int>(sizeof local)) {
    va_end(again);
    return static_cast<int>(write(local, len));
  }
  std::unique_ptr<char[]> big(new (std::nothrow) char[len + 1]);
  if (!big) {
    va_end(again);
    error_ = ENOMEM;
    return -1;
  }
  vsnprintf(big.get(), len + 1, fmt, again);
  va_end(again);
  return static_cast<int>(write(big.get(), len));
}

// True when the last extension of the file name (after the last '/') is
// exactly "gz".
static bool hasGzExtension(const char* path) {
  // The dot is sought after the last slash only, so "dir.gz/reads" is a plain file while
  // "reads.gz" matches.
  const char* slash = strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  const char* dot = strrchr(name, '.');
  return dot && strcmp(dot + 1, "gz") == 0;
}

IOHandle* openIOHandle(const char* path, const char* mode) {
  IOHandle* h;
  if (hasGzExtension(path)) {
    BGZFHandle proto;
    h = proto.open(path, mode);
  } else {
    POSIXIOHandle proto(-1, false);
    h = proto.open(path, mode);
  }
  // A writer's caller says it, naming the output as given (the path here
  // may be a temporary name); a reader's failure is said here.
  if (!h && mode[0] == 'r') {
    int saved = errno;
    print_message("Failed to open %s: %s\n", path, strerror(saved));
    errno = saved;
  }
  return h;
}

IOHandle* openIOHandleByContent(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  uint8_t head[kBgzfHeaderSize];
  ssize_t got = 0;
  for (;;) {
    // pread leaves the descriptor's own offset alone, so the handle built on it below does not
    // lose the header bytes.
    const ssize_t n = ::pread(fd, head + got, sizeof head - size_t(got), got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
    if (size_t(got) == sizeof head) break;
  }
  if (got < 0 || !BGZFHandle::startsBgzf(head, size_t(got))) return new POSIXIOHandle(fd, false);
  FILE* f = ::fdopen(fd, "r");
  if (!f) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
  }
  return BGZFHandle::reader(f);
}

bool readWholeLine(IOHandle* in, std::string& line) {
  line.clear();
  char buf[65536];
  for (;;) {
    // A full buffer without a newline is only a piece: a line of 100000 bytes arrives as 65536 and
    // then 34464.
    const int64_t n = in->read_until(buf, sizeof buf, '\n');
    if (n < 0) return false;
    if (n == 0) break;
    line.append(buf, size_t(n));
    if (buf[n - 1] == '\n') return true;
  }
  // Nothing gathered means the end of the input; an empty line would have returned above as a lone
  // newline.
  if (line.empty()) return false;
  line.push_back('\n');
  return true;
}
