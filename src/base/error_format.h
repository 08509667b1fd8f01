#pragma once
// The catalogue of message formats that are filled in at run time and shown
// to the user (invalid option values, out-of-range values, files that cannot
// be opened/read/closed, truncated index files).
//
// A reporting place formats its message with error_format(its format)
// instead of the literal, so a numbered replacement text can be swapped in
// without touching the place. No replacement texts are defined, so today
// every format comes back unchanged. Each catalogued place is counted in the
// central table in error_format.cc; a new reporting place adds itself there.

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

// The replacement text for `format`, or `format` itself (same pointer) when
// there is none. Lock-free; callable from any thread.
const char* error_format(const char* format);

// Prints the catalogue to `out` (the driver passes stderr): one
// "%d\t%s\n" line per distinct format, numbered ones first, and after each
// unnumbered one its nearest numbered formats as "???\t%s\n" lines. How many
// nearest formats: the environment variable match_error_format_top (strtol,
// default 1), read at the first call and kept. Main thread only.
void query_error_format(FILE* out);

// error_format() filled in with printf arguments, for places that throw
// their message rather than print it.
std::string error_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Hash of a catalogue text: h = h * 131 + (signed char)c over its bytes.
struct error_text_hash {
  size_t operator()(const std::string& text) const;
};

// The catalogue proper; the process-wide one is built at start-up from the
// central tables. Read-only after construction.
class error_catalog {
 public:
  // `numbered`: null-terminated array of entries "N) format"; an entry
  // without ')' is skipped. `places`: one format pointer per place of use.
  error_catalog(const char* const* numbered, const std::vector<const char*>& places);

  const char* lookup(const char* format) const;
  // Writes the listing described at query_error_format with `top` nearest
  // formats per unnumbered one.
  void query(FILE* out, long top) const;

 private:
  using text_map_int = std::unordered_map<std::string, int, error_text_hash>;
  using text_map_entry = std::unordered_map<std::string, const char*, error_text_hash>;
  text_map_int count_;
  text_map_entry numbered_;
  // Keys in first-seen order, so that ties in the listing are stable.
  std::vector<std::string> count_order_;
  std::vector<std::string> numbered_order_;
};

// Levenshtein distance over bytes (unit cost for insert, delete, substitute).
size_t edit_distance(const std::string& a, const std::string& b);
