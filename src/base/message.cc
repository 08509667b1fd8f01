#include "base/message.h"

#include <cstdarg>

void print_message(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
}

FILE* message_stream() { return stderr; }
