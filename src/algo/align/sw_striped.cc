/*
 * Fills the affine-gap matrices row by row, with a kernel picked once from a table of vector and
 * scalar forms. Each row is computed from the one above, so initStripedRow0 has to run before a
 * fill that starts at row 1, while a later fill can continue after any row already computed.
 */
#include "algo/align/sw_striped.h"

#include <algorithm>

#include "algo/align/smith_waterman.h"
#include "base/cpu_features.h"

namespace SMITHWATERMAN {

namespace {

const SimdVariant<StripedRowsKernel> kRowKernels[] = {
    {"avx2", [](const CpuFeatures& f) { return f.avx2; }, fillStripedRowsAvx2},
    {"sse4.1", [](const CpuFeatures& f) { return f.sse41; }, fillStripedRowsSse41},
    {"scalar", nullptr, fillStripedRowsScalar},
};

}  // namespace

SimdChoice<StripedRowsKernel>& stripedRowsKernels() {
  // Built on the first call, so initialisers in other source files can use it whatever order they
  // run in.
  static SimdChoice<StripedRowsKernel> choice(kRowKernels);
  return choice;
}

// Decided before main, so threads never race on the first use.
[[maybe_unused]] static const bool kKernelChosen = (stripedRowsKernels(), true);

void initStripedRow0(const StripedMatrices& m, int32_t gapOpen, int32_t gapExtend, bool edgeGaps) {
  // Covers the padding columns too, because the fill of row 1 reads the full stride of this row.
  for (size_t c = 0; c < m.stride; ++c) {
    m.H[c] = 0;
    m.E[c] = kSWMinusInfinity;
    m.F[c] = kSWMinusInfinity;
  }
  for (int32_t k = 1; k <= kSWLanes; ++k) m.H[-k] = 0;
  if (edgeGaps)
    for (int32_t c = 1; c <= m.cols; ++c) m.H[c] = c == 1 ? gapOpen : m.H[c - 1] + gapExtend;
}

void fillStripedRowsScalar(const StripedMatrices& m, const char* rowSeq, const int32_t* const* profileOf,
                           int32_t first, int32_t last, int32_t gapOpen, int32_t gapExtend, bool edgeGaps) {
  const size_t stride = m.stride;
  for (int32_t i = first; i <= last; ++i) {
    const int32_t* prof = profileOf[static_cast<uint8_t>(rowSeq[i - 1])];
    const int32_t* hp = m.H + static_cast<size_t>(i - 1) * stride;
    const int32_t* ep = m.E + static_cast<size_t>(i - 1) * stride;
    int32_t* hc = m.H + static_cast<size_t>(i) * stride;
    int32_t* ec = m.E + static_cast<size_t>(i) * stride;
    int32_t* fc = m.F + static_cast<size_t>(i) * stride;
    for (size_t c = 0; c < stride; ++c) ec[c] = std::max(ep[c] + gapExtend, hp[c] + gapOpen);
    // With gapOpen -10 and gapExtend -1, the edge value of row 3 is -12.
    hc[0] = std::max(ec[0], edgeGaps ? gapOpen + (i - 1) * gapExtend : 0);
    for (size_t c = 1; c < stride; ++c) hc[c] = std::max(ec[c], hp[c - 1] + prof[c - 1]);
    // F depends on the cell to its left, so it is carried along in a separate pass. With the same
    // scores, H = 20 in one column offers 10 to the next and 9 to the one after. H must take in f
    // before the next f is derived from it.
    int32_t f = kSWMinusInfinity;
    for (size_t c = 0; c < stride; ++c) {
      fc[c] = f;
      hc[c] = std::max(hc[c], f);
      f = std::max(hc[c] + gapOpen, f + gapExtend);
    }
  }
}

void fillStripedRows(StripedRowsKernel kernel, const StripedMatrices& m, const char* rowSeq,
                     const int32_t* const* profileOf, int32_t first, int32_t last, int32_t gapOpen,
                     int32_t gapExtend, bool edgeGaps) {
  if (first > last) return;
  kernel(m, rowSeq, profileOf, first, last, gapOpen, gapExtend, edgeGaps);
}

}  // namespace SMITHWATERMAN
