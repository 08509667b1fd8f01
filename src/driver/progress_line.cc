#include "driver/progress_line.h"

#include <unistd.h>

#include <cstring>
#include <mutex>

namespace {
std::mutex& progressMutex() {
  static std::mutex* m = new std::mutex;  // outlives exits while threads run
  return *m;
}
}  // namespace

void writeProgressText(const char* text) {
  std::lock_guard<std::mutex> lock(progressMutex());
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(2, text, left);
    if (n <= 0) return;  // a closed stderr loses the line, nothing more
    text += n;
    left -= static_cast<size_t>(n);
  }
}
