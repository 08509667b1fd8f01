/*
 * Feeds hand-made depths to a tracker and checks its windowed means and what trimming leaves.
 */
#include "algo/vcall/region/depth_tracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(DepthTracker, WindowMeansAndTrim) {
  DepthTracker t;
  t.reset(1000, 10);  // base 995
  std::vector<uint32_t> d(30);
  for (size_t i = 0; i < d.size(); ++i) d[i] = i < 15 ? 10 : 20;
  t.update(995, 1025, d.data());
  EXPECT_EQ(t.minWindowMean(1000, 1010), 10u);
  EXPECT_EQ(t.minWindowMean(1012, 1019), 17u);  // ceil((3*10+7*20)/10)
  DepthTracker small;
  small.reset(0, 100);
  small.update(0, 100, std::vector<uint32_t>(100, 5).data());
  EXPECT_EQ(small.minWindowMean(10, 20), 0u);  // not more than one window
  // Half of the 10-wide window, 5 positions, stays before 1020: the base moves to 1015, and 1025 -
  // 1015 = 10 depths remain.
  t.trim(1020);
  EXPECT_EQ(t.base, 1015u);
  EXPECT_EQ(t.depths.size(), 10u);
}

}  // namespace
