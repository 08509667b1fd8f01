// The matrix classes and the order statistics of the copy-number path.

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "algo/cnv/matrix.h"
#include "algo/cnv/order_stats.h"
#include "test_support.h"

namespace {

// Checks the matrix classes in both storage orders, and the medians, selection, percentiles and
// deviations built on plain arrays. Most expected numbers are small enough to work out by hand,
// while selection and partition are compared with std::sort on random arrays. Refusals are matched
// against the full messages below.
const char kIndexError[] = "Row/Column index exceeds the matrix dimension.";
const char kDimensionError[] = "Invalid matrix dimension.";
const char kPartitionError[] = "Failed to perform array partition.";

// Returns a new[] array that the tests pass straight to a matrix constructor, keeping no pointer
// to free it by. The numbers must follow the matrix's own storage order: row by row for
// RowMajorMatrix, column by column for ColumnMajorMatrix.
double* values(std::initializer_list<double> v) {
  double* out = new double[v.size()];
  std::copy(v.begin(), v.end(), out);
  return out;
}

TEST(CnvMatrix, StorageOrdersAgreeAndCopiesMatchTheSource) {
  RowMajorMatrix a(3, 2, values({1, 2, 3, 4, 5, 6}));
  ColumnMajorMatrix b(a);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 2; ++c) EXPECT_EQ(a.get(r, c), b.get(r, c)) << r << "," << c;
  // The conversions return new[] arrays that the caller must free, hence the array form of
  // unique_ptr.
  std::unique_ptr<double[]> rowMajor(b.toRowMajor());
  EXPECT_EQ(std::vector<double>(rowMajor.get(), rowMajor.get() + 6),
            (std::vector<double>{1, 2, 3, 4, 5, 6}));
  std::unique_ptr<double[]> colMajor(a.toColumnMajor());
  EXPECT_EQ(std::vector<double>(colMajor.get(), colMajor.get() + 6),
            (std::vector<double>{1, 3, 5, 2, 4, 6}));
  std::unique_ptr<RowMajorMatrix> t(a.transposed());
  EXPECT_EQ(t->rows, 2);
  // Row 1, column 2 here is row 2, column 1 of the source.
  EXPECT_EQ(t->get(1, 2), 6);
  double** rows = b.toRowArrays();
  EXPECT_EQ(rows[2][1], 6);
  // Each row is an allocation of its own and must go before the array that holds the pointers.
  for (int r = 0; r < 3; ++r) delete[] rows[r];
  delete[] rows;
}

TEST(CnvMatrix, IndicesOutsideTheMatrixAreRefused) {
  RowMajorMatrix a(3, 2);
  ColumnMajorMatrix b(3, 2);
  for (Matrix* m : std::initializer_list<Matrix*>{&a, &b}) {
    EXPECT_EQ(test_support::errorOf([&] { m->get(3, 0); }), kIndexError);
    // Each index needs its own check: in row order, (0, 2) gives offset 0 * 2 + 2 = 2, which lies
    // inside the six values but belongs to row 1.
    EXPECT_EQ(test_support::errorOf([&] { m->get(0, 2); }), kIndexError);
    EXPECT_EQ(test_support::errorOf([&] { m->set(-1, 0, 1); }), kIndexError);
  }
}

TEST(CnvMatrix, MultiplyAndSubtract) {
  RowMajorMatrix a(2, 3, values({1, 2, 3, 4, 5, 6}));
  ColumnMajorMatrix b(3, 2, values({7, 9, 11, 8, 10, 12}));  // rows {7,8},{9,10},{11,12}
  RowMajorMatrix c(2, 2, values({0, 0, 0, 0}));
  a.multiply(b, c);
  // 1*7 + 2*9 + 3*11 = 58.
  EXPECT_EQ(c.get(0, 0), 58);
  EXPECT_EQ(c.get(0, 1), 64);
  EXPECT_EQ(c.get(1, 0), 139);
  EXPECT_EQ(c.get(1, 1), 154);

  RowMajorMatrix same(2, 3, values({1, 1, 1, 1, 1, 1}));
  RowMajorMatrix untouched(2, 2, values({-1, -1, -1, -1}));
  // Three columns cannot meet two rows. The result matrix must keep its -1 values, so the check
  // has to come before any write.
  EXPECT_EQ(test_support::errorOf([&] { a.multiply(same, untouched); }), kDimensionError);
  EXPECT_EQ(untouched.get(1, 1), -1);

  // C may be B.
  a.subtract(same, same);
  // 6 - 1 = 5.
  EXPECT_EQ(same.get(1, 2), 5);
  EXPECT_EQ(test_support::errorOf([&] { a.subtract(c, c); }), kDimensionError);
}

TEST(CnvMatrix, RowDeviations) {
  RowMajorMatrix a(2, 2, values({1, 3, 2, 2}));
  std::unique_ptr<double[]> variance(a.rowDeviations(false));
  std::unique_ptr<double[]> sd(a.rowDeviations(true));
  // The divisor is n - 1: row {1, 3} has mean 2 and squared deviations 1 + 1, over 1. Dividing by
  // n would give 1.
  EXPECT_DOUBLE_EQ(variance[0], 2);
  EXPECT_DOUBLE_EQ(sd[0], std::sqrt(2.0));
  EXPECT_EQ(variance[1], 0);
}

TEST(CnvOrderStats, MediansAndTheirErrors) {
  std::vector<double> v{4, 1, 3, 2};
  EXPECT_EQ(median(v.data(), 4, false), 2.5);
  EXPECT_EQ(v, (std::vector<double>{4, 1, 3, 2}));  // a copy was sorted
  std::vector<double> one{5};
  EXPECT_EQ(median(one, 1), 5);
  EXPECT_EQ(test_support::errorOf([&] { median(v.data(), 0, false); }), kPartitionError);
  EXPECT_EQ(test_support::errorOf([&] { medianOfCopy(v.data(), 0); }), kPartitionError);
  // Index 1 lies outside the range from 2 to 3.
  EXPECT_EQ(test_support::errorOf([&] { partition(v.data(), 2, 3, 1); }), kPartitionError);
  // Runs of equal values, in place.
  std::vector<double> dup{7, 7, 1, 7, 7, 7, 2};
  EXPECT_EQ(median(dup.data(), 7, true), 7);
  // The middle pair of 1, 1, 3, 3 averages to 2.
  EXPECT_EQ(median(std::vector<double>{3, 3, 1, 1}, 4), 2);
}

TEST(CnvOrderStats, SelectionMatchesSortingOnRandomArrays) {
  // A fixed seed and plain remainders give the same arrays on every run and platform.
  std::mt19937 rng(5);
  for (int round = 0; round < 50; ++round) {
    const int n = 1 + static_cast<int>(rng() % 40);
    std::vector<double> v(static_cast<size_t>(n));
    for (double& x : v) x = static_cast<double>(rng() % 10);  // many ties
    std::vector<double> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    const int k = static_cast<int>(rng() % static_cast<unsigned>(n));
    // Selection may reorder its input, so it and partition each get a fresh copy.
    std::vector<double> work = v;
    EXPECT_EQ(selectKth(work.data(), 0, n, k), sorted[static_cast<size_t>(k)]);
    std::vector<double> p = v;
    // Partition takes the last index, n - 1, where selectKth takes n. With ties the pivot may end
    // in several places, so the loop checks the order around it rather than the position itself.
    const int64_t at = partition(p.data(), 0, n - 1, k);
    for (int i = 0; i < n; ++i) {
      if (i < at) {
        EXPECT_LE(p[i], p[at]);
      } else if (i > at) {
        EXPECT_GE(p[i], p[at]);
      }
    }
  }
}

TEST(CnvOrderStats, PercentileRanks) {
  const std::vector<double> ten{10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  // Values 1 to 10 equal their own ranks, so the results show the rank p / 100 * (n + 1): 25 gives
  // 0.25 * 11 = 2.75. Ranks are held within 1 to n, so 2 (rank 0.22) gives 1 and 99.9 (rank
  // 10.989) gives 10.
  struct Case {
    double p, expected;
  } cases[] = {{0, 1}, {-5, 1}, {100, 10}, {250, 10}, {25, 2.75}, {2, 1}, {99.9, 10}, {50, 5.5}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(percentile(ten, 10, c.p), c.expected) << c.p;
  EXPECT_EQ(test_support::errorOf([&] { percentile(ten, 0, 50); }), kPartitionError);
}

TEST(CnvOrderStats, StandardDeviation) {
  const double v[] = {1, 2, 3, 4};
  // The mean is 2.5 and the squared deviations add up to 5, divided by n - 1 = 3.
  EXPECT_DOUBLE_EQ(standardDeviation(v, 4), std::sqrt(5.0 / 3.0));
  // A single value (a panel of one normal) has no spread: 0, not NaN, so
  // its target variances stay finite.
  EXPECT_EQ(standardDeviation(v, 1), 0.0);
  // Two targets with one sample each, so either row has a single value.
  RowMajorMatrix one(2, 1, new double[2]{3, 7});
  std::unique_ptr<double[]> variance(one.rowDeviations(false));
  EXPECT_EQ(variance[0], 0.0);
  EXPECT_EQ(variance[1], 0.0);
}

}  // namespace
