/*
 * Checks the power to detect a variant at a given depth. The tumour and normal tables are filled
 * once by init() and then asked by depth, and their answers are held against worked values,
 * against the functions that compute directly, and against depths past the table size.
 */
#include "algo/onco/common/power.h"

#include <gtest/gtest.h>

namespace {

// The callers' single-precision settings, widened.
const double kError = double(0.001f);
const double kTumorLod = double(6.3f);
const double kNormalLod = double(2.2f);
const double kFraction = double(0.3f);

TEST(PowerCalculator, TumorWorkedValues) {
  struct Case {
    int depth, count;
    // A weight of -1 marks a row whose weight is not checked.
    double weight, power;
  };
  const Case cases[] = {
      {5, 5, 0.7593, 0.02407},
      {10, 6, 0.5041, 0.09972},
      {30, 9, -1, 0.6937},
  };
  TumorPowerTable table;
  // The table fixes the allele fraction at init(), while the calculator takes it with each call;
  // both must give the same power.
  table.init(1024, kError, 0.02, kTumorLod, kFraction, 1);
  PowerCalculator calc;
  calc.init(1024, kError, 0.02, kTumorLod, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    int k = -2;
    double w = -1;
    calcMinAltCount(c.depth, k, w, kError, 0.02, kTumorLod);
    EXPECT_EQ(k, c.count);
    if (c.weight >= 0) {
      EXPECT_NEAR(w, c.weight, 5e-5);
    }
    EXPECT_NEAR(table.power(c.depth), c.power, 5e-5);
    EXPECT_NEAR(calc.calcPower(c.depth, kFraction), c.power, 5e-5);
  }
}

TEST(PowerCalculator, NormalWorkedValues) {
  NormalPowerTable table;
  table.init(1024, kError, kNormalLod);
  for (int d = 0; d <= 7; ++d) EXPECT_EQ(table.power(d), 0) << d;
  EXPECT_NEAR(table.power(8), 0.99257, 5e-6);
  EXPECT_NEAR(table.power(20), 0.99986, 5e-6);
  // Depth 2000 lies past the 1024 entries asked for, so this compares the table's fallback with
  // the direct calculation.
  EXPECT_NEAR(calcNormalPower(2000, kError, kNormalLod), table.power(2000), 1e-12);
}

TEST(PowerCalculator, Edges) {
  PowerCalculator calc;
  calc.init(1024, kError, 0.02, kTumorLod, 1);
  // Depth 0 never has power; beyond the table the same formulas apply.
  EXPECT_EQ(calc.calcPower(0, 0.3), 0);
  PowerCalculator small;
  small.init(8, kError, 0.02, kTumorLod, 1);
  // Depths 8 and 1024 equal the two table sizes, where a lookup off by one would show.
  for (int d : {8, 30, 1500}) EXPECT_DOUBLE_EQ(small.calcPower(d, 0.3), calc.calcPower(d, 0.3)) << d;
  EXPECT_DOUBLE_EQ(calc.calcPower(1024, 0.3), small.calcPower(1024, 0.3));
  // Contamination of 1 or more leaves every LOD at 0.
  PowerCalculator contaminated;
  contaminated.init(64, kError, 1.0, kTumorLod, 1);
  // Depth 200 exceeds the size of 64, so the computed path is covered as well as the table.
  for (int d : {1, 10, 63, 200}) EXPECT_EQ(contaminated.calcPower(d, 0.5), 0) << d;
  // A threshold of 0 is reached with no read: all the binomial mass.
  PowerCalculator zero;
  zero.init(64, kError, 0.02, 0, 1);
  for (int d : {1, 10, 63}) EXPECT_NEAR(zero.calcPower(d, 0.3), 1.0, 1e-9) << d;
  int k = 7;
  double w = 0.25;
  // With no reads no count can reach the threshold: the count becomes -1 and the weight is not
  // written, so callers must set it beforehand.
  calcMinAltCount(0, k, w, kError, 0.02, kTumorLod);
  EXPECT_EQ(k, -1);
  EXPECT_EQ(w, 0.25);  // left as it was
}

}  // namespace
