// The arithmetic and site rules of ContaminationAssessment: population
// entries, hom-var genotypes, site counting, the per-site likelihood
// against a direct evaluation of the model, p(f>=0.5) against a binomial
// sum, and the estimate's normalising, interval and trimming.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "algo/metrics/contamination_estimate.h"
#include "algo/metrics/contamination_sites.h"
#include "base/error.h"

namespace {

TEST(PopulationFrequency, EntriesOfTheNamedPopulation) {
  struct Case {
    const char* info;
    const char* population;
    bool found;
    char minor, major;
    double frequency;
  } cases[] = {
      {"CEU={G=0.12,A=0.88}", "CEU", true, 'G', 'A', 0.12},
      {"DP=3;CEU={G=0.7,A=0.3}", "CEU", true, 'A', 'G', 0.3},  // above 0.5 swaps
      {"CEU={G=0.5,A=0.5}", "CEU", true, 'G', 'A', 0.5},       // 0.5 stays
      {"YRI={C=0.2,T=0.8};CEU={T=0.05,C=0.95}", "CEU", true, 'T', 'C', 0.05},
      {"CEU={G=0.12,A=0.88}", "YRI", false, 0, 0, 0},
      {"CEU=={G=0.12,A=0.88}", "CEU", false, 0, 0, 0},  // two characters before '{'
      {"CEU={G=0.12;A=0.88}", "CEU", false, 0, 0, 0},   // no ','
      {"CEU={G=0.12,A=0.88", "CEU", false, 0, 0, 0},    // no '}'
      {"CEU={G0.12,A=0.88}", "CEU", false, 0, 0, 0},    // no '=' before the ','
      // A name followed by something else: the search goes on after the
      // next '{', which may be the entry's own.
      {"CEU=={x};CEU={C=0.3,G=0.7}", "CEU", true, 'C', 'G', 0.3},
      {"CEUX;CEU={C=0.3,G=0.7}", "CEU", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    PositionInfo info;
    info.minorAllele = 'z';
    EXPECT_EQ(parsePopulationFrequency(c.info, c.population, info), c.found) << c.info;
    if (!c.found) {
      EXPECT_EQ(info.minorAllele, 'z') << c.info;
      continue;
    }
    EXPECT_EQ(info.minorAllele, c.minor) << c.info;
    EXPECT_EQ(info.majorAllele, c.major) << c.info;
    EXPECT_DOUBLE_EQ(info.minorFrequency, c.frequency) << c.info;
  }
}

TEST(PopulationFrequency, FrequenciesOutsideZeroToOneAreRefused) {
  struct Case {
    const char* info;
    bool valid;
  } cases[] = {
      {"CEU={G=0,A=1}", true},     {"CEU={G=1,A=0}", true},       {"CEU={G=0.5,A=0.5}", true},
      {"CEU={G=1.5,A=-0.5}", false}, {"CEU={G=-0.2,A=1.2}", false}, {"CEU={G=abc,A=0.3}", false},
      {"CEU={G=nan,A=0.3}", false},
  };
  for (const Case& c : cases) {
    PositionInfo info;
    ASSERT_TRUE(parsePopulationFrequency(c.info, "CEU", info)) << c.info;
    EXPECT_EQ(validMinorFrequency(info.minorFrequency), c.valid) << c.info;
  }
}

TEST(HomVarGenotype, OnlyUnphasedOneOne) {
  struct Case {
    const char* format;
    const char* samples;
    int32_t index;
    bool homVar;
  } cases[] = {
      {"GT", "1/1", 0, true},
      {"GT:DP", "1/1:30", 0, true},
      {"DP:GT", "30:1/1", 0, true},
      {"GT", "1|1", 0, false},
      {"GT", "0/1", 0, false},
      {"GT", "1/1/1", 0, false},
      {"DP", "1/1", 0, false},          // no GT key
      {"", "", 0, false},                // no FORMAT at all
      {"GT:DP", "30", 0, false},         // ... nor a GT field
      {"GT", "0/0\t1/1", 0, false},      // the first column is read
      {"GT", "0/0\t1/1", 1, true},
      {"GT", "1/1\t0/0", -1, true},      // a negative index reads the first
      {"GT", "1/1", 1, false},           // no such column
  };
  for (const Case& c : cases)
    EXPECT_EQ(isHomVarGenotype(c.format, c.samples, c.index), c.homVar)
        << c.format << " " << c.samples << " " << c.index;
}

TEST(SparseEventsTest, CountsBeforeEveryPosition) {
  SparseEvents events;
  events.init(100, 110, {100, 103, 104, 109, 110});  // 110 is the end: no event
  EXPECT_EQ(events.events(), (std::vector<uint32_t>{100, 103, 104, 109}));
  const uint64_t expected[] = {0, 1, 1, 1, 2, 3, 3, 3, 3, 3, 4};
  for (uint32_t p = 100; p <= 110; ++p) EXPECT_EQ(events.getEventCntBefore(p), expected[p - 100]) << p;
  EXPECT_THROW(events.getEventCntBefore(99), std::out_of_range);
  EXPECT_THROW(events.getEventCntBefore(111), std::out_of_range);

  events.init(5, 5, {});
  EXPECT_EQ(events.getEventCntBefore(5), 0u);
}

TEST(SparseEventsTest, RefusesPositionsOutsideOrOutOfOrder) {
  SparseEvents events;
  EXPECT_THROW(events.init(100, 110, {99}), std::out_of_range);
  EXPECT_THROW(events.init(100, 110, {111}), std::out_of_range);
  EXPECT_THROW(events.init(110, 100, {}), std::out_of_range);
  EXPECT_THROW(events.init(100, 110, {104, 103}), std::runtime_error);
  EXPECT_THROW(events.init(100, 110, {103, 103}), std::runtime_error);
}

// The model's two probabilities, written out for one base.
double minorProbability(double f, double e, double q) {
  return (1 - f) * (1 - e) + f * ((1 - e) * q + (1 - q) * e / 3);
}
double majorProbability(double f, double e, double q) {
  return (1 - f) * e / 3 + f * ((e / 3) * q + (1 - q) * (1 - e));
}

TEST(ContaminationDataTest, BinsAreTheModelSummedOverBases) {
  // Minor G, major A; codes 0 A, 1 C, 2 G, 3 T, 4 other.
  const std::vector<SiteBase> bases = {{2, 30}, {2, 30}, {0, 20}, {2, 11}, {1, 40}, {0, 37}, {2, 0}};
  const double q = 0.23;
  const int32_t n = contaminationGridPoints(1.0);
  ASSERT_EQ(n, 101);
  ContaminationData d = makeContaminationData("chr1", 41, bases, 'A', 'G', q, 4, 2, 7, n);
  EXPECT_STREQ(d.contig, "chr1");
  EXPECT_EQ(d.position, 41);
  EXPECT_EQ(d.basesMatching, 4);
  EXPECT_EQ(d.basesMismatching, 2);
  EXPECT_EQ(d.basesOther, 1);
  ASSERT_EQ(d.bins.size(), 101u);
  for (int32_t l = 0; l < n; ++l) {
    const double f = 1 - static_cast<double>(l) / n;
    double expected = 0;
    for (const SiteBase& b : bases) {
      const double e = std::pow(10.0, b.quality / -10.0);
      if (b.code == 2) expected += std::log(minorProbability(f, e, q));
      else if (b.code == 0) expected += std::log(majorProbability(f, e, q));
    }
    EXPECT_NEAR(d.bins[l], expected, 1e-9 * std::max(1.0, std::fabs(expected))) << l;
  }
}

TEST(ContaminationDataTest, NoBasesGiveZeroBinsAndAHalf) {
  ContaminationData d = makeContaminationData("c", 0, {}, 'A', 'G', 0.3, 0, 0, 0, 11);
  EXPECT_EQ(d.bins, std::vector<double>(11, 0.0));
  EXPECT_DOUBLE_EQ(d.p, 0.5);
}

TEST(ContaminationDataTest, GridPointsFollowThePrecision) {
  EXPECT_EQ(contaminationGridPoints(0.1), 1001);
  EXPECT_EQ(contaminationGridPoints(1), 101);
  EXPECT_EQ(contaminationGridPoints(0.3), 335);
  EXPECT_EQ(contaminationGridPoints(100), 2);
}

// 1 - I_0.5(m + 1, k + 1) equals P(Binomial(m + k + 1, 1/2) <= m).
double binomialTail(int m, int k) {
  const int n = m + k + 1;
  double sum = 0, term = std::pow(0.5, n);  // C(n, 0) / 2^n
  for (int j = 0; j <= m; ++j) {
    sum += term;
    term = term * (n - j) / (j + 1);
  }
  return sum;
}

TEST(ContaminationDataTest, MajorAtLeastHalfIsTheIncompleteBetaTail) {
  const int points[][2] = {{0, 0}, {0, 1}, {1, 0}, {3, 7}, {7, 3}, {0, 30}, {30, 0}, {15, 15}, {2, 40}};
  for (const auto& pt : points) {
    const int mismatching = pt[0], matching = pt[1];
    EXPECT_NEAR(majorAtLeastHalfProbability(matching, mismatching), binomialTail(mismatching, matching),
                1e-12)
        << mismatching << " " << matching;
  }
}

TEST(ContaminationEstimateTest, MassesArePowersOfTenOfTheLogSums) {
  std::vector<double> sums = {-1, 0, -2, 0};
  double total = 0;
  EXPECT_EQ(normaliseContaminationBins(sums, total), 1);  // the first of two maxima
  EXPECT_DOUBLE_EQ(total, 2.11);
  EXPECT_DOUBLE_EQ(sums[0], 0.1 / 2.11);
  EXPECT_DOUBLE_EQ(sums[1], 1 / 2.11);
  EXPECT_DOUBLE_EQ(sums[2], 0.01 / 2.11);
}

TEST(ContaminationEstimateTest, IntervalGrowsFromTheMaximum) {
  struct Case {
    std::vector<double> masses;
    int32_t maxIndex;
    int32_t low, high;
  } cases[] = {
      // The maximum alone holds 0.95: its neighbour towards point 0 ...
      {{0.01, 0.01, 0.96, 0.02}, 2, 1, 2},
      {{0.0, 0.0, 0.0, 0.95, 0.05}, 3, 2, 3},
      // ... or point 1 when the maximum is point 0.
      {{0.97, 0.02, 0.01}, 0, 0, 1},
      // Towards the larger end; equal ends go down.
      {{0.1, 0.2, 0.4, 0.2, 0.1}, 2, 0, 4},
      {{0.0, 0.3, 0.6, 0.1, 0.0}, 2, 1, 3},
      {{0.0, 0.05, 0.6, 0.35, 0.0}, 2, 1, 3},  // the current ends decide
      // At the last point only down, at point 0 only up.
      {{0.0, 0.1, 0.9}, 2, 1, 2},
      {{0.9, 0.04, 0.06}, 0, 0, 2},
      {{0.5, 0.3, 0.2}, 0, 0, 2},
  };
  for (const Case& c : cases) {
    const ContaminationInterval r = growContaminationInterval(c.masses, c.maxIndex);
    EXPECT_EQ(r.low, c.low) << testing::PrintToString(c.masses);
    EXPECT_EQ(r.high, c.high) << testing::PrintToString(c.masses);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  try {
    growContaminationInterval({nan, nan, nan}, 0);
    FAIL() << "no error for masses that are not numbers";
  } catch (const ComponentError& e) {
    EXPECT_STREQ(e.what(), "error in compute contanmination error bar");
  }
}

// A record whose log-likelihood is highest at point `peak`.
ContaminationData peakedRecord(int32_t gridPoints, int32_t peak, double p, int64_t matching = 30,
                               double slope = 2) {
  ContaminationData d;
  d.contig = "c";
  d.bins.resize(gridPoints);
  for (int32_t l = 0; l < gridPoints; ++l) d.bins[l] = -std::fabs(l - peak) * slope;
  d.basesMatching = matching;
  d.p = p;
  return d;
}

TEST(ContaminationEstimateTest, PercentsComeFromGridIndexes) {
  const int32_t n = 101;
  ContaminationTally tally(n, 0.95);
  for (int i = 0; i < 5; ++i) tally.add(peakedRecord(n, 98, 0.001));  // 3 points from the end
  const ContaminationEstimate e = tally.estimate(0.01, nullptr);
  const double step = 100.0 / n;
  EXPECT_DOUBLE_EQ(e.contamination, 3 * step);
  // 10^-10 per point away: the maximum holds 0.95 alone.
  EXPECT_DOUBLE_EQ(e.low, 3 * step);
  EXPECT_DOUBLE_EQ(e.high, 4 * step);
  EXPECT_DOUBLE_EQ(e.width, step);
  EXPECT_EQ(e.sites, 5);

  // Peaked at the last point: never 0.
  ContaminationTally clean(n, 0.95);
  clean.add(peakedRecord(n, n - 1, 0.001));
  EXPECT_DOUBLE_EQ(clean.estimate(0.01, nullptr).contamination, step);
}

TEST(ContaminationEstimateTest, TrimsAtMostAFractionOfHighPRecords) {
  const int32_t n = 11;
  // 250 records: floor(2.5) = 2 trimmed of the 3 above the threshold; the
  // three point at 100%, the rest at point 9.
  ContaminationTally tally(n, 0.95);
  for (int i = 0; i < 247; ++i) tally.add(peakedRecord(n, 9, 0.01));
  for (double p : {0.96, 0.99, 0.97}) tally.add(peakedRecord(n, 0, p));
  EXPECT_EQ(tally.estimate(0.01, nullptr).sites, 248);
  // Ten records: nothing is trimmed whatever p is.
  ContaminationTally few(n, 0.95);
  for (int i = 0; i < 10; ++i) few.add(peakedRecord(n, 0, 0.999));
  EXPECT_EQ(few.estimate(0.01, nullptr).sites, 10);
  // Only records at or above the threshold go, even when more may.
  ContaminationTally edge(n, 0.95);
  edge.add(peakedRecord(n, 0, 0.95));
  edge.add(peakedRecord(n, 0, 0.9499));
  for (int i = 0; i < 8; ++i) edge.add(peakedRecord(n, 9, 0.01));
  EXPECT_EQ(edge.estimate(0.5, nullptr).sites, 9);
}

TEST(ContaminationEstimateTest, TrimmedRecordsLeaveTheSums) {
  // Trimming the two records that pull to 100% leaves the estimate where
  // the others put it; their order among equal p is the genome order.
  const int32_t n = 11;
  ContaminationTally tally(n, 0.95);
  for (int i = 0; i < 198; ++i) tally.add(peakedRecord(n, 9, 0.01));
  tally.add(peakedRecord(n, 0, 0.99, 30, 1000));
  tally.add(peakedRecord(n, 0, 0.99, 30, 1000));
  const ContaminationEstimate e = tally.estimate(0.01, nullptr);
  EXPECT_EQ(e.sites, 198);
  EXPECT_DOUBLE_EQ(e.contamination, 2 * 100.0 / n);
  // Without trimming they drag it up.
  EXPECT_GT(tally.estimate(0, nullptr).contamination, 2 * 100.0 / n);
}

TEST(ContaminationEstimateTest, ShardTalliesAbsorbedGiveTheWholeRunsEstimate) {
  // Records that may be trimmed in every part: their grids must follow
  // them, whichever part they came from.
  const int32_t n = 21;
  std::vector<ContaminationData> records;
  for (int i = 0; i < 300; ++i) {
    const bool outlier = i % 37 == 5;
    const int32_t peak = outlier ? (i * 7) % n : 12 + i % 5;
    records.push_back(peakedRecord(n, peak, outlier ? 0.97 + i * 1e-5 : 0.01, 30 + i,
                                   outlier ? 50 : 0.7 + (i % 7) * 0.13));
  }
  ContaminationTally whole(n, 0.95);
  for (const ContaminationData& d : records) whole.add(d);
  ContaminationTally run(n, 0.95);
  for (size_t from : {0, 1, 100, 250}) {
    ContaminationTally part(n, 0.95);
    const size_t to = from == 0 ? 1 : from == 1 ? 100 : from == 100 ? 250 : records.size();
    for (size_t i = from; i < to; ++i) part.add(records[i]);
    run.absorb(std::move(part));
  }
  EXPECT_EQ(run.records(), whole.records());
  EXPECT_EQ(run.totalBases(), whole.totalBases());
  for (double fraction : {0.0, 0.01, 0.02, 1.0}) {
    const ContaminationEstimate a = whole.estimate(fraction, nullptr);
    const ContaminationEstimate b = run.estimate(fraction, nullptr);
    EXPECT_EQ(a.sites, b.sites) << fraction;
    EXPECT_EQ(a.contamination, b.contamination) << fraction;
    EXPECT_EQ(a.low, b.low) << fraction;
    EXPECT_EQ(a.high, b.high) << fraction;
  }
  // Trimming the outliers (8 of them) moves the estimate.
  EXPECT_NE(run.estimate(0, nullptr).contamination, run.estimate(0.03, nullptr).contamination);
}

TEST(ContaminationEstimateTest, RefusesGridsThatAreNotNumbers) {
  ContaminationTally tally(3, 0.95);
  ContaminationData d = peakedRecord(3, 1, 0.1);
  d.bins[2] = -std::numeric_limits<double>::infinity();
  EXPECT_THROW(tally.add(d), ComponentError);
}

TEST(ContaminationEstimateTest, BaseTotalsDoNotWrapAt32Bits) {
  ContaminationTally tally(3, 0.95);
  tally.add(peakedRecord(3, 1, 0.1, int64_t{3} << 30));
  tally.add(peakedRecord(3, 1, 0.1, int64_t{3} << 30));
  EXPECT_EQ(tally.totalBases(), int64_t{6} << 30);
}

}  // namespace
