// The banded pair hidden Markov model behind the fractional errors: global
// in the read, local in the reference, with match, insertion and deletion
// states. Forward and backward passes give each read base the posterior of
// its most likely reference position and state.

#include "algo/preprocess/qualcal/qualcal_baq.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "algo/preprocess/qualcal/qualcal_baq_kernels.h"
#include "readdata/reads/qualcal_model.h"

namespace {

using baq_detail::kGapExtend;
using baq_detail::kGapOpen;
using baq_detail::kMinQuality;
constexpr int32_t kBandWidth = 7;

struct EmissionTable {
  double value[2 * qualcal::kQualityCount];
  EmissionTable() {
    for (int q = 0; q < qualcal::kQualityCount; ++q) {
      double p = std::pow(10.0, -std::max(q, kMinQuality) / 10.0);
      value[2 * q] = p * 0.33333333333;
      value[2 * q + 1] = 1 - p;
    }
  }
};
const EmissionTable kEmission;

struct CapTable {
  double value[99];
  CapTable() {
    // q = -4.343 ln(other) + 0.499 >= cap  <=>  other <= exp((0.499 - cap) / 4.343);
    // the margin is far wider than any rounding of either side.
    for (int cap = 0; cap < 99; ++cap) value[cap] = std::exp((0.499 - cap) / 4.343) * (1 - 1e-6);
  }
};
const CapTable kCaps;

}  // namespace

const double* baq_detail::emissionTable() { return kEmission.value; }

const double* baq_detail::capThresholds() { return kCaps.value; }

int32_t baqBandWidth(int32_t l, int32_t n) {
  return std::max(std::abs(l - n), std::min(kBandWidth, std::max(l, n)));
}

void baqAlign(const uint8_t* ref, int32_t l, const uint8_t* query, const uint8_t* quals,
              int32_t n, int32_t* state, uint8_t* quality) {
  if (n <= 0) return;
  if (l <= 0) {
    for (int32_t i = 0; i < n; ++i) {
      state[i] = 1;
      quality[i] = kMinQuality;
    }
    return;
  }
  const int32_t b = baqBandWidth(l, n);
  const double d = kGapOpen, g = kGapExtend, s = 1.0 / (2.0 * n + 2.0);
  const double mMM = (1 - 2 * d) * (1 - s), mMI = d * (1 - s), mMD = d * (1 - s);
  const double mIM = (1 - g) * (1 - s), mII = g * (1 - s);
  const double mDM = 1 - g, mDD = g;
  // Band storage: row i (1..n), column k - (i - b) + 1 for reference
  // position k, three states per cell. Cells outside the band stay 0, and
  // a column of zeros on either side lets the neighbours of band cells be
  // read without checks: (i-1, k-1) and (i+1, k+1) share a column,
  // (i-1, k) is one column right, (i+1, k) one column left. The buffers
  // are reused from read to read: each row's cells outside its band are
  // zeroed as the row is filled.
  const int32_t width = 2 * b + 3;
  thread_local std::vector<double> fwd, bwd, scale, match;
  const size_t cells = static_cast<size_t>(n + 2) * width * 3;
  if (fwd.size() < cells) fwd.resize(cells);
  if (bwd.size() < cells) bwd.resize(cells);
  scale.assign(n + 2, 0.0);
  // The match emission of every band cell, computed once for both passes.
  if (match.size() < static_cast<size_t>(n + 2) * width) match.resize(static_cast<size_t>(n + 2) * width);
  auto row = [&](std::vector<double>& v, int32_t i) { return v.data() + static_cast<size_t>(i) * width * 3; };
  auto col = [&](int32_t i, int32_t k) { return k - (i - b) + 1; };
  auto clearOutsideBand = [&](double* cells, int32_t i) {
    const int32_t first = col(i, std::max(1, i - b)), last = col(i, std::min(l, i + b));
    std::fill(cells, cells + 3 * first, 0.0);
    std::fill(cells + 3 * (last + 1), cells + 3 * width, 0.0);
  };
  for (int32_t i = 1; i <= n; ++i) {
    const uint8_t q = query[i - 1];
    const int qual = std::min<int>(quals[i - 1], qualcal::kMaxQuality);
    const double same = kEmission.value[2 * qual + 1], other = kEmission.value[2 * qual];
    double* e = match.data() + static_cast<size_t>(i) * width;
    for (int32_t k = std::max(1, i - b), hi = std::min(l, i + b); k <= hi; ++k) {
      const uint8_t r = ref[k - 1];
      e[col(i, k)] = r > 3 || q > 3 ? 1.0 : r == q ? same : other;
    }
  }
  auto emission = [&](int32_t i, int32_t k) { return match[static_cast<size_t>(i) * width + col(i, k)]; };

  // Forward.
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t lo = std::max(1, i - b), hi = std::min(l, i + b);
    double* cur = row(fwd, i);
    const double* prev = row(fwd, i - 1);
    clearOutsideBand(cur, i);
    double total = 0;
    for (int32_t k = lo; k <= hi; ++k) {
      const int32_t c = col(i, k);
      double* x = cur + 3 * c;
      if (i == 1) {
        x[0] = emission(1, k) * (1 - d) / l;
        x[1] = 0.25 * d / l;
        x[2] = 0;
      } else {
        const double* diag = prev + 3 * c;       // (i-1, k-1)
        const double* up = prev + 3 * (c + 1);   // (i-1, k)
        x[0] = emission(i, k) * (diag[0] * mMM + diag[1] * mIM + diag[2] * mDM);
        x[1] = 0.25 * (up[0] * mMI + up[1] * mII);
        const double* left = x - 3;              // (i, k-1)
        x[2] = k > lo ? left[0] * mMD + left[2] * mDD : 0.0;
      }
      total += x[0] + x[1] + x[2];
    }
    scale[i] = total > 0 ? total : 1.0;
    const double inverse = 1.0 / scale[i];
    for (int32_t k = lo; k <= hi; ++k)
      for (int st = 0; st < 3; ++st) cur[3 * col(i, k) + st] *= inverse;
  }
  {
    const int32_t lo = std::max(1, n - b), hi = std::min(l, n + b);
    const double* last = row(fwd, n);
    double end = 0;
    for (int32_t k = lo; k <= hi; ++k) end += last[3 * col(n, k)] * s + last[3 * col(n, k) + 1] * s;
    scale[n + 1] = end > 0 ? end : 1.0;
  }

  // Backward.
  {
    const int32_t lo = std::max(1, n - b), hi = std::min(l, n + b);
    double* last = row(bwd, n);
    clearOutsideBand(last, n);
    for (int32_t k = lo; k <= hi; ++k) {
      double* x = last + 3 * col(n, k);
      x[0] = x[1] = s / scale[n] / scale[n + 1];
      x[2] = 0;
    }
  }
  for (int32_t i = n - 1; i >= 1; --i) {
    const int32_t lo = std::max(1, i - b), hi = std::min(l, i + b);
    double* cur = row(bwd, i);
    const double* next = row(bwd, i + 1);
    clearOutsideBand(cur, i);
    const double inverse = 1.0 / scale[i];
    for (int32_t k = hi; k >= lo; --k) {
      const int32_t c = col(i, k);
      double* x = cur + 3 * c;
      const double eNext = k + 1 <= l ? emission(i + 1, k + 1) : 0.0;
      const double mNext = next[3 * c];             // (i+1, k+1)
      const double iNext = next[3 * (c - 1) + 1];   // (i+1, k)
      const double dNext = k < hi ? x[3 + 2] : 0.0; // (i, k+1)
      // Terms from row i + 1 take row i's scale; a deletion stays in row i,
      // whose values carry that scale already.
      x[0] = (eNext * mMM * mNext + 0.25 * mMI * iNext) * inverse + mMD * dNext;
      x[1] = (eNext * mIM * mNext + 0.25 * mII * iNext) * inverse;
      x[2] = eNext * mDM * mNext * inverse + mDD * dNext;
    }
  }

  // Posterior of the best state of each query base.
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t lo = std::max(1, i - b), hi = std::min(l, i + b);
    double sum = 0, best = -1;
    int32_t bestState = 0;
    const double* f = row(fwd, i);
    const double* g = row(bwd, i);
    for (int32_t k = lo; k <= hi; ++k) {
      for (int st = 0; st < 2; ++st) {
        const size_t at = 3 * static_cast<size_t>(col(i, k)) + st;
        double p = f[at] * g[at];
        sum += p;
        if (p > best) {
          best = p;
          bestState = 4 * (k - 1) + st;
        }
      }
    }
    state[i - 1] = bestState;
    quality[i - 1] = baq_detail::cappedQuality(best, sum, quals[i - 1], kCaps.value);
  }
}

// ------------------------------------------------------------ batches

namespace {

void baqLanesScalar(const BaqJob* const* jobs, int32_t count, BaqLaneScratch&) {
  for (int32_t j = 0; j < count; ++j) {
    const BaqJob& job = *jobs[j];
    baqAlign(job.ref, job.refLength, job.query, job.quals, job.queryLength, job.state, job.quality);
  }
}

bool hasAvx512(const CpuFeatures& cpu) { return cpu.avx512f; }
bool hasAvx2(const CpuFeatures& cpu) { return cpu.avx2; }

const SimdVariant<BaqLanes> kBaqKernels[] = {
#if defined(__x86_64__)
    {"avx512", hasAvx512, {8, baq_detail::baqLanesAvx512}},
    {"avx2", hasAvx2, {4, baq_detail::baqLanesAvx2}},
#endif
    {"scalar", nullptr, {1, baqLanesScalar}},
};

// Chosen before main: threads only read the choice.
[[maybe_unused]] const bool kBaqKernelChosen = (baqLaneKernels(), true);

}  // namespace

SimdChoice<BaqLanes>& baqLaneKernels() {
  static SimdChoice<BaqLanes> choice(kBaqKernels);
  return choice;
}

void baqAlignBatch(const std::vector<BaqJob>& jobs, BaqLaneScratch& scratch,
                   std::vector<const BaqJob*>& order) {
  const BaqLanes lanes = baqLaneKernels().kernel();
  order.clear();
  for (const BaqJob& job : jobs) {
    // Lanes need a band to share; the degenerate reads go alone.
    if (lanes.lanes > 1 && job.queryLength > 0 && job.refLength > 0) order.push_back(&job);
    else baqAlign(job.ref, job.refLength, job.query, job.quals, job.queryLength, job.state, job.quality);
  }
  if (order.empty()) return;
  // Equal band widths in a run, and reads of near length side by side so
  // that few lanes idle while the longest one finishes.
  std::sort(order.begin(), order.end(), [](const BaqJob* a, const BaqJob* b) {
    const int32_t wa = baqBandWidth(a->refLength, a->queryLength);
    const int32_t wb = baqBandWidth(b->refLength, b->queryLength);
    return wa != wb ? wa < wb : a->queryLength < b->queryLength;
  });
  for (size_t at = 0; at < order.size();) {
    const int32_t width = baqBandWidth(order[at]->refLength, order[at]->queryLength);
    size_t end = at + 1;
    while (end < order.size() && end - at < static_cast<size_t>(lanes.lanes) &&
           baqBandWidth(order[end]->refLength, order[end]->queryLength) == width)
      ++end;
    if (end - at == 1) {
      const BaqJob& job = *order[at];
      baqAlign(job.ref, job.refLength, job.query, job.quals, job.queryLength, job.state, job.quality);
    } else {
      lanes.kernel(order.data() + at, static_cast<int32_t>(end - at), scratch);
    }
    at = end;
  }
}
