#pragma once
// The one error road of the program. Library code that fails throws a
// ComponentError carrying who failed, the whole message for the user and
// the kind of failure; it prints nothing itself. The handler at the top
// (the driver before the stages, the task-failure path inside them) prints
// the message once with report_error. The exit status depends on when the
// failure happens, not on its kind: 1 before the stages, 255 inside one.
//
// Other exceptions take the same road: their what() is the message, minus
// trailing newlines (several catalogued formats end in one). Option errors
// of algos stay std::invalid_argument texts that begin with the algo name.

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

enum class ErrorKind {
  input,     // an input is missing, unreadable or malformed
  output,    // an output cannot be created, written, flushed or closed
  usage,     // the command line or an option value is wrong
  internal,  // a broken invariant: a fault of the program, not of its user
};

// "input", "output", "usage" or "internal".
const char* error_kind_name(ErrorKind kind);

class ComponentError : public std::runtime_error {
 public:
  // `component` names the reporter ("BAM", "FASTA", an algo name); it is
  // for tests and logs and is not added to the message. `detail` is the
  // message as the user reads it: one or more whole lines, without the
  // final newline (trailing newlines are dropped). what() is `summary`
  // when given, else the detail: some readers throw a short category text
  // ("file read error") that callers may test, beside the line that
  // explains it.
  ComponentError(ErrorKind kind, std::string component, std::string detail,
                 const std::string& summary = {});

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& component() const noexcept { return component_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  ErrorKind kind_;
  std::string component_;
  std::string detail_;
};

// The message of `e` as it is printed: a ComponentError's detail, else
// what() without its trailing newlines.
std::string error_line(const std::exception& e);

// The kind of `e`: a ComponentError's own; std::invalid_argument is a
// usage error; any other exception counts as internal.
ErrorKind error_kind(const std::exception& e);

// Prints error_line(e), passed through the report filter when one is set,
// and one newline to `out` (the handlers pass stderr) and flushes it.
void report_error(const std::exception& e, FILE* out);

// Sets the filter report_error passes each message through before it is
// printed (null: none): the driver's, which names every file a run writes
// for an output as the output the user gave. Set once, before any thread
// that may fail starts; the filter must be thread-safe.
using report_filter = std::string (*)(const std::string& message);
void set_report_filter(report_filter filter);

// printf into a std::string, for messages and report lines built from
// formats; never cut. A format error gives an empty text (or appends
// nothing). These are the program's only printf-to-string helpers.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformat_text(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
void append_format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The system's text for an errno value (strerror); 0, left by a failure
// that set no errno (a short read or write), reads as EIO.
std::string errno_text(int err);
