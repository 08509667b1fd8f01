#pragma once
// Pieces shared by the backtracks of the aligners: the CIGAR built from the
// right end, the choice of the cell the backtrack starts from, and the walk
// that recomputes the moves from the H, E and F matrices of the striped
// fill. Internal to the assembly aligners.

#include <cstdint>
#include <cstdlib>

#include "algo/align/cigar.h"
#include "algo/align/smith_waterman.h"
#include "algo/align/sw_striped.h"

namespace SMITHWATERMAN {

// Collects backtrack steps from the right end: steps of one kind are summed
// into an open segment, which is appended when the kind changes. The CIGAR
// is reversed into left-to-right order by finish().
class BacktrackPath {
 public:
  explicit BacktrackPath(Cigar& out) : out_(out) {}

  void step(uint32_t code, int32_t len) {
    if (code != code_) {
      close();
      code_ = code;
    }
    len_ += len;
  }
  // Appends an element directly (after closing the open segment).
  void put(uint32_t code, int32_t len) {
    close();
    if (len > 0) out_.append(len, code);
  }
  void close() {
    if (len_ > 0) out_.append(len_, code_);
    len_ = 0;
  }
  uint32_t openCode() const { return code_; }
  int32_t openLength() const { return len_; }
  void lengthenOpen(int32_t by) { len_ += by; }
  void reverse();

 private:
  Cigar& out_;
  uint32_t code_ = BAM_CMATCH;
  int32_t len_ = 0;
};

struct StartCell {
  int32_t row = 0;
  int32_t col = 0;
  int32_t score = 0;
  int32_t clip = 0;  // read bases after the cell (SOFTCLIP, OVERHANG_AS_ALIGNED)
};

// The cell a backtrack starts from, rows = reference 0..refLen, columns =
// read 0..readLen: the corner for ENDS_AS_GAPS; else the best cell of the
// last column (the later row on ties); for SOFTCLIP and OVERHANG_AS_ALIGNED
// then a last-row cell that is better, or as good and strictly nearer the
// diagonal.
template <class Score>
StartCell chooseStartCell(OverhangStrategy strategy, int32_t refLen, int32_t readLen, Score h) {
  StartCell s;
  if (strategy == ENDS_AS_GAPS) {
    s.row = refLen;
    s.col = readLen;
    s.score = h(refLen, readLen);
    return s;
  }
  s.col = readLen;
  s.score = h(0, readLen);
  for (int32_t i = 1; i <= refLen; ++i) {
    int32_t v = h(i, readLen);
    if (v >= s.score) {
      s.score = v;
      s.row = i;
    }
  }
  if (strategy == LEADING_AS_GAPS) return s;
  for (int32_t j = 0; j <= readLen; ++j) {
    int32_t v = h(refLen, j);
    if (v > s.score || (v == s.score && std::abs(refLen - j) < std::abs(s.row - s.col))) {
      s.score = v;
      s.row = refLen;
      s.col = j;
      s.clip = readLen - j;
    }
  }
  return s;
}

enum class WalkState { Any, RowGap, ColGap };

// Walks back from (row, col) through the striped matrices until a row or
// column index reaches 0, recomputing each move: the diagonal when H equals
// the diagonal neighbour plus the pair's score, else the gap whose CIGAR
// code is an insertion, else the other gap; a gap is as long as it could
// have been extended. `rowGapCode` is the CIGAR code of a step along the
// rows (E), `colGapCode` of one along the columns (F). `score(r, c)` is the
// fill's score of row byte r against column byte c (0-based). `state` lets
// the walk start inside a gap run. Returns the cell where it stopped.
template <class Score>
void recomputeWalk(const StripedMatrices& m, int32_t& row, int32_t& col, Score score, int32_t gapExtend,
                   uint32_t rowGapCode, uint32_t colGapCode, BacktrackPath& path,
                   WalkState state = WalkState::Any) {
  const bool rowGapFirst = rowGapCode == BAM_CINS;
  while (row > 0 && col > 0) {
    if (state == WalkState::Any) {
      const int32_t v = m.h(row, col);
      if (v == m.h(row - 1, col - 1) + score(row - 1, col - 1)) {
        path.step(BAM_CMATCH, 1);
        --row;
        --col;
        continue;
      }
      if (rowGapFirst)
        state = v == m.e(row, col) ? WalkState::RowGap : WalkState::ColGap;
      else
        state = v == m.f(row, col) ? WalkState::ColGap : WalkState::RowGap;
    }
    int32_t k = 1;
    if (state == WalkState::RowGap) {
      const int32_t v = m.e(row, col);
      while (row - k >= 1 && m.e(row - k, col) == v - k * gapExtend) ++k;
      path.step(rowGapCode, k);
      row -= k;
    } else {
      const int32_t v = m.f(row, col);
      while (col - k >= 1 && m.f(row, col - k) == v - k * gapExtend) ++k;
      path.step(colGapCode, k);
      col -= k;
    }
    state = WalkState::Any;
  }
}

}  // namespace SMITHWATERMAN
