/*
 * Merges neighbouring segments of a contig in place, then gives segments a mean ratio and a call.
 * Segments are half-open index ranges into the ratio arrays, kept in order. A merge moves one
 * segment's end and erases those it absorbs but leaves its mean ratio as it was, so setMeanRatios
 * must run after undoSplits and before callSegments, which reads the mean ratios.
 */
#include "algo/cnv/segment_calls.h"

#include <cmath>

#include "algo/cnv/cnv.h"
#include "base/linalg.h"
#include "base/message.h"

void undoSplits(std::vector<Segment>& contigSegments, const CopyRatios& ratios, const UndoRule& rule) {
  if (rule.mode == "prune") pruneSplits(contigSegments, ratios, rule.prune);
  else if (rule.mode == "sdundo") sdUndoSplits(contigSegments, ratios, rule.sd);
}

void pruneSplits(std::vector<Segment>& list, const CopyRatios& ratios, double c) {
  const size_t K = list.size();
  if (K <= 1) return;
  const std::vector<double>& values = ratios.smoothed;
  double Q = 0;
  // Q runs straight from the first start to the last end, so it matches the per-segment sums only
  // when the segments adjoin without gaps.
  for (int i = list.front().start; i < list.back().end; ++i) Q += values[i] * values[i];
  std::vector<double> sums(K, 0.0);
  double explained = 0;
  for (size_t s = 0; s < K; ++s) {
    for (int i = list[s].start; i < list[s].end; ++i) sums[s] += values[i];
    explained += sums[s] * sums[s] / list[s].count();
  }
  // Residual sum of squares when each segment is fitted by its own mean.
  const double W = Q - explained;
  bool stopped = false;
  int chosen = -1, runLength = 1;
  for (size_t j = 1; j < K && !stopped; ++j) {
    double e = (1 + 2 * c) * W;
    for (size_t k = 0; k + j < K; ++k) {
      double sum = 0, count = 0, others = explained;
      for (size_t m = k; m <= k + j; ++m) {
        sum += sums[m];
        count += list[m].count();
        others -= sums[m] * sums[m] / list[m].count();
      }
      // Merging replaces the run's separate terms with one. Sums 2 and 4 over two values each
      // explain 2 + 8 = 10 apart but 36 / 4 = 9 together, so the residual grows by 1.
      const double Wk = Q - (others + sum * sum / count);
      if (Wk < e) {
        e = Wk;
        chosen = static_cast<int>(k);
        runLength = static_cast<int>(j);
      }
    }
    if (e / W > 1 + c) stopped = true;
  }
  if (!stopped || chosen < 0) return;
  if (cnvDebugLevel >= 1) print_message("Skip segments %d - %d.\n", chosen + 1, chosen + runLength);
  // With chosen 1 and runLength 2, segment 1 takes the end of segment 3, then 2 and 3 are erased.
  list[chosen].end = list[chosen + runLength].end;
  list.erase(list.begin() + chosen + 1, list.begin() + chosen + runLength + 1);
}

void sdUndoSplits(std::vector<Segment>& list, const CopyRatios& ratios, int sd) {
  if (list.size() <= 1) return;
  const std::vector<double>& values = ratios.smoothed;
  const double limit = sd * ratios.trimmedSD;
  auto medianOf = [&](const Segment& s) {
    return linalg::median(values.data() + s.start, static_cast<size_t>(s.count()));
  };
  std::vector<double> medians;
  for (const Segment& s : list) medians.push_back(medianOf(s));
  while (list.size() > 1) {
    size_t at = 0;
    double d = std::fabs(medians[0] - medians[1]);
    for (size_t i = 1; i + 1 < list.size(); ++i) {
      const double di = std::fabs(medians[i] - medians[i + 1]);
      if (di < d) {
        d = di;
        at = i;
      }
    }
    // The negated test also ends the loop when the gap or the limit is NaN.
    if (!(d < limit)) break;
    list[at].end = list[at + 1].end;
    // Taken afresh from the merged values, since two medians do not determine their union's;
    // `medians` must stay parallel to `list`.
    medians[at] = medianOf(list[at]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    medians.erase(medians.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
}

void setMeanRatios(std::vector<Segment>& segments, const CopyRatios& ratios) {
  for (Segment& s : segments) {
    double sum = 0;
    for (int i = s.start; i < s.end; ++i) sum += ratios.smoothed[i];
    // Averaging logs gives a geometric mean: smoothed values 0 and 2 yield ratio 2, not 2.5.
    s.meanRatio = std::pow(2.0, sum / s.count());
  }
}

double callSegments(std::vector<Segment>& segments, const CopyRatios& ratios, double outlierCutoff,
                    double neutralThreshold) {
  // Values of near-neutral segments on either side of 0: a loss is as far
  // from neutral as a gain.
  std::vector<double> neutral;
  for (const Segment& s : segments) {
    if (std::fabs(std::log2(s.meanRatio)) < outlierCutoff)
      neutral.insert(neutral.end(), ratios.values.begin() + s.start, ratios.values.begin() + s.end);
  }
  double mu = 0, sigma = 0;
  if (!neutral.empty()) {
    for (double v : neutral) mu += v;
    mu /= static_cast<double>(neutral.size());
  }
  if (neutral.size() >= 2) sigma = linalg::standardDeviation(neutral.data(), neutral.size());
  std::vector<double> kept;
  // The comparison is strict, so a sigma of 0 (one value, or identical ones) keeps nothing and the
  // trimmed SD is used below.
  for (double v : neutral)
    if (std::fabs(v - mu) < neutralThreshold * sigma) kept.push_back(v);
  // Fewer than two values have no spread: the sample's own noise level
  // (the trimmed SD of neighbouring differences) stands in.
  double t = kept.size() >= 2 ? linalg::standardDeviation(kept.data(), kept.size()) : ratios.trimmedSD;
  if (!std::isfinite(t)) t = ratios.trimmedSD;
  if (cnvDebugLevel == 2)
    print_message("Neutral count %d with mean %g and variance %g.\n", static_cast<int>(neutral.size()), mu, sigma);
  if (cnvDebugLevel >= 1) print_message("Filtering threshold to call variant: %g.\n", t);
  for (Segment& s : segments) {
    const double x = std::log2(s.meanRatio);
    // With t = 0.2, ratio 1.2 (log2 about 0.26) is a gain and 1.1 (about 0.14) is neutral; a value
    // exactly at the threshold is neutral too.
    s.call = x < -t ? -1 : x > t ? 1 : 0;
  }
  return t;
}
