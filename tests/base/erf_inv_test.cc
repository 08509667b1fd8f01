#include "base/erf_inv.h"

#include <gtest/gtest.h>

#include <boost/math/special_functions/erf.hpp>
#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Distance in units in the last place of `want`.
double ulps(double got, double want) {
  if (got == want) return 0.0;
  const double ulp = std::nextafter(std::fabs(want), kInf) - std::fabs(want);
  return std::fabs(got - want) / ulp;
}

// The arguments on which erfc_inv is compared with the oracle: a uniform grid,
// logarithmic grids toward both ends down to 1e-300, and both neighbours of
// every place where the series change.
std::vector<double> erfc_inv_arguments() {
  std::vector<double> xs;
  for (int i = 1; i < 4000; ++i) xs.push_back(i / 2000.0);
  for (double e = -300.0; e < 0.0; e += 0.0625) {
    const double q = std::pow(10.0, e);
    xs.push_back(q);
    if (q > 2.3e-16) xs.push_back(2.0 - q);  // below that 2 - q rounds to 2
  }
  for (double boundary : {0.2, 1.8, 0.0025, 1.9975, 5e-16, 1.0}) {
    double lo = boundary, hi = boundary;
    for (int i = 0; i < 4; ++i) {
      lo = std::nextafter(lo, 0.0);
      hi = std::nextafter(hi, 2.0);
      xs.push_back(lo);
      xs.push_back(hi);
    }
    xs.push_back(boundary);
  }
  for (double tiny : {std::numeric_limits<double>::min(), 1e-310, std::numeric_limits<double>::denorm_min()})
    xs.push_back(tiny);
  return xs;
}

TEST(ErfcInv, Examples) {
  EXPECT_EQ(erfc_inv(1.0), 0.0);
  EXPECT_LE(ulps(erfc_inv(0.5), 0.4769362762044699), 1.0);
  EXPECT_EQ(erfc_inv(1.5), -erfc_inv(0.5));
  EXPECT_NEAR(erfc_inv(1e-20), 6.6015806223551425, 1e-12);
  EXPECT_EQ(erfc_inv(0.0), kInf);
  EXPECT_EQ(erfc_inv(2.0), -kInf);
}

TEST(ErfcInv, OutsideDomainIsNaN) {
  for (double x : {-1e-300, -1.0, 2.0000000000000004, 3.0, kInf, -kInf, std::nan("")})
    EXPECT_TRUE(std::isnan(erfc_inv(x))) << x;
}

TEST(ErfcInv, AgreesWithBoostEverywhere) {
  double worst = 0.0, worst_x = 0.0;
  for (double x : erfc_inv_arguments()) {
    const double want = boost::math::erfc_inv(x);
    const double got = erfc_inv(x);
    const double d = ulps(got, want);
    if (d > worst) worst = d, worst_x = x;
    ASSERT_LE(d, 4.0) << "x=" << x << " got " << got << " want " << want;
  }
  RecordProperty("worst_ulps", std::to_string(worst) + " at " + std::to_string(worst_x));
}

TEST(ErfInv, AgreesWithBoostAndIsOdd) {
  for (int i = -999; i <= 999; ++i) {
    const double x = i / 1000.0;
    ASSERT_LE(ulps(erf_inv(x), boost::math::erf_inv(x)), 4.0) << x;
    ASSERT_EQ(erf_inv(-x), -erf_inv(x)) << x;
  }
  // Tiny arguments keep full relative precision (no detour through 1 - x).
  EXPECT_LE(ulps(erf_inv(1e-200), boost::math::erf_inv(1e-200)), 2.0);
  EXPECT_LE(ulps(erf_inv(1.0 - 1e-15), boost::math::erf_inv(1.0 - 1e-15)), 4.0);
  EXPECT_EQ(erf_inv(1.0), kInf);
  EXPECT_EQ(erf_inv(-1.0), -kInf);
  EXPECT_TRUE(std::isnan(erf_inv(1.5)));
}

TEST(ErfInvSeries, EachSeriesAtItsEnds) {
  // Central at t = -1 is the limit erfinv(c) / c at c = 0, sqrt(pi) / 2. The
  // tail series at their ends are erfc_inv(q) / f at the switching points.
  EXPECT_LE(ulps(erf_inv_series(ErfInvSeries::kCentral, -1.0), std::sqrt(M_PI) / 2), 2.0);
  struct Case {
    ErfInvSeries series;
    double t;
    double q;
  };
  for (const Case& c : {Case{ErfInvSeries::kTail1, -1.0, 0.0025}, Case{ErfInvSeries::kTail2, 1.0, 0.0025},
                        Case{ErfInvSeries::kTail1, 1.0, 0.2}, Case{ErfInvSeries::kExtreme, -1.0, 5e-16},
                        Case{ErfInvSeries::kTail2, -1.0, 5e-16}}) {
    // t is only near the end point for these q; evaluate where the q really maps.
    const double f = std::sqrt(-std::log((2.0 - c.q) * c.q));
    double t;
    switch (c.series) {
      case ErfInvSeries::kTail1: t = -1.5488130423732616 * f + 2.565490123147816; break;
      case ErfInvSeries::kTail2: t = -0.5594576313298323 * f + 2.2879157162633574; break;
      default: t = -9.199992358830151 / std::sqrt(f) + 2.7949908201245997; break;
    }
    ASSERT_NEAR(t, c.t, 2e-4);
    EXPECT_LE(ulps(f * erf_inv_series(c.series, t), boost::math::erfc_inv(c.q)), 4.0) << c.q;
  }
}

}  // namespace
