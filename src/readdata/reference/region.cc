#include "readdata/reference/region.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/message.h"

namespace {

enum class Num { kNone, kOk, kBad };

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A comma that groups digits as a genome browser shows a position
// ("1,000"): a digit before it, exactly three digits after it, and no
// digit after those.
bool groupingComma(const char* comma) {
  return isDigit(comma[1]) && isDigit(comma[2]) && isDigit(comma[3]) && !isDigit(comma[4]);
}

// Reads an unsigned decimal the way "%u" would (leading white space, an
// optional '+'), with its digits optionally grouped in threes by commas
// ("1,000"), except that a '-' sign, a value past 2^32 - 1 or a comma
// that groups no three digits ("1,00") is refused instead of silently
// wrapping or ending the number.
Num readPosition(const char*& p, uint32_t* value) {
  const char* s = p;
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') {
    negative = *s == '-';
    ++s;
  }
  if (!isDigit(*s)) return Num::kNone;
  if (negative) return Num::kBad;
  uint64_t v = 0;
  int groupDigits = 0;  // digits since the number's start or its last comma
  bool grouped = false;
  for (;; ++s) {
    if (*s == ',') {
      if (!groupingComma(s) || groupDigits > 3 || (grouped && groupDigits != 3)) return Num::kBad;
      grouped = true;
      groupDigits = 0;
      continue;
    }
    if (!isDigit(*s)) break;
    ++groupDigits;
    v = v * 10 + static_cast<uint64_t>(*s - '0');
    if (v > kOpenEnd) return Num::kBad;
  }
  *value = static_cast<uint32_t>(v);
  p = s;
  return Num::kOk;
}

bool onlySpace(const char* s) {
  for (; *s; ++s)
    if (!std::isspace(static_cast<unsigned char>(*s))) return false;
  return true;
}

// Coordinates after the last ':'; fills start and end.
bool parseCoordinates(const char* p, uint32_t* start, uint32_t* end) {
  *start = 0;
  *end = kOpenEnd;
  if (onlySpace(p)) return true;
  uint32_t first = 0;
  if (readPosition(p, &first) != Num::kOk) return false;
  if (first == 0) return false;
  *start = first - 1;
  char sep = *p;
  if (sep == '\0') {
    *end = first;
  } else if (sep == '-' || sep == '+') {
    ++p;
    uint32_t second = 0;
    switch (readPosition(p, &second)) {
      case Num::kBad:
        return false;
      case Num::kNone:
        break;  // open to the end of the contig
      case Num::kOk:
        if (sep == '-') {
          *end = second;
        } else {
          uint64_t e = uint64_t{*start} + second;
          if (e > kOpenEnd) return false;
          *end = static_cast<uint32_t>(e);
        }
        break;
    }
  } else {
    return false;
  }
  // Nothing may follow the coordinates: "1-2O0" is no region ending at 2.
  return onlySpace(p) && *end >= *start;
}

}  // namespace

bool parseRegion(Interval* out, char* text) {
  out->contig = text;
  out->start = 0;
  out->end = kOpenEnd;
  char* colon = std::strrchr(text, ':');
  if (!colon) return true;
  size_t nameLen = static_cast<size_t>(colon - text);
  bool noCoor = nameLen == std::strlen(kNoCoorContig) &&
                std::memcmp(text, kNoCoorContig, nameLen) == 0;
  if (!noCoor && !parseCoordinates(colon + 1, &out->start, &out->end)) return false;
  *colon = '\0';
  return true;
}

std::string formatRegion(const Interval& iv) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s:%u-%u", iv.contig, iv.start + 1, iv.end);
  return buf;
}

namespace {

// The comma at `comma` ends the piece starting at `piece` unless it stands
// between digits of a coordinate: it follows a ':' with only coordinate
// characters between the last ':' and it, and the digits after it do not
// end in a ':' (a contig named by digits, with coordinates). So
// "chr1:1,000-2,000" is one region, "chr1:1-5,chr2" and "chr1:1-5,200:1-9"
// are two, and "chr1:1,00" is a malformed position rather than chr1:1 and
// a contig "00".
bool separatesRegions(const char* piece, const char* comma) {
  if (comma == piece || !isDigit(comma[-1]) || !isDigit(comma[1])) return true;
  const char* after = comma + 1;
  while (isDigit(*after)) ++after;
  if (*after == ':') return true;
  for (const char* p = comma - 1;; --p) {
    if (*p == ':') return false;
    if (p == piece || !(isDigit(*p) || *p == ',' || *p == '-' || *p == '+' ||
                        std::isspace(static_cast<unsigned char>(*p))))
      return true;
  }
}

}  // namespace

bool parseRegionList(char* text, const std::function<void(const Interval&)>& add) {
  char* piece = text;
  while (piece) {
    char* comma = std::strchr(piece, ',');
    while (comma && !separatesRegions(piece, comma)) comma = std::strchr(comma + 1, ',');
    if (comma) *comma = '\0';
    Interval iv;
    if (!parseRegion(&iv, piece)) {
      print_message("Failed to parse interval string %s\n", piece);
      return false;
    }
    if (*iv.contig) add(iv);
    piece = comma ? comma + 1 : nullptr;
  }
  return true;
}

int parseShardList(char* text, IntervalMap& map) {
  return parseRegionList(text, [&map](const Interval& iv) {
    auto it = map.try_emplace(iv.contig).first;
    it->second.push_back({it->first.c_str(), iv.start, iv.end});
  }) ? 1 : 0;
}

long normalizeIntervalMap(IntervalMap& map) {
  long kept = 0;
  for (auto it = map.begin(); it != map.end();) {
    std::vector<Interval>& ivs = it->second;
    if (ivs.empty()) {
      it = map.erase(it);
      continue;
    }
    std::sort(ivs.begin(), ivs.end(), [](const Interval& a, const Interval& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    std::vector<Interval> out;
    for (const Interval& iv : ivs) {
      if (iv.start >= iv.end) continue;
      if (!out.empty() && iv.start <= out.back().end) {
        out.back().end = std::max(out.back().end, iv.end);
      } else {
        out.push_back(iv);
      }
    }
    kept += static_cast<long>(out.size());
    ivs = std::move(out);
    ++it;
  }
  return kept;
}
