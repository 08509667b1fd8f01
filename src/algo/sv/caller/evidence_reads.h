#pragma once
// Evidence reads: the read pairs that span a candidate breakpoint. The
// evidence collector wrote each pair-evidence read into the evidence BAM,
// tagged AR (kind: 0 mate at an abnormal distance, 1 read and mate on the
// same strand, 2 mate unmapped), TN (0 normal, 1 tumour) and OR (1 forward,
// 0 reverse), and a line into the mate file placed at the read's mate
// position (the mate line of evidence_files.h, describing the read itself).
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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algo/sv/caller/sv_records.h"
#include "algo/sv/evidence_files.h"

struct BamRecord;
struct VCFLine;
class Read;
class ReadCache;
class VCFCache;

// One mate-file line read whole: the line (CHROM and POS are where the
// described read's mate lies) and its fields.
struct MateLine {
  const VCFLine* line = nullptr;
  MateLineFields fields;
};

// Mate-file lines of one step, grouped by read name (the ID column), each
// name's lines in fetch order.
using MateLinesByName = std::map<std::string, std::vector<MateLine>>;

// Groups `lines` that start at or after `from` by read name, each read
// whole (readMateLine) from `file`. A line written twice is refused: a
// ComponentError of kind input "Repeated mate line of <name> in <file>".
void groupMateLines(const std::vector<const VCFLine*>& lines, uint32_t from, const std::string& file,
                    MateLinesByName& out);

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

// The AR, TN and OR tags of an evidence read. Every read of the evidence
// BAM carries them: a read without one of them, or with a value they
// never take (AR 0 to 2, TN and OR 0 or 1), is a damaged file, and throws
// a ComponentError of kind input naming the read and `bamFile`
// ("Evidence read <name> lacks its <tag> tag in <file>", "Malformed <tag>
// tag <value> of evidence read <name> in <file>").
struct EvidenceTags {
  int32_t kind = 0, sample = 0, strand = 0;
};
EvidenceTags evidenceTags(const BamRecord& read, const std::string& bamFile);

// The read when it is usable evidence, else nothing. A read is refused when
// it starts below `lowA` or `lowB` or at or past `endLimit`, is secondary or
// supplementary, is in `used`, or differs from the wanted kind or strand;
// its tags are read by evidenceTags (which throws for damaged ones). Kind 2
// (mate unmapped) needs no mate line.
// Otherwise exactly one of the name's mate lines must sit at this read's
// start on `contig` (the line its mate wrote), agree with the read's kind
// and sample, pass the strand test of the kind (kind 0: the read's OR
// differs from the mate's forwardness; kind 1: it equals it), and carry
// the mate's start equal to the read's mate position;
// and the pair is reported only from the read whose mate's contig sorts
// after `contig`, or on the same contig starts after the read.
std::optional<EvidenceMatch> matchEvidenceRead(const BamRecord& read, uint32_t lowA, uint32_t lowB,
                                               uint32_t endLimit, const std::string& contig,
                                               const UsedReadMap& used, int32_t wantedKind,
                                               int32_t wantedStrand, const MateLinesByName& mates,
                                               const std::string& bamFile);

// One step [from, to) of a walk over both evidence files on one contig:
// the reads the cache holds there and the mate lines that start there, read
// whole and grouped by name. Besides what groupMateLines and evidenceTags
// refuse, load() refuses a read that a mate line places inside the step
// (aprrname the contig, aprpos in [from, to)) but the evidence BAM does not
// hold there ("Evidence read <name> at <contig>:<pos> of the mate file is
// missing from <bam>"): the mate file and the BAM were written together, so
// the BAM lost reads (stripped, cut or replaced). The constructor refuses
// a contig the BAM's header lacks. The caches belong to one thread.
class EvidenceStep {
 public:
  EvidenceStep(VCFCache& mates, ReadCache& cache, const std::string& contig);
  ~EvidenceStep();
  EvidenceStep(const EvidenceStep&) = delete;
  EvidenceStep& operator=(const EvidenceStep&) = delete;

  void load(uint32_t from, uint32_t to);
  const std::vector<Read*>& reads() const { return reads_; }
  const MateLinesByName& mates() const { return byName_; }
  // The read's record (a copy for reads that only give one; valid until
  // the next call).
  const BamRecord& record(Read* read);
  const std::string& bamFile() const { return bamFile_; }

 private:
  VCFCache& mateFile_;
  ReadCache& cache_;
  std::string contig_;
  std::string bamFile_;
  std::vector<Read*> reads_;
  std::vector<const VCFLine*> lines_;
  MateLinesByName byName_;
  std::unique_ptr<BamRecord> copy_;
};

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
