#pragma once
// The catalogue of message formats that are filled in at run time and shown
// to the user (invalid option values, out-of-range values, files that cannot
// be opened/read/closed, truncated index files).
//
// A reporting place takes its format through KORV_ERROR_FORMAT (or fills it
// with KORV_ERROR_MESSAGE) instead of using the literal. That registers the
// place: the macro leaves one pointer to the text in the linker section
// `err_fmt`, and the catalogue counts the section's entries at start-up, so
// --query_error_format lists exactly the places the program holds. It also
// returns the numbered replacement text, when one exists, so a text can be
// swapped without touching the place. No replacement texts are defined, so
// today every format comes back unchanged.
//
// A few places pass their format through error_format() without
// registering it; they add nothing to the catalogue.

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"

// Registers the calling place and returns error_format(text). `text` must be
// a string literal. For .cc files, outside templates and inline functions:
// the place is a function-local static of its own.
#define KORV_ERROR_FORMAT(text)                                                            \
  ([]() -> const char* {                                                                    \
    static const char* const korv_error_place                                               \
        __attribute__((used, section("err_fmt"), aligned(sizeof(void*)))) = "" text;        \
    return error_format(korv_error_place);                                                  \
  }())

// The registered format filled in with printf arguments, as a std::string;
// the arguments are checked against the literal at compile time.
#define KORV_ERROR_MESSAGE(text, ...) \
  (error_format_check(text, __VA_ARGS__), format_text(KORV_ERROR_FORMAT(text), __VA_ARGS__))

// Does nothing; lets the compiler check KORV_ERROR_MESSAGE's arguments.
inline void error_format_check(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void error_format_check(const char*, ...) {}

// The replacement text for `format`, or `format` itself (same pointer) when
// there is none. Lock-free; callable from any thread.
const char* error_format(const char* format);

// Prints the catalogue to `out` (the driver passes stderr): one
// "%d\t%s\n" line per distinct format, numbered ones first, and after each
// unnumbered one its nearest numbered formats as "???\t%s\n" lines. How many
// nearest formats: the environment variable match_error_format_top (strtol,
// default 1), read at the first call and kept. Main thread only.
void query_error_format(FILE* out);

// Hash of a catalogue text: h = h * 131 + (signed char)c over its bytes.
struct error_text_hash {
  size_t operator()(const std::string& text) const;
};

// The catalogue proper; the process-wide one is built at start-up from the
// registered places. Read-only after construction.
class error_catalog {
 public:
  // `numbered`: null-terminated array of entries "N) format"; an entry
  // without ')' is skipped. `places`: one format pointer per place of use.
  error_catalog(const char* const* numbered, const std::vector<const char*>& places);

  const char* lookup(const char* format) const;
  // How many places registered `text` (0 for a text none registered).
  int places(const std::string& text) const;
  // Every registered place.
  int total_places() const;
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

// The process-wide catalogue (built before main).
const error_catalog& error_format_catalog();

// Levenshtein distance over bytes (unit cost for insert, delete, substitute).
size_t edit_distance(const std::string& a, const std::string& b);
