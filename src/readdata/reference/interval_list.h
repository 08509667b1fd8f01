#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/reference/contig.h"
#include "readdata/reference/region.h"

// One interval of an IntervalList: 0-based start, exclusive end.
struct IntervalListEntry {
  const char* contig;  // key string of the owning list's contigIndex
  uint32_t start;
  uint32_t end;        // kOpenEnd for an open-ended region text
  int8_t strand;       // 0 '+', 1 '-' (Picard lists); 0 otherwise
  std::string name;    // Picard column 5, BED column 4; empty otherwise
  int32_t line = 0;    // 1-based line of the file it was read from; 0 otherwise
};

// A set of genomic intervals read from a file (Picard-style interval list,
// BED file, or one region text per line) or from a comma-separated text.
//
// Filled once by load or parse on one thread, then adjusted in place (pad,
// merge, padApart) before it is shared. Entries point into the list's
// own contigIndex, so a list is not copyable.
class IntervalList {
 public:
  enum Kind : int32_t { kRegions = 0, kPicard = 1, kBed = 2 };

  IntervalList() = default;
  IntervalList(const IntervalList&) = delete;
  IntervalList& operator=(const IntervalList&) = delete;

  // Reads `path`, telling its kind from its content: a "@HD\t" line first
  // makes a Picard list, a "browser"/"track" line or a line with a TAB or
  // blank makes a BED file, otherwise one region text per line. Problems
  // are printed on stderr (a BED file has all its bad lines reported), then
  // a "Failed to load ..." line, and the result is false. A directory or
  // socket, or a file without a byte ("Empty input intervals: Interval
  // file %s is empty"; also /dev/null), is refused naming it. Lines may
  // have any length; the file is read once, so pipes and FIFOs work too.
  bool load(const char* path);

  // Adds the comma-separated region texts of `text` (not modified). Prints
  // "Failed to parse interval string %s\n" for the first bad piece and
  // returns false, keeping the entries added before it.
  bool parse(const char* text);

  // Adds every entry of `other`, the union of two lists (each --interval
  // given). A list with a header (Picard) keeps it: `other`'s header must
  // be the same contigs in the same order, and each of `other`'s entries
  // must lie on one of them. Prints why and returns false otherwise,
  // having added nothing. A list of region texts joined with files stays
  // one of region texts.
  bool absorb(const IntervalList& other);

  // Widens every non-empty entry by `padding` on both sides (narrows when
  // negative), saturating at 0 and kOpenEnd. Narrowing may leave empty
  // entries, which merge drops.
  void pad(int32_t padding);

  // Per contig: sorts by (start, end), drops empty entries and joins
  // overlapping or touching ones, joining their names with '|'.
  void merge();

  // Appends every entry, by contig number then list order, to `map`.
  void toIntervalMap(IntervalMap& map) const;

  // Mode 0: checks against the reference contigs; mode 1: against the
  // alignment inputs' contigs. Prints the mismatch and returns false.
  bool checkContigs(const std::vector<Contig>& contigs, int32_t mode) const;

  // Pads and splits in one step, for lists whose entries are sorted and do
  // not overlap (capture targets): widens every non-empty entry by
  // `padding` (>= 0) on both sides; neighbours in each contig's order whose
  // widened intervals overlap meet at the midpoint of the widened
  // intervals before any clipping, (end + next start + 1) / 2 of the
  // entries as they were, so neither takes bases of the other's own
  // interval; then every bound is held within 0 and its contig's length in
  // `lengths` (kOpenEnd for a contig it lacks). Empty entries are left as
  // they are.
  void padApart(int32_t padding, const std::map<std::string, uint32_t>& lengths);

  // The entries of each contig sorted, by contig name: a snapshot taken at
  // the first call or when `rebuild` is true. Calls are serialised by one
  // process-wide mutex; a rebuild must not overlap readers of the result.
  // Throws std::runtime_error for a list of region texts (kind 0).
  std::map<std::string, std::vector<IntervalListEntry>>* getTargets(bool rebuild);

  int32_t kind = kRegions;
  std::string path;                                  // empty for a parsed text
  std::vector<Contig> header;                        // Picard @SQ contigs
  std::map<std::string, int> contigIndex;            // name -> contig number
  std::vector<std::vector<IntervalListEntry>> intervals;  // by contig number
  std::map<std::string, std::vector<IntervalListEntry>> targets;
  int64_t count = 0;                                 // entries of the last load

 private:
  void addEntry(const std::string& contig, uint32_t start, uint32_t end, int8_t strand,
                std::string name, int32_t line = 0);
  bool readRegions(std::string_view text);
  bool readBed(std::string_view text);
  bool readPicard(std::string_view text);
};
