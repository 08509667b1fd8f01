#include "base/error.h"

#include <cstdarg>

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

void report_error(const std::exception& e, FILE* out) {
  std::string line = error_line(e);
  std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
}

std::string format_text(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n));
    std::vsnprintf(text.data(), text.size() + 1, format, ap2);
  }
  va_end(ap2);
  return text;
}
