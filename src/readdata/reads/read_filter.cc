/*
 * Holds the table from filter name to builder and the number parsing that filters share for their
 * options. Builders enter through registerReadFilterBuilder while statics are constructed;
 * afterwards callers look them up through the const reference. Both readNumber overloads parse
 * into a local, let accepted() print any refusal, and store the result only on success.
 */
#include "readdata/reads/read_filter.h"

#include <cerrno>

#include "base/error_format.h"
#include "base/message.h"
#include "base/parse.h"
#include "readdata/reference/range_refusal.h"

namespace {
// Built ahead of the default-priority statics so that builders in any
// source file can register from their constructors.
ReadFilterRegistry registry __attribute__((init_priority(112)));
}  // namespace

ReadFilter::~ReadFilter() = default;
Read* ReadFilter::getPending() { return nullptr; }
// Succeeds whatever the text, so a filter that does not override this ignores its options instead
// of refusing them.
bool ReadFilter::parseOptions(const char*) { return true; }

namespace {

// Prints the refusal of a parse_whole_* code; true for code 0.
bool accepted(int code, const std::string& filter, const std::string& key, const std::string& text,
              const std::string& low, const std::string& high) {
  if (code == 0) return true;
  if (code == EINVAL)
    print_message("%s", KORV_ERROR_MESSAGE("%s: Invalid %s value %s\n", filter.c_str(), key.c_str(), text.c_str())
                            .c_str());
  else
    print_message("%s\n", outOfRangeText(filter, key, text, low, high).c_str());
  return false;
}

}  // namespace

bool ReadFilter::readNumber(const std::string& key, const std::string& text, int32_t low, int32_t high,
                            int32_t* value) const {
  int32_t read = 0;
  if (!accepted(parse_whole_int(text.c_str(), &read, low, high), name, key, text, std::to_string(low),
                std::to_string(high)))
    return false;
  *value = read;
  return true;
}

bool ReadFilter::readNumber(const std::string& key, const std::string& text, double low, double high,
                            double* value) const {
  double read = 0;
  // The range check uses the full doubles; only the message shortens them, with %g showing a bound
  // of 0.12345678 as 0.123457.
  if (!accepted(parse_whole_double(text.c_str(), &read, low, high), name, key, text, format_text("%g", low),
                format_text("%g", high)))
    return false;
  *value = read;
  return true;
}

const ReadFilterRegistry& readFilterRegistry() { return registry; }

void registerReadFilterBuilder(const char* name, ReadFilterBuilder* builder) {
  registry[name] = builder;
}
