/*
 * Exercises the dense column-major matrix and the routines built on it: Cholesky, LU, inverse,
 * SVD, then medians, percentiles and standard deviation. Expected values are small enough to work
 * out by hand, or come from multiplying the factors back together. The factorisations report
 * numerical failure through a returned status, while a wrong shape or count throws. Several
 * routines overwrite their argument, so the tests keep the input in a separate copy whenever they
 * need it afterwards.
 */
#include "base/linalg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using linalg::LapackStatus;
using linalg::Matrix;

// A matrix from its rows.
Matrix rows(const std::vector<std::vector<double>>& r) {
  // The first row sets the column count, so each further row must be at least as long; no rows at
  // all gives a 0x0 matrix.
  Matrix m(static_cast<int>(r.size()), r.empty() ? 0 : static_cast<int>(r[0].size()));
  for (int i = 0; i < m.rows(); ++i)
    for (int j = 0; j < m.cols(); ++j) m(i, j) = r[static_cast<size_t>(i)][static_cast<size_t>(j)];
  return m;
}

// Written out element by element, apart from Matrix::transposed, so that the reshaping test can
// compare the two.
Matrix transpose(const Matrix& a) {
  Matrix t(a.cols(), a.rows());
  for (int i = 0; i < a.rows(); ++i)
    for (int j = 0; j < a.cols(); ++j) t(j, i) = a(i, j);
  return t;
}

// The shapes are asserted first so that no index runs outside want. A failed ASSERT leaves only
// this helper, and the calling test goes on. A tolerance of 0 demands equal entries.
void expectNear(const Matrix& got, const Matrix& want, double tol) {
  ASSERT_EQ(got.rows(), want.rows());
  ASSERT_EQ(got.cols(), want.cols());
  for (int i = 0; i < got.rows(); ++i)
    for (int j = 0; j < got.cols(); ++j) EXPECT_NEAR(got(i, j), want(i, j), tol) << "(" << i << "," << j << ")";
}

TEST(Linalg, MatrixIsColumnMajor) {
  const double values[] = {1, 2, 3, 4, 5, 6};
  // The columns are (1,2), (3,4) and (5,6): entry (i, j) is values[i + 2 * j], so (1, 2) reads
  // values[5] = 6.
  const Matrix m = Matrix::fromColumnMajor(2, 3, values);
  EXPECT_EQ(m(1, 0), 2);
  EXPECT_EQ(m(0, 1), 3);
  EXPECT_EQ(m(1, 2), 6);
  expectNear(linalg::multiply(Matrix::identity(2), m), m, 0);
  // A 2x3 matrix cannot multiply a 2x3 one: the inner sizes 3 and 2 differ.
  EXPECT_THROW(linalg::multiply(m, m), std::invalid_argument);
}

TEST(Linalg, CholeskyOfSpdMatrixGivesItsFactor) {
  // A = L L^T with an integer L, so the factor comes back exactly.
  const Matrix l = rows({{2, 0, 0}, {1, 3, 0}, {-1, 2, 4}});
  // The product is {4,2,-2}, {2,10,5}, {-2,5,21}; its factor then replaces the lower triangle of
  // a.
  Matrix a = linalg::multiply(l, transpose(l));
  a(0, 2) = 99;  // the strict upper triangle is neither read nor written
  const LapackStatus st = linalg::cholesky(a);
  ASSERT_TRUE(st.ok()) << st.text();
  EXPECT_EQ(st.text(), "");
  // Only j <= i is compared, because above the diagonal a still holds the input and not the zeros
  // of l.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_DOUBLE_EQ(a(i, j), l(i, j)) << i << "," << j;
  EXPECT_EQ(a(0, 2), 99);
  // det A = (2 * 3 * 4)^2.
  EXPECT_NEAR(linalg::choleskyLogDeterminant(a), std::log(576.0), 1e-14);
}

TEST(Linalg, CholeskyFailsOnMatricesThatAreNotPositiveDefinite) {
  struct Case {
    Matrix a;
    int info;
    std::string text;
  };
  // info is the order of the first leading minor that fails. For {1,2},{2,1} the first pivot is 1
  // and the second 1 - 2 * 2 = -3, hence 2.
  const Case cases[] = {
      {rows({{-4}}), 1, "dpotrf failed on a 1x1 matrix: info 1 (the leading minor of order 1 is not positive definite)"},
      {rows({{1, 2}, {2, 1}}), 2,
       "dpotrf failed on a 2x2 matrix: info 2 (the leading minor of order 2 is not positive definite)"},
      // Positive semi-definite: the last pivot is 0.
      {rows({{1, 1, 0}, {1, 2, 1}, {0, 1, 1}}), 3,
       "dpotrf failed on a 3x3 matrix: info 3 (the leading minor of order 3 is not positive definite)"},
  };
  // Taken by value: cholesky overwrites its argument and the cases are const.
  for (Case c : cases) {
    const LapackStatus st = linalg::cholesky(c.a);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.info, c.info);
    EXPECT_EQ(st.text(), c.text);
    // A try block instead of EXPECT_THROW, since the message must equal the status text too.
    try {
      st.check();
      ADD_FAILURE() << "no throw for " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(Linalg, LuInverseAndDeterminant) {
  // A zero first pivot forces row swaps; det = -5 by cofactors along row 0.
  const Matrix a = rows({{0, 2, 1}, {1, 1, 0}, {3, 0, 1}});
  // invert works in place, so a stays as it was for the products on both sides.
  Matrix inv = a;
  const LapackStatus st = linalg::invert(inv);
  ASSERT_TRUE(st.ok()) << st.text();
  expectNear(linalg::multiply(inv, a), Matrix::identity(3), 1e-14);
  expectNear(linalg::multiply(a, inv), Matrix::identity(3), 1e-14);

  linalg::LuFactors lu;
  ASSERT_TRUE(linalg::luFactor(a, lu).ok());
  // The determinant is the product of U's diagonal, negated once per row swap.
  EXPECT_NEAR(lu.determinant(), -5.0, 1e-13);
  EXPECT_NEAR(lu.logAbsDeterminant(), std::log(5.0), 1e-14);
  // One swap: the sign flips with it.
  ASSERT_TRUE(linalg::luFactor(rows({{0, 1}, {1, 0}}), lu).ok());
  EXPECT_EQ(lu.determinant(), -1.0);
  // Pivots are LAPACK's 1-based row numbers: step 1 swapped row 1 with row 2, step 2 left row 2
  // where it was, giving {2, 2}.
  EXPECT_EQ(lu.pivots, (std::vector<int>{2, 2}));
}

TEST(Linalg, SingularMatrixIsReportedByTheFailingRoutine) {
  // The second row is twice the first. Pivoting on 2 leaves 2 - 0.5 * 4 = 0, exactly, as the
  // second pivot.
  const Matrix a = rows({{1, 2}, {2, 4}});
  Matrix inv = a;
  const LapackStatus st = linalg::invert(inv);
  // The inverse is never reached, so the status names the factorisation step that stopped it.
  EXPECT_STREQ(st.routine, "dgetrf");
  EXPECT_EQ(st.info, 2);
  EXPECT_EQ(st.text(), "dgetrf failed on a 2x2 matrix: info 2 (pivot 2 is exactly zero: the matrix is singular)");

  linalg::LuFactors lu;
  // The factors stay usable after this failure: the zero pivot makes the determinant 0 and its
  // logarithm minus infinity.
  EXPECT_EQ(linalg::luFactor(a, lu).info, 2);
  EXPECT_EQ(lu.determinant(), 0.0);
  EXPECT_EQ(lu.logAbsDeterminant(), -std::numeric_limits<double>::infinity());
}

TEST(Linalg, SvdReconstructsTheMatrixWithSortedSingularValues) {
  const Matrix cases[] = {
      rows({{1, 2, 0}, {0, 1, -1}, {3, 0, 2}, {1, 1, 1}}),  // tall
      rows({{2, -1, 0.5}, {4, 3, -2}}),                      // wide
      rows({{3, 0}, {0, -5}}),                               // singular values 5 and 3
      rows({{-3}}),
  };
  for (const Matrix& a : cases) {
    linalg::Svd d;
    const LapackStatus st = linalg::svd(a, d);
    ASSERT_TRUE(st.ok()) << st.text();
    // This is the thin form: for the 4x2 or 2x4 kind of shape only min(rows, cols) singular
    // vectors are kept on either side.
    const int k = std::min(a.rows(), a.cols());
    ASSERT_EQ(d.s.size(), static_cast<size_t>(k));
    ASSERT_EQ(d.u.rows(), a.rows());
    ASSERT_EQ(d.u.cols(), k);
    ASSERT_EQ(d.vt.rows(), k);
    ASSERT_EQ(d.vt.cols(), a.cols());
    for (int i = 0; i < k; ++i) {
      EXPECT_GE(d.s[static_cast<size_t>(i)], 0.0);
      if (i > 0) {
        EXPECT_GE(d.s[static_cast<size_t>(i) - 1], d.s[static_cast<size_t>(i)]);
      }
    }
    // Scaling column j of U by s[j] forms U * diag(s), which times V^T must give back a.
    Matrix us = d.u;
    for (int j = 0; j < k; ++j)
      for (int i = 0; i < us.rows(); ++i) us(i, j) *= d.s[static_cast<size_t>(j)];
    expectNear(linalg::multiply(us, d.vt), a, 1e-13);
    // Only U^T U is the identity in general; for a tall matrix the thin U has too few columns for
    // U U^T to be one.
    expectNear(linalg::multiply(transpose(d.u), d.u), Matrix::identity(k), 1e-14);
  }
  linalg::Svd d;
  // Singular values are magnitudes in descending order, so -5 comes first as 5 and its sign moves
  // into the vectors.
  ASSERT_TRUE(linalg::svd(rows({{3, 0}, {0, -5}}), d).ok());
  EXPECT_EQ(d.s, (std::vector<double>{5, 3}));
}

TEST(Linalg, OneByOneAndEmptyMatrices) {
  Matrix one = rows({{4}});
  ASSERT_TRUE(linalg::cholesky(one).ok());
  EXPECT_EQ(one(0, 0), 2);
  Matrix inv = rows({{4}});
  ASSERT_TRUE(linalg::invert(inv).ok());
  EXPECT_EQ(inv(0, 0), 0.25);
  Matrix zero = rows({{0}});
  // The only pivot is zero, so the failure is reported at position 1.
  EXPECT_EQ(linalg::invert(zero).info, 1);

  // A default matrix is 0x0 and counts as success everywhere: the empty sum gives log-determinant
  // 0 and the empty product determinant 1.
  Matrix empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(linalg::cholesky(empty).ok());
  EXPECT_EQ(linalg::choleskyLogDeterminant(empty), 0.0);
  EXPECT_TRUE(linalg::invert(empty).ok());
  linalg::LuFactors lu;
  EXPECT_TRUE(linalg::luFactor(empty, lu).ok());
  EXPECT_EQ(lu.determinant(), 1.0);
  linalg::Svd d;
  // min(3, 0) = 0 singular values, yet U keeps the 3 rows of its input.
  EXPECT_TRUE(linalg::svd(Matrix(3, 0), d).ok());
  EXPECT_TRUE(d.s.empty());
  EXPECT_EQ(d.u.rows(), 3);
  EXPECT_EQ(d.u.cols(), 0);
}

TEST(Linalg, FactorisationsRefuseNonSquareMatrices) {
  // A wrong shape is a caller's mistake and throws, unlike a singular matrix, which comes back as
  // a status.
  Matrix wide(2, 3);
  linalg::LuFactors lu;
  EXPECT_THROW(linalg::cholesky(wide), std::invalid_argument);
  EXPECT_THROW(linalg::invert(wide), std::invalid_argument);
  EXPECT_THROW(linalg::luFactor(wide, lu), std::invalid_argument);
}

// ---- views, reshaping and order statistics

TEST(Linalg, ViewsAndReshaping) {
  const Matrix m = rows({{1, 2, 3}, {4, 5, 6}});
  EXPECT_EQ(m.column(1)[0], 2);
  EXPECT_EQ(m.column(1)[1], 5);
  // Neighbours in a row are not adjacent in column-major storage, so the view has to step over the
  // other rows.
  const Matrix::RowView r = m.row(1);
  ASSERT_EQ(r.size, 3);
  EXPECT_EQ(r[0], 4);
  EXPECT_EQ(r[2], 6);
  expectNear(m.transposed(), transpose(m), 0);
  // Rows picked, reordered and zero-filled.
  expectNear(m.rowsOf({1, -1, 0}), rows({{4, 5, 6}, {0, 0, 0}, {1, 2, 3}}), 0);
  Matrix k = rows({{1, 2}, {3, 4}, {5, 6}, {7, 8}});
  // Indices are 0-based and the matrix shrinks in place; the empty list below removes all rows but
  // keeps the column count.
  k.keepRows({1, 3});
  expectNear(k, rows({{3, 4}, {7, 8}}), 0);
  k.keepRows({});
  EXPECT_EQ(k.rows(), 0);
  EXPECT_EQ(k.cols(), 2);
  Matrix w = rows({{1, 2, 3, 4}, {5, 6, 7, 8}});
  w.keepColumns({0, 2, 3});
  expectNear(w, rows({{1, 3, 4}, {5, 7, 8}}), 0);
  Matrix e = m;
  e.eraseColumn(1);
  expectNear(e, rows({{1, 3}, {4, 6}}), 0);
  e.appendColumns(rows({{7}, {8}}));
  expectNear(e, rows({{1, 3, 7}, {4, 6, 8}}), 0);
  // One row cannot be appended beside two.
  EXPECT_THROW(e.appendColumns(rows({{1}})), std::invalid_argument);
  // Storage taken over as it is; a wrong count is refused.
  expectNear(Matrix::fromColumnMajor(2, 2, std::vector<double>{1, 2, 3, 4}), rows({{1, 3}, {2, 4}}), 0);
  EXPECT_THROW(Matrix::fromColumnMajor(2, 2, std::vector<double>{1, 2, 3}), std::invalid_argument);
}

TEST(Linalg, MediansAndPercentiles) {
  std::vector<double> v{4, 1, 3, 2};
  // With an even count the two middle values are averaged: (2 + 3) / 2.
  EXPECT_EQ(linalg::median(v.data(), 4), 2.5);
  EXPECT_EQ(v, (std::vector<double>{4, 1, 3, 2}));  // a copy was reordered
  const double one = 5;
  EXPECT_EQ(linalg::median(&one, 1), 5);
  std::vector<double> dup{7, 7, 1, 7, 7, 7, 2};
  EXPECT_EQ(linalg::medianInPlace(dup.data(), dup.size()), 7);
  EXPECT_THROW(linalg::median(v.data(), 0), std::invalid_argument);
  // k counts from 0, so 3 is the last valid rank among four values.
  EXPECT_THROW(linalg::kthSmallestInPlace(v.data(), 4, 4), std::invalid_argument);

  // The rank is p / 100 * (n + 1), counted from 1 and interpolated: p = 25 gives 2.75, so 2 + 0.75
  // * (3 - 2) = 2.75. Ranks below 1 or from n up take the smallest or largest value: p = 2 gives
  // 0.22 and so 1, p = 99.9 gives 10.989 and so 10.
  const double ten[] = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  struct Case {
    double p, expected;
  } cases[] = {{0, 1}, {-5, 1}, {100, 10}, {250, 10}, {25, 2.75}, {2, 1}, {99.9, 10}, {50, 5.5}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(linalg::percentile(ten, 10, c.p), c.expected) << c.p;
  EXPECT_THROW(linalg::percentile(ten, 0, 50), std::invalid_argument);
}

TEST(Linalg, SelectionMatchesSortingOnRandomArrays) {
  std::mt19937 rng(5);
  for (int round = 0; round < 50; ++round) {
    const size_t n = 1 + rng() % 40;
    std::vector<double> v(n);
    for (double& x : v) x = static_cast<double>(rng() % 10);  // many ties
    // Copied before the selection, which may reorder v.
    std::vector<double> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    const size_t k = rng() % n;
    EXPECT_EQ(linalg::kthSmallestInPlace(v.data(), n, k), sorted[k]);
  }
}

TEST(Linalg, StandardDeviation) {
  const double v[] = {1, 2, 3, 4};
  // The mean is 2.5 and the squared deviations sum to 5, divided by n - 1 = 3.
  EXPECT_DOUBLE_EQ(linalg::standardDeviation(v, 4), std::sqrt(5.0 / 3.0));
  // A single value (a panel of one normal) has no spread: 0, not NaN.
  EXPECT_EQ(linalg::standardDeviation(v, 1), 0.0);
}

}  // namespace
