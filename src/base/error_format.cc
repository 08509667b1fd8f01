/*
 * Counts the message formats registered in a linker section, maps a format to its numbered
 * replacement and lists both. One catalogue is built from the section before main and is only read
 * afterwards, which is why lookups need no lock. The constructor fills two hash maps and, beside
 * them, two vectors of keys in first-seen order; query walks the vectors, so its output does not
 * depend on hash order. error_format and query_error_format are thin entries to that shared
 * catalogue.
 */
#include "base/error_format.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/env_tunables.h"

// The registered places: the linker gathers every KORV_ERROR_FORMAT
// pointer into the section err_fmt and marks its bounds with these
// symbols. They are weak so that a program without any place still links
// (both are null then).
extern "C" {
extern const char* const __start_err_fmt[] __attribute__((weak));
extern const char* const __stop_err_fmt[] __attribute__((weak));
}

namespace {

// Replacement texts, "N) format", null-terminated. None are defined.
const char* const kNumberedFormats[] = {nullptr};

// Keeps repeated texts, one element per registered place, because the constructor counts places by
// counting elements.
std::vector<const char*> catalogue_places() {
  std::vector<const char*> places;
  if (__start_err_fmt && __stop_err_fmt)
    for (const char* const* p = __start_err_fmt; p < __stop_err_fmt; ++p) places.push_back(*p);
  return places;
}

// Being a function-local static, the catalogue is built on first use, so a static initialiser
// elsewhere that runs before startup_catalog still gets a complete one.
const error_catalog& process_catalog() {
  static const error_catalog catalog(kNumberedFormats, catalogue_places());
  return catalog;
}

// Builds the catalogue before main, while only one thread exists.
[[maybe_unused]] const error_catalog& startup_catalog = process_catalog();

}  // namespace

size_t error_text_hash::operator()(const std::string& text) const {
  uint64_t h = 0;
  // Bytes from 0x80 up count as negative and wrap modulo 2^64, whatever the signedness of plain
  // char. "ab" gives 97 * 131 + 98 = 12805.
  for (char c : text) h = h * 131 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
  return static_cast<size_t>(h);
}

// Keeps one row of the distance table: before pass i, row[j] is the distance from the first i - 1
// bytes of a to the first j of b. diag saves the upper-left value that the pass has already
// overwritten. For "ab" and "b" the row goes from 0 1 to 1 1 to 2 1, so the distance is 1.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      size_t subst = diag + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({up + 1, row[j - 1] + 1, subst});
      diag = up;
    }
  }
  return row[b.size()];
}

error_catalog::error_catalog(const char* const* numbered,
                             const std::vector<const char*>& places)
    : count_(10), numbered_(10) {
  count_.max_load_factor(1.0);
  numbered_.max_load_factor(1.0);
  for (const char* const* e = numbered; *e; ++e) {
    const char* paren = std::strchr(*e, ')');
    // An entry that ends at its ')' is skipped too, as paren + 2 would point past its terminating
    // null.
    if (!paren || paren[1] == '\0') continue;
    std::string key(paren + 2);
    // The key is the text after ") ", so "12) cannot open" is found by "cannot open". A later
    // entry with the same key replaces the earlier one but keeps its place in the order.
    auto [it, inserted] = numbered_.insert_or_assign(key, *e);
    if (inserted) numbered_order_.push_back(key);
  }
  for (const char* p : places) {
    auto [it, inserted] = count_.try_emplace(p, 0);
    if (inserted) count_order_.push_back(p);
    ++it->second;
  }
}

int error_catalog::places(const std::string& text) const {
  auto it = count_.find(text);
  return it == count_.end() ? 0 : it->second;
}

int error_catalog::total_places() const {
  int n = 0;
  for (const auto& [text, count] : count_) n += count;
  return n;
}

// The search builds a std::string from format, which therefore must not be null. A hit returns the
// whole entry, with its number.
const char* error_catalog::lookup(const char* format) const {
  auto it = numbered_.find(format);
  if (it == numbered_.end() || it->second == nullptr) return format;
  return it->second;
}

void error_catalog::query(FILE* out, long top) const {
  // (number, text), ordered by number; equal numbers keep insertion order.
  std::vector<std::pair<long, std::string>> list;
  for (const std::string& key : numbered_order_) {
    const char* entry = numbered_.at(key);
    // Stays -1 for an entry without a digit, which is then listed among the unnumbered formats.
    long number = -1;
    if (entry) {
      const char* digit = std::strpbrk(entry, "0123456789");
      if (digit) number = std::strtol(digit, nullptr, 10);
    }
    list.emplace_back(number, key);
  }
  std::vector<std::string> unnumbered;
  for (const std::string& text : count_order_) {
    auto it = numbered_.find(text);
    if (it == numbered_.end() || it->second == nullptr) unnumbered.push_back(text);
  }
  // Formats used in more places come first; equal counts keep their first-seen order.
  std::stable_sort(unnumbered.begin(), unnumbered.end(),
                   [&](const std::string& a, const std::string& b) {
                     return count_.at(a) > count_.at(b);
                   });
  for (std::string& text : unnumbered) list.emplace_back(-1, std::move(text));
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  for (const auto& [number, text] : list)
    if (number >= 0) std::fprintf(out, "%d\t%s\n", static_cast<int>(number), text.c_str());
  for (const auto& [number, text] : list) {
    if (number >= 0) continue;
    std::fprintf(out, "%d\t%s\n", static_cast<int>(number), text.c_str());
    // Holds one key per distance, and a later key at the same distance replaces the earlier.
    // Trimming from the far end keeps the top smallest: with top 1 and distances 7, 3, 5, only 3
    // remains. A top of zero or less leaves it empty.
    std::map<size_t, std::string> nearest;
    for (const std::string& key : numbered_order_) {
      nearest[edit_distance(text, key)] = key;
      while (static_cast<long>(nearest.size()) > top && !nearest.empty())
        nearest.erase(std::prev(nearest.end()));
    }
    for (const auto& [distance, key] : nearest) std::fprintf(out, "???\t%s\n", key.c_str());
  }
}

const char* error_format(const char* format) { return process_catalog().lookup(format); }

void query_error_format(FILE* out) {
  process_catalog().query(out, startup_env_tunables().match_error_format_top);
}

const error_catalog& error_format_catalog() { return process_catalog(); }
