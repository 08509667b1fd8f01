#pragma once
// The file steps of Mutaris after (or instead of) a traversal: joining the
// small-variant VCF and the structural-variant VCF into the one output
// with small variants near a passing structural variant left out, removing
// the intermediate files, and the three merge modes of partial files.

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/reference/contig.h"
#include "readdata/reference/part_stamp.h"

class IOHandle;
class ShardedOutput;
struct VCFLine;

// One data line of either input while it waits to be written.
struct MergeLine {
  std::string text;  // the whole line as read, with its newline
  int32_t contig = -1;
  uint32_t begin = 0;  // POS - 1
  uint32_t end = 0;    // INFO END, else begin + REF length
  int32_t maskBegin = 0, maskEnd = 0;  // structural-variant lines: masked [begin, end)
};

// The masked range of a parsed structural-variant line: [begin, END) (INFO
// END when present), widened by the confidence intervals of an IMPRECISE
// call (CIPOS first value on the left, CIEND second value on the right),
// then by `extension` on both sides; the begin never goes below 0.
void svMaskRange(const VCFLine& line, int32_t extension, int32_t& maskBegin, int32_t& maskEnd);

// What mergeCallSets is given.
struct CallSetMergeInputs {
  std::string name;           // message prefix and writer name
  std::string smallPath;      // the small-variant VCF
  std::string svPath;         // the structural-variant VCF
  std::vector<Contig> contigs;  // the reference contigs, in order
  int32_t maskExtension = 0;  // 0: no small variant is left out
};

// Writes the merged VCF to `output` (declared, not yet opened) and
// finishes it: the small-variant file's header with the structural-variant
// header's definitions added (its samples dropped), then every small-variant
// line and every structural-variant line whose FILTER is "." or "PASS", in
// (contig, begin) order, a structural-variant line first on a tie. Passing
// structural variants are ordered totally (contig, begin, end, text). A
// small-variant line overlapping the mask range of any passing
// structural-variant line on its contig is left out (unless the extension
// is 0). Throws std::runtime_error: "Failed to open file <path>, <error>",
// "<name>: <path>: contig <chrom> is not a reference contig", a malformed
// line, or a read error "<name>: <reader error>".
void mergeCallSets(const CallSetMergeInputs& in, ShardedOutput& output);

// Removes `path`, then its index files (".bam": ".bai"; ".cram": ".crai",
// ".bai"; ".vcf"/".gvcf": ".idx"; ".gz": ".tbi"), in that order. 0, or -1
// at the first removal that fails (the rest are then left).
int removeFileAndIndex(const std::string& path);

// Merge modes 2 and 3: interleaves the partial evidence files by position
// into `output`, with the header (less its part stamp) and contig order of
// the first part, and writes its index. With `made`, the stamp the parts
// share, the header keeps their settings (runSettingsLine) for the step
// that reads the evidence (--sv_solver). Prints "hdr contig set size %d\n"
// once the output is in place.
// Throws std::runtime_error for a first part that cannot be opened or read
// or has no contig lines, and what the sorted merge throws.
void mergeEvidenceParts(const std::string& name, const std::vector<std::string>& parts, const std::string& output,
                        const PartStamp* made = nullptr);
