#pragma once
// Row handling of the recalibration table text: trimming, cutting at tabs
// and reading numbers, with the reader's messages on stderr.

#include <cstdint>
#include <string>
#include <vector>

namespace qualcal {

struct RowFields {
  std::string line;            // the trimmed line, for messages
  std::vector<char*> fields;   // point into the caller's buffer
};

// Trims C-locale white space (CR included) at both ends of `line` in place
// and cuts it at every tab, keeping empty fields. A field count other than
// `expected` prints "Error: there should be <expected> tokens in this line:
// <line>" and gives false.
bool splitRow(char* line, size_t expected, RowFields& row);

// Whole-field numbers: the text must be a number and nothing else. Out of
// [min, max] or malformed prints "Error: invalid number <text> in this
// line: <line>" and gives false.
bool rowInt(const char* text, const std::string& line, int32_t* value, int32_t min,
            int32_t max);
bool rowLong(const char* text, const std::string& line, int64_t* value, int64_t min,
             int64_t max);
bool rowDouble(const char* text, const std::string& line, double* value);

}  // namespace qualcal
