// The statistics under the segmentation: the seeded generator and the
// stopping-boundary table against goldens computed by
// tests/data/cnv/make_segment_goldens.py (numpy, scipy), the tail estimate
// at points worked out by the same formula in scipy, the change-point test
// at its shortcuts, and both arc maxima against brute-force scans.

#include <gtest/gtest.h>

#include <boost/math/distributions/hypergeometric.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include "algo/cnv/segment_stats.h"

namespace {

const std::string kData = KORV_TEST_DATA;

std::vector<long long> readGolden(const std::string& name) {
  std::ifstream in(kData + "/cnv/" + name);
  std::vector<long long> out;
  for (long long v; in >> v;) out.push_back(v);
  return out;
}

std::vector<double> centred(std::vector<double> x) {
  double mean = 0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  for (double& v : x) v -= mean;
  return x;
}

double sumOfSquares(const std::vector<double>& x) {
  double s = 0;
  for (double v : x) s += v * v;
  return s;
}

double toT(double bss, double tss, int n) {
  return tss <= bss + 0.0001 ? bss * (n - 2) : bss / ((tss - bss) / (n - 2));
}

// The largest between-group sum of squares over arcs of lengths lo..hi
// (pairs of partial sums that far apart).
double bruteArc(const std::vector<double>& x, int lo, int hi) {
  const int n = static_cast<int>(x.size());
  std::vector<double> P(x.size());
  double run = 0;
  for (int i = 0; i < n; ++i) P[i] = run += x[i];
  double best = 0;
  for (int i = 0; i < n; ++i)
    for (int j = i + lo; j <= std::min(n - 1, i + hi); ++j) {
      const int L = j - i;
      const double d = P[j] - P[i];
      best = std::max(best, static_cast<double>(n) / ((n - L) * static_cast<double>(L)) * d * d);
    }
  return best;
}

// The between-group sum of squares of the arc x(a + 1) .. x(b).
double arcBss(const std::vector<double>& x, int a, int b) {
  const int n = static_cast<int>(x.size()), L = b - a;
  double s = 0;
  for (int i = a + 1; i <= b; ++i) s += x[i];
  return static_cast<double>(n) / ((n - L) * static_cast<double>(L)) * s * s;
}

TEST(SegmentRandom, SeededWordsMatchTheGoldenAndReseedingRepeatsThem) {
  const std::vector<long long> golden = readGolden("segment_random.golden");
  ASSERT_EQ(golden.size(), 5u);
  SegmentRandom random;
  for (long long word : golden) EXPECT_EQ(random.nextWord(), static_cast<uint32_t>(word));
  random.seed();
  EXPECT_DOUBLE_EQ(random.uniformRandom(), golden[0] * 2.3283064365386963e-10);
  // Positions stay below i + 1 and repeat after a reseed.
  std::vector<int> first;
  random.seed();
  for (int i = 0; i < 2000; ++i) {
    const int p = random.position(i % 7);
    ASSERT_GE(p, 0);
    ASSERT_LE(p, i % 7);
    first.push_back(p);
  }
  random.seed();
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(random.position(i % 7), first[i]);
}

TEST(SequentialBoundary, TableMatchesTheGoldenAndIsKeptPerParameters) {
  const std::vector<long long> golden = readGolden("sequential_boundary.golden");
  ASSERT_EQ(golden.size(), 101u * 102u / 2u);
  const auto table = sequentialBoundary(10000, 0.01, 0.05);
  ASSERT_EQ(table->size(), golden.size());
  // Each row's level comes from a false-position search that stops once
  // its bracket is within 1%, so where it stops within the bracket rests
  // on the last bits of the probabilities: the independent computation
  // lands a boundary one permutation lower in a few rows (6 of 5151).
  int equal = 0;
  for (size_t i = 0; i < golden.size(); ++i) {
    ASSERT_LE(std::llabs((*table)[i] - golden[i]), 1) << "entry " << i;
    equal += (*table)[i] == golden[i];
  }
  EXPECT_GE(equal, 5145);
  for (size_t i = 0; i < 1540; ++i) ASSERT_EQ((*table)[i], golden[i]) << "entry " << i;
  EXPECT_EQ(sequentialBoundary(10000, 0.01, 0.05), table);  // memo
  // Another setting gets its own table, whatever was computed before.
  const auto small = sequentialBoundary(1000, 0.01, 0.05);
  EXPECT_EQ(small->size(), 11u * 12u / 2u);
  EXPECT_EQ((*small)[0], 950);
}

TEST(HypergeometricCdf, AgreesWithTheLibraryDistribution) {
  for (int m : {200, 10000}) {
    std::vector<double> lf(static_cast<size_t>(m) + 1);
    for (int i = 0; i <= m; ++i) lf[i] = std::log(static_cast<double>(i));
    for (int L : {1, 2, 7, 60, 101}) {
      for (int draws : {1, 3, m / 10, m / 2, m - 50, m - 1}) {
        const boost::math::hypergeometric_distribution<double> dist(L, draws, m);
        const int lo = std::max(0, L + draws - m), hi = std::min(L, draws);
        for (int k = lo; k < hi; k += 1 + (hi - lo) / 7) {
          const double expected = boost::math::cdf(dist, static_cast<unsigned>(k));
          EXPECT_NEAR(hypergeometricCdf(k, L, draws, m, lf), expected, 1e-12 * expected + 1e-300)
              << m << " " << L << " " << draws << " " << k;
        }
        EXPECT_EQ(hypergeometricCdf(hi, L, draws, m, lf), 1.0);
        if (lo > 0) EXPECT_EQ(hypergeometricCdf(lo - 1, L, draws, m, lf), 0.0);
      }
    }
  }
}

TEST(TailProbability, SamplePoints) {
  const struct {
    double b;
    int m;
    double expected;
  } cases[] = {{3.0, 300, 0.53221761993573002},
               {4.0, 1000, 0.10486695853076577},
               {5.0, 5000, 0.0093587226198600434},
               {2.0, 250, 1.9086818175739919}};
  for (const auto& c : cases)
    EXPECT_NEAR(tailProbability(c.b, c.m, 26.0 / c.m, 100, 1e-6), c.expected, 1e-12 * c.expected)
        << c.b << " " << c.m;
}

TEST(ChangeTestPValue, ShortcutsAndPermutations) {
  SegmentRandom random;
  std::vector<double> v = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(changeTestPValue(1, 5, v.data(), 1000, random), 1.0);
  EXPECT_EQ(changeTestPValue(5, 1, v.data(), 1000, random), 1.0);
  // A clean step between pieces of 12 and 20: T above 25, no permutation
  // (the generator is not advanced).
  std::vector<double> step(32, 0.0);
  for (int i = 12; i < 32; ++i) step[i] = 1.0 + 0.01 * (i % 3);
  random.seed();
  EXPECT_EQ(changeTestPValue(12, 20, step.data(), 1000, random), 0.0);
  SegmentRandom fresh;
  EXPECT_EQ(random.nextWord(), fresh.nextWord());
  // The same step with a piece of 4 is tested by permutation: a strong
  // step is rare under permutation; noise is not. Same seed, same value.
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 1);
  std::vector<double> small(24);
  for (int i = 0; i < 24; ++i) small[i] = (i < 4 ? 3.0 : 0.0) + 0.2 * noise(rng);
  random.seed();
  const double strong = changeTestPValue(4, 20, small.data(), 2000, random);
  EXPECT_LT(strong, 0.01);
  for (double& x : small) x = noise(rng);
  random.seed();
  const double weak = changeTestPValue(4, 20, small.data(), 2000, random);
  random.seed();
  EXPECT_EQ(changeTestPValue(4, 20, small.data(), 2000, random), weak);
  EXPECT_GT(weak, 0.05);
}

TEST(MaxArcStatistic, EqualsBruteForceOnRandomVectors) {
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0, 1);
  for (int n : {20, 49, 50, 51, 97, 200, 513, 1000, 2000}) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<double> x(static_cast<size_t>(n));
      // Plain noise, a planted arc, and a step at the end.
      const int a = n / 3, b = n / 3 + n / 5;
      for (int i = 0; i < n; ++i)
        x[i] = noise(rng) + (kind == 1 && i >= a && i < b ? 1.5 : 0) + (kind == 2 && i >= n - 7 ? 2 : 0);
      x = centred(x);
      const double tss = sumOfSquares(x);
      SCOPED_TRACE(testing::Message() << "n " << n << " kind " << kind);
      // al0 1: every arc is a candidate.
      const ArcStatistic all = maxArcStatistic(x.data(), n, tss, 1);
      const double brute = bruteArc(x, 1, n - 1);
      EXPECT_NEAR(all.statistic, toT(brute, tss, n), 1e-9 * toT(brute, tss, n));
      // The arc returned reaches the statistic.
      ASSERT_LT(all.a, all.b);
      EXPECT_NEAR(toT(arcBss(x, all.a, all.b), tss, n), all.statistic, 1e-9 * all.statistic);
      // al0 2: at least the best arc of lengths 2 .. n - 2.
      const ArcStatistic two = maxArcStatistic(x.data(), n, tss, 2);
      EXPECT_GE(two.statistic, toT(bruteArc(x, 2, n - 2), tss, n) * (1 - 1e-9));
      EXPECT_LE(two.statistic, all.statistic * (1 + 1e-9));
    }
  }
}

TEST(MaxArcStatistic, ConstantValuesGiveNoArc) {
  std::vector<double> x(60, 0.0);
  const ArcStatistic arc = maxArcStatistic(x.data(), 60, 0.0, 2);
  EXPECT_EQ(arc.a, 59);
  EXPECT_EQ(arc.b, 59);
  EXPECT_EQ(arc.statistic, 0.0);
}

TEST(MaxShortArcStatistic, EqualsBruteForceOverCircularArcs) {
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0, 1);
  for (int n : {30, 60, 201, 1000}) {
    std::vector<double> x(static_cast<size_t>(n));
    for (double& v : x) v = noise(rng);
    x[0] += 3;
    x[n - 1] += 3;  // a short arc across the end scores high
    x = centred(x);
    const double tss = sumOfSquares(x);
    for (int al0 : {2, 3}) {
      const int kmax = 25;
      double best = 0;
      for (int a = 0; a < n; ++a) {
        double s = 0;
        for (int L = 1; L <= kmax; ++L) {
          s += x[(a + L - 1) % n];
          if (L >= al0)
            best = std::max(best, static_cast<double>(n) / ((n - L) * static_cast<double>(L)) * s * s);
        }
      }
      const double expected = tss < best + 0.0001 ? (n - 2) * best : best / ((tss - best) / (n - 2));
      EXPECT_NEAR(maxShortArcStatistic(x.data(), n, tss, al0, kmax), expected, 1e-9 * expected)
          << "n " << n << " al0 " << al0;
    }
  }
}

}  // namespace
