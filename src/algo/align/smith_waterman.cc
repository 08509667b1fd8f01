/*
 * Aligns a read to a reference with affine gaps and appends the resulting CIGAR to the caller's
 * object. One route fills striped H, E and F matrices in the reusable scratch buffer and works the
 * moves out again from the scores; the other fills a score and a trace matrix with scalar code and
 * follows the stored moves. Both then choose a start cell, open the path there, walk towards the
 * top or left edge and close the path as the overhang strategy asks. The path grows from right to
 * left, so the reversal must come after the last element is added.
 */
#include "algo/align/smith_waterman.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/align/sw_backtrack.h"
#include "algo/align/sw_striped.h"

namespace SMITHWATERMAN {

namespace {

// Back-trace marks of the tie-marking fill, added to the magnitude.
constexpr int32_t kTieMark = 2000;
constexpr int32_t kSecondaryMark = 1000;

void checkInputs(int32_t refLen, int32_t readLen, const char* readWord) {
  if (refLen <= 0) throw std::runtime_error("strlen(reference) == 0");
  if (readLen <= 0) throw std::runtime_error(std::string("strlen(") + readWord + ") == 0");
}

// True for the strategies that charge leading overhangs; under the others row 0 and column 0 stay
// at zero, which makes a leading overhang free.
bool edgesAreGaps(OverhangStrategy s) { return s == ENDS_AS_GAPS || s == LEADING_AS_GAPS; }

// Closes the path after the walk stopped at (i, j) and records the offset.
void finishPath(BacktrackPath& path, OverhangStrategy strategy, int32_t i, int32_t j, SWAlignmentResult& r) {
  switch (strategy) {
    case SOFTCLIP:
      path.close();
      if (j > 0) path.put(BAM_CSOFT_CLIP, j);
      r.alignmentOffset = i;
      break;
    case OVERHANG_AS_ALIGNED:
      // Leftover read bases are aligned in front of the first element: they
      // lengthen an M, and follow a deletion as an M of their own.
      if (j > 0) path.step(BAM_CMATCH, j);
      path.close();
      // Each read base put in front moves the start one reference base left, so the offset can be
      // negative: a walk that stops at i = 0, j = 3 gives -3.
      r.alignmentOffset = i - j;
      break;
    case ENDS_AS_GAPS:
    case LEADING_AS_GAPS:
    default:
      path.close();
      // The walk ends with at least one index at 0, so a single gap covers what is left and the
      // alignment starts at reference base 0.
      if (i > 0)
        path.put(BAM_CDEL, i);
      else if (j > 0)
        path.put(BAM_CINS, j);
      r.alignmentOffset = 0;
      break;
  }
  path.reverse();
}

// Starts the path at the chosen cell; a cell on the top or left edge is a
// single gap back to the origin.
void openPath(BacktrackPath& path, OverhangStrategy strategy, const StartCell& s, int32_t& i, int32_t& j,
              SWAlignmentResult& r) {
  r.score = s.score;
  r.endRow = s.row;
  r.endColumn = s.col;
  // The clip is the rightmost element, so it has to be appended before any step.
  if (strategy == SOFTCLIP && s.clip > 0) path.put(BAM_CSOFT_CLIP, s.clip);
  i = s.row;
  j = s.col;
  // Clearing the index here keeps the walk and finishPath from adding the same bases again. With
  // kSWScores and SOFTCLIP, reference "A" and read "C" score -150 in the corner but 0 at row 0,
  // column 1, so the walk starts there and the CIGAR is 1I at offset 0.
  if (i == 0 && j > 0) {
    path.step(BAM_CINS, j);
    j = 0;
  } else if (j == 0 && i > 0) {
    path.step(BAM_CDEL, i);
    i = 0;
  }
}

// The modes share one recurrence: Clamped changes the stored score, Alphabet the score of a pair,
// and TieMarking only the trace values.
enum class FillMode { Plain, Clamped, Alphabet, TieMarking };

// The scalar fills with a back-trace matrix; S and bt hold
// (refLen + 1) x (readLen + 1) zeroed entries. Returns false (the
// tie-marking fill's report).
bool fillWithTraceback(FillMode mode, const char* ref, int32_t refLen, const char* read, int32_t readLen,
                       const SWScoreSet& sc, OverhangStrategy strategy, const char* alphabet,
                       int32_t alphabetSize, int32_t* S, int32_t* bt) {
  if (refLen <= 0) throw std::runtime_error("strlen(reference) == 0");
  if (readLen <= 0) throw std::runtime_error("strlen(alternate) == 0");
  const size_t w = static_cast<size_t>(readLen) + 1;
  auto at = [w](int32_t i, int32_t j) { return static_cast<size_t>(i) * w + j; };

  if (edgesAreGaps(strategy)) {
    const bool mark = mode != FillMode::Alphabet;
    for (int32_t j = 1; j <= readLen; ++j) {
      // With kSWScores the edge reads -260, -271, -282 and so on, the same cost as a gap inside
      // the matrix.
      S[at(0, j)] = j == 1 ? sc.gapOpen : S[at(0, j - 1)] + sc.gapExtend;
      if (mark) bt[at(0, j)] = -j;
    }
    for (int32_t i = 1; i <= refLen; ++i) {
      S[at(i, 0)] = i == 1 ? sc.gapOpen : S[at(i - 1, 0)] + sc.gapExtend;
      if (mark) bt[at(i, 0)] = i;
    }
  }

  // Substitution table of the alphabet fill: letters map to their index,
  // everything else to alphabetSize, which matches nothing.
  std::vector<int32_t> letterIndex;
  std::vector<int32_t> table;
  if (mode == FillMode::Alphabet) {
    letterIndex.assign(256, alphabetSize);
    // Counting down lets the first occurrence of a repeated letter win.
    for (int32_t k = alphabetSize - 1; k >= 0; --k) letterIndex[static_cast<uint8_t>(alphabet[k])] = k;
    const int32_t n = alphabetSize + 1;
    table.assign(static_cast<size_t>(n) * n, sc.mismatch);
    // The last row and column keep the mismatch score, so two equal bytes outside the alphabet
    // still mismatch.
    for (int32_t k = 0; k < alphabetSize; ++k) table[static_cast<size_t>(k) * n + k] = sc.match;
  }
  auto pairScore = [&](char a, char b) {
    if (mode != FillMode::Alphabet) return a == b ? sc.match : sc.mismatch;
    return table[static_cast<size_t>(letterIndex[static_cast<uint8_t>(a)]) * (alphabetSize + 1) +
                 letterIndex[static_cast<uint8_t>(b)]];
  };

  // Best score and length of a deletion ending in each column, carried from row to row; the
  // insertion pair hScore and hLen restarts with each row. The very low start value makes the
  // first gap open from the edge cell instead of extending.
  std::vector<int32_t> vScore(static_cast<size_t>(readLen) + 2, kSWMinusInfinity);
  std::vector<int32_t> vLen(static_cast<size_t>(readLen) + 2, 0);
  for (int32_t i = 1; i <= refLen; ++i) {
    int32_t hScore = kSWMinusInfinity, hLen = 0;
    for (int32_t j = 1; j <= readLen; ++j) {
      const int32_t diag = S[at(i - 1, j - 1)] + pairScore(ref[i - 1], read[j - 1]);
      int32_t v = vScore[j] + sc.gapExtend, vl = vLen[j] + 1;
      // The strict comparison keeps the longer gap when opening and extending score the same.
      if (S[at(i - 1, j)] + sc.gapOpen > v) {
        v = S[at(i - 1, j)] + sc.gapOpen;
        vl = 1;
      }
      vScore[j] = v;
      vLen[j] = vl;
      int32_t h = hScore + sc.gapExtend, hl = hLen + 1;
      if (S[at(i, j - 1)] + sc.gapOpen > h) {
        h = S[at(i, j - 1)] + sc.gapOpen;
        hl = 1;
      }
      hScore = h;
      hLen = hl;

      // A trace of 0 is a diagonal step, a negative value an insertion of that length and a
      // positive one a deletion, so the walk crosses a whole gap in one step.
      int32_t chosen, trace;
      if (diag >= v && diag >= h) {
        chosen = diag;
        trace = 0;
        // A tied diagonal is stored as the bare mark, which the walk strips back to 0, so the mark
        // changes the report and not the path.
        if (mode == FillMode::TieMarking && diag == (v > h ? v : h)) trace = kTieMark;
      } else if (h >= v) {
        chosen = h;
        trace = -hl;
        if (mode == FillMode::TieMarking) trace = -(hl + kTieMark);
      } else {
        chosen = v;
        trace = vl;
      }
      // Clamping touches the score alone; the trace keeps the winning move, so the walk does not
      // stop at a zero cell.
      S[at(i, j)] = mode == FillMode::Clamped ? std::max(0, chosen) : chosen;
      bt[at(i, j)] = trace;
    }
  }
  return false;
}

// Walks the back-trace matrix; with `tieAware` marks are reported and
// stripped before the step is taken.
void tracebackBacktrack(SWAlignmentResult& r, OverhangStrategy strategy, int32_t refLen, int32_t readLen,
                        const int32_t* S, const int32_t* bt, bool tieAware) {
  const size_t w = static_cast<size_t>(readLen) + 1;
  StartCell s = chooseStartCell(strategy, refLen, readLen,
                                [&](int32_t i, int32_t j) { return S[static_cast<size_t>(i) * w + j]; });
  BacktrackPath path(*r.cigar);
  int32_t i, j;
  openPath(path, strategy, s, i, j, r);
  while (i > 0 && j > 0) {
    int32_t v = bt[static_cast<size_t>(i) * w + j];
    // The larger mark must come off first, since it also exceeds the smaller one. The sign is put
    // back afterwards: -2003 becomes -3, and 2000 becomes a diagonal step. A plain gap of 1000
    // would be taken for a mark and lose its length, hence the limit on gap lengths.
    if (tieAware) {
      int32_t mag = std::abs(v);
      if (mag >= kTieMark) {
        r.tieSeen = true;
        mag -= kTieMark;
      }
      if (mag >= kSecondaryMark) {
        r.secondaryMarkSeen = true;
        mag -= kSecondaryMark;
      }
      v = v < 0 ? -mag : mag;
    }
    if (v == 0) {
      path.step(BAM_CMATCH, 1);
      --i;
      --j;
    } else if (v > 0) {
      v = std::min(v, i);
      path.step(BAM_CDEL, v);
      i -= v;
    } else {
      v = std::min(-v, j);
      path.step(BAM_CINS, v);
      j -= v;
    }
  }
  finishPath(path, strategy, i, j, r);
}

void alignWithTraceback(FillMode mode, SWAlignmentResult& r, OverhangStrategy strategy, const char* ref,
                        int32_t refLen, const char* read, int32_t readLen, const SWScoreSet& sc,
                        const char* alphabet, int32_t alphabetSize, bool tieAware) {
  // The product is formed in size_t because it can pass the 32-bit range: two sequences of 50000
  // bases need about 2.5 billion cells, each with two integers.
  const size_t cells = (static_cast<size_t>(refLen) + 1) * (static_cast<size_t>(readLen) + 1);
  // Zero filling matters, as the fill writes row 0 and column 0 only when the edges are charged as
  // gaps.
  std::vector<int32_t> S(cells, 0), bt(cells, 0);
  bool flag = fillWithTraceback(mode, ref, refLen, read, readLen, sc, strategy, alphabet, alphabetSize,
                                S.data(), bt.data());
  if (mode == FillMode::TieMarking) r.fillFlag = flag;
  tracebackBacktrack(r, strategy, refLen, readLen, S.data(), bt.data(), tieAware);
}

// Adds 31 and clears the low five bits, so address 40 becomes 64 and 64 stays. The caller must
// reserve room for the shift, because malloc does not promise 32-byte alignment.
int32_t* alignUp32(int32_t* p) {
  auto v = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<int32_t*>((v + 31) & ~uintptr_t{31});
}

}  // namespace

void BacktrackPath::reverse() { std::reverse(out_.begin(), out_.end()); }

bool SWAlignmentResult::isClipped() const {
  // A negative offset, possible with OVERHANG_AS_ALIGNED, does not count as clipped.
  if (alignmentOffset > 0) return true;
  for (CigarElement e : *cigar)
    if (cigarElementCode(e) == BAM_CSOFT_CLIP) return true;
  return false;
}

SmithWaterman::~SmithWaterman() = default;

SWPairwiseAlignment::~SWPairwiseAlignment() { std::free(scratch); }

void SWPairwiseAlignment::reserveScratch(size_t need) {
  if (scratchCapacity >= need) return;
  constexpr size_t kSpare = 512;
  // Checked before the sum and the byte count are formed, since either could wrap round and yield
  // a buffer that is too small.
  if (need > SIZE_MAX / sizeof(int32_t) - kSpare) throw std::bad_alloc();
  const size_t capacity = need + kSpare;
  void* fresh = std::malloc(capacity * sizeof(int32_t));
  if (!fresh) throw std::bad_alloc();
  // The old contents are not copied, so pointers into the buffer and the values in it are void
  // after growth.
  std::free(scratch);
  scratch = static_cast<int32_t*>(fresh);
  scratchCapacity = capacity;
}

void SWPairwiseAlignment::align(SWAlignmentResult& r, const char* ref, int32_t refLen, const char* read,
                                int32_t readLen, const SWScoreSet& sc, const char* alphabet,
                                int32_t alphabetSize) {
  checkInputs(refLen, readLen, "read");
  // Clamping takes precedence: when both are requested the alphabet has no effect.
  if (clampAtZero || alphabet) {
    alignWithTraceback(clampAtZero ? FillMode::Clamped : FillMode::Alphabet, r, overhangStrategy, ref, refLen,
                       read, readLen, sc, alphabet, alphabetSize, false);
    return;
  }

  // Layout: alignment slack, H's front pad, H, E, F, then the profile rows
  // of 'A', 'C', 'G', 'T' and 'N', each with its own front pad.
  const size_t stride = stripedStride(readLen);
  const size_t rows = static_cast<size_t>(refLen) + 1;
  const size_t span = stripedProfileSpan(stride);
  // Keeps 3 * rows * stride from wrapping round in the size passed to reserveScratch.
  if (rows > SIZE_MAX / 4 / stride) throw std::bad_alloc();
  reserveScratch(2 * kSWLanes + 3 * rows * stride + 5 * span);

  StripedMatrices m;
  m.stride = stride;
  m.cols = readLen;
  m.H = alignUp32(scratch) + kSWLanes;
  m.E = m.H + rows * stride;
  m.F = m.E + rows * stride;
  int32_t* profiles = m.F + rows * stride;

  static constexpr char kProfileLetters[] = "ACGTN";
  const int32_t* profileOf[256];
  for (int k = 0; k < 5; ++k) {
    // The row pointer skips the front pad, so indices from -kSWLanes to -1 are valid.
    int32_t* row = profiles + k * span + kSWLanes;
    for (int32_t p = 1; p <= kSWLanes; ++p) row[-p] = 0;
    // Holds the score of one reference letter against each read base: for read "ACG" the 'C' row
    // starts -150, 200, -150 with kSWScores.
    for (int32_t j = 0; j < readLen; ++j) row[j] = read[j] == kProfileLetters[k] ? sc.match : sc.mismatch;
    for (size_t j = readLen; j < stride; ++j) row[j] = 0;
  }
  // Every byte but upper-case A, C, G, T scores like 'N'.
  for (int b = 0; b < 256; ++b) profileOf[b] = profiles + 4 * span + kSWLanes;
  // Stops before 'N', which the default already covers. A lower-case reference 'a' thus matches a
  // read 'N' but not a read 'a', unlike in the scalar fill, which compares the bytes themselves.
  for (int k = 0; k < 4; ++k) profileOf[static_cast<uint8_t>(kProfileLetters[k])] = profiles + k * span + kSWLanes;

  const bool edges = edgesAreGaps(overhangStrategy);
  // Row 0 and the profiles must be ready before the fill, which starts at row 1 and builds on the
  // row above.
  initStripedRow0(m, sc.gapOpen, sc.gapExtend, edges);
  fillStripedRows(stripedRowsKernels().kernel(), m, ref, profileOf, 1, refLen, sc.gapOpen,
                  sc.gapExtend, edges);

  StartCell s = chooseStartCell(overhangStrategy, refLen, readLen, [&](int32_t i, int32_t j) { return m.h(i, j); });
  BacktrackPath path(*r.cigar);
  int32_t i, j;
  openPath(path, overhangStrategy, s, i, j, r);
  // The moves are recomputed with the fill's own scoring of each pair.
  auto score = [&](int32_t ri, int32_t cj) { return profileOf[static_cast<uint8_t>(ref[ri])][cj]; };
  // Rows are reference positions here, so a gap along them is a deletion. Passing the insertion
  // code for the column gap also makes the walk try insertions before deletions, the same
  // preference as in the scalar fill.
  recomputeWalk(m, i, j, score, sc.gapExtend, BAM_CDEL, BAM_CINS, path);
  finishPath(path, overhangStrategy, i, j, r);
}

void SWPairwiseAlignmentWithAlterPath::align(SWAlignmentResult& r, const char* ref, int32_t refLen,
                                             const char* read, int32_t readLen, const SWScoreSet& sc,
                                             const char* alphabet, int32_t alphabetSize) {
  checkInputs(refLen, readLen, "read");
  // Ties are marked only when neither clamping nor an alphabet is requested, yet the walk strips
  // marks in all three modes, so the limit on gap lengths holds for each.
  FillMode mode = clampAtZero ? FillMode::Clamped : alphabet ? FillMode::Alphabet : FillMode::TieMarking;
  alignWithTraceback(mode, r, overhangStrategy, ref, refLen, read, readLen, sc, alphabet, alphabetSize, true);
}

}  // namespace SMITHWATERMAN
