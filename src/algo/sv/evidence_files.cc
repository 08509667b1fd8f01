/*
 * Writes evidence lines as text and reads them back with strict checks. The two append functions
 * fix the layout; readDataLine and readMateLine take an already parsed VCFLine, test the fixed
 * columns, then walk INFO through a LineReader that demands each expected key once and no other.
 * The first mismatch throws an input error naming the line and the file, so a caller never gets
 * half-read fields.
 */
#include "algo/sv/evidence_files.h"

#include <cstring>

#include "base/error.h"
#include "base/error_format.h"
#include "readdata/vcf/vcf_line.h"

// Both pos and end are written one higher: a breakpoint with pos 99 and end 100 gives POS 100 and
// end=101, the relation readDataLine insists on.
void appendDataLine(std::string& out, const char* contig, const ClipBreakpoint& bp) {
  out += format_text("%s\t%u\t*\t*\t*\t*\t*\t%s=%u;%s=%u;%s=%c;%s=%s;%s=%s;%s=%u;%s=%u\n", contig,
                     bp.pos + 1, "end", bp.end + 1, "rct", bp.rct, "type", bp.type, "ref",
                     bp.ref.c_str(), "alt", bp.alt.c_str(), "tmapq", bp.tmapq, "rd", bp.rd);
}

// The flag goes into the QUAL column, where readMateLine looks for it; REF, ALT and FILTER hold
// "*".
void appendMateLine(std::string& out, const char* mateContig, int32_t matePos, const char* name,
                    uint16_t flag, int32_t kind, int32_t tumor, int32_t forward,
                    const char* contig, int32_t pos, int32_t mapq, int32_t end) {
  out += format_text("%s\t%u\t%s\t*\t*\t%d\t*\t%s=%d;%s=%d;%s=%d;%s=%s;%s=%u;%s=%d;%s=%d\n",
                     mateContig ? mateContig : "*", static_cast<uint32_t>(matePos) + 1, name,
                     int32_t{flag}, "AR", kind, "TN", tumor, "OR", forward, "aprrname",
                     contig ? contig : "*", "aprpos", static_cast<uint32_t>(pos), "aprmapq", mapq, "aprend",
                     end);
}

namespace {

// The columns after POS, by their header names (VCFLine::column order).
const char* const kColumnNames[] = {"ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT"};

// One line being read: where it is, for the messages.
class LineReader {
 public:
  LineReader(const VCFLine& line, const std::string& file, bool mate) : line_(line), file_(file), mate_(mate) {}

  // A key or value may be a view into the line with no terminator of its own, hence the explicit
  // lengths in the format.
  [[noreturn]] void malformed(std::string_view key, std::string_view text) const {
    fail(KORV_ERROR_MESSAGE("Malformed %.*s value \"%.*s\" in the %s line %s in %s", static_cast<int>(key.size()),
                            key.data(), static_cast<int>(text.size()), text.data(), mate_ ? "mate" : "data",
                            where().c_str(), file_.c_str()));
  }
  [[noreturn]] void missing(const char* key) const {
    fail(KORV_ERROR_MESSAGE("Missing %s value in the %s line %s in %s", key, mate_ ? "mate" : "data",
                            where().c_str(), file_.c_str()));
  }
  [[noreturn]] void repeated(std::string_view key) const {
    fail(KORV_ERROR_MESSAGE("Repeated %.*s key in the %s line %s in %s", static_cast<int>(key.size()), key.data(),
                            mate_ ? "mate" : "data", where().c_str(), file_.c_str()));
  }
  [[noreturn]] void unknown(std::string_view key) const {
    fail(KORV_ERROR_MESSAGE("Unknown key \"%.*s\" in the %s line %s in %s", static_cast<int>(key.size()),
                            key.data(), mate_ ? "mate" : "data", where().c_str(), file_.c_str()));
  }

  // Column i (0 = ID) must read `want`.
  void column(int i, const char* want) const {
    const char* text = line_.column(i);
    if (std::strcmp(text, want) != 0) malformed(kColumnNames[i], text);
  }
  // No FORMAT, no samples: the layouts have eight columns.
  void eightColumns() const {
    if (*line_.column(6) != '\0' || line_.hasSamples()) malformed("FORMAT", line_.column(6));
    const char* info = line_.column(5);
    if (*info == '\0' || std::strcmp(info, ".") == 0) malformed("INFO", info);
  }

  // A whole decimal without sign, at most `max`.
  uint64_t number(std::string_view key, std::string_view text, uint64_t max) const {
    // The limit is tested after each digit, so with the 32-bit limits used here v cannot overflow
    // however long the text is. With max 255, "256" goes 2, 25, 256 and is refused at the third
    // digit. Leading zeros pass: "007" reads as 7.
    uint64_t v = 0;
    if (text.empty()) malformed(key, text);
    for (char c : text) {
      if (c < '0' || c > '9') malformed(key, text);
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > max) malformed(key, text);
    }
    return v;
  }

  // Walks the INFO entries: `take(index of key in keys, value)`; every key
  // once, no other.
  template <size_t N, class Take>
  void entries(const char* const (&keys)[N], Take take) const {
    // The entries may come in any order. Unknown and repeated keys fail as they are met, missing
    // ones only once the walk is over, when the first absent key in the order of keys is named.
    bool seen[N] = {};
    for (VCFLine::FieldIterator f(line_, -1); f.index >= 0; f.next()) {
      const std::string_view key(f.key, f.keyLength), value(f.value, f.valueLength);
      size_t k = 0;
      while (k < N && key != keys[k]) ++k;
      if (k == N) unknown(key);
      if (seen[k]) repeated(key);
      seen[k] = true;
      take(k, value);
    }
    for (size_t k = 0; k < N; ++k)
      if (!seen[k]) missing(keys[k]);
  }

 private:
  std::string where() const {
    // A mate line is named by its read name; a data line, whose ID column is just "*", by contig
    // and 1-based position.
    if (mate_) return "of " + std::string(line_.column(0));
    return "at " + std::string(line_.text) + ":" + std::to_string(uint64_t{line_.pos} + 1);
  }
  [[noreturn]] void fail(std::string text) const {
    throw ComponentError(ErrorKind::input, "SV caller", std::move(text));
  }

  const VCFLine& line_;
  const std::string& file_;
  bool mate_;
};

// Both cases pass, and so does "=". An empty text passes too, so an empty ref or alt is accepted.
bool sequenceLetters(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '=')) return false;
  return true;
}

constexpr uint64_t kInt32Max = 2147483647;

}  // namespace

DataLineFields readDataLine(const VCFLine& line, const std::string& file) {
  const LineReader in(line, file, false);
  for (int i = 0; i < 5; ++i) in.column(i, "*");
  in.eightColumns();
  static const char* const kKeys[] = {"end", "rct", "type", "ref", "alt", "tmapq", "rd"};
  DataLineFields d;
  d.pos = line.pos;
  in.entries(kKeys, [&](size_t k, std::string_view v) {
    switch (k) {
      case 0:
        // line.pos is 0-based and end is the 1-based position plus 1: POS 100 gives line.pos 99
        // and wants end=101. The 64-bit sum cannot wrap at the largest position.
        if (in.number(kKeys[k], v, UINT32_MAX) != uint64_t{line.pos} + 2) in.malformed(kKeys[k], v);
        break;
      case 1: d.rct = static_cast<uint32_t>(in.number(kKeys[k], v, kInt32Max)); break;
      case 2:
        if (v != "L" && v != "R") in.malformed(kKeys[k], v);
        d.type = v[0];
        break;
      case 3:
      case 4:
        if (!sequenceLetters(v)) in.malformed(kKeys[k], v);
        (k == 3 ? d.ref : d.alt) = v;
        break;
      // A sum of mapping qualities, so it gets the full unsigned 32-bit range, while the read
      // counts stop at 2147483647.
      case 5: d.tmapq = static_cast<uint32_t>(in.number(kKeys[k], v, UINT32_MAX)); break;
      case 6: d.rd = static_cast<uint32_t>(in.number(kKeys[k], v, kInt32Max)); break;
    }
  });
  return d;
}

MateLineFields readMateLine(const VCFLine& line, const std::string& file) {
  const LineReader in(line, file, true);
  MateLineFields m;
  m.name = line.column(0);
  if (m.name.empty() || m.name == ".") in.malformed("ID", m.name);
  for (int i : {1, 2, 4}) in.column(i, "*");
  m.flag = static_cast<uint16_t>(in.number("QUAL", line.column(3), 0xffff));
  in.eightColumns();
  static const char* const kKeys[] = {"AR", "TN", "OR", "aprrname", "aprpos", "aprmapq", "aprend"};
  in.entries(kKeys, [&](size_t k, std::string_view v) {
    switch (k) {
      case 0: m.kind = static_cast<int32_t>(in.number(kKeys[k], v, kPairMateUnmapped)); break;
      case 1: m.tumor = static_cast<int32_t>(in.number(kKeys[k], v, 1)); break;
      case 2: m.forward = static_cast<int32_t>(in.number(kKeys[k], v, 1)); break;
      case 3:
        // "*" passes, since appendMateLine writes it for a read without a contig name.
        if (v.empty() || v == ".") in.malformed(kKeys[k], v);
        m.contig = v;
        break;
      case 4: m.pos = static_cast<int32_t>(in.number(kKeys[k], v, kInt32Max)); break;
      case 5: m.mapq = static_cast<int32_t>(in.number(kKeys[k], v, 255)); break;
      case 6: m.end = static_cast<int32_t>(in.number(kKeys[k], v, kInt32Max)); break;
    }
  });
  // Tested after the walk, because aprpos may follow aprend in the line. Equal values pass.
  if (m.end < m.pos) in.malformed("aprend", std::to_string(m.end));
  return m;
}

// Compares text, not meaning: the same INFO entries in another order, or rct=07 beside rct=7, make
// two lines differ.
bool sameEvidenceLine(const VCFLine& a, const VCFLine& b) {
  if (a.pos != b.pos || std::strcmp(a.text, b.text) != 0) return false;
  for (int i = 0; i < 8; ++i)
    if (std::strcmp(a.column(i), b.column(i)) != 0) return false;
  return true;
}
