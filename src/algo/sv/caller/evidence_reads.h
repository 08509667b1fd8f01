#pragma once
// Evidence reads: the read pairs that span a candidate breakpoint. The
// evidence collector wrote each pair-evidence read into the evidence BAM,
// tagged AR (kind: 0 mate at an abnormal distance, 1 read and mate on the
// same strand, 2 mate unmapped), TN (0 normal, 1 tumour) and OR (1 forward,
// 0 reverse), and a line into the mate file placed at the read's mate
// position (ID the read name, QUAL the read's flag, INFO AR, TN, OR and
// aprrname/aprpos/aprmapq/aprend describing the read itself).
//
// matchEvidenceRead decides whether one read near a breakpoint is usable
// evidence; the fetchers walk both files over windows around the two
// breakpoints of a candidate and collect the names of the supporting reads
// by sample. Each pair is reported once, from the read whose mate lies
// further along the genome. Reads already counted for a call are in the
// used-read map and never count again.
//
// Positions here are 0-based; windows are [start, end). The caches and the
// used-read map belong to one thread at a time.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "algo/sv/caller/sv_records.h"

struct BamRecord;
struct VCFLine;
class ReadCache;
class VCFCache;

// Mate-file lines of one step, grouped by read name (the ID column), each
// name's lines in fetch order.
using MateLinesByName = std::map<std::string, std::vector<const VCFLine*>>;

// What a matched read reports.
struct EvidenceMatch {
  std::string name;
  int32_t kind = 0;         // AR
  int32_t sample = 0;       // TN: 0 normal, 1 tumour
  int32_t strand = 0;       // OR
  uint32_t start = 0;       // the read's start
  int32_t end = 0;          // the read's alignment end (exclusive)
  int32_t mateStart = 0;    // the read's mate position
  int32_t mateEnd = 0;      // mapped mates: the mate's end (the mate line's aprend)
  std::string mateContig;   // mapped mates: the mate's contig (aprrname)
};

// Wanted kind that accepts every kind, and wanted strand that accepts both.
inline constexpr int32_t kAnyEvidenceKind = 4;
inline constexpr int32_t kAnyStrand = -1;

// The read when it is usable evidence, else nothing. A read is refused when
// it starts below `lowA` or `lowB` or at or past `endLimit`, is secondary or
// supplementary, is in `used`, lacks AR, TN (0 or 1) or OR, or differs from
// the wanted kind or strand. Kind 2 (mate unmapped) needs no mate line.
// Otherwise exactly one of the name's mate lines must sit at this read's
// start on `contig` (the line its mate wrote), agree with the read's kind
// and sample, pass the strand test of the kind (kind 0: the read's OR
// differs from the mate's forwardness; kind 1: it equals it), carry a
// mapping quality and the mate's start equal to the read's mate position;
// and the pair is reported only from the read whose mate's contig sorts
// after `contig`, or on the same contig starts after the read. A mate-line
// number that is not a whole decimal throws a ComponentError of kind input
// naming `mateFile`.
std::optional<EvidenceMatch> matchEvidenceRead(const BamRecord& read, uint32_t lowA, uint32_t lowB,
                                               uint32_t endLimit, const std::string& contig,
                                               const UsedReadMap& used, int32_t wantedKind,
                                               int32_t wantedStrand, const MateLinesByName& mates,
                                               const std::string& mateFile);

// The window of reads around a breakpoint at p: [p - before, p + 20) for a
// right-clipped breakpoint, [p - 21, p + 499) for any other side; a start
// that would fall below 0 is 0.
struct EvidenceWindow {
  uint32_t start = 0;
  uint32_t end = 0;
};
EvidenceWindow evidenceWindow(uint32_t p, char side, uint32_t before);

// Adds to `reads` (by the read's TN) the names of the reads of window 1
// (around p1 on `contig`, side s1) that matchEvidenceRead accepts, asking
// for the strand 1 when s1 is 'R' else 0, and that are kind 2 or have their
// mate on `mateContig` inside window 2 (around p2, side s2). Walks both
// caches forward in steps of `step` bases from window 1's start; reads and
// mate lines are held for one step at a time. Names are not marked used.
void fetchEvidenceReads(VCFCache& mates, ReadCache& cache, int32_t kind, char s1, char s2,
                        const std::string& contig, const std::string& mateContig, uint32_t p1, uint32_t p2,
                        EvidenceReads& reads, const UsedReadMap& used);
void fetchClusterReads(VCFCache& mates, ReadCache& cache, uint32_t step, int32_t kind, char s1, char s2,
                       const std::string& contig, const std::string& mateContig, uint32_t p1, uint32_t p2,
                       EvidenceReads& reads, const UsedReadMap& used, uint32_t margin);
void fetchUnmappedMateReads(VCFCache& mates, ReadCache& cache, uint32_t step, char s1, char s2,
                            const std::string& contig, const std::string& mateContig, uint32_t p1,
                            uint32_t p2, EvidenceReads& reads, const UsedReadMap& used, uint32_t margin);

// Enters every name into the used-read map with the flag 1.
void markReadsUsed(const std::vector<std::string>& names, UsedReadMap& used);
