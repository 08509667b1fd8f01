#pragma once
// Affine-gap Smith-Waterman alignment of a second sequence (the read, or
// alternate) against a first one (the reference), with a choice of how read
// ends that overhang the reference are treated. The result is the read's
// CIGAR against reference[alignmentOffset, ...).
//
// Matrices have one row per reference position 0..refLen and one column per
// read position 0..readLen. Ties go to the diagonal, then to an insertion,
// then to a deletion; a gap that may be either extended or opened is
// extended.
//
// Aligner objects are built on the caller's stack and used by one thread;
// they keep a scratch buffer between alignments.

#include <cstddef>
#include <cstdint>

#include "algo/align/cigar.h"

struct BatchAlignScratch;  // sw_batch.h

namespace SMITHWATERMAN {

struct SWScoreSet {
  int32_t match;
  int32_t mismatch;
  int32_t gapOpen;    // a gap of length k costs gapOpen + (k - 1) * gapExtend
  int32_t gapExtend;
};

// The scores every haplotype and read alignment uses.
inline constexpr SWScoreSet kSWScores{200, -150, -260, -11};

// Low enough that adding a gap penalty cannot overflow.
inline constexpr int32_t kSWMinusInfinity = -(1 << 30);

enum OverhangStrategy : int32_t {
  // Unaligned read ends become soft clips; the alignment may end at the best
  // cell of the last column or of the last row.
  SOFTCLIP = 0,
  // Both edges are charged as gaps and the alignment ends at the corner;
  // leading overhangs become a deletion or insertion.
  ENDS_AS_GAPS = 1,
  // Edges charged as gaps; the alignment ends at the best cell of the last
  // column.
  LEADING_AS_GAPS = 2,
  // Ends like SOFTCLIP, but read bases left at the start are aligned in
  // front of the first element and the offset moves left by their number.
  OVERHANG_AS_ALIGNED = 3,
};

struct SWAlignmentResult {
  explicit SWAlignmentResult(Cigar* out) : cigar(out) {}

  Cigar* cigar;                  // the caller's, cleared by the caller; appended to
  int32_t alignmentOffset = -1;  // reference index where the alignment starts
  int32_t score = 0;             // score of the cell the backtrack started from
  int32_t endRow = -1;           // that cell: reference row and read column
  int32_t endColumn = -1;
  bool fillFlag = false;
  bool secondaryMarkSeen = false;
  bool tieSeen = false;
  bool boundaryIndelShiftable = false;

  // Clipped results are unusable as whole-sequence alignments.
  bool isClipped() const;
};

class SmithWaterman {
 public:
  virtual ~SmithWaterman();
  // Aligns read[0, readLen) against ref[0, refLen) into `result`.
  // `alphabet` (optional, `alphabetSize` letters) switches to a substitution
  // table in which only letters of the alphabet match.
  virtual void align(SWAlignmentResult& result, const char* ref, int32_t refLen, const char* read,
                     int32_t readLen, const SWScoreSet& scores, const char* alphabet = nullptr,
                     int32_t alphabetSize = 0) = 0;
};

class SWPairwiseAlignment : public SmithWaterman {
 public:
  explicit SWPairwiseAlignment(OverhangStrategy strategy = SOFTCLIP, bool clamp = false)
      : clampAtZero(clamp), overhangStrategy(strategy) {}
  ~SWPairwiseAlignment() override;
  SWPairwiseAlignment(const SWPairwiseAlignment&) = delete;
  SWPairwiseAlignment& operator=(const SWPairwiseAlignment&) = delete;

  // Throws std::runtime_error "strlen(reference) == 0" / "strlen(read) == 0"
  // for empty sequences and std::bad_alloc when scratch memory cannot be
  // had (the old buffer is then kept). Without clamp or alphabet this is the
  // vectorised fill with a backtrack that recomputes the moves; otherwise a
  // scalar fill with a back-trace matrix.
  void align(SWAlignmentResult& result, const char* ref, int32_t refLen, const char* read,
             int32_t readLen, const SWScoreSet& scores, const char* alphabet = nullptr,
             int32_t alphabetSize = 0) override;

  // Batch alignment of one haplotype of a sorted set, reusing rows that it
  // shares with its neighbours (sw_batch.h). SOFTCLIP only: another strategy
  // throws std::runtime_error.
  void alignShared(SWAlignmentResult& result, const char* ref, int32_t refLen, const char* hap,
                   int32_t hapLen, const SWScoreSet& scores, int32_t sharedPrefixRows,
                   int32_t alignedRows, int32_t prevSuffixRows, int32_t suffixRows,
                   BatchAlignScratch& scratchArrays);

  bool clampAtZero;
  OverhangStrategy overhangStrategy;
  int32_t* scratch = nullptr;  // malloc'ed, owned; reused across alignments
  size_t scratchCapacity = 0;  // in 32-bit integers

 protected:
  // Grows `scratch` to at least `need` integers. The new buffer is obtained
  // before the old one is released; on failure std::bad_alloc is thrown and
  // the old buffer and capacity stay.
  void reserveScratch(size_t need);
};

// Marks ties in its fill and reports them (tieSeen) in the backtrack. Gaps
// must be shorter than 1000.
class SWPairwiseAlignmentWithAlterPath : public SWPairwiseAlignment {
 public:
  using SWPairwiseAlignment::SWPairwiseAlignment;
  void align(SWAlignmentResult& result, const char* ref, int32_t refLen, const char* read,
             int32_t readLen, const SWScoreSet& scores, const char* alphabet = nullptr,
             int32_t alphabetSize = 0) override;
};

}  // namespace SMITHWATERMAN
