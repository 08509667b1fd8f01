#pragma once
// Cutting spliced reads at their skipped-reference (N) operators into one
// read per section, and hard-clipping short overhangs into splice junctions
// seen nearby whose bases do not match the reference.
//
// Coordinates are 0-based reference positions, ends exclusive. Cutting and
// clipping never change a read's unclipped extent: every reference position
// taken away from a piece becomes a hard clip counted in reference
// positions, so a piece's position minus its leading clips and its end plus
// its trailing clips stay those of the read it came from.
//
// Everything here works on one traversal step of one thread.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "algo/align/cigar.h"
#include "readdata/align/bam_record.h"

class Read;
class BAMRead;

// The reference interval [start, end) of one N operator.
struct SpliceJunction {
  int32_t start = 0;
  int32_t end = 0;
  bool operator<(const SpliceJunction& o) const {
    return start != o.start ? start < o.start : end < o.end;
  }
  bool operator==(const SpliceJunction& o) const { return start == o.start && end == o.end; }
};

// Summed S lengths of the run of S and H operators at the front of a
// CIGAR, and of the run at its back (0 when the front run is the whole
// CIGAR, so no clip is counted twice).
int32_t leadingSoftClip(const Read& read);
int32_t trailingSoftClip(const Read& read);

// One piece of a read during a step: a read borrowed from the read cache,
// or one made here and owned by the piece. Move-only.
class SplitPiece {
 public:
  SplitPiece() = default;
  SplitPiece(SplitPiece&&) = default;
  SplitPiece& operator=(SplitPiece&&) = default;

  // Takes `read` (owned when `owned` is set) and keeps
  // [max(lo, unclippedStart), min(unclippedEnd, hi)).
  void init(Read* read, int32_t lo, int32_t hi, std::unique_ptr<Read> owned);
  // Narrows the kept interval; with `apply` the read is cut to it now.
  void narrow(int32_t lo, int32_t hi, bool apply);
  // Replaces the read by its cut to the kept interval (when that differs
  // from the read) and recomputes the bounds from the new read.
  void finalize();
  // The read cut to [keepStart, keepEnd): a new read, or null when no cut
  // is needed or possible (the kept interval empty or holding no base).
  std::unique_ptr<BAMRead> clip() const;

  Read* read = nullptr;
  // The read's start less its leading soft clip; its end plus its
  // trailing soft clip.
  int32_t unclippedStart = 0;
  int32_t unclippedEnd = 0;
  int32_t keepStart = 0;
  int32_t keepEnd = 0;
  // Holds `read` when the piece made it; null for a borrowed read.
  std::unique_ptr<Read> owned;

 private:
  void setBounds();
};

// The junctions and pieces of one step, and the overhang test between
// them: every pair of a piece and a junction is tested once, when the
// later of the two is added.
class OverhangFixer {
 public:
  // Starts a step: no junction, no piece. `ref` holds the reference bases
  // [refStart, refEnd) (upper case) and must outlive the step.
  void reset(int32_t maxBases, int32_t maxMismatches, const char* ref, int64_t refStart,
             int64_t refEnd);
  // Tests the piece against the step's junctions near its extent, then
  // queues it.
  void addPiece(SplitPiece piece);
  // Tests a junction new to the step against every queued piece, then
  // records it; a junction seen before is ignored.
  void addJunction(const SpliceJunction& junction);
  // Hard-clips the piece at the junction when it hangs at most maxBases
  // (and at most half its length) into it and its overhanging bases
  // mismatch the reference more than maxMismatches times, or in at least
  // half of them.
  void checkOverhang(const SpliceJunction& junction, SplitPiece& piece) const;

  // Distinct junctions of the step.
  int32_t junctionCount() const { return junctionCount_; }
  std::deque<SplitPiece>& pending() { return pending_; }

 private:
  int32_t maxBases_ = 40;
  int32_t maxMismatches_ = 1;
  const char* ref_ = nullptr;
  int64_t refStart_ = 0;
  int64_t refEnd_ = 0;
  std::map<int32_t, std::set<SpliceJunction>> byStart_;
  std::map<int32_t, std::set<SpliceJunction>> byEnd_;
  int32_t junctionCount_ = 0;
  std::deque<SplitPiece> pending_;
};

// Folds the D and N operators next to an end hard clip into it. Returns
// the reference length folded at the front.
int32_t foldClipNeighbours(Cigar& cigar);

// A new read with `read`'s name, flags, mapping quality, mate, insert size,
// tags and read group, at `pos` with `cigar`, holding `queryLength` of its
// bases and qualities from `queryOffset` (none when the read has none).
std::unique_ptr<BAMRead> makeSubRead(Read& read, int32_t pos, const Cigar& cigar,
                                     int32_t queryOffset, int32_t queryLength);

// Operators [first, end) of `read` as a read of their own, with hard clips
// for the reference before and after them.
std::unique_ptr<BAMRead> makeSection(Read& read, int32_t first, int32_t end);

// Cuts `read` at its N operators. Sections outside [lo, hi) are not made,
// nor those without a query base (between two adjacent N operators, say);
// a read without N is one borrowed piece. With a fixer the pieces and the
// junctions [lo, hi) reaches go to it; without, the pieces go to `queue`.
void splitRead(Read* read, std::deque<SplitPiece>& queue, int64_t lo, int64_t hi,
               OverhangFixer* fixer);

// One step: cuts every read of `reads` (in start order), clips overhangs
// unless `fixer` is null, and appends to `out`, finalized and in queue
// order, the pieces that overlap [o, m) (a piece of no reference length
// counts as one base long). The others are dropped. `margin` widens the
// range in which sections are made and junctions recorded. Returns the
// number of pieces and of distinct junctions the fixer saw (0 and 0
// without a fixer).
struct SplitStepCounts {
  int32_t pieces = 0;
  int32_t junctions = 0;
};
SplitStepCounts splitStep(const std::vector<Read*>& reads, int64_t o, int64_t m, int64_t margin,
                          OverhangFixer* fixer, std::vector<SplitPiece>& out);

// The order of written records: bam_record_diff at its deepest level (core
// fields, then CIGAR, bases and qualities, then tags).
bool recordLess(const BamRecord& a, const BamRecord& b);
