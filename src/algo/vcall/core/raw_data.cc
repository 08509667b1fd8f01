/*
 * Turns the annotation texts of several records into one merged text per key. A successful
 * accumulate() parses the text as strict decimals and adds it to the object's state, and format()
 * writes that state out. The median and sum kinds ignore the allele map; the allele-specific kinds
 * cut the text at '|' and ',' and let the map route an input allele's numbers to its output
 * allele's slot.
 */
#include "algo/vcall/core/raw_data.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Numbers in annotation texts are decimal: a leading zero is not octal, and
// hexadecimal forms, "nan" and "inf" are not numbers.
bool isDecimalNumberChar(char c) {
  // A character filter alone: "1-2" passes here and is refused in parseDouble, where strtod stops
  // before the end.
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// The whole of [text, text + len) as one decimal number; an empty text is 0.
bool parseDouble(const char* text, size_t len, double& v) {
  if (len == 0) {
    v = 0;
    return true;
  }
  for (size_t i = 0; i < len; ++i)
    if (!isDecimalNumberChar(text[i])) return false;
  // strtod needs a terminating zero, which the caller's range need not have.
  const std::string s(text, len);
  char* stop;
  errno = 0;
  v = std::strtod(s.c_str(), &stop);
  // An overflow such as "1e999" parses as infinity and is refused here.
  return stop == s.c_str() + s.size() && std::isfinite(v);
}

bool parseLong(const char* text, size_t len, long& v) {
  if (len == 0) return false;
  for (size_t i = 0; i < len; ++i)
    if (!((text[i] >= '0' && text[i] <= '9') || text[i] == '+' || text[i] == '-')) return false;
  const std::string s(text, len);
  char* stop;
  errno = 0;
  v = std::strtol(s.c_str(), &stop, 10);
  return stop == s.c_str() + s.size() && errno != ERANGE;
}

// True for an empty text, so an empty value, read as 0, still counts as an integer; a signed "-3"
// does not.
bool allDigits(const char* text, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

int saturatingAdd(int a, long b) {
  const long s = long(a) + b;
  return int(std::clamp(s, long(INT_MIN), long(INT_MAX)));
}

// "%d" of the truncated value when `integral`, else "%.3f". The truncated
// value is kept inside 64 bits, so a huge sum cannot overflow the format.
std::string formatNumber(double v, bool integral) {
  // The largest double has 309 digits before the point, so "%.3f" fits in 400 bytes.
  char buf[400];
  if (integral) {
    const double t = std::trunc(std::clamp(v, -9.2e18, 9.2e18));
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(t));
  } else {
    std::snprintf(buf, sizeof buf, "%.3f", v);
  }
  return buf;
}

// Pieces of [text, text + len) between the separators; a trailing separator
// leaves a final empty piece.
std::vector<std::pair<const char*, size_t>> cut(const char* text, size_t len, char sep) {
  std::vector<std::pair<const char*, size_t>> pieces;
  size_t start = 0;
  // The step at i == len closes the last piece, so there is one piece more than separators and an
  // empty text gives one empty piece. The pieces point into the caller's text.
  for (size_t i = 0; i <= len; ++i) {
    if (i == len || text[i] == sep) {
      pieces.emplace_back(text + start, i - start);
      start = i + 1;
    }
  }
  return pieces;
}

}  // namespace

void MedianRawData::reset() {
  kind = -1;
  values.clear();
}

bool MedianRawData::accumulate(const std::vector<int>&, const char* text, size_t len) {
  double v;
  if (!parseDouble(text, len, v)) return false;
  values.push_back(v);
  // Kind 0 sticks: after "12", "1.5", "7" the result is still written with three decimals.
  if (kind != 0) kind = allDigits(text, len) ? 1 : 0;
  return true;
}

bool MedianRawData::format(std::string& key, std::string& value) {
  if (values.empty()) return false;
  // With 1, 2, 3, 4 the index is 4 / 2 = 2, giving 3.
  std::sort(values.begin(), values.end());
  value = formatNumber(values[values.size() / 2], kind != 0);
  key = name;
  return true;
}

void SumRawData::reset() {
  kind = -1;
  total = 0;
}

bool SumRawData::accumulate(const std::vector<int>&, const char* text, size_t len) {
  double v;
  if (!parseDouble(text, len, v)) return false;
  total += v;
  if (kind != 0) kind = allDigits(text, len) ? 1 : 0;
  return true;
}

bool SumRawData::format(std::string& key, std::string& value) {
  // Tells a site without values from one whose values sum to 0.
  if (kind == -1) return false;
  value = formatNumber(total, kind == 1);
  key = name;
  return true;
}

namespace {

bool addNumber(int& slot, const char* text, size_t len) {
  long v;
  if (!parseLong(text, len, v)) return false;
  slot = saturatingAdd(slot, v);
  return true;
}

bool addNumber(double& slot, const char* text, size_t len) {
  double v;
  // parseDouble would read an empty text as 0; a missing number in an allele's list is malformed
  // instead.
  if (len == 0 || !parseDouble(text, len, v)) return false;
  slot += v;
  return true;
}

void appendNumber(std::string& out, int v) { out += std::to_string(v); }

void appendNumber(std::string& out, double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  out += buf;
}

}  // namespace

template <typename T>
bool ASSumRawData<T>::accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) {
  const auto pieces = cut(text, len, '|');
  const size_t d = size_t(std::max(dim(), 0));
  for (size_t i = 0; i < alleleMap.size(); ++i) {
    if (alleleMap[i] < 0) continue;
    // Sized at the first allele the input has, so records that lack them all leave nothing for
    // format() to write.
    if (values.empty()) values.assign(d * alleleMap.size(), T());
    if (size_t(alleleMap[i]) >= pieces.size()) return false;
    if (values.size() < d * (i + 1)) return false;  // maps of different lengths
    const auto& piece = pieces[size_t(alleleMap[i])];
    const auto numbers = cut(piece.first, piece.second, ',');
    size_t k = 0;
    for (const auto& n : numbers) {
      // Checked before the write, so a surplus number cannot spill into the next allele's slots.
      // With d = 2, allele 1 owns indexes 2 and 3.
      if (k == d) return false;
      if (!addNumber(values[d * i + k], n.first, n.second)) return false;
      ++k;
    }
    if (k != d) return false;
  }
  return true;
}

template <typename T>
bool ASSumRawData<T>::format(std::string& key, std::string& value) {
  if (values.empty()) return false;
  // At least 1, because d is a divisor below. With d = 2, the values 1, 2, 3, 4 become "1,2|3,4".
  const size_t d = size_t(std::max(dim(), 1));
  value.clear();
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) value += i % d == 0 ? '|' : ',';
    appendNumber(value, values[i]);
  }
  key = name;
  return true;
}

template class ASSumRawData<int>;
template class ASSumRawData<double>;

void ASKVRawData::reset() {
  // Keys stay in the maps with a count of 0, which format() passes over.
  for (auto& m : maps)
    for (auto& [v, count] : m) count = 0;
}

bool ASKVRawData::accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) {
  const auto pieces = cut(text, len, '|');
  if (maps.size() < alleleMap.size()) maps.resize(alleleMap.size());
  for (size_t i = 0; i < alleleMap.size(); ++i) {
    if (alleleMap[i] < 0) continue;
    if (size_t(alleleMap[i]) >= pieces.size()) return false;
    const auto& piece = pieces[size_t(alleleMap[i])];
    // An allele without a histogram is valid; cutting its empty text would give one piece and fail
    // the pair check.
    if (piece.second == 0) continue;
    const auto numbers = cut(piece.first, piece.second, ',');
    if (numbers.size() % 2 != 0) return false;
    for (size_t k = 0; k < numbers.size(); k += 2) {
      long v, count;
      if (!parseLong(numbers[k].first, numbers[k].second, v) ||
          !parseLong(numbers[k + 1].first, numbers[k + 1].second, count))
        return false;
      if (v < INT_MIN || v > INT_MAX) return false;
      int& slot = maps[i][int(v)];
      slot = saturatingAdd(slot, count);
    }
  }
  return true;
}

bool ASKVRawData::format(std::string& key, std::string& value) {
  if (maps.empty()) return false;
  value.clear();
  for (size_t i = 0; i < maps.size(); ++i) {
    if (i) value += '|';
    bool first = true;
    for (const auto& [v, count] : maps[i]) {
      // Counts 10:2, 12:0, 15:1 are written as "10,2,15,1".
      if (count == 0) continue;
      if (!first) value += ',';
      first = false;
      value += std::to_string(v);
      value += ',';
      value += std::to_string(count);
    }
  }
  key = name;
  return true;
}
