#pragma once
// The line layouts of the two text evidence files TNsv writes, written down
// once for the writer (the evidence collector) and the reader (the
// structural-variant caller, which reads them back, also in a later run).
// Both are VCF-shaped (eight tab-separated columns) so that they sort and
// index as VCF files.
//
// Data line, one per soft-clip breakpoint of the tumour:
//   CHROM  POS  *  *  *  *  *  end=POS+1;rct=;type=L|R;ref=;alt=;tmapq=;rd=
// POS is the 0-based breakpoint plus 1: the first aligned base after a left
// clip (type L) or the base after the last aligned one before a right clip
// (type R). rct counts the supporting tumour reads, tmapq sums their
// mapping qualities, rd is the tumour depth at the breakpoint; ref holds
// the aligned bases next to it, alt the consensus clip.
//
// Mate line, one per read with pair evidence, keyed on the mate's place:
//   MATE_CHROM  MATE_POS+1  NAME  *  *  FLAG  *
//   AR=;TN=;OR=;aprrname=;aprpos=;aprmapq=;aprend=
// AR is the kind (kPair* below), TN 1 for a tumour read, OR 1 for a
// forward read; the apr* keys describe the read itself (0-based start,
// exclusive end). A mate without a contig gives CHROM "*", which the sorted
// file leaves out. The read itself is in the evidence BAM, tagged AR, TN
// and OR with the same values.
//
// The readers take a line only whole: each of these keys once, no other,
// every number in its range, the fixed columns as written. These files are
// the interface between runs, so a damaged line would otherwise become a
// different call set without a word.

#include <cstdint>
#include <string>
#include <string_view>

struct VCFLine;

// Kinds of pair evidence (the AR value and the evidence BAM's AR tag).
enum : int32_t {
  kPairDistance = 0,      // mate at an abnormal distance or on another contig
  kPairSameStrand = 1,    // read and mate on the same strand
  kPairMateUnmapped = 2,  // mate unmapped
};

// One soft-clip breakpoint of the tumour (0-based pos; end = pos + 1).
struct ClipBreakpoint {
  uint32_t pos = 0;
  uint32_t end = 0;
  char type = 'R';  // 'L' clip before the breakpoint, 'R' after it
  std::string ref, alt;
  uint32_t rct = 0, tmapq = 0, rd = 0;
};

// Appends the data line of `bp` on `contig`.
void appendDataLine(std::string& out, const char* contig, const ClipBreakpoint& bp);

// Appends the mate line of one pair-evidence read. Null contig names are
// written as "*".
void appendMateLine(std::string& out, const char* mateContig, int32_t matePos, const char* name,
                    uint16_t flag, int32_t kind, int32_t tumor, int32_t forward,
                    const char* contig, int32_t pos, int32_t mapq, int32_t end);

// ------------------------------------------------------------ the readers

// One data line read back: pos is the line's 0-based position; the views
// point into the line's text.
struct DataLineFields {
  uint32_t pos = 0;
  char type = 'R';
  std::string_view ref, alt;
  uint32_t rct = 0, tmapq = 0, rd = 0;
};

// One mate line read back; the views point into the line's text.
struct MateLineFields {
  std::string_view name;  // the read's name (ID)
  uint16_t flag = 0;      // the read's flag (QUAL)
  int32_t kind = 0;       // AR: 0, 1 or 2
  int32_t tumor = 0;      // TN: 0 or 1
  int32_t forward = 0;    // OR: 0 or 1
  std::string_view contig;  // aprrname
  int32_t pos = 0;        // aprpos, 0-based
  int32_t mapq = 0;       // aprmapq, 0..255
  int32_t end = 0;        // aprend, exclusive, at least aprpos
};

// Read a parsed line of the data or mate file `file`. rct, tmapq and rd
// are whole decimals below 2^31 (tmapq below 2^32), end is POS + 1, type
// L or R, ref and alt sequence letters; AR, TN and OR take their values
// above, the apr* numbers are whole decimals below 2^31, the name and
// aprrname are neither empty nor "."; ID (data), REF, ALT, FILTER (and
// QUAL for data lines) are "*", FLAG a number below 2^16, and no FORMAT or
// sample column follows. Anything else throws a ComponentError of kind
// input naming the file and the line:
//   "Malformed <key> value "<text>" in the data line at <contig>:<POS> in <file>"
//   "Malformed <key> value "<text>" in the mate line of <name> in <file>"
// and, for a key missing, repeated or unknown, "Missing <key> value",
// "Repeated <key> key" or "Unknown key "<key>"" in their place; a column
// is named by its header name (INFO, QUAL, ...).
DataLineFields readDataLine(const VCFLine& line, const std::string& file);
MateLineFields readMateLine(const VCFLine& line, const std::string& file);

// Whether two parsed lines hold the same text, column by column.
bool sameEvidenceLine(const VCFLine& a, const VCFLine& b);
