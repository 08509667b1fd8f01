#pragma once
// Tagged, levelled diagnostic lines on standard error, and the plain-line
// road beside them (log_plain) for the texts that carry no header.
//
// Levels: 0 ERROR, 1 WARN, 2 INFO, 3 DEBUG, 4 TRACE. The process default
// level is 2 and never changes. A line reads
//   2020-01-31/14:05:09.123456 Tag INFO :message
// (local time, microseconds, tag, five-character level name, ':', message).
//
// Each logging source file owns one static Logger built with a literal tag;
// the default engine is created before any other static object, so loggers
// may be built and used during start-up. Any thread may log.

#include <cstdarg>
#include <cstdint>
#include <cstdio>

enum : int32_t {
  LOG_ERROR = 0,
  LOG_WARN = 1,
  LOG_INFO = 2,
  LOG_DEBUG = 3,
  LOG_TRACE = 4,
};

// The five-character name of a level 0..4, or nullptr for any other value.
const char* log_level_name(int32_t level);

class LoggerEngine {
 public:
  virtual ~LoggerEngine() {}
  // Writes one line; returns what the underlying write returned (negative on
  // failure). The level is not filtered here: the caller has done that.
  virtual int write(int32_t level, const char* message, const char* tag) = 0;
};

// A sink over a stdio stream that it owns: the destructor flushes and
// closes it. Each line is one fprintf call, which keeps lines from several
// threads whole on a line-buffered stream.
class FileLoggerEngine : public LoggerEngine {
 public:
  explicit FileLoggerEngine(FILE* out) : out_(out) {}
  ~FileLoggerEngine() override;
  FileLoggerEngine(const FileLoggerEngine&) = delete;
  FileLoggerEngine& operator=(const FileLoggerEngine&) = delete;

  // Returns -1 without writing for a level outside 0..4.
  int write(int32_t level, const char* message, const char* tag) override;

 private:
  FILE* out_;
};

// The process-wide engine over standard error, and the default level.
LoggerEngine* default_log_engine();
int32_t default_log_level();

// A plain record: the highest level it writes, the engine (not owned) and
// the tag (not copied; tags are literals that live for the process).
struct Logger {
  int32_t level;
  LoggerEngine* engine;
  const char* tag;

  // A null tag is a programming error: one ERROR line tagged "INIT" is
  // written and the process exits with status 255.
  explicit Logger(const char* tag);
  Logger();
  ~Logger() {}

  bool enabled(int32_t at) const { return level >= at; }
  // Formats the message (at most 4095 bytes kept) and writes it when this
  // logger's level admits `at`.
  void log(int32_t at, const char* format, ...) const __attribute__((format(printf, 3, 4)));
};

// The plain-line road: the program's own texts (run log, summary, profile
// report, progress, usage, the messages of main and the readers) written as
// they are, with no time, tag or level, on the default engine's stream
// (standard error). base/message.h is its face for callers.
void log_plain(const char* format, va_list ap);
// The stream of the plain-line road, for dumpers that write to a FILE*.
FILE* log_plain_stream();
// Writes `text` on the plain-line road's descriptor with write(2), past the
// stream's buffer, whole: texts from different threads never interleave
// (one process-wide mutex). For the walkers' progress lines.
void log_plain_whole(const char* text);
