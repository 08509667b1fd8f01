#include "base/linalg.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>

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

void requireSquare(const Matrix& a, const char* what) {
  if (a.rows() != a.cols())
    throw std::invalid_argument(format_text("linalg: %s needs a square matrix, not %dx%d", what, a.rows(), a.cols()));
}

LapackStatus status(const char* routine, int info, const Matrix& a) { return {routine, info, a.rows(), a.cols()}; }

// LAPACK's leading dimension: at least 1, also for an empty matrix.
int leading(int rows) { return std::max(rows, 1); }

}  // namespace

Matrix::Matrix(int rows, int cols, double fill) : rows_(rows), cols_(cols) {
  if (rows < 0 || cols < 0) throw std::invalid_argument(format_text("linalg: negative matrix size %dx%d", rows, cols));
  values_.assign(static_cast<size_t>(rows) * static_cast<size_t>(cols), fill);
}

Matrix Matrix::fromColumnMajor(int rows, int cols, const double* values) {
  Matrix m(rows, cols);
  std::copy_n(values, m.values_.size(), m.values_.begin());
  return m;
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
  for (int i = 0; i < factor.rows(); ++i) s += std::log(factor(i, i));
  return 2.0 * s;
}

double LuFactors::determinant() const {
  double det = 1.0;
  for (int i = 0; i < lu.rows(); ++i) det *= pivots[static_cast<size_t>(i)] != i + 1 ? -lu(i, i) : lu(i, i);
  return det;
}

double LuFactors::logAbsDeterminant() const {
  double s = 0.0;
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
  out.u = Matrix(m, k);
  out.s.assign(static_cast<size_t>(k), 0.0);
  out.vt = Matrix(k, n);
  if (k == 0) return status("dgesvd", 0, a);
  Matrix work = a;  // dgesvd destroys its input
  int lda = leading(m), ldu = leading(m), ldvt = leading(k), info = 0;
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

}  // namespace linalg
