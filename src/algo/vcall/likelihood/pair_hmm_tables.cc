/*
 * Builds the double and float tables of a pair HMM's error and match-state probabilities and
 * answers match-to-match lookups from them. The float match entries are converted from the double
 * table, so the first float lookup builds both. Two qualities are put in order first, which lets
 * half a square of entries serve both argument orders; a quality of 255 lies outside it and is
 * computed on each call.
 */
#include "algo/vcall/likelihood/pair_hmm_tables.h"

#include <cmath>
#include <memory>

#include "base/log_math.h"

namespace {

std::unique_ptr<PairHMMTables<double>> buildDouble() {
  auto t = std::make_unique<PairHMMTables<double>>();
  for (int q = 0; q < 256; ++q) t->qualToErrorProb[q] = std::pow(10.0, -q / 10.0);
  const double log10e = std::log10(std::exp(1.0));
  for (int hi = 0; hi <= 254; ++hi) {
    for (int lo = 0; lo <= hi; ++lo) {
      double s = std::pow(10.0, -lo / 10.0);
      if (hi - lo <= 80) s += std::pow(10.0, -hi / 10.0);
      // Row hi starts after the 1 + 2 + ... + hi entries of earlier rows: hi = 3, lo = 1 gives 6 +
      // 1 = 7. The last index, hi = lo = 254, is 32385 + 254 = 32639.
      t->matchToMatchProb[hi * (hi + 1) / 2 + lo] =
          s >= 1.0 ? 0.0 : std::pow(10.0, log10e * std::log(1.0 - s));
    }
  }
  return t;
}

std::unique_ptr<PairHMMTables<float>> buildFloat(const PairHMMTables<double>& d) {
  auto t = std::make_unique<PairHMMTables<float>>();
  for (int q = 0; q < 256; ++q) t->qualToErrorProb[q] = std::pow(10.0f, -q / 10.0f);
  for (int i = 0; i < 32640; ++i) t->matchToMatchProb[i] = static_cast<float>(d.matchToMatchProb[i]);
  return t;
}

}  // namespace

const PairHMMTables<double>& pairHMMTablesD() {
  static const std::unique_ptr<PairHMMTables<double>> t = buildDouble();
  return *t;
}

const PairHMMTables<float>& pairHMMTablesF() {
  static const std::unique_ptr<PairHMMTables<float>> t = buildFloat(pairHMMTablesD());
  return *t;
}

template <>
double matchToMatchProbability<double>(uint8_t gi, uint8_t gd) {
  int lo = gi < gd ? gi : gd, hi = gi < gd ? gd : gi;
  if (hi <= 254) return pairHMMTablesD().matchToMatchProb[hi * (hi + 1) / 2 + lo];
  // Two low qualities can sum past 1, as 10^0 + 10^-25.5 does for 0 and 255, hence the clamp
  // below.
  double v = 1.0 - std::pow(10.0, approx_log10_sum_log10(-0.1 * lo, -0.1 * hi));
  return v > 0 ? v : 0.0;
}

template <>
float matchToMatchProbability<float>(uint8_t gi, uint8_t gd) {
  int lo = gi < gd ? gi : gd, hi = gi < gd ? gd : gi;
  if (hi <= 254) return pairHMMTablesF().matchToMatchProb[hi * (hi + 1) / 2 + lo];
  float v = 1.0f - std::pow(10.0f, approx_log10_sum_log10f(-0.1f * lo, -0.1f * hi));
  return v > 0 ? v : 0.0f;
}
