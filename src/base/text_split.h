#pragma once
// Cutting texts at separators. A separator is a text of one or more
// characters; fields are found left to right without overlap. An empty
// separator is a caller error: the whole text is then taken as one field.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Appends the fields between separators to `fields` (not cleared first).
// Empty fields are kept except an empty last field: with ",", "a,,b" gives
// a, "", b; ",a" gives "", a; "a," gives a; "" gives nothing.
void split(const char* text, const char* sep, std::vector<std::string>& fields);

// As split, but in place: writes a NUL over the first byte of each
// separator and appends a pointer to the start of each field. The pointers
// point into `text`, which must outlive them.
void split_inplace(char* text, const char* sep, std::vector<char*>& fields);

// At the first separator: head := text before it, tail := text after it.
// Without a separator head := text, tail := "".
void split_once(const char* text, const char* sep, std::string& head, std::string& tail);

// In-place form: *head := text; at the first separator writes a NUL over it,
// sets *tail just past it and returns the separator's length. Without a
// separator *tail := nullptr and the result is 0.
size_t split_once(char* text, const char* sep, char** head, char** tail);

// Cuts `text` into items at `item_sep` (as split) and each item at its first
// `kv_sep`; values[key] := value, so a later key wins. An item without the
// key/value separator is a key with an empty value. `values` is not cleared.
void parse_key_values(const char* text, const char* item_sep, const char* kv_sep,
                      std::map<std::string, std::string>& values);

// Whether two short texts (contig names, keys) are equal, without a library
// call: scans compare each record's name with the last one's, where a call
// per record costs more than the compare.
inline bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}
