#include "algo/preprocess/dedup/dedup_options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "base/error_format.h"

namespace {
std::string withoutNewline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}
}  // namespace

int32_t strictOptionInt(const std::string& algo, const char* option, const char* text,
                        int32_t min) {
  errno = 0;
  char* stop = nullptr;
  long v = text ? std::strtol(text, &stop, 10) : 0;
  if (!text || stop == text || *stop || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
    throw std::invalid_argument(withoutNewline(KORV_ERROR_MESSAGE(
        "%s: Invalid %s value %s\n", algo.c_str(), option, text ? text : "")));
  if (v < min)
    throw std::invalid_argument(withoutNewline(
        KORV_ERROR_MESSAGE("%s: %s val %s is out of range [%s, %s]\n", algo.c_str(), option, text,
                           std::to_string(min).c_str(), "2147483647")));
  return static_cast<int32_t>(v);
}
