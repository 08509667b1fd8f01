#pragma once
// What Dedup does with its per-library counters at the end of a run: the
// report on standard error, the metrics table with its library-size
// estimate (and, for a single library, the expected yield of more
// sequencing), the partial form a sharded run writes instead, and the
// reading of partial files by a --merge run. Counter names:
//   reads, paired, unpaired, unmapped, secondary_supplementary,
//   chimeric_paired, optical_dup    (counted by the marking step)
//   duped, duped_paired, duped_unpaired, duped_chimeric_paired,
//   U_errors, R_errors, isize_errors (counted by the write step)

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Counts of values in bins of `binsize` from `min`; values above `max` go
// to max's bin. Dedup's optical histograms count duplicate sets by their
// number k of optical duplicates, in bin k - 1.
struct Histogram {
  std::vector<int32_t> bins;
  double binsize = 1.0;
  double min = 1.0;
  double max = 2147483647.0;
  double largest = 1.0;

  void add(double x);
  void reset();
  // Bin by bin; both must share min and binsize.
  Histogram& operator+=(const Histogram& b);
};

// One map of counter name to count per library, by library index.
using DedupCounters = std::vector<std::map<std::string, uint64_t>>;

// The report: per library its name, its counters in name order and, when
// `histograms` is given, the optical line (and with `printHistogram` the
// bins). Adds a missing "optical_dup" counter with 0.
void printDedupReport(FILE* out, DedupCounters& counters, const std::vector<std::string>& names,
                      const std::vector<Histogram>* histograms, bool printHistogram);

// The estimated library size in pairs from the read pairs and the unique
// read pairs (both less the optical duplicates where they apply): 0 unless
// pairs > unique and pairs > 0; -1, after a message on stderr, when the
// root cannot be bracketed (every pair a duplicate).
int64_t estimateLibrarySize(int64_t pairs, int64_t unique);

// Writes the metrics file: the partial format in run mode 1 (sharded),
// led by `partStamp` (merge_parts.h) and, with a stamp, ended by a line
// "#END crc32=<8 hex digits>" over every byte before it; the table
// otherwise. Written under a temporary name and moved into place.
// Throws std::runtime_error when the file cannot be created, written or
// closed.
void writeDedupMetrics(DedupCounters counters, const std::vector<std::string>& names,
                       const std::string& path, int32_t mode, const std::string& partStamp = {});

// Adds partial metrics files into `counters`, matching libraries by name
// (a library new to `names` is appended); their stamp lines are passed
// over. A part that begins with a stamp must end with its checksum line:
// ComponentErrors (input) "Dedup: <path> is cut short: its end line is
// missing" and "Dedup: <path> is damaged: its checksum does not match its
// bytes", and "Dedup: partial file <path> holds its part line at line N,
// not first; ..." (a part whose lines were reordered). Throws
// std::invalid_argument
// "Dedup: cannot open file <path>, <error>" and "Dedup: cannot read file
// <path> line <n>" for a counter line that does not parse or whose index
// has no "#LIBRARY" line in its own file; throws a ComponentError (input)
// "Dedup: <path> is a finished metrics file, not a part file of a --shard
// run" for a metrics table and "Dedup: <path> is not a part file of a
// --shard run" for any other file whose first line is no "#LIBRARY" line.
void loadPartialMetrics(const std::vector<std::string>& paths, DedupCounters& counters,
                        std::vector<std::string>& names);
