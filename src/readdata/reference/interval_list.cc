/*
 * Turns a Picard interval list, a BED file, a file of region strings or a region text into
 * intervals grouped by contig, then reshapes them and checks them against other contig lists. load
 * reads the file into memory, decides its kind from the content and hands the text to one reader.
 * The readers, parse and absorb store through addEntry, which keeps contigIndex (name to number)
 * and intervals (number to entries) in step. Coordinates are held 0-based with an exclusive end,
 * whatever the input used. Contig pointers in entries and header refer to the keys of contigIndex,
 * so they live only as long as that map's nodes.
 */
#include "readdata/reference/interval_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/error_format.h"
#include "base/input_file.h"
#include "base/message.h"
#include "base/parse.h"
#include "readdata/reference/range_refusal.h"

namespace {

// Walks the lines of an in-memory file; a line excludes its '\n'.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  bool next(std::string_view* line) {
    if (rest_.empty()) return false;
    size_t nl = rest_.find('\n');
    *line = rest_.substr(0, nl);
    // After a final '\n' the rest is empty, so no extra blank line follows it; a blank line in the
    // middle is still returned and counted. "a\n\nb\n" gives "a", "" and "b".
    rest_ = nl == std::string_view::npos ? std::string_view() : rest_.substr(nl + 1);
    ++number_;
    return true;
  }
  int number() const { return number_; }

 private:
  std::string_view rest_;
  int number_ = 0;
};

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the length of `s`, so a line shorter than the prefix simply compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps empty fields and returns at least one field, even for empty input: "a\t\tb" gives "a", ""
// and "b", and "" gives one empty string. The Picard column count relies on this.
std::vector<std::string> cutAtTabs(std::string_view s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = s.find('\t', from)) != std::string_view::npos; from = at + 1)
    out.emplace_back(s.substr(from, at - from));
  out.emplace_back(s.substr(from));
  return out;
}

// BED fields: a TAB or a run of blanks separates; a TAB right after a
// separator (an empty field) ends the cutting and the rest of the line,
// from that TAB on, is the last field.
std::vector<std::string> cutBedFields(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (;;) {
    size_t sep = s.find_first_of("\t ");
    if (sep == std::string_view::npos) {
      out.emplace_back(s);
      return out;
    }
    out.emplace_back(s.substr(0, sep));
    size_t next = sep + 1;
    // Only blanks are swallowed as a run; after a TAB exactly one character is skipped, which lets
    // the test below see an empty field.
    if (s[sep] == ' ')
      while (next < s.size() && s[next] == ' ') ++next;
    s.remove_prefix(next);
    // "chr1\t5\t9\t\tx" is cut into "chr1", "5", "9" and "\tx": the fourth field keeps its TAB and
    // nothing after it is separated.
    if (!s.empty() && s.front() == '\t') {
      out.emplace_back(s);
      return out;
    }
  }
}

// Reads a whole file. The first pass over a file is the one that tells its
// kind, so a read error is reported as a header read error, with the number
// of lines read before it. Returns false after that message.
bool slurp(FILE* fp, const char* path, std::string* out) {
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out->append(buf, n);
  if (std::ferror(fp)) {
    // Saved first, because the counting and printing that follow may change errno.
    int err = errno;
    int lines = static_cast<int>(std::count(out->begin(), out->end(), '\n'));
    print_message("Failed to read interval file %s at line %d: %s\n", path, lines + 1, std::strerror(err));
    return false;
  }
  return true;
}

// The first line that settles the matter wins. Comments and '@' lines other than "@HD\t" are
// passed over, and so is a line without a blank or TAB, since a region such as chr1:100-200 looks
// like that. Only when no line in the whole text decides is it taken as regions, so one blank
// inside a later line makes the file BED.
int decideKind(std::string_view text) {
  Lines lines(text);
  std::string_view line;
  while (lines.next(&line)) {
    if (startsWith(line, "#")) continue;
    if (startsWith(line, "@HD\t")) return IntervalList::kPicard;
    if (startsWith(line, "@")) continue;
    if (startsWith(line, "browser") || startsWith(line, "track") ||
        line.find_first_of("\t ") != std::string_view::npos)
      return IntervalList::kBed;
  }
  return IntervalList::kRegions;
}

// True when the number in `text` carries a minus sign, which the unsigned
// parsers would silently wrap.
bool negativeNumber(const std::string& text) {
  size_t at = text.find_first_not_of(" \t\n\v\f\r");
  return at != std::string::npos && text[at] == '-';
}

// A BED coordinate, the whole field a decimal number ("1O00" is no number,
// not 1). With `saturate`, too large a number becomes 4294967295 (the end
// of any contig); without, it is out of range: a start up there could only
// fail later as a start past its end. A sign is refused rather than
// wrapped.
bool parseBedLocus(const std::string& text, uint32_t* value, bool saturate, int line) {
  int64_t number = 0;
  const int rc = parse_whole_long(text.c_str(), &number);
  if (rc == EINVAL) {
    print_message(error_format("%s: Invalid %s value %s at line %d\n"), "BED", "locus", text.c_str(), line);
    return false;
  }
  const bool tooLarge = number > static_cast<int64_t>(UINT32_MAX);  // or past int64_t (ERANGE)
  // The sign is also looked for in the text because "-0" has the value zero and would pass the
  // numeric test.
  if (number < 0 || negativeNumber(text) || (tooLarge && !saturate)) {
    print_message("%s at line %d\n", outOfRangeText("BED", "locus", text, "0", "UINT_MAX").c_str(), line);
    return false;
  }
  *value = tooLarge ? kOpenEnd : static_cast<uint32_t>(number);
  return true;
}

// A Picard start, end or LN value within [min, UINT_MAX], the whole field a
// decimal number.
bool parsePicardValue(const std::string& text, const char* what, uint32_t min, const char* minText,
                      uint32_t* value, int line) {
  int64_t number = 0;
  const int rc = parse_whole_long(text.c_str(), &number, min, UINT32_MAX);
  if (rc == EINVAL) {
    print_message(error_format("%s: Invalid %s value %s at line %d\n"), "Picard", what, text.c_str(), line);
    return false;
  }
  // A nonzero code other than EINVAL is taken as a number outside [min, UINT32_MAX]. As in the BED
  // parser, the text is searched for a sign to refuse "-0".
  if (rc != 0 || negativeNumber(text)) {
    print_message("%s at line %d\n", outOfRangeText("Picard", what, text, minText, "UINT_MAX").c_str(), line);
    return false;
  }
  *value = static_cast<uint32_t>(number);
  return true;
}

// One lock shared by all lists, used by getTargets. Being a local static, it is initialized once
// even when threads arrive together.
std::mutex& targetsMutex() {
  static std::mutex m;
  return m;
}

// Orders by start, then by end. Name, strand and line take no part, so entries with equal bounds
// compare as equivalent and only a stable sort keeps their input order.
bool byBounds(const IntervalListEntry& a, const IntervalListEntry& b) {
  return a.start != b.start ? a.start < b.start : a.end < b.end;
}

}  // namespace

// A contig seen for the first time gets the next free number, the size of contigIndex before the
// insertion; a known one keeps its number. The stored pointer is taken from the map key rather
// than from `contig`, which may be a temporary of the caller. Bounds are stored unchecked, so an
// entry with start >= end can be in the list, and the methods that reshape it must skip such
// entries.
void IntervalList::addEntry(const std::string& contig, uint32_t start, uint32_t end,
                            int8_t strand, std::string name, int32_t line) {
  auto it = contigIndex.try_emplace(contig, static_cast<int>(contigIndex.size())).first;
  size_t number = static_cast<size_t>(it->second);
  if (number >= intervals.size()) intervals.resize(number + 1);
  intervals[number].push_back({it->first.c_str(), start, end, strand, std::move(name), line});
}

// Nothing is cleared beforehand, so entries already held stay and are counted too. After a false
// return the list may hold part of the file, and `count` has not been brought up to date; the
// caller should discard it.
bool IntervalList::load(const char* p) {
  path = p;
  // Read once, start to end: a fed FIFO serves.
  const std::string fault = inputFileFault("Interval file", p, InputRead::streams);
  if (!fault.empty()) {
    print_message("%s\n", fault.c_str());
    return false;
  }
  FILE* fp = std::fopen(p, "r");
  if (!fp) {
    print_message("Failed to open file %s: %s\n", p, std::strerror(errno));
    return false;
  }
  std::string text;
  bool readOk = slurp(fp, p, &text);
  std::fclose(fp);
  if (!readOk) return false;
  // Only a file of zero bytes is refused here. One holding nothing but '#' lines loads
  // successfully with no intervals.
  if (text.empty()) {
    // Scripts match the words a run with no interval says; the file follows.
    print_message("Empty input intervals: Interval file %s is empty\n", p);
    return false;
  }

  kind = decideKind(text);
  bool ok = false;
  switch (kind) {
    case kPicard:
      ok = readPicard(text);
      if (!ok) print_message("Failed to load Picard style interval list %s\n", p);
      break;
    case kBed:
      ok = readBed(text);
      if (!ok) print_message("Failed to load BED file %s\n", p);
      break;
    default:
      ok = readRegions(text);
      if (!ok) print_message("Failed to load intervals from file %s\n", p);
      break;
  }
  if (!ok) return false;
  count = 0;
  for (const auto& entries : intervals) count += static_cast<int64_t>(entries.size());
  return true;
}

// Stops at the first line that cannot be parsed, unlike readBed, which goes on to report further
// bad lines.
bool IntervalList::readRegions(std::string_view text) {
  Lines lines(text);
  std::string_view view;
  while (lines.next(&view)) {
    if (startsWith(view, "#")) continue;
    // Lets files with "\r\n" line ends through, as the walker strips only the '\n'.
    if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
    // A view into the text has no terminating NUL, so parseRegion, which gets a bare pointer,
    // works on a copy of the line. addEntry copies the contig name before this buffer goes away.
    std::string line(view);
    Interval iv;
    if (!parseRegion(&iv, line.data())) {
      print_message("Failed to parse string %s at line %d\n", line.c_str(), lines.number());
      return false;
    }
    if (*iv.contig) addEntry(iv.contig, iv.start, iv.end, 0, std::string(), lines.number());
  }
  return true;
}

// Carries on after a bad line so that one run reports all of them; a single bad line still makes
// the result false. BED bounds are already 0-based with an exclusive end and are stored without
// shifting. The fourth column, when there is one, becomes the name, and the strand is stored as 0
// whatever the line says.
bool IntervalList::readBed(std::string_view text) {
  Lines lines(text);
  std::string_view view;
  bool ok = true;
  while (lines.next(&view)) {
    if (startsWith(view, "#") || startsWith(view, "browser") || startsWith(view, "track"))
      continue;
    std::string copy(view);
    std::vector<std::string> f = cutBedFields(trim(view));
    if (f.empty()) continue;
    if (f.size() < 3) {
      print_message(error_format("BED: Invalid line \"%s\" at line %d\n"), copy.c_str(),
                   lines.number());
      ok = false;
      continue;
    }
    uint32_t start = 0, end = 0;
    bool startOk = parseBedLocus(f[1], &start, false, lines.number());
    // Both fields are parsed before either result is tested, so a line with two bad numbers gets
    // two messages.
    bool endOk = parseBedLocus(f[2], &end, true, lines.number());
    if (!startOk || !endOk) {
      ok = false;
    } else if (start >= end) {
      print_message(error_format("BED: chromStart >= chromEnd for line \"%s\" at line %d\n"),
                   copy.c_str(), lines.number());
      ok = false;
    }
    addEntry(f[0], start, end, 0, f.size() > 3 ? f[3] : std::string(), lines.number());
  }
  return ok;
}

// Runs in two stages: the '@' lines fill header and contigIndex, then each remaining line is
// checked against them. Header errors are counted and reported together, while the first bad body
// line ends the reading.
bool IntervalList::readPicard(std::string_view text) {
  Lines lines(text);
  std::string_view view;
  bool inBody = false;
  int headerErrors = 0;
  while (lines.next(&view)) {
    if (startsWith(view, "#")) continue;
    if (!startsWith(view, "@")) {
      // This line has already been taken from `lines`, which cannot step back, so it stays in
      // `view` as the first line of the body loop.
      inBody = true;
      break;
    }
    view = trim(view);  // the '@' stays: it is not white space
    size_t tab = view.find('\t');
    // For "@SQ\tSN:chr1" the TAB is at 3, and the two characters after the '@' are "SQ". Other
    // header records are ignored.
    if (tab == std::string_view::npos || view.substr(1, tab - 1) != "SQ") continue;
    std::map<std::string, std::string> tags;
    for (const std::string& field : cutAtTabs(view.substr(tab + 1))) {
      // Cut at the first colon only, so a value may contain colons itself. When a tag repeats on
      // one line, the last value wins.
      size_t colon = field.find(':');
      if (colon == std::string::npos)
        tags[field] = "";
      else
        tags[field.substr(0, colon)] = field.substr(colon + 1);
    }
    auto sn = tags.find("SN");
    if (sn == tags.end()) {
      print_message("Missing SN in @SQ line at line %d\n", lines.number());
      ++headerErrors;
      continue;
    }
    if (contigIndex.count(sn->second)) {
      print_message("Duplicated SN in @SQ line at line %d\n", lines.number());
      ++headerErrors;
      continue;
    }
    // The number given here must equal the contig's position in `header`, because the body and
    // checkContigs index `header` with it. A missing or bad LN breaks that match, which is why the
    // reading stops after any header error.
    auto it = contigIndex.emplace(sn->second, static_cast<int>(contigIndex.size())).first;
    auto ln = tags.find("LN");
    uint32_t length = 0;
    if (ln == tags.end()) {
      print_message("Missing LN in @SQ line at line %d\n", lines.number());
      ++headerErrors;
    } else if (!parsePicardValue(ln->second, "LN", 0, "0", &length, lines.number())) {
      ++headerErrors;
    } else {
      header.push_back({it->first.c_str(), 0, length});
    }
  }
  if (headerErrors) return false;
  // Gives each header contig a slot, including those that no interval will name.
  intervals.resize(header.size());

  while (inBody) {
    if (!startsWith(view, "#")) {
      // Trimming removes a carriage return, but also a trailing TAB, so a line whose name column
      // is empty has four fields and is refused. A blank line counts as one field and is refused
      // as well.
      std::vector<std::string> f = cutAtTabs(trim(view));
      if (f.size() != 5) {
        print_message("5 tab separated columns expected, got %d at line %d\n",
                     static_cast<int>(f.size()), lines.number());
        return false;
      }
      auto contig = contigIndex.find(f[0]);
      if (contig == contigIndex.end()) {
        print_message("Cannot find contig %s at line %d\n", f[0].c_str(), lines.number());
        return false;
      }
      uint32_t first = 0, last = 0;
      // Picard positions are 1-based with an inclusive end, so only the start is shifted when
      // stored: 1 to 100 becomes [0, 100). The start must be at least 1, or the subtraction would
      // wrap. An end of 0 is allowed and start is not compared with end, so 5 to 4 is stored as
      // the empty interval [4, 4).
      if (!parsePicardValue(f[1], "start", 1, "1", &first, lines.number()) ||
          !parsePicardValue(f[2], "end", 0, "0", &last, lines.number()))
        return false;
      int8_t strand;
      if (f[3] == "+") {
        strand = 0;
      } else if (f[3] == "-") {
        strand = 1;
      } else {
        print_message("Invalid strand flag %s at line %d\n", f[3].c_str(), lines.number());
        return false;
      }
      // An end past the contig is only warned about; the interval is kept unclipped.
      if (last > header[static_cast<size_t>(contig->second)].length)
        print_message("Warning: target out of bound at line %d\n", lines.number());
      addEntry(f[0], first - 1, last, strand, f[4], lines.number());
    }
    inBody = lines.next(&view);
  }
  return true;
}

// parseRegionList works on a private copy, so the caller's text stays untouched. Each region it
// hands over is stored with strand 0 and no name.
bool IntervalList::parse(const char* text) {
  std::string copy = text;
  return parseRegionList(copy.data(), [this](const Interval& iv) {
    addEntry(iv.contig, iv.start, iv.end, 0, std::string());
  });
}

// All checks come before the first change, so a false return leaves this list as it was. When this
// list has a header, the other must have either none or the same one: equal names and lengths in
// the same order. Without a header here nothing is compared.
bool IntervalList::absorb(const IntervalList& other) {
  const std::string& mine = path.empty() ? std::string("a region text") : path;
  const std::string& theirs = other.path.empty() ? std::string("a region text") : other.path;
  if (!header.empty()) {
    bool same = other.header.empty() || other.header.size() == header.size();
    for (size_t i = 0; same && !other.header.empty() && i < header.size(); ++i)
      same = std::strcmp(header[i].name, other.header[i].name) == 0 && header[i].length == other.header[i].length;
    if (!same) {
      print_message("Interval lists %s and %s have different headers\n", mine.c_str(), theirs.c_str());
      return false;
    }
    for (const auto& [name, number] : other.contigIndex) {
      // A contig that the other list merely numbers, without an interval on it, is no reason to
      // refuse.
      const bool holds = number < int(other.intervals.size()) && !other.intervals[size_t(number)].empty();
      if (holds && !contigIndex.count(name)) {
        print_message("Contig %s of %s is not in the header of interval list %s\n", name.c_str(), theirs.c_str(),
                      mine.c_str());
        return false;
      }
    }
  }
  // Entries go in by contig name, not by number, because the same contig can have different
  // numbers in the two lists. This also makes their contig pointers refer to this list's keys, so
  // they do not depend on `other`.
  for (const std::vector<IntervalListEntry>& entries : other.intervals)
    for (const IntervalListEntry& e : entries) addEntry(e.contig, e.start, e.end, e.strand, e.name, e.line);
  // Regions carry no target information, so one such part makes getTargets refuse the combined
  // list.
  if (other.kind == kRegions) kind = kRegions;
  if (path.empty()) path = other.path;
  count += other.count;
  return true;
}

// Positive padding widens each interval on both sides, negative padding shrinks it: [100, 200)
// becomes [50, 250) with 50 and [150, 150) with -50. An interval shrunk to nothing stays in the
// list. Results are clipped to 0 and kOpenEnd but not to the contig's length, and neighbours may
// overlap afterwards.
void IntervalList::pad(int32_t padding) {
  if (padding == 0) return;
  // Negated in 64 bits, since the lowest int32_t has no positive counterpart in 32.
  const uint64_t p = padding > 0 ? uint64_t(padding) : uint64_t(-int64_t{padding});
  for (auto& entries : intervals) {
    for (IntervalListEntry& e : entries) {
      // Widening would otherwise turn an empty interval into a real one.
      if (e.start >= e.end) continue;
      if (padding > 0) {
        e.start = e.start < p ? 0 : static_cast<uint32_t>(e.start - p);
        e.end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{e.end} + p, kOpenEnd));
      } else {
        e.start = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{e.start} + p, kOpenEnd));
        e.end = e.end < p ? 0 : static_cast<uint32_t>(e.end - p);
      }
    }
  }
}

// Leaves each contig with sorted, non-empty intervals that neither overlap nor touch. The stable
// sort keeps entries with equal bounds in input order, which fixes the order of joined names. A
// merged interval keeps the strand and line of its first member.
void IntervalList::merge() {
  for (auto& entries : intervals) {
    std::stable_sort(entries.begin(), entries.end(), byBounds);
    std::vector<IntervalListEntry> kept;
    for (IntervalListEntry& e : entries) {
      if (e.start >= e.end) continue;
      // Only a real gap starts a new interval: [10, 20) and [20, 30) become [10, 30), while [21,
      // 30) would stay apart.
      if (kept.empty() || e.start > kept.back().end) {
        kept.push_back(std::move(e));
        continue;
      }
      IntervalListEntry& k = kept.back();
      // The maximum matters when the later interval lies inside: [10, 50) followed by [20, 30)
      // must still end at 50.
      k.end = std::max(k.end, e.end);
      if (e.name.empty()) continue;
      if (k.name.empty())
        k.name = std::move(e.name);
      else
        k.name += "|" + e.name;
    }
    entries = std::move(kept);
  }
}

// Appends to whatever `map` already holds, without strand or name. The contig pointers refer to
// the keys of `map`, so the result does not depend on this list's lifetime. A contig without
// entries is not added.
void IntervalList::toIntervalMap(IntervalMap& map) const {
  for (const auto& entries : intervals) {
    for (const IntervalListEntry& e : entries) {
      auto it = map.try_emplace(e.contig).first;
      it->second.push_back({it->first.c_str(), e.start, e.end});
    }
  }
}

// Without a header, mode 1 accepts everything, and other modes require each contig named here to
// be in `contigs`, reporting all that are not. With a header, mode 0 demands the same contigs in
// the same order with the same lengths; other modes let `contigs` be a part of the header as long
// as it keeps the header's order. Those header checks stop at the first difference.
bool IntervalList::checkContigs(const std::vector<Contig>& contigs, int32_t mode) const {
  if (header.empty()) {
    if (mode == 1 || contigIndex.empty()) return true;
    std::set<std::string> known;
    for (const Contig& c : contigs) known.insert(c.name);
    bool ok = true;
    for (const auto& [name, number] : contigIndex) {
      if (known.count(name)) continue;
      ok = false;
      if (!path.empty())
        print_message(
                     error_format("Interval: Contig %s from file %s is not present in reference\n"),
                     name.c_str(), path.c_str());
      else
        print_message(error_format("Interval: Contig %s is not present in reference\n"),
                     name.c_str());
    }
    return ok;
  }
  if (mode == 0) {
    if (header.size() != contigs.size()) {
      print_message(
                   "interval list header and ref contigs have different number of contigs, %ld vs "
                   "%ld\n",
                   static_cast<long>(header.size()), static_cast<long>(contigs.size()));
      return false;
    }
    for (size_t i = 0; i < header.size(); ++i) {
      if (std::strcmp(header[i].name, contigs[i].name) != 0) {
        print_message(
                     "interval list header and ref contigs have different contig name for contig "
                     "%d, %s vs %s\n",
                     static_cast<int>(i), header[i].name, contigs[i].name);
        return false;
      }
      if (header[i].length != contigs[i].length) {
        print_message(
                     "interval list header and ref contigs have different length for contig %s, "
                     "%u vs %u\n",
                     header[i].name, header[i].length, contigs[i].length);
        return false;
      }
    }
    return true;
  }
  int previous = -1;
  for (const Contig& c : contigs) {
    auto it = contigIndex.find(c.name);
    if (it == contigIndex.end()) {
      print_message("Contig %s in bam files is not in interval list file header\n", c.name);
      return false;
    }
    // Numbers may skip but not fall: against a header of chr1, chr2, chr3, the contigs chr1, chr3
    // pass, while chr3, chr1 fail because 0 < 2.
    if (it->second < previous) {
      print_message(
                   "Contig %s in bam files is out of order compared to interval list file header\n",
                   c.name);
      return false;
    }
    previous = it->second;
    const Contig& h = header[static_cast<size_t>(it->second)];
    if (c.start != h.start || c.length != h.length) {
      print_message(
                   "Contig %s in bam file has different size then in the interval list file "
                   "header\n",
                   c.name);
      return false;
    }
  }
  return true;
}

// Widens intervals but splits the space between two neighbours where their padding would meet.
// With padding 50, [100, 200) and [210, 300) become [50, 205) and [205, 350). Each interval is
// compared only with the non-empty one before it, so entries must already be in position order.
// Negative padding counts as 0.
void IntervalList::padApart(int32_t padding, const std::map<std::string, uint32_t>& lengths) {
  const int64_t p = std::max<int64_t>(padding, 0);
  for (auto& entries : intervals) {
    if (entries.empty()) continue;
    // All entries of one slot share a contig, so the first one's name finds the limit. A contig
    // missing from `lengths` is bounded by kOpenEnd only.
    auto known = lengths.find(entries.front().contig);
    const int64_t limit = known == lengths.end() ? int64_t{kOpenEnd} : int64_t{known->second};
    // Widened in 64 bits, unclipped: a clipped start or end would move the
    // midpoint of a neighbour pair near a contig's ends.
    std::vector<int64_t> starts(entries.size()), ends(entries.size());
    const IntervalListEntry* previous = nullptr;
    size_t before = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      const IntervalListEntry& e = entries[i];
      starts[i] = e.start;
      ends[i] = e.end;
      // Empty intervals keep their bounds and are not remembered as a neighbour, so they cannot
      // cut the padding of real ones.
      if (e.start >= e.end) continue;
      starts[i] -= p;
      ends[i] += p;
      if (previous && starts[i] < ends[before]) {
        // Taken from the original bounds, not the widened ones, and rounded up: an end of 200 and
        // a start of 210 give 411 / 2 = 205.
        const int64_t mid = (int64_t{previous->end} + e.start + 1) / 2;
        ends[before] = mid;
        starts[i] = mid;
      }
      previous = &e;
      before = i;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].start >= entries[i].end) continue;
      // Clipping comes last, once all midpoints are fixed; in the example above, a contig of 320
      // bases cuts the second end from 350 to 320.
      entries[i].start = static_cast<uint32_t>(std::clamp<int64_t>(starts[i], 0, limit));
      entries[i].end = static_cast<uint32_t>(std::clamp<int64_t>(ends[i], 0, limit));
    }
  }
}

// Builds the sorted targets by contig on first use and returns the same map afterwards. Later
// changes such as pad or merge show up only with `rebuild`. The lock covers the building, not the
// caller's reading, so no thread may still be using an earlier result when a rebuild replaces its
// vectors. Throws for a list of regions.
std::map<std::string, std::vector<IntervalListEntry>>* IntervalList::getTargets(bool rebuild) {
  if (kind == kRegions) throw std::runtime_error("Interval list has no target information");
  std::lock_guard<std::mutex> lock(targetsMutex());
  if (rebuild || targets.empty()) {
    for (const auto& [name, number] : contigIndex) {
      if (static_cast<size_t>(number) >= intervals.size()) continue;
      // Sorts a copy, leaving the order in `intervals` as it was.
      std::vector<IntervalListEntry> sorted = intervals[static_cast<size_t>(number)];
      std::sort(sorted.begin(), sorted.end(), byBounds);
      targets[name] = std::move(sorted);
    }
  }
  return &targets;
}
