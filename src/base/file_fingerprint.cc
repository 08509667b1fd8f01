#include "base/file_fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

// Reads [offset, offset + buffer.size()) of `fd` into `buffer`; false when
// it cannot be read whole.
bool readAt(int fd, std::string& buffer, off_t offset) {
  size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::pread(fd, buffer.data() + got, buffer.size() - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The byte ranges a file of `size` bytes is read in: the head and tail
// windows first (the fingerprint's), then the middle a window at a time.
std::vector<std::pair<off_t, off_t>> windows(off_t size, bool ends_only) {
  const off_t head = std::min(size, kFingerprintWindow);
  const off_t tailAt = std::max<off_t>(size - kFingerprintWindow, head);
  std::vector<std::pair<off_t, off_t>> ranges = {{0, head}, {tailAt, size}};
  if (!ends_only)
    for (off_t at = head; at < tailAt; at += kFingerprintWindow)
      ranges.push_back({at, std::min(at + kFingerprintWindow, tailAt)});
  return ranges;
}

struct Fd {
  int fd = -1;
  explicit Fd(const std::string& path, int flags = 0) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

uint64_t fnv(uint64_t h, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    h ^= uint8_t(p[i]);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

bool isNonRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

std::string contentFingerprint(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Non-blocking, should the path have become a FIFO since: the open
  // then returns at once and the check below refuses it.
  Fd f(path, O_NONBLOCK);
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const std::string size = std::to_string(st.st_size) + "\n";
  uint64_t h = fnv(14695981039346656037ull, size.data(), size.size());
  std::string buffer;
  for (const auto& [from, to] : windows(st.st_size, true)) {
    buffer.resize(static_cast<size_t>(to - from));
    if (!readAt(f.fd, buffer, from)) return {};
    h = fnv(h, buffer.data(), buffer.size());
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, h);
  return text;
}

bool sameFileBytes(const std::string& a, const std::string& b, off_t size) {
  Fd fa(a);
  Fd fb(b);
  if (fa.fd < 0 || fb.fd < 0) return false;
  std::string x, y;
  for (const auto& [from, to] : windows(size, false)) {
    x.resize(static_cast<size_t>(to - from));
    y.resize(x.size());
    if (!readAt(fa.fd, x, from) || !readAt(fb.fd, y, from) || x != y) return false;
  }
  return true;
}
