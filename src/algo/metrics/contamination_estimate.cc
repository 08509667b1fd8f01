/*
 * Turns the bases seen at each site into a contamination percentage with its interval.
 * makeContaminationData gives each site a curve of log-likelihoods over the grid, and
 * ContaminationTally::add either folds that curve into running sums or, when its p is high enough
 * to be trimmed later, keeps it whole. absorb joins tallies, and estimate picks what to trim, adds
 * the remaining kept curves to a copy of the sums and reads the result through
 * normaliseContaminationBins and growContaminationInterval. A curve is thus counted in one place
 * only: in the sums or among the candidates.
 */
#include "algo/metrics/contamination_estimate.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <numeric>

#include <boost/math/special_functions/beta.hpp>

#include "base/error.h"

namespace {

// Covers every uint8_t value, so lookups need no range check. Quality 0 gives 1 and quality 20
// gives 0.01.
const std::array<double, 256> kErrorByQuality = [] {
  std::array<double, 256> table{};
  for (int q = 0; q < 256; ++q) table[q] = std::pow(10.0, q / -10.0);
  return table;
}();

constexpr char kLetters[] = "ACGT";

}  // namespace

// A precision of 0.1 gives 1001 points, so the real spacing, 100/1001, is slightly finer than
// asked.
int32_t contaminationGridPoints(double precision) {
  return static_cast<int32_t>(std::ceil(100 / precision)) + 1;
}

double baseErrorProbability(uint8_t quality) { return kErrorByQuality[quality]; }

// The major count must go into the first parameter; swapping the two would give the opposite tail.
// Without bases the result is 0.5, and a single major base gives 1 - 0.25 = 0.75.
double majorAtLeastHalfProbability(int64_t matching, int64_t mismatching) {
  const long double a = static_cast<long double>(mismatching) + 1;
  const long double b = static_cast<long double>(matching) + 1;
  return static_cast<double>(1.0L - boost::math::ibeta(a, b, 0.5L));
}

ContaminationData makeContaminationData(const char* contig, int32_t position,
                                        const std::vector<SiteBase>& bases, char majorAllele,
                                        char minorAllele, double minorFrequency, int64_t matching,
                                        int64_t mismatching, int64_t included, int32_t gridPoints) {
  ContaminationData d;
  d.contig = contig;
  d.position = position;
  d.bins.assign(static_cast<size_t>(gridPoints), 0.0);
  // Bases of one allele and one quality add the same terms: count them
  // once per (allele, quality) instead of once per base.
  std::array<int64_t, 256> minorByQual{}, majorByQual{};
  for (const SiteBase& b : bases) {
    // Code 4 has no letter in kLetters. Letters that are neither allele pass both tests below and
    // leave the curve untouched.
    if (b.code > 3) continue;
    const char letter = kLetters[b.code];
    if (letter == minorAllele) ++minorByQual[b.quality];
    else if (letter == majorAllele) ++majorByQual[b.quality];
  }
  const double q = minorFrequency;
  const double n = gridPoints;
  for (int qual = 0; qual < 256; ++qual) {
    const double e = kErrorByQuality[qual];
    if (const int64_t count = minorByQual[qual]) {
      for (int32_t l = 0; l < gridPoints; ++l) {
        const double f = 1 - l / n;
        // With e = 0.01 and q = 0.2 a minor base has probability about 0.2007 at f = 1 and nears
        // 0.99 as f falls, so it favours low contamination.
        d.bins[l] += count * std::log((1 - f) * (1 - e) + f * ((1 - e) * q + (1 - q) * e / 3));
      }
      d.popFit += count * n * std::log(e);
    }
    if (const int64_t count = majorByQual[qual]) {
      for (int32_t l = 0; l < gridPoints; ++l) {
        const double f = 1 - l / n;
        // The mirror case: with the same numbers a major base has about 0.793 at f = 1 and nears
        // 0.0033 as f falls, so it favours high contamination.
        d.bins[l] += count * std::log((1 - f) * e / 3 + f * ((e / 3) * q + (1 - q) * (1 - e)));
      }
      d.popFit += count * n * std::log(q + e);
    }
  }
  // The counts are taken from the caller and not recomputed, so they must describe the same bases
  // as the curve.
  d.basesMatching = matching;
  d.basesMismatching = mismatching;
  d.basesOther = included - matching - mismatching;
  d.p = majorAtLeastHalfProbability(matching, mismatching);
  return d;
}

int32_t normaliseContaminationBins(std::vector<double>& sums, double& total) {
  int32_t best = 0;
  // The strict comparison keeps the lowest index among equals, which is the highest contamination.
  for (size_t l = 1; l < sums.size(); ++l)
    if (sums[l] > sums[best]) best = static_cast<int32_t>(l);
  const double top = sums.empty() ? 0 : sums[best];
  total = 0;
  for (double& s : sums) {
    // Subtracting the maximum first keeps large negative sums from all underflowing to 0: the best
    // point gets mass 1, so the divisor below is at least 1. Sums of -10, -11 and -12 become 1,
    // 0.1 and 0.01.
    s = std::pow(10.0, s - top);
    total += s;
  }
  for (double& s : sums) s /= total;
  return best;
}

ContaminationInterval growContaminationInterval(const std::vector<double>& masses,
                                                int32_t maxIndex) {
  const int32_t last = static_cast<int32_t>(masses.size()) - 1;
  ContaminationInterval r{maxIndex, maxIndex};
  double mass = masses[maxIndex];
  if (mass >= 0.95) {
    // The minimum keeps high inside a grid of a single point.
    if (maxIndex > 0) r.low = maxIndex - 1;
    else r.high = std::min(1, last);
    return r;
  }
  // Written as a negation so that a NaN mass keeps the loop running until both ends are reached
  // and the throw below reports it.
  while (!(mass >= 0.95)) {
    if (r.low == 0 && r.high == last)
      throw ComponentError(ErrorKind::internal, "ContaminationAssessment",
                           "error in compute contanmination error bar");
    // Away from the ends the choice compares the edge points already inside the interval, and ties
    // go low, so the first step from the maximum goes low. Masses 0.2, 0.5, 0.3 with the maximum
    // at 1 grow to 0.7 on the low side, then to 1.0 on the high side.
    if (r.low == 0) mass += masses[++r.high];
    else if (r.high == last) mass += masses[--r.low];
    else if (masses[r.low] >= masses[r.high]) mass += masses[--r.low];
    else mass += masses[++r.high];
  }
  return r;
}

namespace {

// Fixed-point units per natural-log unit of the grid sums.
constexpr double kFixedScale = 4294967296.0;  // 2^32
// One record's grid values must stay below this in magnitude (about 2e9
// log units, some ten million bases at one site), so that each converts
// into 64 bits with one instruction.
constexpr double kLargestBin = 2147483647.0;

}  // namespace

ContaminationTally::ContaminationTally(int32_t gridPoints, double trimThreshold)
    : gridPoints_(gridPoints), trimThreshold_(trimThreshold),
      sums_(static_cast<size_t>(gridPoints), 0) {}

void ContaminationTally::addToSums(std::vector<FixedSum>& sums,
                                   const std::vector<double>& bins) const {
  // Each value is rounded once, before it is added, so a record contributes the same integers
  // whether it arrives through add or estimate. A product stays below 2^63, which leaves the
  // 128-bit sums ample headroom.
  for (int32_t l = 0; l < gridPoints_; ++l) sums[l] += std::llrint(bins[l] * kFixedScale);
}

void ContaminationTally::add(ContaminationData record) {
  // Runs before any member changes, so a refused record leaves the tally as it was. The negated
  // test also catches NaN, for which every comparison is false.
  for (double bin : record.bins)
    if (!(std::fabs(bin) < kLargestBin))
      throw ComponentError(ErrorKind::internal, "ContaminationAssessment",
                           format_text("ContaminationAssessment: likelihood at %s:%d is not a "
                                       "number within the grid's range",
                                       record.contig, record.position + 1));
  Site site{record.contig, record.position, -1, record.basesMatching, record.basesMismatching,
            record.p};
  totalBases_ += record.basesMatching + record.basesMismatching;
  if (record.p >= trimThreshold_) {
    // The size before the push is the index the curve is about to get.
    site.candidate = static_cast<int32_t>(candidates_.size());
    candidates_.push_back(std::move(record.bins));
  } else {
    addToSums(sums_, record.bins);
  }
  sites_.push_back(site);
}

void ContaminationTally::absorb(ContaminationTally&& later) {
  // Must be read before the curves are moved in. With three candidates here, candidate 0 of the
  // later tally becomes 3, while -1 stays as it is.
  const int32_t offset = static_cast<int32_t>(candidates_.size());
  for (Site site : later.sites_) {
    if (site.candidate >= 0) site.candidate += offset;
    sites_.push_back(site);
  }
  for (auto& bins : later.candidates_) candidates_.push_back(std::move(bins));
  for (int32_t l = 0; l < gridPoints_; ++l) sums_[l] += later.sums_[l];
  totalBases_ += later.totalBases_;
  // Only the lists are emptied; the sums and the base total keep their values, so a tally must not
  // be absorbed twice.
  later.sites_.clear();
  later.candidates_.clear();
}

uint64_t ContaminationTally::bytes() const {
  return sizeof(*this) + sites_.size() * sizeof(Site) + sums_.size() * sizeof(FixedSum) +
         candidates_.size() * static_cast<uint64_t>(gridPoints_) * sizeof(double);
}

ContaminationEstimate ContaminationTally::estimate(double trimFraction, FILE* trace) const {
  if (trace) {
    std::fprintf(trace, "site_results:\n");
    for (const Site& s : sites_)
      std::fprintf(trace, "{site=%s:%d, basesMatching=%" PRId64 ", basesMismatching=%" PRId64
                          ", p=%1.13f}\n",
                   s.contig, s.position + 1, s.matching, s.mismatching, s.p);
  }
  // Every record sorted by p, largest first; the ones that may be trimmed
  // (p at or above the threshold) lead.
  std::vector<int32_t> order(sites_.size());
  // Sorting indexes leaves sites_ in genome order, and the stable sort makes the choice among
  // equal p values repeatable.
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [this](int32_t a, int32_t b) { return sites_[a].p > sites_[b].p; });
  // Rounds down: 250 records at 0.01 allow two to be trimmed, 99 allow none.
  const int64_t allowed =
      static_cast<int64_t>(std::floor(static_cast<double>(sites_.size()) * trimFraction));
  int64_t trimmed = 0;
  // Stopping at the threshold is essential: records below it are already merged into sums_ and can
  // no longer be taken out.
  while (trimmed < allowed && trimmed < static_cast<int64_t>(order.size()) &&
         sites_[order[trimmed]].p >= trimThreshold_) {
    if (trace) {
      const Site& s = sites_[order[trimmed]];
      const double sum = static_cast<double>(s.mismatching + s.matching);
      std::fprintf(trace,
                   "Trimming ContaminationData{site=%s:%d, basesMatching=%" PRId64
                   ", basesMismatching=%" PRId64
                   ", mismatchFraction=%1.1f, p=%1.13f} with p(f>=0.5) >= %1.2f with a value of  "
                   "%1.13f\n",
                   s.contig, s.position + 1, s.matching, s.mismatching,
                   static_cast<double>(s.mismatching) / sum, s.p, trimThreshold_, s.p);
    }
    ++trimmed;
  }
  // A copy, so the tally stays unchanged and can be estimated again with another fraction.
  std::vector<FixedSum> fixed = sums_;
  for (size_t k = static_cast<size_t>(trimmed); k < order.size(); ++k) {
    const Site& s = sites_[order[k]];
    if (trace)
      std::fprintf(trace, "accumulate {site=%s:%d, basesMatching=%" PRId64
                          ", basesMismatching=%" PRId64 ", p=%1.13f}\n",
                   s.contig, s.position + 1, s.matching, s.mismatching, s.p);
    if (s.candidate >= 0) addToSums(fixed, candidates_[s.candidate]);  // others are in sums_
  }
  std::vector<double> sums(fixed.size());
  for (size_t l = 0; l < fixed.size(); ++l)
    sums[l] = static_cast<double>(static_cast<long double>(fixed[l]) / kFixedScale);

  // With no records all sums are 0, the masses are equal and point 0 wins, which reads as 100%.
  double total = 0;
  const int32_t best = normaliseContaminationBins(sums, total);
  if (trace) {
    std::fprintf(trace, "total=%3.6f maxIndex=%d normalized bins:\n", total, best);
    for (double s : sums) std::fprintf(trace, "%3.6f\t", s);
    std::fprintf(trace, "\n");
  }
  const ContaminationInterval interval = growContaminationInterval(sums, best);
  const double step = 100.0 / gridPoints_;
  ContaminationEstimate e;
  // Indexes run down from 100%, so the interval's high index gives the low percentage and the
  // reverse. With 1001 points, index 981 gives 20 steps, about 2.0%.
  e.contamination = step * (gridPoints_ - best);
  e.low = step * (gridPoints_ - interval.high);
  e.high = step * (gridPoints_ - interval.low);
  e.width = e.high - e.low;
  e.sites = static_cast<int64_t>(order.size()) - trimmed;
  return e;
}
