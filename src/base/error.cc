/*
 * Reduces a caught exception to one printed line and a kind, and builds strings by printf rules.
 * error_line and error_kind test for ComponentError first, since it carries its own detail and
 * kind, and otherwise fall back on what() and the standard type. report_error passes the line
 * through the one shared filter, held in an atomic pointer, before printing it. format_text and
 * append_format both do their work through vformat_text.
 */
#include "base/error.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

std::string withoutTrailingNewlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::input: return "input";
    case ErrorKind::output: return "output";
    case ErrorKind::usage: return "usage";
    case ErrorKind::internal: return "internal";
  }
  return "internal";
}

// The base class is initialised first, from a copy of detail, so the move into detail_ comes after
// its last other use.
ComponentError::ComponentError(ErrorKind kind, std::string component, std::string detail,
                               const std::string& summary)
    : std::runtime_error(summary.empty() ? withoutTrailingNewlines(detail) : summary),
      kind_(kind),
      component_(std::move(component)),
      detail_(withoutTrailingNewlines(std::move(detail))) {}

std::string error_line(const std::exception& e) {
  if (const auto* c = dynamic_cast<const ComponentError*>(&e)) return c->detail();
  return withoutTrailingNewlines(e.what());
}

ErrorKind error_kind(const std::exception& e) {
  if (const auto* c = dynamic_cast<const ComponentError*>(&e)) return c->kind();
  if (dynamic_cast<const std::invalid_argument*>(&e)) return ErrorKind::usage;
  return ErrorKind::internal;
}

namespace {
std::atomic<report_filter> g_report_filter{nullptr};
}  // namespace

void set_report_filter(report_filter filter) { g_report_filter.store(filter); }

void report_error(const std::exception& e, FILE* out) {
  std::string line = error_line(e);
  if (report_filter filter = g_report_filter.load()) line = filter(line);
  std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
}

std::string vformat_text(const char* format, va_list args) {
  // Report rows are short: one pass into the stack, a second only when
  // the text does not fit.
  char small[256];
  // The first vsnprintf uses up args, so a second pass needs a copy taken beforehand.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  std::string text;
  if (n > 0 && static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else if (n > 0) {
    // n leaves out the terminating null: 255 characters fit in small, 256 come here. The extra
    // byte in the size lets vsnprintf write its null over the string's own.
    text.resize(static_cast<size_t>(n));
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}

std::string format_text(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = vformat_text(format, ap);
  va_end(ap);
  return text;
}

void append_format(std::string& out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  out += vformat_text(format, ap);
  va_end(ap);
}

std::string errno_text(int err) { return std::strerror(err ? err : EIO); }
