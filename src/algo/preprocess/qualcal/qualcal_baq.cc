// The banded pair hidden Markov model behind the fractional errors: global
// in the read, local in the reference, with match, insertion and deletion
// states. Forward and backward passes give each read base the posterior of
// its most likely reference position and state.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "algo/preprocess/qualcal/qualcal_counts.h"

namespace {

constexpr double kGapOpen = 1e-4;
constexpr double kGapExtend = 0.1;
constexpr int32_t kBandWidth = 7;
constexpr int32_t kMinQuality = 4;

// Entry 2q: mismatch probability p/3; entry 2q+1: match 1 - p; p from
// max(q, 4) as a Phred quality, for q in 0..93.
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

}  // namespace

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
  const int32_t b = std::max(std::abs(l - n), std::min(kBandWidth, std::max(l, n)));
  const double d = kGapOpen, g = kGapExtend, s = 1.0 / (2.0 * n + 2.0);
  const double mMM = (1 - 2 * d) * (1 - s), mMI = d * (1 - s), mMD = d * (1 - s);
  const double mIM = (1 - g) * (1 - s), mII = g * (1 - s);
  const double mDM = 1 - g, mDD = g;
  // Band storage: row i (1..n), column k - (i - b) + 1 for reference
  // position k; one column of zeros on either side.
  const int32_t width = 2 * b + 3;
  thread_local std::vector<double> fwd, bwd, scale;
  const size_t cells = static_cast<size_t>(n + 2) * width * 3;
  fwd.assign(cells, 0.0);
  bwd.assign(cells, 0.0);
  scale.assign(n + 2, 0.0);
  auto col = [&](int32_t i, int32_t k) { return k - (i - b) + 1; };
  auto F = [&](std::vector<double>& v, int32_t i, int32_t k, int st) -> double& {
    return v[(static_cast<size_t>(i) * width + col(i, k)) * 3 + st];
  };
  auto inBand = [&](int32_t i, int32_t k) { return k >= std::max(1, i - b) && k <= std::min(l, i + b); };
  auto emission = [&](int32_t i, int32_t k) {
    uint8_t r = ref[k - 1], q = query[i - 1];
    if (r > 3 || q > 3) return 1.0;
    int qual = std::min<int>(quals[i - 1], qualcal::kMaxQuality);
    return r == q ? kEmission.value[2 * qual + 1] : kEmission.value[2 * qual];
  };
  auto get = [&](std::vector<double>& v, int32_t i, int32_t k, int st) {
    return i >= 1 && i <= n && inBand(i, k) ? F(v, i, k, st) : 0.0;
  };

  // Forward.
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t lo = std::max(1, i - b), hi = std::min(l, i + b);
    double total = 0;
    for (int32_t k = lo; k <= hi; ++k) {
      double m, ins, del;
      if (i == 1) {
        m = emission(1, k) * (1 - d) / l;
        ins = 0.25 * d / l;
        del = 0;
      } else {
        m = emission(i, k) * (get(fwd, i - 1, k - 1, 0) * mMM + get(fwd, i - 1, k - 1, 1) * mIM +
                              get(fwd, i - 1, k - 1, 2) * mDM);
        ins = 0.25 * (get(fwd, i - 1, k, 0) * mMI + get(fwd, i - 1, k, 1) * mII);
        del = k > lo ? F(fwd, i, k - 1, 0) * mMD + F(fwd, i, k - 1, 2) * mDD : 0.0;
      }
      F(fwd, i, k, 0) = m;
      F(fwd, i, k, 1) = ins;
      F(fwd, i, k, 2) = del;
      total += m + ins + del;
    }
    scale[i] = total > 0 ? total : 1.0;
    for (int32_t k = lo; k <= hi; ++k)
      for (int st = 0; st < 3; ++st) F(fwd, i, k, st) /= scale[i];
  }
  {
    const int32_t lo = std::max(1, n - b), hi = std::min(l, n + b);
    double end = 0;
    for (int32_t k = lo; k <= hi; ++k) end += F(fwd, n, k, 0) * s + F(fwd, n, k, 1) * s;
    scale[n + 1] = end > 0 ? end : 1.0;
  }

  // Backward.
  {
    const int32_t lo = std::max(1, n - b), hi = std::min(l, n + b);
    for (int32_t k = lo; k <= hi; ++k) {
      F(bwd, n, k, 0) = F(bwd, n, k, 1) = s / scale[n] / scale[n + 1];
      F(bwd, n, k, 2) = 0;
    }
  }
  for (int32_t i = n - 1; i >= 1; --i) {
    const int32_t lo = std::max(1, i - b), hi = std::min(l, i + b);
    for (int32_t k = hi; k >= lo; --k) {
      const double eNext = k + 1 <= l ? emission(i + 1, k + 1) : 0.0;
      const double mNext = get(bwd, i + 1, k + 1, 0);
      const double iNext = get(bwd, i + 1, k, 1);
      const double dNext = k < hi ? F(bwd, i, k + 1, 2) : 0.0;
      // Terms from row i + 1 take row i's scale; a deletion stays in row i,
      // whose values carry that scale already.
      F(bwd, i, k, 0) = (eNext * mMM * mNext + 0.25 * mMI * iNext) / scale[i] + mMD * dNext;
      F(bwd, i, k, 1) = (eNext * mIM * mNext + 0.25 * mII * iNext) / scale[i];
      F(bwd, i, k, 2) = eNext * mDM * mNext / scale[i] + mDD * dNext;
    }
  }

  // Posterior of the best state of each query base.
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t lo = std::max(1, i - b), hi = std::min(l, i + b);
    double sum = 0, best = -1;
    int32_t bestState = 0;
    for (int32_t k = lo; k <= hi; ++k) {
      for (int st = 0; st < 2; ++st) {
        double p = F(fwd, i, k, st) * F(bwd, i, k, st);
        sum += p;
        if (p > best) {
          best = p;
          bestState = 4 * (k - 1) + st;
        }
      }
    }
    state[i - 1] = bestState;
    double q = sum > 0 ? -4.343 * std::log(1 - best / sum) + 0.499 : 0;
    int v;
    if (!(q <= 100)) v = 99;  // an infinite value included
    else v = static_cast<int>(q);
    quality[i - 1] = static_cast<uint8_t>(std::max(v, kMinQuality));
  }
}
