#include "algo/align/sw_striped.h"

#include <algorithm>

#include "algo/align/smith_waterman.h"
#include "base/cpu_features.h"

namespace SMITHWATERMAN {

namespace {

SWKernel detectKernel() {
  if (cpu_has_avx2()) return SWKernel::Avx2;
  if (cpu_has_sse41()) return SWKernel::Sse41;
  return SWKernel::Scalar;
}

}  // namespace

SWKernel bestSWKernel() {
  static const SWKernel k = detectKernel();
  return k;
}

bool swKernelAvailable(SWKernel k) {
  switch (k) {
    case SWKernel::Scalar:
      return true;
    case SWKernel::Sse41:
      return cpu_has_sse41();
    case SWKernel::Avx2:
      return cpu_has_avx2();
  }
  return false;
}

SWKernel& activeSWKernel() {
  static SWKernel k = bestSWKernel();
  return k;
}

// Decided before main, so threads never race on the first use.
[[maybe_unused]] static const bool kKernelChosen = (activeSWKernel(), true);

const char* swKernelName(SWKernel k) {
  switch (k) {
    case SWKernel::Scalar:
      return "scalar";
    case SWKernel::Sse41:
      return "sse4.1";
    case SWKernel::Avx2:
      return "avx2";
  }
  return "?";
}

void initStripedRow0(const StripedMatrices& m, int32_t gapOpen, int32_t gapExtend, bool edgeGaps) {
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
    hc[0] = std::max(ec[0], edgeGaps ? gapOpen + (i - 1) * gapExtend : 0);
    for (size_t c = 1; c < stride; ++c) hc[c] = std::max(ec[c], hp[c - 1] + prof[c - 1]);
    int32_t f = kSWMinusInfinity;
    for (size_t c = 0; c < stride; ++c) {
      fc[c] = f;
      hc[c] = std::max(hc[c], f);
      f = std::max(hc[c] + gapOpen, f + gapExtend);
    }
  }
}

void fillStripedRows(SWKernel kernel, const StripedMatrices& m, const char* rowSeq,
                     const int32_t* const* profileOf, int32_t first, int32_t last, int32_t gapOpen,
                     int32_t gapExtend, bool edgeGaps) {
  if (first > last) return;
  switch (kernel) {
    case SWKernel::Avx2:
      fillStripedRowsAvx2(m, rowSeq, profileOf, first, last, gapOpen, gapExtend, edgeGaps);
      return;
    case SWKernel::Sse41:
      fillStripedRowsSse41(m, rowSeq, profileOf, first, last, gapOpen, gapExtend, edgeGaps);
      return;
    case SWKernel::Scalar:
      break;
  }
  fillStripedRowsScalar(m, rowSeq, profileOf, first, last, gapOpen, gapExtend, edgeGaps);
}

}  // namespace SMITHWATERMAN
