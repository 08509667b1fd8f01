#pragma once
// The line layouts of the two text evidence files TNsv writes, written down
// once for the writer here and the structural-variant caller that reads
// them back. Both are VCF-shaped (eight tab-separated columns) so that they
// sort and index as VCF files.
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
// file leaves out.

#include <cstdint>
#include <string>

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
