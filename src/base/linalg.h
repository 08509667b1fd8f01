#pragma once
// Dense linear algebra over LAPACK: one owning matrix type and the
// factorisations the statistical models need (Cholesky, LU with inverse and
// determinants, singular value decomposition). The LAPACK routines are
// declared here once, in linalg.cc; nothing else declares them.
//
// A failed factorisation is not an exception: models repair a matrix and
// try again, so each routine returns a LapackStatus holding LAPACK's info
// value, and status.text() (or check()) turns it into an error text naming
// the routine, the info value and the matrix size.
//
// Not thread-safe per object; distinct matrices may be used on distinct
// threads at once.

#include <cstddef>
#include <string>
#include <vector>

namespace linalg {

// A rows x cols matrix of doubles, column-major (entry (r, c) at
// data()[c * rows + r], as LAPACK takes it), 0-based indices. Owns its
// storage; copies are deep. A matrix with a dimension 0 is empty.
class Matrix {
 public:
  Matrix() = default;
  Matrix(int rows, int cols, double fill = 0.0);
  // The rows x cols matrix whose column-major storage is values[0 ..
  // rows * cols). The storage of a symmetric row-major matrix is its
  // column-major storage too.
  static Matrix fromColumnMajor(int rows, int cols, const double* values);
  // The same from `values` (rows * cols of them), taken without a copy.
  static Matrix fromColumnMajor(int rows, int cols, std::vector<double> values);
  static Matrix identity(int n);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  bool empty() const { return values_.empty(); }
  double& operator()(int r, int c) { return values_[index(r, c)]; }
  double operator()(int r, int c) const { return values_[index(r, c)]; }
  double* data() { return values_.data(); }
  const double* data() const { return values_.data(); }

  // Views of one column (contiguous) and one row (rows() apart); valid
  // until the matrix changes shape.
  const double* column(int c) const { return values_.data() + static_cast<size_t>(c) * static_cast<size_t>(rows_); }
  double* column(int c) { return values_.data() + static_cast<size_t>(c) * static_cast<size_t>(rows_); }
  struct RowView {
    const double* first;
    int size;
    size_t stride;
    double operator[](int i) const { return first[static_cast<size_t>(i) * stride]; }
  };
  RowView row(int r) const { return {values_.data() + r, cols_, static_cast<size_t>(rows_)}; }

  // The cols x rows transpose.
  Matrix transposed() const;
  // A matrix of the listed rows of this one, in that order; a row index of
  // -1 gives a row of zeros.
  Matrix rowsOf(const std::vector<int>& rows) const;
  // Keeps the listed rows (ascending, each once) in place, in that order.
  void keepRows(const std::vector<int>& rows);
  // Keeps the listed columns (ascending, each once) in place, in that order.
  void keepColumns(const std::vector<int>& cols);
  // Removes column c; the other columns keep their order.
  void eraseColumn(int c);
  // Appends the columns of `other`, which has as many rows
  // (std::invalid_argument otherwise).
  void appendColumns(const Matrix& other);

 private:
  size_t index(int r, int c) const { return static_cast<size_t>(c) * static_cast<size_t>(rows_) + static_cast<size_t>(r); }

  int rows_ = 0, cols_ = 0;
  std::vector<double> values_;
};

// The product a * b; a.cols() must equal b.rows() (std::invalid_argument
// otherwise). Plain loops: for checks and small matrices.
Matrix multiply(const Matrix& a, const Matrix& b);

// The outcome of one LAPACK call: `info` as the routine returned it (0
// success; -i the i-th argument was illegal; > 0 the routine's own
// failure, see text()).
struct LapackStatus {
  const char* routine = "";  // "dpotrf", "dgetrf", "dgetri" or "dgesvd"
  int info = 0;
  int rows = 0, cols = 0;  // of the matrix the routine was given

  bool ok() const { return info == 0; }
  // "dpotrf failed on a 3x3 matrix: info 2 (the leading minor of order 2
  // is not positive definite)"; "" when ok().
  std::string text() const;
  // Throws std::runtime_error(text()) unless ok().
  void check() const;
};

// Cholesky factorisation in place (dpotrf, lower): on success the lower
// triangle of `a` holds L with L L^T = A; the strict upper triangle keeps
// what it held. Only the lower triangle of `a` is read. On failure (info
// k > 0: the leading minor of order k is not positive definite) `a` is
// partly overwritten. `a` must be square (std::invalid_argument otherwise);
// an empty matrix succeeds.
LapackStatus cholesky(Matrix& a);

// ln det A from the Cholesky factor of A: 2 * sum of ln L(i, i), summed
// in index order. 0 for an empty matrix.
double choleskyLogDeterminant(const Matrix& factor);

// LU factorisation with partial pivoting (dgetrf): P A = L U, packed in
// `lu` (L unit lower without its diagonal, U upper), and pivots[i] the
// 1-based row that row i + 1 was swapped with.
struct LuFactors {
  Matrix lu;
  std::vector<int> pivots;

  // det A as the product of U's diagonal in index order, each entry negated
  // where a row was swapped. 0 when U has a zero pivot; 1 when empty.
  double determinant() const;
  // ln |det A|: the sum of ln |U(i, i)| in index order; -inf when U has a
  // zero pivot.
  double logAbsDeterminant() const;
};

// Factors `a` (square; std::invalid_argument otherwise) into `out`. Info
// k > 0 means U(k-1, k-1) is exactly zero: the factors are complete but A
// is singular.
LapackStatus luFactor(const Matrix& a, LuFactors& out);

// Replaces `a` by its inverse through LU (dgetrf, then dgetri). The status
// names the routine that failed; on failure `a` holds partial results.
// `a` must be square (std::invalid_argument otherwise); an empty matrix
// succeeds.
LapackStatus invert(Matrix& a);

// Thin singular value decomposition (dgesvd): A = U diag(s) Vt with A
// m x n, k = min(m, n), U m x k, s the k singular values in descending
// order (all >= 0), Vt k x n.
struct Svd {
  Matrix u;
  std::vector<double> s;
  Matrix vt;
};

// Decomposes `a` into `out`. Info k > 0: k superdiagonals of the
// intermediate bidiagonal form did not converge. An empty matrix (a
// dimension 0) succeeds with empty factors.
LapackStatus svd(const Matrix& a, Svd& out);

// Order statistics of plain arrays of doubles (k counts from 0), by
// expected linear-time selection; the results never depend on the pivots
// drawn, only the running time does. An order statistic of no values
// throws std::invalid_argument. The *InPlace forms reorder the caller's
// array, the others work on a copy.
double kthSmallestInPlace(double* values, size_t n, size_t k);
// The middle value for odd n, the mean of the two middle values for even n.
double medianInPlace(double* values, size_t n);
double median(const double* values, size_t n);
// The p-th percentile (p in percent) by rank r = (n + 1) p / 100 (r = n
// for p >= 100), interpolated between the floor(r)-th and the next order
// statistic (1-based); p <= 0 or floor(r) <= 0 gives the smallest value,
// floor(r) >= n the largest.
double percentileInPlace(double* values, size_t n, double p);
double percentile(const double* values, size_t n, double p);
// The square root of the squared deviations from the mean over n - 1,
// summed in index order; 0 for one value or none.
double standardDeviation(const double* values, size_t n);

}  // namespace linalg
