/*
 * Turns a depth into a detection power in two stages: scan for the first read count whose LOD
 * reaches the threshold, then sum the binomial tail from that count and add a share of the count
 * below it. The calculator caches the counts and weights because its allele fraction changes per
 * query, while the two tables fix their parameters and cache the finished power.
 */
#include "algo/onco/common/power.h"

#include <cmath>

#include "base/log_math.h"

namespace {

double binomial(int n, int j, double p) { return std::pow(10.0, log10_binomial_probability(n, j, std::log10(p))); }

// Power at depth n for least count k with weight w, when each read shows
// the alt with chance p.
double tumorPower(int n, int k, double w, double p) {
  // A negative k means that no count reaches the threshold at this depth.
  if (k < 0) return 0;
  double sum = 0;
  for (int j = k; j <= n; ++j) sum += binomial(n, j, p);
  if (k > 0) sum += w * binomial(n, k - 1, p);
  return sum;
}

}  // namespace

void calcMinAltCount(int n, int& count, double& weight, double e, double f, double T) {
  count = -1;
  if (n <= 0) return;
  auto pRef = [e](double x) { return x * e + (1 - x) * (1 - e); };
  auto pAlt = [e](double x) { return x * (1 - e) + (1 - x) * e; };
  double previous = 0;
  for (int k = 0; k <= n; ++k) {
    const double m = double(k) / n;
    const double fs = m > f ? f : m;
    const double lod = ((n - k) * std::log10(pRef(m)) + k * std::log10(pAlt(m))) -
                       ((n - k) * std::log10(pRef(fs)) + k * std::log10(pAlt(fs)));
    if (lod >= T) {
      count = k;
      // The previous LOD is below T here, so the divisor is positive and the weight lies in [0,
      // 1). With n 10, e 0.01, f 0 and T 3, the LOD is about 1.86 at k = 2 and 3.38 at k = 3,
      // giving count 3 and weight about 0.25.
      weight = k == 0 ? 0 : 1 - (T - previous) / (lod - previous);
      return;
    }
    previous = lod;
  }
}

double calcNormalPower(int n, double e, double T) {
  const double h = 0.5 * e + 0.5 * (1 - e);
  const double l1e = std::log10(1 - e), le = std::log10(e), lh = std::log10(h);
  // r counts reference reads. With e 0.01 each one adds about 0.297 and each other read costs
  // about 1.70, so T 2.2 is out of reach at depth 7 and needs all 8 reads at depth 8.
  auto lod = [&](int r) { return r * l1e + (n - r) * le - (r * lh + (n - r) * lh); };
  int first = -1;
  for (int r = 0; r <= n; ++r)
    if (lod(r) >= T) {
      first = r;
      break;
    }
  if (first < 0) return 0;
  double power = 0;
  for (int j = first; j <= n; ++j) power += binomial(n, n - j, e);
  if (first > 0) {
    const double L = lod(first - 1);
    const double w = 1 - (T - L) / (lod(first) - L);
    power += w * binomial(n, n - first + 1, e);
  }
  return power;
}

void PowerCalculator::init(int N, double e, double f, double T, double s) {
  e_ = e;
  f_ = f;
  T_ = T;
  s_ = s;
  minCount_.assign(size_t(N), -1);
  weight_.assign(size_t(N), 0.0);
  for (int d = 0; d < N; ++d) calcMinAltCount(d, minCount_[size_t(d)], weight_[size_t(d)], e, f, T);
}

double PowerCalculator::calcPower(int n, double x) const {
  int k = -1;
  double w = 0;
  if (size_t(n) < minCount_.size()) {
    k = minCount_[size_t(n)];
    w = weight_[size_t(n)];
  } else {
    calcMinAltCount(n, k, w, e_, f_, T_);
  }
  return tumorPower(n, k, w, (1 - e_) * x + s_ * (1 - x) * e_);
}

void TumorPowerTable::init(int N, double e, double f, double T, double x, double errorTerm) {
  e_ = e;
  f_ = f;
  T_ = T;
  x_ = x;
  // Any nonzero errorTerm switches the error term fully on; it is not a weight like s in
  // PowerCalculator.
  errorTerm_ = errorTerm != 0;
  power_.assign(size_t(N), 0.0);
  for (int d = 0; d < N; ++d) power_[size_t(d)] = compute(d);
}

double TumorPowerTable::compute(int n) const {
  int k = -1;
  double w = 0;
  calcMinAltCount(n, k, w, e_, f_, T_);
  return tumorPower(n, k, w, (1 - e_) * x_ + (errorTerm_ ? 1.0 : 0.0) * (1 - x_) * e_);
}

double TumorPowerTable::power(int n) const { return size_t(n) < power_.size() ? power_[size_t(n)] : compute(n); }

void NormalPowerTable::init(int N, double e, double T) {
  e_ = e;
  T_ = T;
  power_.assign(size_t(N), 0.0);
  for (int d = 0; d < N; ++d) power_[size_t(d)] = calcNormalPower(d, e, T);
}

double NormalPowerTable::power(int n) const {
  return size_t(n) < power_.size() ? power_[size_t(n)] : calcNormalPower(n, e_, T_);
}
