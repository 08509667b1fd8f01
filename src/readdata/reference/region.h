#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// A genomic region: 0-based start, exclusive end. An end of kOpenEnd means
// "to the end of the contig", whatever its length.
//
// `contig` is borrowed: after parseRegion it points into the parsed text;
// inside an IntervalMap it points at the key of its own map entry.
struct Interval {
  const char* contig;
  uint32_t start;
  uint32_t end;
};

inline constexpr uint32_t kOpenEnd = 4294967295u;

// Pseudo-contig of the reads without coordinates; always taken whole.
inline constexpr const char* kNoCoorContig = "NO_COOR";

// Contig name -> that contig's intervals. Every Interval's `contig` points at
// the key string of its own entry, so it lives as long as the entry.
using IntervalMap = std::map<std::string, std::vector<Interval>>;

// Parses a 1-based inclusive region text into `out`:
//   "chr1", "chr1:"          whole contig
//   "chr1:100"               the single base 100
//   "chr1:100-200"           bases 100..200
//   "chr1:100-"              from 100 to the end of the contig
//   "chr1:100+10"            10 bases from 100
// A position may group its digits by commas ("chr1:1,000-2,000", as genome
// browsers show positions): a comma then stands before exactly three
// digits, and one that does not ("1,00") makes the text malformed.
// The last ':' separates name and coordinates; "NO_COOR:..." is always the
// whole pseudo-contig. Returns false for a malformed text (position 0, a
// signed or over-large number, a bad separator, end before start); the text
// is then left whole. On success the last ':' is overwritten with NUL and
// out->contig points at `text`, which must outlive the interval. An empty
// text or one starting with ':' parses with an empty contig name.
bool parseRegion(Interval* out, char* text);

// "%s:%u-%u" of contig, start + 1 and end, at most 255 characters.
std::string formatRegion(const Interval& iv);

// Parses comma-separated region texts and hands each one whose contig name
// is not empty to `add`, in text order. A comma between digits of a
// piece's coordinates belongs to the position, unless the digits after it
// end in ':': "chr1:1,000-2,000,chr2" is two regions, "chr1:5,100" is
// chr1:5100 (write "chr1:5,100:" for the contig "100") and "chr1:5,10" is
// malformed. `text` is cut in place at every separating comma
// and at the last ':' of every piece that parses, and the Interval passed to
// `add` points into it. On the first bad piece prints "Failed to parse
// interval string %s\n" on stderr and returns false, after the earlier
// pieces were handed on.
bool parseRegionList(char* text, const std::function<void(const Interval&)>& add);

// parseRegionList into `map`: each region is appended to its contig's vector.
// Returns 1 on success, 0 after the first bad piece (earlier pieces kept).
int parseShardList(char* text, IntervalMap& map);

// Sorts each entry's intervals, drops empty ones and joins overlapping or
// touching ones; removes entries that had no intervals at all (an entry whose
// intervals were all empty stays with an empty vector). Returns the number of
// intervals left.
long normalizeIntervalMap(IntervalMap& map);
