/*
 * Stores dense matrices column by column in one contiguous vector and passes that storage straight
 * to LAPACK, which mostly works in place. The factorisation wrappers reject a non-square input by
 * throwing, where squareness is required, but hand a numerical failure back as a LapackStatus that
 * the caller must look at or check(). Empty matrices are answered without calling LAPACK. The
 * second half works on plain arrays: medians and percentiles all reduce to one randomised
 * selection routine, which reorders its input, so the const versions run it on a copy.
 */
#include "base/linalg.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/error.h"

// LAPACK's Fortran entry points. Every argument is passed by address; each
// character argument adds a hidden length after the last argument.
extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t uplo_len);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork,
             int* info);
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
             double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork,
             int* info, size_t jobu_len, size_t jobvt_len);
}

namespace linalg {

namespace {

// Misuse throws here, before any LAPACK call, while a failure that depends on the matrix values
// travels back in the status.
void requireSquare(const Matrix& a, const char* what) {
  if (a.rows() != a.cols())
    throw std::invalid_argument(format_text("linalg: %s needs a square matrix, not %dx%d", what, a.rows(), a.cols()));
}

LapackStatus status(const char* routine, int info, const Matrix& a) { return {routine, info, a.rows(), a.cols()}; }

// LAPACK's leading dimension: at least 1, also for an empty matrix.
int leading(int rows) { return std::max(rows, 1); }

}  // namespace

namespace {

// A large matrix is taken in 2 MiB pages where the system offers them on
// request: first touching it then costs one fault per 2 MiB instead of
// one per 4 KiB (on a virtual machine a fault can cost tens of
// microseconds, and a 200000 x 40 matrix has 16000 small pages).
void adviseLargePages(void* data, size_t bytes) {
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  // A range of at least 4 MiB contains one whole aligned 2 MiB page wherever it starts; a shorter
  // one might contain none.
  if (bytes < 2 * kLarge) return;
  // The start is rounded up and the end down, so the advice covers only pages lying wholly inside
  // the buffer. A buffer from 3 MiB to 8 MiB gives 4 to 8 MiB, two large pages.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kLarge - 1);
  // Only advice: without large pages the matrix is the same.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

Matrix::Matrix(int rows, int cols, double fill) : rows_(rows), cols_(cols) {
  // This must come before the casts below, which would turn a negative dimension into a huge size.
  if (rows < 0 || cols < 0) throw std::invalid_argument(format_text("linalg: negative matrix size %dx%d", rows, cols));
  const size_t size = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  // reserve() provides the address without writing to the elements, so the advice is in place
  // before assign() first touches the memory. Sizing the vector directly would fault the pages in
  // first.
  values_.reserve(size);
  adviseLargePages(values_.data(), size * sizeof(double));
  values_.assign(size, fill);
}

Matrix Matrix::fromColumnMajor(int rows, int cols, const double* values) {
  Matrix m(rows, cols);
  std::copy_n(values, m.values_.size(), m.values_.begin());
  return m;
}

// The size check guards the invariant that values_ holds exactly rows * cols entries, on which all
// indexing relies. transposed() and rowsOf() build their results through here too.
Matrix Matrix::fromColumnMajor(int rows, int cols, std::vector<double> values) {
  if (values.size() != static_cast<size_t>(rows) * static_cast<size_t>(cols))
    throw std::invalid_argument(format_text("linalg: %zu values for a %dx%d matrix", values.size(), rows, cols));
  Matrix m;
  m.rows_ = rows;
  m.cols_ = cols;
  m.values_ = std::move(values);
  return m;
}

// Both fill their result in storage order, without zeroing it first: on
// large matrices the extra pass over fresh memory costs as much as the copy.
Matrix Matrix::transposed() const {
  std::vector<double> values;
  values.reserve(values_.size());
  // Row r of this matrix becomes column r of the result, so walking the source row by row emits
  // the values in the result's storage order.
  for (int r = 0; r < rows_; ++r)
    for (int c = 0; c < cols_; ++c) values.push_back((*this)(r, c));
  return fromColumnMajor(cols_, rows_, std::move(values));
}

Matrix Matrix::rowsOf(const std::vector<int>& rows) const {
  std::vector<double> values;
  values.reserve(rows.size() * static_cast<size_t>(cols_));
  for (int c = 0; c < cols_; ++c) {
    const double* from = column(c);
    // An index may repeat or come in any order, because the result is built in a separate vector;
    // each one must be below rows(), which is not checked.
    for (int r : rows) values.push_back(r < 0 ? 0.0 : from[r]);
  }
  return fromColumnMajor(static_cast<int>(rows.size()), cols_, std::move(values));
}

void Matrix::keepRows(const std::vector<int>& rows) {
  // Every kept value moves to a place at or before its own, and the places
  // are written in increasing order, so no value is overwritten before it
  // is read.
  size_t to = 0;
  // column(c) depends on rows_, so rows_ keeps its old value until the loop ends. Keeping rows {0,
  // 2} of a 3 x 2 matrix reads storage places 0, 2, 3, 5 and writes them to 0, 1, 2, 3.
  for (int c = 0; c < cols_; ++c) {
    const double* from = column(c);
    for (int r : rows) values_[to++] = from[r];
  }
  values_.resize(to);
  rows_ = static_cast<int>(rows.size());
}

void Matrix::keepColumns(const std::vector<int>& cols) {
  // A kept column moves to a place before its own, whole columns apart.
  for (size_t j = 0; j < cols.size(); ++j)
    if (cols[j] != static_cast<int>(j)) std::copy_n(column(cols[j]), rows_, column(static_cast<int>(j)));
  values_.resize(cols.size() * static_cast<size_t>(rows_));
  cols_ = static_cast<int>(cols.size());
}

void Matrix::eraseColumn(int c) {
  const auto first = values_.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(c) * static_cast<size_t>(rows_));
  values_.erase(first, first + rows_);
  --cols_;
}

void Matrix::appendColumns(const Matrix& other) {
  if (other.rows_ != rows_)
    throw std::invalid_argument(
        format_text("linalg: cannot append a %dx%d matrix to a %dx%d one", other.rows_, other.cols_, rows_, cols_));
  // In column-major order new columns simply follow the existing ones, so nothing already stored
  // changes its index.
  values_.insert(values_.end(), other.values_.begin(), other.values_.end());
  cols_ += other.cols_;
}

Matrix Matrix::identity(int n) {
  Matrix m(n, n);
  for (int i = 0; i < n; ++i) m(i, i) = 1.0;
  return m;
}

Matrix multiply(const Matrix& a, const Matrix& b) {
  if (a.cols() != b.rows())
    throw std::invalid_argument(
        format_text("linalg: cannot multiply a %dx%d matrix by a %dx%d one", a.rows(), a.cols(), b.rows(), b.cols()));
  Matrix p(a.rows(), b.cols());
  // With the row index innermost, the loop runs down contiguous columns of both a and p. The sums
  // rely on p starting at zero.
  for (int c = 0; c < b.cols(); ++c)
    for (int k = 0; k < a.cols(); ++k)
      for (int r = 0; r < a.rows(); ++r) p(r, c) += a(r, k) * b(k, c);
  return p;
}

std::string LapackStatus::text() const {
  if (info == 0) return "";
  std::string why;
  if (info < 0) {
    why = format_text("argument %d had an illegal value", -info);
  } else if (std::string_view(routine) == "dpotrf") {
    why = format_text("the leading minor of order %d is not positive definite", info);
  } else if (std::string_view(routine) == "dgesvd") {
    why = format_text("%d superdiagonals of the bidiagonal form did not converge", info);
  } else {
    // Shared by dgetrf and dgetri, whose positive info is the 1-based position of a zero on U's
    // diagonal: info 2 means U(1, 1) in 0-based terms.
    why = format_text("pivot %d is exactly zero: the matrix is singular", info);
  }
  return format_text("%s failed on a %dx%d matrix: info %d (%s)", routine, rows, cols, info, why.c_str());
}

void LapackStatus::check() const {
  if (!ok()) throw std::runtime_error(text());
}

LapackStatus cholesky(Matrix& a) {
  requireSquare(a, "cholesky");
  int n = a.rows(), lda = leading(n), info = 0;
  if (n > 0) dpotrf_("L", &n, a.data(), &lda, &info, 1);
  return status("dpotrf", info, a);
}

double choleskyLogDeterminant(const Matrix& factor) {
  double s = 0.0;
  // det A is the square of the product of L's diagonal, hence the doubling on return. A diagonal
  // of 2 and 3 gives 2 * (ln 2 + ln 3) = ln 36. Summing logarithms also avoids the overflow or
  // underflow a long product could run into.
  for (int i = 0; i < factor.rows(); ++i) s += std::log(factor(i, i));
  return 2.0 * s;
}

double LuFactors::determinant() const {
  double det = 1.0;
  // Pivots are 1-based, so pivots[i] == i + 1 means no swap; each real swap flips the sign. For
  // the matrix with rows (0, 1) and (1, 0), U is the identity and the pivots are {2, 2}, giving -1
  // * 1 = -1.
  for (int i = 0; i < lu.rows(); ++i) det *= pivots[static_cast<size_t>(i)] != i + 1 ? -lu(i, i) : lu(i, i);
  return det;
}

double LuFactors::logAbsDeterminant() const {
  double s = 0.0;
  // Row swaps affect only the sign, so the pivots are not needed here.
  for (int i = 0; i < lu.rows(); ++i) s += std::log(std::fabs(lu(i, i)));
  return s;
}

LapackStatus luFactor(const Matrix& a, LuFactors& out) {
  requireSquare(a, "luFactor");
  out.lu = a;
  int n = a.rows(), lda = leading(n), info = 0;
  out.pivots.assign(static_cast<size_t>(n), 0);
  if (n > 0) dgetrf_(&n, &n, out.lu.data(), &lda, out.pivots.data(), &info);
  return status("dgetrf", info, a);
}

LapackStatus invert(Matrix& a) {
  requireSquare(a, "invert");
  int n = a.rows(), lda = leading(n), info = 0;
  if (n == 0) return status("dgetri", 0, a);
  std::vector<int> pivots(static_cast<size_t>(n));
  dgetrf_(&n, &n, a.data(), &lda, pivots.data(), &info);
  // dgetri needs the factors of a nonsingular matrix, so a zero pivot ends the work here, with `a`
  // already overwritten by its LU factors.
  if (info != 0) return status("dgetrf", info, a);
  // A workspace of n * n lets dgetri take its blocked path whenever n is
  // above its block size.
  int lwork = n * n;
  std::vector<double> work(static_cast<size_t>(lwork));
  dgetri_(&n, a.data(), &lda, pivots.data(), work.data(), &lwork, &info);
  return status("dgetri", info, a);
}

LapackStatus svd(const Matrix& a, Svd& out) {
  int m = a.rows(), n = a.cols(), k = std::min(m, n);
  // The outputs get their shapes before the empty case returns, so even empty factors have
  // matching dimensions.
  out.u = Matrix(m, k);
  out.s.assign(static_cast<size_t>(k), 0.0);
  out.vt = Matrix(k, n);
  if (k == 0) return status("dgesvd", 0, a);
  Matrix work = a;  // dgesvd destroys its input
  int lda = leading(m), ldu = leading(m), ldvt = leading(k), info = 0;
  // A workspace length of -1 asks dgesvd only for its preferred workspace size, which it writes to
  // `optimal`. The decomposition itself happens in the second call.
  int query = -1;
  double optimal = 0.0;
  dgesvd_("S", "S", &m, &n, work.data(), &lda, out.s.data(), out.u.data(), &ldu, out.vt.data(), &ldvt, &optimal,
          &query, &info, 1, 1);
  if (info != 0) return status("dgesvd", info, a);
  int lwork = static_cast<int>(optimal);
  std::vector<double> scratch(static_cast<size_t>(std::max(lwork, 1)));
  dgesvd_("S", "S", &m, &n, work.data(), &lda, out.s.data(), out.u.data(), &ldu, out.vt.data(), &ldvt,
          scratch.data(), &lwork, &info, 1, 1);
  return status("dgesvd", info, a);
}

namespace {

[[noreturn]] void throwNoValues() { throw std::invalid_argument("linalg: an order statistic of no values"); }

// One generator per thread lets concurrent selections draw pivots without locking.
std::minstd_rand& pivotGenerator() {
  thread_local std::minstd_rand generator(12345);
  return generator;
}

// Three-way partition of values[lo..hi] around values[pivot]: afterwards
// [lo, lt) < v, [lt, gt] == v, (gt, hi] > v.
std::pair<size_t, size_t> partition3(double* values, size_t lo, size_t hi, size_t pivot) {
  const double v = values[pivot];
  size_t lt = lo, i = lo, gt = hi;
  while (i <= gt) {
    if (values[i] < v) {
      std::swap(values[lt++], values[i++]);
    } else if (values[i] > v) {
      // The value swapped in from gt has not been examined yet, so i stays put. With {3, 1, 2}
      // around 2, the 3 goes to the end, then 1 and 2 trade places, giving {1, 2, 3} and the
      // bounds {1, 1}.
      std::swap(values[i], values[gt]);
      // gt is unsigned, so decrementing it at 0 would wrap around.
      if (gt == 0) break;
      --gt;
    } else {
      ++i;
    }
  }
  return {lt, gt};
}

std::vector<double> copyOf(const double* values, size_t n) {
  if (n == 0) throwNoValues();
  return std::vector<double>(values, values + n);
}

}  // namespace

double kthSmallestInPlace(double* values, size_t n, size_t k) {
  // This also catches n == 0, before n - 1 could wrap.
  if (k >= n) throwNoValues();
  size_t lo = 0, hi = n - 1;
  // The k-th smallest value stays within values[lo..hi]: the side without k is dropped each round,
  // and k inside the block equal to the pivot ends the search. k < lt implies lt >= 1, so lt - 1
  // cannot wrap.
  while (lo < hi) {
    std::uniform_int_distribution<size_t> draw(lo, hi);
    const auto [lt, gt] = partition3(values, lo, hi, draw(pivotGenerator()));
    if (k < lt) hi = lt - 1;
    else if (k > gt) lo = gt + 1;
    else return values[k];
  }
  return values[hi];
}

double medianInPlace(double* values, size_t n) {
  if (n == 0) throwNoValues();
  if (n % 2 == 1) return kthSmallestInPlace(values, n, (n - 1) / 2);
  const double upper = kthSmallestInPlace(values, n, n / 2);
  // The first selection reordered the array but kept the same values, so a second selection on it
  // is still correct. For n = 4 the two indices are 2 and 1.
  const double lower = kthSmallestInPlace(values, n, n / 2 - 1);
  return (upper + lower) / 2;
}

double median(const double* values, size_t n) {
  std::vector<double> copy = copyOf(values, n);
  return medianInPlace(copy.data(), n);
}

double percentileInPlace(double* values, size_t n, double p) {
  if (n == 0) throwNoValues();
  if (p <= 0) return kthSmallestInPlace(values, n, 0);
  const double r = p >= 100 ? static_cast<double>(n) : static_cast<double>(n + 1) * p / 100;
  const double d = std::floor(r);
  if (d <= 0) return kthSmallestInPlace(values, n, 0);
  // Past this test di lies in 1 .. n - 1, so both di - 1 and di are valid 0-based indices. For n =
  // 4, p = 50 gives r = 2.5, halfway between the second and third values, while p = 90 gives r =
  // 4.5 and returns the largest here.
  if (d >= static_cast<double>(n)) return kthSmallestInPlace(values, n, n - 1);
  const size_t di = static_cast<size_t>(d);
  const double below = kthSmallestInPlace(values, n, di - 1);
  const double above = kthSmallestInPlace(values, n, di);
  return below + (r - d) * (above - below);
}

double percentile(const double* values, size_t n, double p) {
  std::vector<double> copy = copyOf(values, n);
  return percentileInPlace(copy.data(), n, p);
}

double standardDeviation(const double* values, size_t n) {
  // Leaving early for one value also keeps the divisor n - 1 from being zero.
  if (n <= 1) return 0.0;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += values[i];
  const double mean = sum / static_cast<double>(n);
  double squares = 0;
  for (size_t i = 0; i < n; ++i) squares += (values[i] - mean) * (values[i] - mean);
  return std::sqrt(squares / static_cast<double>(n - 1));
}

}  // namespace linalg
