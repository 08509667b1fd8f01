/*
 * Implements the arithmetic that all matrices share and the two storage classes under it. multiply
 * and subtract reach their operands only through the virtual interface, so layouts can be mixed
 * freely; the classes differ in the index formula behind get and set. Each object owns one array
 * until its destructor, and each conversion hands out a fresh one.
 */
#include "algo/cnv/matrix.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "algo/cnv/order_stats.h"

namespace {

[[noreturn]] void throwDimension() { throw std::invalid_argument("Invalid matrix dimension."); }

[[noreturn]] void throwIndex() {
  throw std::invalid_argument("Row/Column index exceeds the matrix dimension.");
}

// The factors are widened before they are multiplied, since 50000 x 50000 already overflows 32
// bits. The values are left uninitialised, so callers must fill them all.
double* allocate(int32_t rows, int32_t cols) {
  return new double[static_cast<size_t>(rows) * static_cast<size_t>(cols)];
}

// Makes one allocation per row plus one for the pointers, and reads through get so that both
// layouts can share it.
double** rowArraysOf(const Matrix& m) {
  double** out = new double*[static_cast<size_t>(m.rows)];
  for (int32_t r = 0; r < m.rows; ++r) {
    out[r] = new double[static_cast<size_t>(m.cols)];
    for (int32_t c = 0; c < m.cols; ++c) out[r][c] = m.get(r, c);
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------ arithmetic

void Matrix::multiply(const Matrix& b, Matrix& c) const {
  // Checked before anything is allocated or written, which keeps C untouched on a mismatch.
  if (rows != c.rows || b.rows != cols || b.cols != c.cols) throwDimension();
  // Row i of this and column j of B as contiguous copies; the sums are the
  // ones the element-wise definition gives (ascending k from 0.0).
  std::unique_ptr<double[]> left(toRowMajor());
  // Both operands are copied before the first write to C, so C may even be one of them.
  std::unique_ptr<double[]> right(b.toColumnMajor());
  const size_t n = static_cast<size_t>(cols);
  for (int32_t i = 0; i < rows; ++i) {
    const double* a = left.get() + static_cast<size_t>(i) * n;
    for (int32_t j = 0; j < c.cols; ++j) {
      const double* bj = right.get() + static_cast<size_t>(j) * n;
      // Stays 0 when the inner dimension is 0.
      double sum = 0.0;
      for (size_t k = 0; k < n; ++k) sum += a[k] * bj[k];
      c.set(i, j, sum);
    }
  }
}

void Matrix::subtract(const Matrix& b, Matrix& c) const {
  if (rows != b.rows || rows != c.rows || cols != b.cols || cols != c.cols) throwDimension();
  // Each element is read from both operands before its place in C is written, so C may be this
  // matrix as well as B.
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t col = 0; col < cols; ++col) c.set(r, col, get(r, col) - b.get(r, col));
}

// ------------------------------------------------------------ row-major

RowMajorMatrix::RowMajorMatrix(int32_t rows, int32_t cols, double* data)
    : Matrix(rows, cols), data_(data ? data : allocate(rows, cols)) {}

RowMajorMatrix::~RowMajorMatrix() { delete[] data_; }

double RowMajorMatrix::get(int32_t row, int32_t col) const {
  // Without the check a column index equal to cols would silently reach the next row: in a 2 x 3
  // matrix (0, 3) would give index 3, which is element (1, 0).
  if (row < 0 || row >= rows || col < 0 || col >= cols) throwIndex();
  return data_[static_cast<size_t>(row) * static_cast<size_t>(cols) + static_cast<size_t>(col)];
}

void RowMajorMatrix::set(int32_t row, int32_t col, double value) {
  if (row < 0 || row >= rows || col < 0 || col >= cols) throwIndex();
  data_[static_cast<size_t>(row) * static_cast<size_t>(cols) + static_cast<size_t>(col)] = value;
}

double** RowMajorMatrix::toRowArrays() const { return rowArraysOf(*this); }

double* RowMajorMatrix::toRowMajor() const {
  double* out = allocate(rows, cols);
  // The storage already has the wanted order, so a block copy replaces the checked element reads.
  std::copy(data_, data_ + static_cast<size_t>(rows) * static_cast<size_t>(cols), out);
  return out;
}

double* RowMajorMatrix::toColumnMajor() const {
  double* out = allocate(rows, cols);
  // In a 2 x 3 matrix element (0, 1) moves from index 1 to index 2.
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c)
      out[static_cast<size_t>(r) + static_cast<size_t>(c) * static_cast<size_t>(rows)] = get(r, c);
  return out;
}

RowMajorMatrix* RowMajorMatrix::transposed() const {
  // The column-major order of a matrix is the row-major order of its transpose, so the copy serves
  // as the new storage. In a 2 x 3 matrix element (1, 2) lands at 1 + 2 * 2 = 5, and (2, 1) of the
  // 3 x 2 result is read at 2 * 2 + 1 = 5. The new matrix takes ownership of the array.
  return new RowMajorMatrix(cols, rows, toColumnMajor());
}

double* RowMajorMatrix::rowDeviations(bool sd) const {
  double* out = new double[static_cast<size_t>(rows)];
  for (int32_t r = 0; r < rows; ++r) {
    // A row is contiguous here, so it is passed in place. With a single column the result is 0.
    const double s = standardDeviation(data_ + static_cast<size_t>(r) * static_cast<size_t>(cols), cols);
    out[r] = sd ? s : s * s;
  }
  return out;
}

// ------------------------------------------------------------ column-major

ColumnMajorMatrix::ColumnMajorMatrix(int32_t rows, int32_t cols, double* data)
    : Matrix(rows, cols), data_(data ? data : allocate(rows, cols)) {}

ColumnMajorMatrix::ColumnMajorMatrix(const Matrix& source)
    : Matrix(source.rows, source.cols), data_(allocate(source.rows, source.cols)) {
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c)
      data_[static_cast<size_t>(r) + static_cast<size_t>(c) * static_cast<size_t>(rows)] =
          source.get(r, c);
}

ColumnMajorMatrix::~ColumnMajorMatrix() { delete[] data_; }

double ColumnMajorMatrix::get(int32_t row, int32_t col) const {
  // Here a row index equal to rows would reach the next column: in a 2 x 3 matrix (2, 0) would
  // give index 2, which is element (0, 1).
  if (row < 0 || row >= rows || col < 0 || col >= cols) throwIndex();
  return data_[static_cast<size_t>(row) + static_cast<size_t>(col) * static_cast<size_t>(rows)];
}

void ColumnMajorMatrix::set(int32_t row, int32_t col, double value) {
  if (row < 0 || row >= rows || col < 0 || col >= cols) throwIndex();
  data_[static_cast<size_t>(row) + static_cast<size_t>(col) * static_cast<size_t>(rows)] = value;
}

double** ColumnMajorMatrix::toRowArrays() const { return rowArraysOf(*this); }

double* ColumnMajorMatrix::toRowMajor() const {
  double* out = allocate(rows, cols);
  // In a 2 x 3 matrix element (1, 0) moves from index 1 to index 3.
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c)
      out[static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c)] = get(r, c);
  return out;
}

double* ColumnMajorMatrix::toColumnMajor() const {
  double* out = allocate(rows, cols);
  std::copy(data_, data_ + static_cast<size_t>(rows) * static_cast<size_t>(cols), out);
  return out;
}
