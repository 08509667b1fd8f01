#include "shuffler/sam_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace shuffler {

namespace {

// POS and PNEXT: the splitter's regions and binary records hold 31 bits.
constexpr int64_t kMaxPos = 2147483647;
constexpr int64_t kMaxCigarOp = 268435455;  // 28 bits in a binary record

// A field's text for a message: at most 40 bytes, control bytes as \xNN.
std::string shown(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < 40; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > 40) out += "...";
  return out;
}

// Whether every byte of `s` lies in [lo, hi] (lo <= 128, hi <= 127), each
// byte first ORed with `fold`. SEQ and QUAL are most of a record's bytes:
// eight are tested at a time, with the borrow and carry tests of a 64-bit
// word (a byte below lo, or above hi, sets its top bit).
bool all_in(std::string_view s, unsigned char lo, unsigned char hi, unsigned char fold = 0) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kTops = 0x8080808080808080ULL;
  const char* p = s.data();
  size_t n = s.size();
  uint64_t bad = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    x |= kOnes * fold;
    bad |= ((x - kOnes * lo) & ~x) | (x + kOnes * (127 - hi)) | x;
  }
  bad &= kTops;
  for (; n > 0; ++p, --n) {
    unsigned char c = static_cast<unsigned char>(*p) | fold;
    bad |= c < lo || c > hi;
  }
  return bad == 0;
}

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Byte classes of the long fields, looked up rather than compared: SEQ
// (letters, '=' and '.') and the CIGAR operations, with those that take
// query bases marked apart.
enum : uint8_t { kSeqByte = 1, kCigarOp = 2, kQueryOp = 4 };
struct byte_classes {
  uint8_t of[256] = {};
  constexpr byte_classes() {
    for (int c = 'A'; c <= 'Z'; ++c) of[c] |= kSeqByte;
    for (int c = 'a'; c <= 'z'; ++c) of[c] |= kSeqByte;
    of[static_cast<int>('=')] |= kSeqByte;
    of[static_cast<int>('.')] |= kSeqByte;
    for (char c : {'M', 'I', 'D', 'N', 'S', 'H', 'P', '=', 'X', 'B'})
      of[static_cast<unsigned char>(c)] |= kCigarOp;
    for (char c : {'M', 'I', 'S', '=', 'X'}) of[static_cast<unsigned char>(c)] |= kQueryOp;
  }
};
constexpr byte_classes kClasses;

// Whether every byte of `s` has the class bit `bit`; no early exit.
bool all_of_class(std::string_view s, uint8_t bit) {
  uint8_t all = bit;
  for (char ch : s) all &= kClasses.of[static_cast<unsigned char>(ch)];
  return all != 0;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer of `s` (with one leading '+' or '-' when `sign`):
// false for anything else. `range_ok` tells whether it lies in [lo, hi].
bool read_int(std::string_view s, bool sign, int64_t lo, int64_t hi, int64_t* value,
              bool* range_ok) {
  size_t i = 0;
  bool negative = false;
  if (sign && !s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  int64_t v = 0;
  bool overflow = false;  // beyond 64 bits: out of every range
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return false;
    const int d = s[i] - '0';
    if (v > (INT64_MAX - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  if (negative) v = -v;
  *value = v;
  *range_ok = !overflow && v >= lo && v <= hi;
  return true;
}

// Why `s` is not an integer of [lo, hi], or empty.
std::string int_fault(const char* name, std::string_view s, bool sign, int64_t lo, int64_t hi,
                      int64_t* value) {
  bool in_range = false;
  if (!read_int(s, sign, lo, hi, value, &in_range))
    return std::string(name) + " " + shown(s) + " is not a number";
  if (!in_range)
    return std::string(name) + " " + shown(s) + " out of range " + std::to_string(lo) + " to " +
           std::to_string(hi);
  return "";
}

std::string bad_byte(const char* name, char ch) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "byte 0x%02X in %s", static_cast<unsigned char>(ch), name);
  return buf;
}

// The first byte of `s` outside [lo, hi] as "byte 0xNN in NAME".
std::string byte_fault(const char* name, std::string_view s, unsigned char lo, unsigned char hi) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < lo || c > hi) return bad_byte(name, ch);
  }
  return "";
}

// A floating-point number as a reader's strtod takes it, whole (and
// without the white space strtod would skip).
bool is_float(std::string_view s) {
  if (s.empty() || s.size() > 63 || s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r')) return false;
  char buf[64];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  char* end = nullptr;
  std::strtod(buf, &end);
  return end == buf + s.size();
}

// The range of an integer of an array type (or of 'i' tags); false for
// another type.
bool int_type_range(char type, int64_t* lo, int64_t* hi) {
  switch (type) {
    case 'c': *lo = -128; *hi = 127; return true;
    case 'C': *lo = 0; *hi = 255; return true;
    case 's': *lo = -32768; *hi = 32767; return true;
    case 'S': *lo = 0; *hi = 65535; return true;
    // Text 'i' holds any value a binary record stores in one of its
    // integer types.
    case 'i': *lo = INT32_MIN; *hi = UINT32_MAX; return true;
    case 'I': *lo = 0; *hi = UINT32_MAX; return true;
    default: return false;
  }
}

// Why the value of an optional field of `type` is not one, or empty.
std::string value_fault(char type, std::string_view v) {
  int64_t lo, hi, n;
  // Readers take c, C and I beside i in text, but not s or S.
  if (type != 's' && type != 'S' && int_type_range(type, &lo, &hi)) {
    bool in_range = false;
    if (!read_int(v, true, lo, hi, &n, &in_range)) return "not an integer";
    if (!in_range) return "out of range " + std::to_string(lo) + " to " + std::to_string(hi);
    return "";
  }
  switch (type) {
    case 'A':
      return v.size() == 1 && all_in(v, '!', '~') ? "" : "not one printable character";
    case 'f':
      return is_float(v) ? "" : "not a number";
    case 'Z':
      return all_in(v, ' ', '~') ? "" : byte_fault("the text", v, ' ', '~');
    case 'H': {
      if (v.size() % 2 != 0) return "an odd number of hex digits";
      for (char c : v)
        if (!is_digit(c) && !((c | 0x20) >= 'a' && (c | 0x20) <= 'f')) return "not hex digits";
      return "";
    }
    case 'B': {
      if (v.empty()) return "an array without its element type";
      const char sub = v[0];
      const bool floats = sub == 'f';
      if (!floats && !int_type_range(sub, &lo, &hi)) return "an array of unknown type";
      std::string_view rest = v.substr(1);
      while (!rest.empty()) {
        if (rest[0] != ',') return "an array whose elements are not comma-separated";
        rest.remove_prefix(1);
        size_t comma = rest.find(',');
        std::string_view e = rest.substr(0, comma);
        bool in_range = false;
        if (floats ? !is_float(e) : !read_int(e, true, lo, hi, &n, &in_range))
          return "an array element " + shown(e) + " that is not a number";
        if (!floats && !in_range) return "an array element " + shown(e) + " out of range";
        rest = comma == rest.npos ? std::string_view() : rest.substr(comma);
      }
      return "";
    }
    default:
      return "a type that is not A, c, C, i, I, f, Z, H or B";
  }
}

// Why an optional field is not TAG:TYPE:VALUE with a value of its type.
std::string optional_fault(std::string_view f) {
  if (f.size() < 5 || !is_alpha(f[0]) || !(is_alpha(f[1]) || is_digit(f[1])) || f[2] != ':' ||
      f[4] != ':')
    return "optional field " + shown(f) + " is not TAG:TYPE:VALUE";
  std::string why = value_fault(f[3], f.substr(5));
  return why.empty() ? why : "optional field " + shown(f) + ": " + why;
}

// The query bases a CIGAR string covers, or a fault.
std::string cigar_fault(std::string_view c, int64_t* query) {
  *query = 0;
  if (c == "*") return "";
  if (c.empty()) return "CIGAR is empty";
  size_t i = 0;
  while (i < c.size()) {
    int64_t len = 0;
    size_t digits = i;
    for (; i < c.size() && is_digit(c[i]); ++i)
      if (len <= kMaxCigarOp) len = len * 10 + (c[i] - '0');
    // B (back) is an old operation readers still take.
    if (i == digits || i == c.size() || !(kClasses.of[static_cast<unsigned char>(c[i])] & kCigarOp))
      return "CIGAR " + shown(c) + " is not a CIGAR string";
    if (len > kMaxCigarOp) return "CIGAR operation length out of range in " + shown(c);
    if (kClasses.of[static_cast<unsigned char>(c[i])] & kQueryOp) *query += len;
    ++i;
  }
  return "";
}

}  // namespace

std::string sam_record_fault(std::string_view line, sam_record_key* key) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty() && line[0] == '@') return "a header line after the first record";
  std::string_view f[11];
  size_t start = 0;
  for (int i = 0; i < 11; ++i) {
    if (start > line.size()) return "fewer than 11 fields";
    size_t tab = line.find('\t', start);
    size_t stop = tab == line.npos ? line.size() : tab;
    f[i] = line.substr(start, stop - start);
    start = stop + 1;
  }
  const std::string_view& qname = f[0];
  if (qname.empty() || qname.size() > 254) return "QNAME of " + std::to_string(qname.size()) + " bytes";
  if (!all_in(qname, '!', '~')) return byte_fault("QNAME", qname, '!', '~');
  int64_t n;
  std::string why;
  if (!(why = int_fault("FLAG", f[1], false, 0, 65535, &n)).empty()) return why;
  // Readers that take FLAG as C does read 010 as octal 8, and refuse 09.
  if (f[1].size() > 1 && f[1][0] == '0') return "FLAG " + shown(f[1]) + " with a leading zero";
  if (f[2].empty()) return "RNAME is empty";
  if (!all_in(f[2], '!', '~')) return byte_fault("RNAME", f[2], '!', '~');
  int64_t pos;
  if (!(why = int_fault("POS", f[3], false, 0, kMaxPos, &pos)).empty()) return why;
  if (!(why = int_fault("MAPQ", f[4], false, 0, 255, &n)).empty()) return why;
  int64_t query;
  if (!(why = cigar_fault(f[5], &query)).empty()) return why;
  if (f[6].empty()) return "RNEXT is empty";
  if (!all_in(f[6], '!', '~')) return byte_fault("RNEXT", f[6], '!', '~');
  if (!(why = int_fault("PNEXT", f[7], false, 0, kMaxPos, &n)).empty()) return why;
  if (!(why = int_fault("TLEN", f[8], true, -kMaxPos, kMaxPos, &n)).empty()) return why;
  const std::string_view& seq = f[9];
  const std::string_view& qual = f[10];
  if (seq.empty()) return "SEQ is empty";
  // Letters first (ORed with 0x20, they and only they fall in a to z),
  // then the byte classes for '=' and '.'.
  if (seq != "*" && !all_in(seq, 'a', 'z', 0x20) && !all_of_class(seq, kSeqByte)) {
    for (char c : seq)
      if (!(kClasses.of[static_cast<unsigned char>(c)] & kSeqByte)) return bad_byte("SEQ", c);
  }
  const size_t bases = seq == "*" ? 0 : seq.size();
  if (qual != "*") {
    if (qual.size() != bases) return "QUAL not as long as SEQ";
    if (!all_in(qual, '!', '~')) return byte_fault("QUAL", qual, '!', '~');
  }
  if (f[5] != "*" && bases != 0 && query != static_cast<int64_t>(bases))
    return "CIGAR covers " + std::to_string(query) + " bases, SEQ holds " + std::to_string(bases);
  while (start <= line.size()) {
    size_t tab = line.find('\t', start);
    size_t stop = tab == line.npos ? line.size() : tab;
    if (!(why = optional_fault(line.substr(start, stop - start))).empty()) return why;
    start = stop + 1;
  }
  key->rname = f[2];
  key->pos = pos;
  return "";
}

std::string sam_header_fault(std::string_view line, std::string_view* sequence) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view type = line.substr(0, 3);
  if (type != "@HD" && type != "@SQ" && type != "@RG" && type != "@PG" && type != "@CO")
    return "not @HD, @SQ, @RG, @PG or @CO";
  std::string_view rest = line.substr(3);
  if (type == "@CO") {
    if (!rest.empty() && rest[0] != '\t') return "no tab after @CO";
    if (std::memchr(rest.data(), '\0', rest.size())) return "a NUL byte in the comment";
    return "";
  }
  if (rest.empty()) return "no TAG:VALUE field";
  bool sn = false, ln = false, id = false;
  *sequence = {};
  while (!rest.empty()) {
    if (rest[0] != '\t') return "fields not separated by tabs";
    rest.remove_prefix(1);
    size_t tab = rest.find('\t');
    std::string_view f = rest.substr(0, tab);
    rest = tab == rest.npos ? std::string_view() : rest.substr(tab);
    if (f.size() < 4 || !is_alpha(f[0]) || !(is_alpha(f[1]) || is_digit(f[1])) || f[2] != ':')
      return "field " + shown(f) + " is not TAG:VALUE";
    std::string_view tag = f.substr(0, 2), value = f.substr(3);
    for (char ch : value) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7F) return bad_byte("a header value", ch);
    }
    if (tag == "SN") {
      sn = true;
      *sequence = value;
    }
    if (tag == "ID") id = true;
    if (tag == "LN" && type == "@SQ") {
      int64_t n;
      std::string why = int_fault("LN", value, false, 1, INT64_MAX, &n);
      if (!why.empty()) return why;
      ln = true;
    }
  }
  if (type == "@SQ" && !sn) return "@SQ without SN";
  if (type == "@SQ" && !ln) return "@SQ without LN";
  if ((type == "@RG" || type == "@PG") && !id) return std::string(type) + " without ID";
  if (type != "@SQ") *sequence = {};
  return "";
}

}  // namespace shuffler
