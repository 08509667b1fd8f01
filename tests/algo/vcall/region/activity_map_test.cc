#include "algo/vcall/region/activity_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

ActivityMap engineMap() { return ActivityMap(50, 17.0, 1e-5); }

// Adds `values` from `start` (no extension) and returns every region cut,
// closing the map at `closeAt`.
std::vector<std::pair<uint32_t, uint32_t>> regions(ActivityMap& map, uint32_t start,
                                                   const std::vector<double>& values, uint32_t closeAt) {
  std::vector<int> ext(values.size(), 0);
  map.add(start, start + uint32_t(values.size()), values.data(), ext.data());
  std::vector<std::pair<uint32_t, uint32_t>> out;
  uint32_t s, e;
  while (map.nextActiveRegion(&s, &e, 50, 300)) out.push_back({s, e});
  map.closeAt(closeAt);
  while (map.nextActiveRegion(&s, &e, 50, 300)) out.push_back({s, e});
  return out;
}

TEST(ActivityMap, KernelOfTheEngineConstants) {
  ActivityMap map = engineMap();
  const std::vector<double>& k = map.kernelValues();
  ASSERT_EQ(k.size(), 51u);
  EXPECT_NEAR(k[0], 0.0235, 0.0001);
  EXPECT_NEAR(k[37], 0.00220, 0.00001);
  EXPECT_NEAR(k[38], 0.00194, 0.00001);
  EXPECT_EQ(map.maxExtension(), 100u);
  double sum = k[0];
  for (size_t i = 1; i < k.size(); ++i) sum += 2 * k[i];
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

// Region cuts follow the kernel's digits: each entry is
// exp(-i^2 / (2 s^2)) / (2.5066282746310002 s), normalised over -m..m, to the
// last bit.
TEST(ActivityMap, KernelEntriesToTheBit) {
  for (double sigma : {17.0, 4.5}) {
    ActivityMap map(50, sigma, 1e-5);
    const std::vector<double>& k = map.kernelValues();
    std::vector<double> want(k.size());
    for (size_t i = 0; i < want.size(); ++i)
      want[i] = std::exp(-double(i) * double(i) / (2 * sigma * sigma)) / (2.5066282746310002 * sigma);
    double sum = want[0];
    for (size_t i = 1; i < want.size(); ++i) sum += 2 * want[i];
    for (double& v : want) v /= sum;
    for (size_t i = 0; i < k.size(); ++i) EXPECT_EQ(k[i], want[i]) << "sigma " << sigma << ", entry " << i;
  }
  EXPECT_THROW(ActivityMap(50, 0.0, 1e-5), std::domain_error);
  EXPECT_THROW(ActivityMap(50, -1.0, 1e-5), std::domain_error);
  EXPECT_NO_THROW(ActivityMap(0, 0.0, 1e-5));  // no kernel, no sigma needed
}

TEST(ActivityMap, ImpulseGivesTheKernelAndOneRegion) {
  ActivityMap map = engineMap();
  map.reset(900);
  std::vector<double> v(2000 - 900, 0.0);
  v[1000 - 900] = 1.0;
  std::vector<int> ext(v.size(), 0);
  map.add(900, 2000, v.data(), ext.data());
  // Before any region is taken the entries are the kernel around 1000.
  EXPECT_EQ(map.entries().begin()->first, 950u);
  EXPECT_EQ(map.entries().rbegin()->first, 1050u);
  EXPECT_DOUBLE_EQ(map.entries().at(1020), map.kernelValues()[20]);
  uint32_t s, e;
  ASSERT_TRUE(map.nextActiveRegion(&s, &e, 50, 300));
  EXPECT_EQ(s, 963u);
  EXPECT_EQ(e, 1038u);
  EXPECT_FALSE(map.nextActiveRegion(&s, &e, 50, 300));
}

TEST(ActivityMap, NothingBelowOriginAndNothingBeforeData) {
  ActivityMap map = engineMap();
  map.reset(990);
  uint32_t s = 7, e = 7;
  EXPECT_FALSE(map.nextActiveRegion(&s, &e, 50, 300));
  EXPECT_EQ(s, 0u);
  EXPECT_EQ(e, 0u);
  std::vector<double> v(20, 0.0);
  v[10] = 1.0;  // position 1000
  std::vector<int> ext(v.size(), 0);
  map.add(990, 1010, v.data(), ext.data());
  EXPECT_EQ(map.entries().begin()->first, 990u);
  // Zero values add nothing at all.
  ActivityMap empty = engineMap();
  empty.reset(0);
  std::vector<double> zeros(10, 0.0);
  empty.add(0, 10, zeros.data(), ext.data());
  EXPECT_TRUE(empty.entries().empty());
}

TEST(ActivityMap, LongRunIsCutAtTheLowestLaterMinimum) {
  // Flat activity with two equal dips at 1100 and 1200: both are local
  // minima at least 50 from the start; the later equal one wins.
  std::vector<double> v(600, 0.0);
  for (size_t i = 0; i < 500; ++i) v[i] = 1.0;
  v[100] = 0.3;
  v[200] = 0.3;
  ActivityMap noSmooth(0, 17.0, 1e-5);
  noSmooth.reset(1000);
  auto r = regions(noSmooth, 1000, v, 1600);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0], std::make_pair(1000u, 1201u));
  // Without any minimum the cut is at exactly 300.
  std::vector<double> flat(600, 0.0);
  for (size_t i = 0; i < 500; ++i) flat[i] = 0.5 + 0.0001 * double(i);
  ActivityMap rising(0, 17.0, 1e-5);
  rising.reset(1000);
  auto f = regions(rising, 1000, flat, 1600);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], std::make_pair(1000u, 1300u));
  EXPECT_EQ(f[1], std::make_pair(1300u, 1500u));
}

TEST(ActivityMap, CloseReturnsAPendingRegion) {
  ActivityMap map(0, 17.0, 1e-5);
  map.reset(0);
  std::vector<double> v(1000, 0.0);
  for (size_t i = 900; i < 950; ++i) v[i] = 1.0;
  std::vector<int> ext(v.size(), 0);
  map.add(0, 1000, v.data(), ext.data());
  uint32_t s, e;
  EXPECT_FALSE(map.nextActiveRegion(&s, &e, 50, 300));  // may still grow
  EXPECT_EQ(s, 900u);
  map.closeAt(1000);
  ASSERT_TRUE(map.nextActiveRegion(&s, &e, 50, 300));
  EXPECT_EQ(s, 900u);
  EXPECT_EQ(e, 950u);
}

}  // namespace
