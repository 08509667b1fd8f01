/*
 * Parses a whole option text as a decimal integer: errno is cleared first because strtol sets it
 * only on failure, and empty text, trailing characters and overflow are refused before the minimum
 * is tested.
 */
#include "algo/preprocess/dedup/dedup_options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "algo/options.h"

int32_t strictOptionInt(const std::string& algo, const char* option, const char* text,
                        int32_t min) {
  errno = 0;
  char* stop = nullptr;
  long v = text ? std::strtol(text, &stop, 10) : 0;
  if (!text || stop == text || *stop || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
    throwInvalidOptionValue(algo, option, text ? text : "");
  if (v < min)
    throwOptionOutOfRange(algo, option, text, std::to_string(min).c_str(), "2147483647");
  return static_cast<int32_t>(v);
}
