#include "base/error_format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

// Replacement texts, "N) format", null-terminated. None are defined.
const char* const kNumberedFormats[] = {nullptr};

// Every catalogued format with the number of places that report it. A place
// that starts reporting one of these (or a new text) counts itself here.
struct catalogued_format {
  const char* format;
  int places;
};

const catalogued_format kCatalogue[] = {
    {"%s: Invalid %s value %s\n", 38},
    {"%s: Invalid %s value %s.\n", 18},
    {"%s: %s val %s is out of range\n", 15},
    {"%s: %s val %s is out of range [%s, %s]\n", 11},
    {"%s: %s value %s is out of range [%s, %s].\n", 9},
    {"%s: %s value %s is out of range.\n", 9},
    {"Failed to read index file %s, corrupted/truncated file at offset %ld\n", 8},
    {"Failed to open file %s: %s", 3},
    {"Failed to read file %s: %s", 2},
    {"%s: Failed to parse training data source %s\n", 1},
    {"%s: Unknown detector %s\n", 1},
    {"Failed to close file %s: %s", 1},
    {"%s: Unknown option keys: %s\n", 1},
    {"Fork failed", 1},
};

std::vector<const char*> catalogue_places() {
  std::vector<const char*> places;
  for (const catalogued_format& f : kCatalogue)
    for (int i = 0; i < f.places; ++i) places.push_back(f.format);
  return places;
}

const error_catalog& process_catalog() {
  static const error_catalog catalog(kNumberedFormats, catalogue_places());
  return catalog;
}

// Builds the catalogue before main, while only one thread exists.
[[maybe_unused]] const error_catalog& startup_catalog = process_catalog();

}  // namespace

size_t error_text_hash::operator()(const std::string& text) const {
  uint64_t h = 0;
  for (char c : text) h = h * 131 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
  return static_cast<size_t>(h);
}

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
    if (!paren || paren[1] == '\0') continue;
    std::string key(paren + 2);
    auto [it, inserted] = numbered_.insert_or_assign(key, *e);
    if (inserted) numbered_order_.push_back(key);
  }
  for (const char* p : places) {
    auto [it, inserted] = count_.try_emplace(p, 0);
    if (inserted) count_order_.push_back(p);
    ++it->second;
  }
}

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
  static const long top = [] {
    const char* v = std::getenv("match_error_format_top");
    return v ? std::strtol(v, nullptr, 10) : 1L;
  }();
  process_catalog().query(out, top);
}

std::string error_message(const char* format, ...) {
  const char* fmt = error_format(format);
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n));
    std::vsnprintf(text.data(), text.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  return text;
}
