#include "base/logging.h"

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

const char* const kLevelNames[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
constexpr int32_t kDefaultLevel = LOG_INFO;

FILE* line_buffered_stderr() {
  setlinebuf(stderr);
  return stderr;
}

// Built before every other static object of the program and therefore
// destroyed after all of them, so any static destructor may still log.
struct DefaultEngine {
  FileLoggerEngine engine{line_buffered_stderr()};
};
__attribute__((init_priority(101))) DefaultEngine g_default_engine;

}  // namespace

const char* log_level_name(int32_t level) {
  if (level < 0 || level > 4) return nullptr;
  return kLevelNames[level];
}

FileLoggerEngine::~FileLoggerEngine() {
  if (!out_) return;
  std::fflush(out_);
#ifndef KORV_SANITIZE
  std::fclose(out_);
#else
  // The sanitizers report leaks on descriptor 2 after static destruction;
  // closing stderr here would hide those reports.
  if (out_ != stderr) std::fclose(out_);
#endif
}

int FileLoggerEngine::write(int32_t level, const char* message, const char* tag) {
  const char* name = log_level_name(level);
  if (!name) return -1;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  struct tm local;
  char when[80] = "";
  // localtime() shares one buffer between threads; every thread may log.
  if (localtime_r(&secs, &local)) std::strftime(when, sizeof when, "%F/%T", &local);
  return std::fprintf(out_, "%s.%06d %s %s:%s\n", when, static_cast<int>(tv.tv_usec), tag, name,
                      message);
}

void log_plain(const char* format, va_list ap) { std::vfprintf(stderr, format, ap); }

FILE* log_plain_stream() { return stderr; }

void log_plain_whole(const char* text) {
  static std::mutex* mutex = new std::mutex;  // outlives exits while threads run
  std::lock_guard<std::mutex> lock(*mutex);
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    // A pipe its reader left non-blocking: wait for room, as on any pipe.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out = {STDERR_FILENO, POLLOUT, 0};
      if (::poll(&out, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (n <= 0) return;  // a closed stderr loses the line, nothing more
    text += n;
    left -= static_cast<size_t>(n);
  }
}

LoggerEngine* default_log_engine() { return &g_default_engine.engine; }
int32_t default_log_level() { return kDefaultLevel; }

Logger::Logger(const char* t) : level(kDefaultLevel), engine(default_log_engine()), tag(t) {
  if (!t) {
    setlinebuf(stderr);
    FileLoggerEngine init(stderr);
    init.write(LOG_ERROR, "Initial logger with NULL tag.", "INIT");
    std::fflush(stderr);
    _exit(255);
  }
}

Logger::Logger() : level(kDefaultLevel), engine(default_log_engine()), tag(nullptr) {}

void Logger::log(int32_t at, const char* format, ...) const {
  if (!enabled(at)) return;
  char message[4096];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  engine->write(at, message, tag ? tag : "");
}
