#pragma once
// The row-vectorised fill of the affine-gap matrices H (best score), E (best
// score ending in a gap along the rows) and F (best score ending in a gap
// along the columns), shared by the pairwise aligner (rows = reference,
// columns = read) and the batch aligner (rows = haplotype, columns =
// reference). Per row i, with p the row's profile (p[c] = score of the row's
// byte against column byte c):
//   E[i][c] = max(E[i-1][c] + gapExtend, H[i-1][c] + gapOpen)
//   H[i][c] = max(E[i][c], H[i-1][c-1] + p[c-1])  (H[i][0] = max(E[i][0], edge))
//   F[i][0] = -2^30, F[i][c+1] = max(H[i][c] + gapOpen, F[i][c] + gapExtend),
//   H[i][c] = max(H[i][c], F[i][c])
// with no clamping at zero. Every kernel yields the same values in every
// cell, padding columns included; the scalar kernel defines them.

#include <cstddef>
#include <cstdint>

#include "base/simd_choice.h"

namespace SMITHWATERMAN {

// Rows are `stride` integers apart (a multiple of kSWLanes); the matrices
// start 32-byte aligned and H has kSWLanes readable integers in front of
// row 0. Columns 0..cols hold the matrix, the rest is padding.
inline constexpr int32_t kSWLanes = 8;

struct StripedMatrices {
  int32_t* H = nullptr;
  int32_t* E = nullptr;
  int32_t* F = nullptr;
  size_t stride = 0;
  int32_t cols = 0;

  int32_t& h(int32_t r, int32_t c) const { return H[static_cast<size_t>(r) * stride + c]; }
  int32_t& e(int32_t r, int32_t c) const { return E[static_cast<size_t>(r) * stride + c]; }
  int32_t& f(int32_t r, int32_t c) const { return F[static_cast<size_t>(r) * stride + c]; }
};

inline size_t stripedStride(int32_t cols) {
  return (static_cast<size_t>(cols) + 1 + kSWLanes - 1) / kSWLanes * kSWLanes;
}
// Profile rows have kSWLanes readable integers in front and `stride` after.
inline size_t stripedProfileSpan(size_t stride) { return stride + kSWLanes; }

// Row 0: H 0 (or the gap chain gapOpen, gapOpen + gapExtend, ... when
// `edgeGaps`), E and F minus infinity.
void initStripedRow0(const StripedMatrices& m, int32_t gapOpen, int32_t gapExtend, bool edgeGaps);

using StripedRowsKernel = void (*)(const StripedMatrices& m, const char* rowSeq,
                                   const int32_t* const* profileOf, int32_t first, int32_t last,
                                   int32_t gapOpen, int32_t gapExtend, bool edgeGaps);

// The row kernels, "avx2", "sse4.1" and the scalar twin "scalar"; the
// aligners run the one chosen at start-up (simd_choice.h).
SimdChoice<StripedRowsKernel>& stripedRowsKernels();

// Computes rows first..last (1-based) from row first - 1 with `kernel`
// (nothing when first > last). Row r uses the profile
// profileOf[rowSeq[r - 1]]. With `edgeGaps` column 0 of row r is
// gapOpen + (r - 1) * gapExtend, else 0.
void fillStripedRows(StripedRowsKernel kernel, const StripedMatrices& m, const char* rowSeq,
                     const int32_t* const* profileOf, int32_t first, int32_t last, int32_t gapOpen,
                     int32_t gapExtend, bool edgeGaps);

// The kernels behind fillStripedRows; the vector ones only on processors
// that have the instructions.
void fillStripedRowsScalar(const StripedMatrices& m, const char* rowSeq, const int32_t* const* profileOf,
                           int32_t first, int32_t last, int32_t gapOpen, int32_t gapExtend, bool edgeGaps);
void fillStripedRowsSse41(const StripedMatrices& m, const char* rowSeq, const int32_t* const* profileOf,
                          int32_t first, int32_t last, int32_t gapOpen, int32_t gapExtend, bool edgeGaps);
void fillStripedRowsAvx2(const StripedMatrices& m, const char* rowSeq, const int32_t* const* profileOf,
                         int32_t first, int32_t last, int32_t gapOpen, int32_t gapExtend, bool edgeGaps);

}  // namespace SMITHWATERMAN
