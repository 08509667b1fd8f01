/*
 * Turns one sample's target values into copy ratios: the kept values with their targets, runs of
 * targets on one contig, a smoothed copy and a noise level. prepareCopyRatios() fills these in a
 * fixed order, since smoothing needs the runs and the final noise level is taken after smoothing.
 * trimmedStandardDeviation() also sets the threshold for outliers.
 */
#include "algo/cnv/copy_ratios.h"

#include <algorithm>
#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <cstring>

namespace {

// The trim of the noise level outliers are measured against.
constexpr double kSmoothingTrim = 0.025;

// An outlier lies above, or below, all its neighbours within 10 targets on its contig by more than
// four deviations, and is pulled to two deviations from the window's median. With a deviation of
// 0.1, the 2.0 in a contig of 2.0, 0.0, 0.1, 0.2 becomes 0.15 + 0.2 = 0.35. With a deviation of 0
// nothing changes, as mn and mx start at 0.
void smoothOutliers(CopyRatios& r) {
  const double sd = trimmedStandardDeviation(r.smoothed, kSmoothingTrim);
  const double outlierSD = 4 * sd, smoothSD = 2 * sd;
  const int k = 10;
  const std::vector<double>& values = r.values;
  std::vector<double> smoothed(values);
  std::vector<double> window;
  for (const CopyRatios::ContigRun& run : r.runs) {
    const int lo = run.first, hi = run.first + run.count;
    for (int i = lo; i < hi; ++i) {
      const int wlo = std::max(lo, i - k), whi = std::min(hi - 1, i + k);
      // A value without neighbours has nothing to be an outlier against.
      if (wlo == whi) continue;
      double mn = 100 * outlierSD, mx = 100 * outlierSD;
      bool close = false;
      for (int j = wlo; j <= whi && !close; ++j) {
        if (j == i) continue;
        const double d = values[i] - values[j];
        if (std::fabs(d) <= outlierSD) close = true;
        mn = std::min(mn, d);
        mx = std::min(mx, -d);
      }
      if (close || (mn <= 0 && mx <= 0)) continue;
      window.assign(values.begin() + wlo, values.begin() + whi + 1);
      std::sort(window.begin(), window.end());
      const size_t m = window.size();
      const double med = m % 2 ? window[m / 2] : (window[m / 2 - 1] + window[m / 2]) / 2;
      if (mn > 0) smoothed[i] = med + smoothSD;
      if (mx > 0) smoothed[i] = med - smoothSD;
    }
  }
  r.smoothed = std::move(smoothed);
}

}  // namespace

CopyRatios prepareCopyRatios(std::vector<const IntervalListEntry*> targets, const double* values, bool smooth,
                             bool log2, double trim) {
  CopyRatios r;
  // Zero and negative values have no logarithm and are dropped with their targets, so positions in
  // the result can differ from those in the input.
  if (log2) {
    for (size_t i = 0; i < targets.size(); ++i) {
      if (values[i] > 0) {
        r.targets.push_back(targets[i]);
        r.values.push_back(std::log2(values[i]));
      }
    }
  } else {
    r.targets = std::move(targets);
    r.values.assign(values, values + r.targets.size());
  }
  r.smoothed = r.values;
  for (int i = 0; i < r.size(); ++i) {
    const char* contig = r.targets[static_cast<size_t>(i)]->contig;
    if (r.runs.empty() || std::strcmp(r.runs.back().name.c_str(), contig) != 0) r.runs.push_back({contig, i, 0});
    ++r.runs.back().count;
  }
  if (smooth) smoothOutliers(r);
  r.trimmedSD = trimmedStandardDeviation(r.smoothed, trim);
  return r;
}

// Works on differences of neighbouring values, so a change of level adds one large difference
// instead of widening the whole spread. Half a squared difference estimates the variance, hence
// the 0.5.
double trimmedStandardDeviation(const std::vector<double>& values, double trim) {
  const int n = static_cast<int>(values.size());
  if (n < 2) return 0;
  // The variance of a trimmed normal sample falls short by the factor the
  // integral gives. Untrimmed (trim 0, or so small that 1 - trim is 1) no
  // correction is due, and the quantile of 1 would be infinite.
  double inflation = 1;
  if (1 - trim < 1) {
    const boost::math::normal_distribution<double> normal;
    const double a = boost::math::quantile(normal, 1 - trim);
    double integral = 0;
    for (int k = 0; k < 10000; ++k) {
      const double v = -a + a * (2 * k + 1) / 10000;
      integral += v * v * boost::math::pdf(normal, v) / (1 - 2 * trim) * 2 * a / 10000;
    }
    inflation = 1 / integral;
  }
  // The differences are absolute, so both tails are cut at the top: 101 values with trim 0.025
  // keep the 95 smallest of 100.
  const int keep = static_cast<int>(std::round((n - 1) * (1 - 2 * trim)));
  if (keep <= 0) return 0;
  std::vector<double> diffs(static_cast<size_t>(n - 1));
  for (int i = 0; i + 1 < n; ++i) diffs[i] = std::fabs(values[i + 1] - values[i]);
  std::sort(diffs.begin(), diffs.end());
  double S = 0;
  for (int i = 0; i < keep; ++i) S += diffs[i] * diffs[i] * 0.5 / keep;
  return std::sqrt(inflation * S);
}
