/*
 * Cuts a table row into fields inside the caller's buffer and turns single fields into numbers;
 * the fields are usable only while that buffer lives, and the saved copy of the line serves the
 * error messages.
 */
#include "readdata/reads/qualcal_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/message.h"
#include "base/parse.h"

namespace qualcal {

bool splitRow(char* line, size_t expected, RowFields& row) {
  char* begin = line;
  while (*begin && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  char* end = begin + std::strlen(begin);
  while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
  *end = 0;
  // Copied before the loop writes NULs over the tabs, so a message can still show the whole row.
  row.line = begin;
  row.fields.clear();
  row.fields.push_back(begin);
  // Tabs at the ends went with the trim, so "a\t\tb\t" gives three fields: "a", "" and "b".
  for (char* p = begin; *p; ++p) {
    if (*p != '\t') continue;
    *p = 0;
    row.fields.push_back(p + 1);
  }
  if (row.fields.size() == expected) return true;
  print_message("Error: there should be %zu tokens in this line: %s\n", expected,
          row.line.c_str());
  return false;
}

namespace {
// The constant false lets the number readers chain it after ||, where it runs just when parsing
// returned nonzero.
bool bad(const char* text, const std::string& line) {
  print_message("Error: invalid number %s in this line: %s\n", text, line.c_str());
  return false;
}
}  // namespace

bool rowInt(const char* text, const std::string& line, int32_t* value, int32_t min,
            int32_t max) {
  return parse_whole_int(text, value, min, max) == 0 || bad(text, line);
}

bool rowLong(const char* text, const std::string& line, int64_t* value, int64_t min,
             int64_t max) {
  return parse_whole_long(text, value, min, max) == 0 || bad(text, line);
}

bool rowDouble(const char* text, const std::string& line, double* value) {
  return parse_whole_double(text, value) == 0 || bad(text, line);
}

}  // namespace qualcal
