/*
 * Writes and reads the one-line text stamp that tells which algorithm, reference, regions and run
 * settings a partial file came from, and a shorter line that carries just a run's settings. Each
 * line is blank-separated NAME=VALUE fields, so the encoders quote bytes that would split a field
 * and the decoders split first and unquote afterwards. Parsing fills a local stamp, checks that
 * its fields agree with one another, and hands it to the caller at the very end. Digests of texts
 * and contig lists share one 64-bit hash, printed as 16 hex digits.
 */
#include "readdata/reference/part_stamp.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/one_line_text.h"

namespace {

// A decimal without sign that fits in 63 bits; false otherwise.
bool readNumber(const std::string& text, uint64_t& value) {
  // Eighteen digits stay below 10^18, so the sum further down cannot overflow; a 19-digit number
  // is refused even where it would fit.
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint64_t(c - '0');
  }
  return true;
}

// Reads INDEX/CONTIG:FIRST-LAST, 1-based and inclusive, into a 0-based begin and exclusive end:
// "2/chr3:101-200" gives index 2, begin 100, end 200. On failure `out` may be partly filled.
bool readRegion(const std::string& text, PartRegion& out) {
  const size_t slash = text.find('/');
  uint64_t index = 0;
  if (slash == std::string::npos || !readNumber(text.substr(0, slash), index) || index > INT32_MAX) return false;
  out.contigIndex = int32_t(index);
  const std::string rest = text.substr(slash + 1);
  // The unplaced reads have no coordinates, so their text ends after the name and both bounds are
  // 0.
  if (rest == kNoCoorContig) {
    out.contig = rest;
    out.begin = out.end = 0;
    return true;
  }
  // The last ':' ends the name: names may hold colons of their own.
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  // The search starts at the colon, so a dash inside the contig name is not taken for the range's.
  // A FIRST of 0 is refused below because begin = first - 1 would wrap.
  const size_t dash = rest.find('-', colon);
  uint64_t first = 0, last = 0;
  if (dash == std::string::npos || !readNumber(rest.substr(colon + 1, dash - colon - 1), first) ||
      !readNumber(rest.substr(dash + 1), last) || first == 0 || last < first)
    return false;
  out.contig = rest.substr(0, colon);
  out.begin = first - 1;
  out.end = last;
  return true;
}

// Why the regions of one line cannot be a shard's: a writer lists them in
// reference order, disjoint, each contig under one index and each index
// for one contig (the unplaced reads last). A line that says otherwise was
// changed, and would place records elsewhere. Empty when they can.
std::string regionsFault(const std::vector<PartRegion>& regions) {
  // Turns a region back into the 1-based text of the line, so that the message shows what the
  // reader will find there.
  auto shown = [](const PartRegion& r) {
    return std::to_string(r.contigIndex) + "/" + shown_excerpt(r.contig) +
           (r.contig == kNoCoorContig ? "" : ":" + std::to_string(r.begin + 1) + "-" + std::to_string(r.end));
  };
  for (size_t i = 1; i < regions.size(); ++i) {
    const PartRegion& a = regions[i - 1];
    const PartRegion& b = regions[i];
    // Comparing neighbours is enough here: the order check below refuses falling indexes, so equal
    // indexes always stand side by side.
    if (a.contigIndex == b.contigIndex && a.contig != b.contig)
      return "regions= gives the index " + std::to_string(a.contigIndex) + " to two contigs (" + shown(a) + " and " +
             shown(b) + ")";
    // One contig under two indexes need not be adjacent, hence the look at all earlier regions;
    // the cost grows with the square of their number.
    for (size_t j = 0; j < i; ++j)
      if (regions[j].contig == b.contig && regions[j].contigIndex != b.contigIndex)
        return "regions= gives contig " + shown_excerpt(b.contig) + " two indexes (" + shown(regions[j]) + " and " +
               shown(b) + ")";
    // Touching regions pass, since ends are exclusive: 1-100 followed by 101-200 compares begin
    // 100 with end 100. Nothing may follow the unplaced reads, not even a second entry for them.
    if (a.contigIndex > b.contigIndex || (a.contigIndex == b.contigIndex && b.begin < a.end) ||
        a.contig == kNoCoorContig)
      return "regions= is not in genome order (" + shown(b) + " after " + shown(a) + ")";
  }
  return {};
}

// Zero-padded to a fixed 16 digits, because readers test the length; the 17th byte holds the NUL.
std::string hex16(uint64_t h) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, h);
  return text;
}

// Takes the running hash and returns the next, so chained calls hash the concatenation of their
// inputs. The product wraps modulo 2^64, which unsigned arithmetic defines.
uint64_t fnv(uint64_t h, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    h ^= uint8_t(p[i]);
    h *= 1099511628211ull;
  }
  return h;
}

constexpr uint64_t kFnvStart = 14695981039346656037ull;

// Blanks separate fields, commas separate list items and '%' starts an escape, so these are
// quoted, as are control bytes and everything from 0x7f up.
bool plainSampleByte(unsigned char c) { return c > ' ' && c < 0x7f && c != ',' && c != '%'; }

// Setting names and values also quote the bytes that split them.
bool plainSettingByte(unsigned char c) { return plainSampleByte(c) && c != ':' && c != ';' && c != '@'; }

// Replaces each byte that `plain` rejects by '%' and two upper-case hex digits: "a b,c" becomes
// "a%20b%2Cc". The loop variable is unsigned so that c >> 4 stays within kHex for bytes above
// 0x7f.
std::string encodeSample(const std::string& name, bool (*plain)(unsigned char) = plainSampleByte) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (plain(c)) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Reverses encodeSample. Lower-case hex digits are refused, whereas an escape for a byte that
// needed none is accepted. `out` holds a partial text after a failure.
bool decodeSample(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: "%2" fails, while "%2C" at i = 0 passes with size 3.
    if (i + 2 >= text.size()) return false;
    unsigned value = 0;
    for (size_t k = i + 1; k <= i + 2; ++k) {
      const char c = text[k];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= unsigned(c - '0');
      else if (c >= 'A' && c <= 'F') value |= unsigned(c - 'A' + 10);
      else return false;
    }
    out += char(value);
    // Steps over the two digits; the loop's own increment then passes the '%' position.
    i += 2;
  }
  return true;
}

// Splits `text` at every `sep`; nothing for an empty text.
std::vector<std::string> splitList(const std::string& text, char sep) {
  std::vector<std::string> out;
  // The bound is <= so that a trailing separator yields a last empty piece: "a," gives "a" and "".
  // The separate test for an empty text keeps that bound from producing one piece for it.
  for (size_t from = 0; from <= text.size() && !text.empty();) {
    size_t at = text.find(sep, from);
    if (at == std::string::npos) at = text.size();
    out.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  return out;
}

bool readSetting(const std::string& text, PartSetting& out) {
  // The first ':' or '@' must be the divider, because plainSettingByte has both quoted inside
  // names and values.
  const size_t at = text.find_first_of(":@");
  if (at == std::string::npos || at == 0) return false;
  // Clears what an earlier use left, since the values are appended below.
  out = PartSetting{};
  if (!decodeSample(text.substr(0, at), out.name)) return false;
  out.file = text[at] == '@';
  const std::string list = text.substr(at + 1);
  // "NAME:" holds no value (an empty text reads as none).
  for (const std::string& part : splitList(list, ';')) {
    std::string value;
    if (!decodeSample(part, value)) return false;
    out.values.push_back(std::move(value));
  }
  return true;
}

// The settings field's value: NAME:V1;V2 or NAME@V1;V2, joined by ','.
std::string settingsField(const std::vector<PartSetting>& settings) {
  // For example, a setting bq with values 1 and 2 followed by a file setting bed with value x
  // gives "bq:1;2,bed@x".
  std::string text;
  for (size_t i = 0; i < settings.size(); ++i) {
    const PartSetting& s = settings[i];
    text += (i ? "," : "") + encodeSample(s.name, plainSettingByte) + (s.file ? "@" : ":");
    for (size_t k = 0; k < s.values.size(); ++k) text += (k ? ";" : "") + encodeSample(s.values[k], plainSettingByte);
  }
  return text;
}

// What is wrong with the settings field's value, or "": a setting that
// cannot be read, or one named twice (a writer records each once, and
// which of two values counts cannot be told).
std::string readSettingsField(const std::string& value, std::vector<PartSetting>& out) {
  // Splitting comes before decoding, so a comma quoted as %2C stays inside its value.
  for (const std::string& text : splitList(value, ',')) {
    PartSetting setting;
    if (!readSetting(text, setting)) return "setting " + shown_excerpt(text) + " in settings= cannot be read";
    // Names are compared after decoding, so two different quotings of one name still count as a
    // repeat.
    for (const PartSetting& s : out)
      if (s.name == setting.name) return "setting " + shown_excerpt(setting.name) + " appears twice in settings=";
    out.push_back(std::move(setting));
  }
  return {};
}

// "malformed <what> line: field <key>=<value> cannot be read", the value
// cut and made printable.
std::invalid_argument unreadableField(const char* what, const std::string& key, const std::string& value) {
  // Builds the exception without throwing it, which leaves the throw visible at the caller.
  return std::invalid_argument(std::string("malformed ") + what + " line: field " + shown_excerpt(key) + "=" +
                               shown_excerpt(value) + " cannot be read");
}

// CONTIG:BEGIN-END, 1-based and inclusive, the name quoted as a sample's.
bool readSpanRegion(const std::string& text, std::string& out) {
  const size_t colon = text.rfind(':');
  const size_t dash = colon == std::string::npos ? colon : text.find('-', colon);
  uint64_t first = 0, last = 0;
  std::string contig;
  // The order of these tests matters: both positions are known to be valid before substr uses
  // them.
  if (colon == std::string::npos || colon == 0 || dash == std::string::npos ||
      !readNumber(text.substr(colon + 1, dash - colon - 1), first) || !readNumber(text.substr(dash + 1), last) ||
      first == 0 || last < first || !decodeSample(text.substr(0, colon), contig))
    return false;
  // Just the name is unquoted and the range text is kept as written: "chr%2C1:5-9" becomes
  // "chr,1:5-9".
  out = contig + text.substr(colon);
  return true;
}

std::string spanField(const IntervalSpan& span) {
  // Count and bases come first, then any regions: two regions of 300 bases may read
  // "2,300,chr1:1-100,chr2:1-200". Each region text must hold a colon; the last one ends the name,
  // which alone is quoted.
  std::string text = std::to_string(span.count) + "," + std::to_string(span.bases);
  for (const std::string& r : span.regions) {
    const size_t colon = r.rfind(':');
    text += "," + encodeSample(r.substr(0, colon)) + r.substr(colon);
  }
  return text;
}

bool readSpanField(const std::string& value, IntervalSpan& out) {
  // Works on a local span, so `out` is untouched when the field is refused.
  const std::vector<std::string> parts = splitList(value, ',');
  IntervalSpan span;
  span.known = true;
  if (parts.size() < 2 || !readNumber(parts[0], span.count) || !readNumber(parts[1], span.bases)) return false;
  for (size_t i = 2; i < parts.size(); ++i) {
    std::string region;
    if (!readSpanRegion(parts[i], region)) return false;
    span.regions.push_back(std::move(region));
  }
  // The regions are listed all or not at all.
  if (!span.regions.empty() && span.regions.size() != span.count) return false;
  out = std::move(span);
  return true;
}

// Accepts exactly the shape hex16 prints, so upper-case digits fail.
bool isHex16(const std::string& text) {
  if (text.size() != 16) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// With no comma, find gives npos and substr returns the whole value; "ab12,x" gives "ab12".
std::string fileValueFingerprint(const std::string& value) { return value.substr(0, value.find(',')); }

// Makes the text people read in messages, not the one stored in a stamp; it cannot be parsed back.
std::string settingText(const PartSetting& setting) {
  if (setting.values.empty()) return setting.file ? "no file" : "not set";
  std::string text;
  for (const std::string& v : setting.values) {
    if (!text.empty()) text += ", ";
    if (setting.file) {
      const std::string fingerprint = fileValueFingerprint(v);
      text += fingerprint == kUnreadableFile ? "an unreadable file"
              : fingerprint == kStreamFile   ? "a stream (not fingerprinted)"
                                             : "the file of fingerprint " + shown_excerpt(fingerprint);
      // Whatever follows the fingerprint's comma is shown in parentheses.
      if (fingerprint.size() < v.size()) text += " (" + shown_excerpt(v.substr(fingerprint.size() + 1)) + ")";
    } else {
      // A value that holds the list's separator is quoted, so the list reads.
      const std::string shown = shown_excerpt(v);
      // The values "a, b" and "c" print as "a, b" in quotes, then c. An empty value prints as a
      // pair of quotes, which also keeps `text` non-empty so the next separator is added.
      text += v.empty() || v.find_first_of(", ") != std::string::npos ? "\"" + shown + "\"" : shown;
    }
  }
  return text;
}

std::string intervalSpanText(const IntervalSpan& span) {
  // An unknown span stands for a run without interval limits in this text.
  if (!span.known) return "all";
  std::string text;
  if (!span.regions.empty()) {
    // Listed regions are preferred, as in "chr1:1-100,chr2:1-50 (150 bases)"; without them the
    // count stands in, as in "1 region of 100 bases".
    for (const std::string& r : span.regions) text += (text.empty() ? "" : ",") + r;
    return text + " (" + std::to_string(span.bases) + " bases)";
  }
  return std::to_string(span.count) + (span.count == 1 ? " region of " : " regions of ") +
         std::to_string(span.bases) + " bases";
}

std::string textDigest(const std::string& text) { return hex16(fnv(kFnvStart, text.data(), text.size())); }

// Hashes name, TAB, length and newline per contig, in list order, so a renamed, resized or moved
// contig changes the digest. The sequence itself plays no part.
std::string referenceDigest(const std::vector<Contig>& contigs) {
  uint64_t h = 14695981039346656037ull;
  auto add = [&h](const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h ^= uint8_t(p[i]);
      h *= 1099511628211ull;
    }
  };
  for (const Contig& c : contigs) {
    add(c.name, std::strlen(c.name));
    // The separators keep neighbouring parts apart: chr1 of length 10 and chr11 of length 0 would
    // otherwise hash the same bytes.
    const std::string tail = "\t" + std::to_string(c.length) + "\n";
    add(tail.data(), tail.size());
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, h);
  return text;
}

// Turns shard intervals into the regions a stamp lists. Walking the contigs, not the map, puts
// them in reference order as regionsFault demands; a shard name that `contigs` lacks, other than
// the unplaced one, yields nothing.
std::vector<PartRegion> resolveShardRegions(const std::vector<Contig>& contigs, const IntervalMap& shards) {
  // Normalising changes the map in place, hence the copy.
  IntervalMap joined = shards;
  normalizeIntervalMap(joined);
  std::vector<PartRegion> regions;
  for (size_t i = 0; i < contigs.size(); ++i) {
    auto it = joined.find(contigs[i].name);
    if (it == joined.end()) continue;
    for (const Interval& iv : it->second) {
      // Cuts an end past the contig: start 900 with an open end on a contig of 1000 becomes 900 to
      // 1000. An interval that starts at or beyond the length is then dropped.
      const uint64_t end = std::min<uint64_t>(iv.end, contigs[i].length);
      if (iv.start >= end) continue;
      regions.push_back({int32_t(i), contigs[i].name, iv.start, end});
    }
  }
  // The index one past the last contig makes the unplaced reads sort after all placed regions.
  if (joined.count(kNoCoorContig)) regions.push_back({int32_t(contigs.size()), kNoCoorContig, 0, 0});
  return regions;
}

// Writes the fields that belong to the stamp's form: the first form has algorithm, reference and
// regions, the previous one adds kind, samples, options and intervals, and the current one adds
// the rest. A field outside the form is left out silently, even when it is set.
std::string partStampLine(const PartStamp& stamp) {
  std::string line = std::string(kPartStampPrefix) + "algo=" + stamp.algo + " reference=" + stamp.reference;
  // An empty digest is omitted because the parser refuses "bases=" without 16 hex digits.
  if (stamp.form == PartStampForm::current && !stamp.bases.empty()) line += " bases=" + stamp.bases;
  line += " regions=";
  for (size_t i = 0; i < stamp.regions.size(); ++i) {
    const PartRegion& r = stamp.regions[i];
    if (i) line += ',';
    line += std::to_string(r.contigIndex) + "/" + r.contig;
    // Back to 1-based inclusive: begin 100 and end 200 are written as 101-200, which readRegion
    // reverses.
    if (r.contig != kNoCoorContig) line += ":" + std::to_string(r.begin + 1) + "-" + std::to_string(r.end);
  }
  if (stamp.form != PartStampForm::first) {
    line += " kind=" + stamp.kind + " samples=";
    for (size_t i = 0; i < stamp.samples.size(); ++i) line += (i ? "," : "") + encodeSample(stamp.samples[i]);
    if (stamp.form == PartStampForm::current) {
      line += " inputs=";
      for (size_t i = 0; i < stamp.inputs.size(); ++i) line += (i ? "," : "") + stamp.inputs[i];
    }
    line += " options=" + stamp.options;
    if (stamp.form == PartStampForm::current) line += " settings=" + settingsField(stamp.settings);
    line += " intervals=" + stamp.intervals;
    if (stamp.form == PartStampForm::current && stamp.intervalSpan.known)
      line += " interval_span=" + spanField(stamp.intervalSpan);
    // Last: a reader of an earlier build skips it.
    if (stamp.form == PartStampForm::current && stamp.version > 0) line += " version=" + std::to_string(stamp.version);
  }
  return line + "\n";
}

bool isPartStampLine(const char* line, size_t length) {
  const size_t n = std::strlen(kPartStampPrefix);
  return length >= n && std::memcmp(line, kPartStampPrefix, n) == 0;
}

// Returns false for a line that is no stamp, and throws std::invalid_argument for a stamp that is
// malformed. `out` is assigned just before the true return, so it keeps its old value in both
// other cases.
bool parsePartStampLine(const std::string& line, PartStamp& out) {
  if (!isPartStampLine(line)) return false;
  std::string body = line.substr(std::strlen(kPartStampPrefix));
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  PartStamp stamp;
  bool haveAlgo = false, haveReference = false, haveRegions = false;
  // Counts of the fields that must appear together. They can be trusted as counts of distinct
  // fields because a repeated known key throws first.
  int runFields = 0, currentFields = 0;
  // Every field this reader knows appears once: a writer never repeats
  // one, and which of two values counts cannot be told.
  static const char* const kKnown[] = {"algo",    "reference", "bases",    "regions",   "kind",
                                       "samples", "inputs",    "options",  "settings",  "intervals",
                                       "interval_span", "version"};
  std::vector<std::string> seen;
  size_t at = 0;
  // Fields part at single blanks; two blanks in a row make an empty field, which is refused as
  // having no '='.
  while (at < body.size()) {
    size_t space = body.find(' ', at);
    if (space == std::string::npos) space = body.size();
    const std::string field = body.substr(at, space - at);
    at = space + 1;
    // The first '=' divides, so a value may hold more of them.
    const size_t eq = field.find('=');
    if (eq == std::string::npos)
      throw std::invalid_argument("malformed part line: " + shown_excerpt(field) + " is no field (NAME=VALUE)");
    const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
    const auto unreadable = [&key, &value] { return unreadableField("part", key, value); };
    if (std::find(std::begin(kKnown), std::end(kKnown), key) != std::end(kKnown)) {
      if (std::find(seen.begin(), seen.end(), key) != seen.end())
        throw std::invalid_argument("malformed part line: field " + key + " appears twice");
      seen.push_back(key);
    }
    // A known key whose value fails its test here falls through the chain to the branch that
    // throws, so it is not mistaken for a later writer's field.
    if (key == "algo" && !value.empty()) {
      stamp.algo = value;
      haveAlgo = true;
    } else if (key == "reference" && value.size() == 16) {
      stamp.reference = value;
      haveReference = true;
    } else if (key == "bases" && isHex16(value)) {
      stamp.bases = value;
    } else if (key == "interval_span") {
      if (!readSpanField(value, stamp.intervalSpan)) throw unreadable();
    } else if (key == "regions") {
      // An empty value yields no regions but still counts as given, so a shard that covers nothing
      // can be stamped.
      for (size_t from = 0; from < value.size();) {
        size_t comma = value.find(',', from);
        if (comma == std::string::npos) comma = value.size();
        PartRegion r;
        if (!readRegion(value.substr(from, comma - from), r)) throw unreadable();
        stamp.regions.push_back(std::move(r));
        from = comma + 1;
      }
      haveRegions = true;
    } else if (key == "kind" && !value.empty()) {
      stamp.kind = value;
      ++runFields;
    } else if (key == "samples") {
      for (size_t from = 0; from < value.size();) {
        size_t comma = value.find(',', from);
        if (comma == std::string::npos) comma = value.size();
        std::string sample;
        // Each piece is decoded after the split, so a quoted comma in a sample name does not
        // divide it.
        if (!decodeSample(value.substr(from, comma - from), sample)) throw unreadable();
        stamp.samples.push_back(std::move(sample));
        from = comma + 1;
      }
      ++runFields;
    } else if (key == "options" && isHex16(value)) {
      stamp.options = value;
      ++runFields;
    } else if (key == "intervals" && (value == "all" || isHex16(value))) {
      stamp.intervals = value;
      ++runFields;
    } else if (key == "inputs") {
      for (const std::string& fp : splitList(value, ','))
        if (!isHex16(fp) && fp != kUnreadableFile && fp != kStreamFile) throw unreadable();
      stamp.inputs = splitList(value, ',');
      ++currentFields;
    } else if (key == "settings") {
      if (const std::string fault = readSettingsField(value, stamp.settings); !fault.empty())
        throw std::invalid_argument("malformed part line: " + fault);
      ++currentFields;
    } else if (key == "version") {
      uint64_t version = 0;
      // Zero is refused because partStampLine leaves the field out for it.
      if (!readNumber(value, version) || version == 0 || version > INT32_MAX) throw unreadable();
      stamp.version = int32_t(version);
    } else if (key == "algo" || key == "reference" || key == "kind" || key == "options" || key == "intervals" ||
               key == "bases") {
      throw unreadable();
    }
    // Fields of later writers are skipped.
  }
  // Names those fields of the wanted group that never appeared: kind and options alone give "it
  // lacks samples=, intervals=".
  const auto lacks = [&seen](std::initializer_list<const char*> fields) {
    std::string missing;
    for (const char* f : fields)
      if (std::find(seen.begin(), seen.end(), f) == seen.end())
        missing += (missing.empty() ? "" : ", ") + std::string(f) + "=";
    return std::invalid_argument("malformed part line: it lacks " + missing);
  };
  // A mandatory field that was present but unreadable has already thrown, so what fails here is
  // truly absent.
  if (!haveAlgo || !haveReference || !haveRegions) throw lacks({"algo", "reference", "regions"});
  if (const std::string fault = regionsFault(stamp.regions); !fault.empty())
    throw std::invalid_argument("malformed part line: " + fault);
  // A stamp has all of a run's fields or none (the older form).
  if (runFields != 0 && runFields != 4) throw lacks({"kind", "samples", "options", "intervals"});
  // The current form adds the inputs and the settings, both or neither.
  if (currentFields != 0 && (currentFields != 2 || runFields != 4))
    throw lacks({"kind", "samples", "options", "intervals", "inputs", "settings"});
  // The checks above leave each count at zero or complete, so testing for non-zero is enough to
  // pick the form.
  stamp.form = currentFields ? PartStampForm::current : runFields ? PartStampForm::previous : PartStampForm::first;
  // These fields are written in the current form alone, so finding one in an older form means that
  // the inputs and settings were lost.
  if ((stamp.version != 0 || !stamp.bases.empty() || stamp.intervalSpan.known) &&
      stamp.form != PartStampForm::current)
    throw lacks({"inputs", "settings"});
  out = std::move(stamp);
  return true;
}

// The version is written even when it is 0, unlike in a part stamp, because the parser of this
// line requires the field.
std::string runSettingsLine(const PartStamp& stamp) {
  return std::string(kRunSettingsPrefix) + "algo=" + stamp.algo + " settings=" + settingsField(stamp.settings) +
         " version=" + std::to_string(stamp.version) + "\n";
}

// Same contract as parsePartStampLine: false for another kind of line, an exception for a
// malformed one, and `out` set on success alone. The result carries algorithm, settings and
// version; its other fields keep their defaults.
bool parseRunSettingsLine(const std::string& line, PartStamp& out) {
  const size_t n = std::strlen(kRunSettingsPrefix);
  if (line.compare(0, n, kRunSettingsPrefix) != 0) return false;
  std::string body = line.substr(n);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  PartStamp stamp;
  stamp.form = PartStampForm::current;
  bool haveAlgo = false, haveSettings = false, haveVersion = false;
  // An empty body gives no fields and is reported below as lacking all three; a trailing blank
  // gives an empty field, which throws.
  for (const std::string& field : splitList(body, ' ')) {
    const size_t eq = field.find('=');
    if (eq == std::string::npos)
      throw std::invalid_argument("malformed settings line: " + shown_excerpt(field) + " is no field (NAME=VALUE)");
    const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
    // Each known field once, as in a part line.
    if ((key == "algo" && haveAlgo) || (key == "settings" && haveSettings) || (key == "version" && haveVersion))
      throw std::invalid_argument("malformed settings line: field " + key + " appears twice");
    // An empty algorithm matches no branch and leaves the flag unset, so it is reported as
    // missing.
    if (key == "algo" && !value.empty()) {
      stamp.algo = value;
      haveAlgo = true;
    } else if (key == "settings") {
      if (const std::string fault = readSettingsField(value, stamp.settings); !fault.empty())
        throw std::invalid_argument("malformed settings line: " + fault);
      haveSettings = true;
    } else if (key == "version") {
      uint64_t version = 0;
      // Zero is accepted here, since runSettingsLine writes it.
      if (!readNumber(value, version) || version > INT32_MAX) throw unreadableField("settings", key, value);
      stamp.version = int32_t(version);
      haveVersion = true;
    }
    // Fields of later writers are skipped.
  }
  if (!haveAlgo || !haveSettings || !haveVersion) {
    std::string missing;
    // Pairs each name with its flag so that one message can list whatever is missing.
    const std::pair<const char*, bool> fields[] = {{"algo=", haveAlgo}, {"settings=", haveSettings},
                                                   {"version=", haveVersion}};
    for (const auto& [field, have] : fields)
      if (!have) missing += (missing.empty() ? "" : ", ") + std::string(field);
    throw std::invalid_argument("malformed settings line: it lacks " + missing);
  }
  out = std::move(stamp);
  return true;
}
