/*
 * Passes printf-style text, and the stream itself, through from base/logging.
 */
#include "base/message.h"

#include <cstdarg>

#include "base/logging.h"

void print_message(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  log_plain(format, ap);
  va_end(ap);
}

FILE* message_stream() { return log_plain_stream(); }
