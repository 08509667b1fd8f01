/*
 * Turns a targets-by-samples coverage matrix into a Panel of Normals and projects samples onto it.
 * normalizeTargets drops weak targets and divides the rest by their medians; filterForPanel
 * removes and repairs samples and targets and leaves centred log2 ratios; buildPanel decomposes
 * the values the matrix then holds, without changing them. A finished panel holds the
 * pseudo-inverse of the full matrix, a low-rank basis and the pseudo-inverse of that basis.
 * Projection needs only the last two, from memory or streamed from the panel file.
 */
#include "algo/cnv/panel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "algo/cnv/cnv.h"
#include "algo/cnv/panel_file.h"
#include "algo/cnv/panel_library.h"
#include "base/error.h"
#include "base/message.h"

namespace {

// A value below this in absolute value counts as zero in the filters.
constexpr double kZero = 1e-10;

double roundThousandths(double x) { return std::round(x * 1000) / 1000; }

// Four significant digits below 1, three decimals from 1 on.
double roundCount(double x) {
  // 0.0123456 is scaled to 1.23456 with t = 2, rounded to 1.235 and returned as 0.01235, while
  // 12.34567 becomes 12.346. The lower bound keeps zero and negative values out of the loop, which
  // would never end for them; a positive value at or below it rounds to 0.
  if (x > 1e-10 && x < 1) {
    int t = 0;
    while (x < 1) {
      x *= 10;
      ++t;
    }
    return roundThousandths(x) / std::pow(10.0, t);
  }
  return roundThousandths(x);
}

bool isZero(double v) { return std::fabs(v) < kZero; }

const char* sampleName(const TargetWeightMatrix& m, int32_t c) {
  // There may be fewer names than columns; a column without one gets an empty name in messages.
  return c < static_cast<int32_t>(m.sampleNames.size()) ? m.sampleNames[c] : "";
}

// A filter that removes so many samples or targets that too few are left
// ends the build naming the option that set it: a single target gives log
// ratios that are all zero, and nothing would be left to decompose.
constexpr int32_t kMinPanelSamples = 1;
constexpr int32_t kMinPanelTargets = 2;

void requireLeft(int32_t left, int32_t before, int32_t need, const char* what, const char* option, double value) {
  // Nothing is thrown when no row or column was lost, so a matrix that was too small from the
  // start is not blamed on an option. With a need of 2, 1 left of 5 throws and 1 of 1 passes.
  if (left < before && left < need)
    throw std::runtime_error(format_text("%d of %d %s left by --%s %g: a Panel of Normals needs at least %d.", left,
                                         before, what, option, value, need));
}

[[noreturn]] void throwSvdFailure() {
  throw std::runtime_error("Failed to perform SVD on the target coverage matrix.");
}

}  // namespace

// ------------------------------------------------------------ normalisation

std::vector<double> normalizeTargets(TargetWeightMatrix& f, double minMedianTargetPercentile) {
  // Rounding comes first, so the medians, the threshold and the quotients all rest on the rounded
  // counts.
  for (int32_t r = 0; r < f.rows(); ++r)
    for (int32_t c = 0; c < f.cols(); ++c) f.set(r, c, roundCount(f.get(r, c)));
  const int32_t before = f.rows();
  // Leaves before a percentile of no medians is asked for.
  if (before == 0 || f.cols() == 0) return {};
  f.computeMedians("all");
  const double threshold = linalg::percentile(f.rowMedians().data(), f.rowMedians().size(), minMedianTargetPercentile);
  if (cnvDebugLevel != 0) {
    std::string line = "Column medians: ";
    for (double m : f.columnMedians()) line += format_text("%g, ", m);
    print_message("%s\n", line.c_str());
    print_message("Removing targets with low medians (threshold = %g).\n", threshold);
  }
  std::vector<int32_t> low;
  for (int32_t r = 0; r < f.rows(); ++r) {
    // A target goes only when its median is more than one part in 100000 below the threshold. With
    // a threshold of 100, a median of 99.9995 stays and 99.99 goes, so rounding noise does not
    // decide.
    const double m = f.rowMedians()[r];
    // A zero threshold makes the relative test undefined: nothing is below it.
    if (threshold != 0 && (m - threshold) / threshold < -1e-5) {
      low.push_back(r);
      if (cnvDebugLevel > 1) print_message("Remove target #%d with median = %g.\n", r, m);
    }
  }
  // The rows are collected first and removed together, so the indices in the list stay valid
  // during the scan.
  f.removeRows(low);
  print_message("Removed %d out of %d targets with low medians below threshold %g.\n",
                static_cast<int>(low.size()), before, threshold);
  requireLeft(f.rows(), before, kMinPanelTargets, "targets", "min_median_target_percentile", minMedianTargetPercentile);
  // removeRows kept the medians of the other rows: the factors.
  std::vector<double> factors = f.rowMedians();
  for (int32_t r = 0; r < f.rows(); ++r) {
    // factors is a copy lined up with the remaining rows, so the divisor stays fixed while the row
    // is rewritten. A row with median 0 becomes all zeros instead of infinities or NaN, and its
    // returned factor stays 0.
    const double m = factors[r];
    for (int32_t c = 0; c < f.cols(); ++c) f.set(r, c, m == 0 ? 0.0 : f.get(r, c) / m);
  }
  return factors;
}

// ------------------------------------------------------------ filters

void TargetWeightMatrix::filterForPanel(double maxZeroSamplePercentile, double maxZeroTargetPercentile,
                                        double outlierMedianSamplePercentile, double truncatePercentile) {
  // Taken before the first step, so each later check counts the losses of all steps up to it,
  // though its message names only the option of the step that just ran.
  const int32_t samplesBefore = cols(), targetsBefore = rows();
  // 1. Samples with too many zeros.
  {
    // Rounded up, so a small matrix still tolerates some zeros: 5 percent of 10 targets is 0.5 and
    // allows one, and 5 percent of 1000 allows 50.
    const int32_t maxZeros = static_cast<int32_t>(std::ceil(rows() * maxZeroSamplePercentile / 100));
    if (cnvDebugLevel != 0) print_message("Remove samples with too many zeros. Max # of zeros = %d.\n", maxZeros);
    const int32_t before = cols();
    std::vector<int32_t> drop;
    for (int32_t c = 0; c < before; ++c) {
      const double* column = values_.column(c);
      int32_t zeros = 0;
      for (int32_t r = 0; r < rows(); ++r) zeros += isZero(column[r]);
      if (zeros > maxZeros) {
        if (cnvDebugLevel > 1) print_message("Remove sample #%d with # of zeros = %d.\n", c, zeros);
        drop.push_back(c);
      }
    }
    // Removed only after the scan, since the list holds the old column numbers.
    removeColumns(drop);
    const int32_t removed = static_cast<int32_t>(drop.size());
    print_message("Removed %d out of %d samples with too many zeros (>%d).\n", removed, before, maxZeros);
  }
  requireLeft(cols(), samplesBefore, kMinPanelSamples, "samples", "max_zero_sample_percentile",
              maxZeroSamplePercentile);
  // 2. Targets with too many zeros. A target that is zero in every sample
  // goes whatever the limit: it has no non-zero median to impute from.
  {
    // Based on the samples that step 1 left, not on the original number. The zeros per sample are
    // not counted again once targets go.
    const int32_t maxZeros = static_cast<int32_t>(std::ceil(cols() * maxZeroTargetPercentile / 100));
    if (cnvDebugLevel != 0) print_message("Remove targets with too many zeros. Max # of zeros = %d.\n", maxZeros);
    std::vector<int32_t> drop;
    for (int32_t r = 0; r < rows(); ++r) {
      int32_t zeros = 0;
      for (int32_t c = 0; c < cols(); ++c) zeros += isZero(get(r, c));
      if (zeros > maxZeros || (cols() > 0 && zeros == cols())) {
        if (cnvDebugLevel > 1) print_message("Remove target #%d with # of zeros = %d.\n", r, zeros);
        drop.push_back(r);
      }
    }
    const int32_t before = rows();
    removeRows(drop);
    print_message("Removed %d out of %d targets with too many zeros (>%d).\n", static_cast<int>(drop.size()),
                  before, maxZeros);
  }
  requireLeft(rows(), targetsBefore, kMinPanelTargets, "targets", "max_zero_target_percentile",
              maxZeroTargetPercentile);

  // 3. Samples with extreme medians.
  {
    // The earlier steps changed which values a column holds, so its median must be taken afresh.
    computeMedians("column");
    const double lower = linalg::percentile(colMedians_.data(), colMedians_.size(), outlierMedianSamplePercentile);
    const double upper =
        linalg::percentile(colMedians_.data(), colMedians_.size(), 100 - outlierMedianSamplePercentile);
    if (cnvDebugLevel != 0) print_message("Remove samples with extreme median (%g - %g).\n", lower, upper);
    const int32_t before = cols();
    std::vector<int32_t> drop;
    for (int32_t c = 0; c < before; ++c) {
      const double m = colMedians_[c];
      // Both comparisons are strict: a sample exactly on a bound stays.
      if (m < lower || m > upper) {
        if (cnvDebugLevel > 1) print_message("Remove sample #%d (%s) with median = %g.\n", c, sampleName(*this, c), m);
        drop.push_back(c);
      }
    }
    removeColumns(drop);
    const int32_t removed = static_cast<int32_t>(drop.size());
    print_message("Removed %d out of %d samples with extreme medians (>%g or <%g).\n", removed, before, upper,
                  lower);
  }
  requireLeft(cols(), samplesBefore, kMinPanelSamples, "samples", "outlier_median_sample_percentile",
              outlierMedianSamplePercentile);

  // 4. Zeros imputed with the row's non-zero median.
  {
    if (cnvDebugLevel != 0) print_message("Impute the elements of zero values with non-zero sample median.\n");
    int32_t imputed = 0;
    std::vector<double> nonZero;
    for (int32_t r = 0; r < rows(); ++r) {
      nonZero.clear();
      // In a row 0, 2, 4, 6 the non-zero values have the median 4, and the 0 becomes 4. The zero
      // itself must stay out, or it would pull the median down to 3.
      for (int32_t c = 0; c < cols(); ++c)
        if (!isZero(get(r, c))) nonZero.push_back(get(r, c));
      // A row without zeros needs no median.
      if (nonZero.size() == static_cast<size_t>(cols())) continue;
      const double m = linalg::median(nonZero.data(), nonZero.size());
      for (int32_t c = 0; c < cols(); ++c) {
        if (!isZero(get(r, c))) continue;
        if (cnvDebugLevel > 1) print_message("Set element (%d, %d) %g -> %g.\n", r, c, get(r, c), m);
        set(r, c, m);
        ++imputed;
      }
    }
    print_message("Imputed %d elements with row medians.\n", imputed);
  }

  // 5. Truncation at the given percentiles of all values.
  {
    // A copy, because the percentile calls reorder their array and would otherwise scramble the
    // matrix. The second call can use the reordered copy, as it still holds the same values.
    std::vector<double> all(values_.data(), values_.data() + static_cast<size_t>(rows()) * static_cast<size_t>(cols()));
    const double lower = linalg::percentileInPlace(all.data(), all.size(), truncatePercentile);
    const double upper = linalg::percentileInPlace(all.data(), all.size(), 100 - truncatePercentile);
    if (cnvDebugLevel != 0) print_message("Truncate outlier elements (%g - %g).\n", lower, upper);
    int32_t truncated = 0;
    for (int32_t r = 0; r < rows(); ++r) {
      for (int32_t c = 0; c < cols(); ++c) {
        const double v = get(r, c);
        // With bounds 0.2 and 3, a value of 5 becomes 3 and 0.1 becomes 0.2.
        const double bounded = v > upper ? upper : v < lower ? lower : v;
        // Values already inside the bounds are neither written nor counted.
        if (bounded == v) continue;
        if (cnvDebugLevel > 1) print_message("Truncate element (%d, %d) %g -> %g\n", r, c, v, bounded);
        set(r, c, bounded);
        ++truncated;
      }
    }
    print_message("Truncated %d elements outside the bound [%g, %g].\n", truncated, lower, upper);
  }

  // 6. log2 over the column median. After imputation every value is away
  // from zero; a non-positive median means negative input counts, which no
  // logarithm can take.
  computeMedians("column");
  if (cnvDebugLevel != 0) print_message("Normalize by column median and apply log_2.\n");
  for (int32_t c = 0; c < cols(); ++c) {
    // Held in a local, so the divisor cannot change while the column is overwritten.
    const double m = colMedians_[c];
    // Written as a negation so that a NaN median is refused too.
    if (!(m > 0))
      throw ComponentError(ErrorKind::input, "CNV",
                           format_text("Sample %s has median coverage %g: its values cannot be log-normalised.",
                                       sampleName(*this, c), m));
    for (int32_t r = 0; r < rows(); ++r) {
      // A value equal to the median gives 0 after the logarithm, twice the median gives 1 and half
      // of it -1.
      const double ratio = get(r, c) / m;
      // A positive median does not rule out single negative values, so each ratio is tested. The
      // row number in the message counts the rows left after the filters, not those of the input.
      if (!(ratio > 0))
        throw ComponentError(ErrorKind::input, "CNV",
                             format_text("Sample %s has a negative value %g at row %d: it cannot be "
                                         "log-normalised.",
                                         sampleName(*this, c), get(r, c), r));
      set(r, c, std::log2(ratio));
    }
  }

  // 7. Centred on the median of the column medians.
  computeMedians("column");
  // The column medians are not always 0 after the logarithm. In a column 1, 3 the median is 2 and
  // the ratios are 0.5 and 1.5; their logarithms, -1 and about 0.585, have the median -0.21. One
  // common shift is used for all columns, so differences between samples are kept.
  const double c0 = linalg::median(colMedians_.data(), colMedians_.size());
  if (cnvDebugLevel != 0) print_message("subtract all matrix values with median of colMedians %g.\n", c0);
  for (int32_t r = 0; r < rows(); ++r)
    for (int32_t c = 0; c < cols(); ++c) set(r, c, get(r, c) - c0);
}

// ------------------------------------------------------------ SVD

bool svdMatrix::decompose(const linalg::Matrix& source, const char* jobU, const char* jobVT) {
  // "S" keeps a factor and "N" leaves it out; any other text returns false before the object is
  // changed. The flags decide only what is stored, not what is computed.
  const bool keepU = std::strcmp(jobU, "S") == 0, keepVT = std::strcmp(jobVT, "S") == 0;
  if ((!keepU && std::strcmp(jobU, "N") != 0) || (!keepVT && std::strcmp(jobVT, "N") != 0)) return false;
  m = source.rows();
  n = source.cols();
  singularCount = std::min(m, n);
  // Emptied before the decomposition, so that after a failure no factors of an earlier matrix are
  // left and both pseudoInverse and lowRank return false.
  singularValues.clear();
  U.clear();
  VT.clear();
  linalg::Svd out;
  if (!linalg::svd(source, out).ok()) return false;
  singularValues = std::move(out.s);
  // U is kept as m x singularCount and VT as singularCount x n, both by column. The other methods
  // index them in this layout.
  if (keepU) U.assign(out.u.data(), out.u.data() + static_cast<size_t>(m) * singularCount);
  if (keepVT) VT.assign(out.vt.data(), out.vt.data() + static_cast<size_t>(singularCount) * n);
  return true;
}

bool svdMatrix::pseudoInverse() {
  const size_t sm = static_cast<size_t>(m), sn = static_cast<size_t>(n), sk = static_cast<size_t>(singularCount);
  // Needs both factors, so decompose must have run with "S" for each, and neither may have been
  // emptied since.
  if (sk == 0 || U.size() != sm * sk || VT.size() != sk * sn || singularValues.size() != sk) return false;
  // Terms of singular values at the noise level of the decomposition are
  // left out: their reciprocals would swamp the inverse.
  const double s0 = sk ? singularValues[0] : 0.0;
  // Relative to the first singular value, which must be the largest. For a 10000 x 50 matrix whose
  // first value is 100 the cutoff is about 2.2e-10.
  const double cutoff = static_cast<double>(std::max(m, n)) * std::numeric_limits<double>::epsilon() * s0;
  std::vector<double> inverse(sk, 0.0);
  // A dropped term gets the factor 0, so it adds nothing to the sums and the loops need no special
  // case.
  for (size_t j = 0; j < sk; ++j) inverse[j] = singularValues[j] > cutoff ? 1.0 / singularValues[j] : 0.0;
  // The inverse is n x m by column: column i comes from row i of U, and its element c is the sum
  // over j of VT(j, c) * U(i, j) / s(j).
  pinv.assign(sn * sm, 0.0);
  // Rows of U diag(1/s) gathered a block at a time (each column of U is
  // read contiguously), so that every element is one dot product with a
  // column of VT, summed in ascending j.
  constexpr size_t kBlock = 64;
  std::vector<double> rows(kBlock * sk);
  for (size_t i0 = 0; i0 < sm; i0 += kBlock) {
    // The last block may be shorter: 100 rows of U are handled as 64 and 36.
    const size_t count = std::min(kBlock, sm - i0);
    // j runs in the outer loop to follow the columns of U, while the buffer is filled by row so
    // that the dot products below read it contiguously.
    for (size_t j = 0; j < sk; ++j)
      for (size_t b = 0; b < count; ++b) rows[b * sk + j] = U[i0 + b + j * sm] * inverse[j];
    for (size_t b = 0; b < count; ++b) {
      const double* u = rows.data() + b * sk;
      // Column i0 + b of the inverse. Each column is written by one block only.
      double* out = pinv.data() + (i0 + b) * sn;
      for (size_t c = 0; c < sn; ++c) {
        const double* v = VT.data() + c * sk;
        double sum = 0.0;
        for (size_t j = 0; j < sk; ++j) sum += v[j] * u[j];
        out[c] = sum;
      }
    }
  }
  return true;
}

bool svdMatrix::lowRank(int32_t numEigenSamples) {
  // Needs the singular values and U but not VT, so VT may already have been emptied.
  if (singularValues.empty() || U.empty()) return false;
  const int32_t most = std::min(m, n);
  if (numEigenSamples >= 1) {
    // A request is capped at what the matrix can give: 20 asked of a panel with 8 samples and more
    // targets gives 8.
    k = std::min(numEigenSamples, most);
  } else {
    double sum = 0;
    for (int32_t j = 0; j < most; ++j) sum += singularValues[j];
    // Without a requested number, the leading values above 0.7 times the mean are kept. Values 10,
    // 4, 1, 1 have the mean 4 and the limit 2.8, so k becomes 2. Counting stops at the first value
    // not above the limit, which relies on descending order. If all values are 0, k is 0.
    const double limit = 0.7 * (sum / most);
    k = 0;
    while (k < most && singularValues[k] > limit) ++k;
  }
  const size_t sm = static_cast<size_t>(m);
  // Column j of the basis is column j of U times its singular value, so the basis is m x k with
  // the targets still as rows.
  basis.assign(sm * static_cast<size_t>(k), 0.0);
  for (int32_t j = 0; j < k; ++j)
    for (size_t i = 0; i < sm; ++i) basis[i + j * sm] = singularValues[j] * U[i + j * sm];
  return true;
}

// ------------------------------------------------------------ panel

std::unique_ptr<PanelOfNormals> TargetWeightMatrix::buildPanel(int32_t numEigenSamples) const {
  // The order matters: the pseudo-inverse needs U and VT, the low-rank basis needs U, and each
  // factor is emptied after its last use.
  svdMatrix full;
  if (!full.decompose(values_, "S", "S")) throwSvdFailure();
  // A largest singular value this close to 0 means that the matrix is practically all zeros and
  // holds no pattern to keep.
  if (full.singularValues.empty() || std::fabs(full.singularValues[0]) < 1e-9) throwSvdFailure();
  if (!full.pseudoInverse()) throw std::runtime_error("Failed to calculate pseudo-inverse.");
  full.VT = {};
  if (!full.lowRank(numEigenSamples)) throw std::runtime_error("Failed to get low rank target weight matrix.");
  full.U = {};

  svdMatrix reduced;
  // The basis is decomposed in its own right, because projection needs the pseudo-inverse of the
  // reduced matrix, not of the full one. It is passed by pointer since full.basis is still needed
  // for the panel below.
  if (!reduced.decompose(linalg::Matrix::fromColumnMajor(full.m, full.k, full.basis.data()), "S", "S"))
    throwSvdFailure();
  if (reduced.singularValues.empty() || std::fabs(reduced.singularValues[0]) < 1e-9) throwSvdFailure();
  if (!reduced.pseudoInverse()) throw std::runtime_error("Failed to calculate pseudo-inverse.");

  // The vectors are moved, so full and reduced must not be used after this. The targets go over as
  // pointers, so their records must outlive the panel.
  return std::make_unique<PanelOfNormals>(full.m, full.n, full.singularCount, full.k, std::move(full.pinv),
                                          std::move(full.singularValues), std::move(full.basis),
                                          std::move(reduced.pinv), targets);
}

PanelOfNormals::PanelOfNormals(int32_t m, int32_t n, int32_t singularCount, int32_t k, std::vector<double> pinv,
                               std::vector<double> singular, std::vector<double> basis,
                               std::vector<double> basisPinv, const std::vector<IntervalListEntry*>& targets)
    : m(m),
      n(n),
      singularCount(singularCount),
      k(k),
      singularValues(std::move(singular)),
      rawTargets(targets) {
  // With m targets, n samples and k kept components, the inverse is n x m, the basis m x k and its
  // inverse k x m, all by column as svdMatrix lays them out.
  logNormalsPinv = linalg::Matrix::fromColumnMajor(n, m, std::move(pinv));
  reducedPon = linalg::Matrix::fromColumnMajor(m, k, std::move(basis));
  reducedPonPinv = linalg::Matrix::fromColumnMajor(k, m, std::move(basisPinv));
}

PanelOfNormals::~PanelOfNormals() = default;

bool PanelOfNormals::holdsTargetsOf(const std::vector<IntervalListEntry*>& rows) const {
  // With equal sizes it is enough to look up each panel target among the rows, as long as the
  // names are unique. The order of the two lists does not matter.
  if (rows.size() != rawTargets.size()) return false;
  std::map<std::string_view, const IntervalListEntry*> byName;
  // The keys view the names inside the records, so no text is copied. Of two rows with the same
  // name emplace keeps the first.
  for (const IntervalListEntry* t : rows) byName.emplace(t->name, t);
  for (const IntervalListEntry* t : rawTargets) {
    auto it = byName.find(t->name);
    // The name alone is not enough: a target with the same name but another contig or other bounds
    // makes the lists differ.
    if (it == byName.end() || std::strcmp(it->second->contig, t->contig) != 0 || it->second->start != t->start ||
        it->second->end != t->end)
      return false;
  }
  return true;
}

// ------------------------------------------------------------ projection

void PanelOfNormals::project(const linalg::Matrix& x, linalg::Matrix& betaHats, linalg::Matrix& explained) const {
  // Taken before storage is looked at and held to the end, so both passes and the checks around
  // them run under one lock.
  const auto lock = libraryLock();
  // A panel without a file has its matrices in memory. For s samples betaHats becomes k x s and
  // explained m x s.
  if (!storage || !storage->file) {
    betaHats = linalg::multiply(reducedPonPinv, x);
    explained = linalg::multiply(reducedPon, betaHats);
    return;
  }
  using namespace pon_layout;
  // The passes below index x directly by target and do not go through linalg::multiply, so the row
  // count must be checked up front.
  if (x.rows() != m)
    throw std::invalid_argument(
        format_text("linalg: cannot multiply a %dx%d matrix by a %dx%d one", k, m, x.rows(), x.cols()));
  PanelOfNormalsFile& file = *storage->file;
  // Pairs with the check after the last pass; the two enclose all block reads.
  file.requireUnchanged();
  const std::string& path = file.path();
  const int s = x.cols();
  // Each element sums its terms in ascending order from 0.0, as
  // linalg::multiply does: the blocks of a row come from its first column
  // to its last, and the row blocks in order.
  using Index = unsigned long long;  // the file layer's dimensions
  auto inside = [&](const std::string& dataset, Index row, Index col, Index rows, Index cols) {
    // Block positions come from the file and are used as indices into x and the results, so one
    // that reaches past the panel must be stopped before use. With k = 10, a block of 4 rows
    // starting at row 8 would reach 12 and is refused.
    if (row + rows > static_cast<Index>(k) || col + cols > static_cast<Index>(m))
      refusePanel(format_text("Dataset at %s changed while the run read it.", dataset.c_str()), path);
  };
  // One pass over a [k, m] dataset: each value with its row j and column t.
  auto pass = [&](const std::string& dataset, const char* failure, const auto& use) {
    // The values of a block lie row by row, so element (r, c) is at r * cols + c. A read that
    // reports failure ends the call and leaves no partial sums in use.
    if (!file.readBlocks(dataset, [&](Index row, Index col, Index rows, Index cols, const double* values) {
          inside(dataset, row, col, rows, cols);
          for (Index r = 0; r < rows; ++r)
            for (Index c = 0; c < cols; ++c)
              use(static_cast<int>(row + r), static_cast<int>(col + c), values[r * cols + c]);
        }))
      refusePanel(failure, path);
  };
  // Made anew for this call, as the pass adds into it and old contents would end up in the sums.
  betaHats = linalg::Matrix(k, s);
  pass(join(kReducedPonPinv, kBlock0Values),
       "Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n",
       [&](int j, int t, double v) {
         // Each value of the inverse is used for all samples at once, so one pass over the dataset
         // serves any number of them.
         for (int q = 0; q < s; ++q) betaHats(j, q) += v * x(t, q);
       });
  // The second pass multiplies by betaHats, so it can start only when the first pass has added its
  // last term.
  explained = linalg::Matrix(m, s);
  // This dataset is stored as [k, m], the transpose of the m x k matrix in memory. The column t of
  // a stored value is therefore the row of explained, and its row j picks the coefficient.
  pass(join(kReducedPon, kBlock0Values), "Failed to load reduced target count matrix from Panel of Normals input file.\n",
       [&](int j, int t, double v) {
         for (int q = 0; q < s; ++q) explained(t, q) += v * betaHats(j, q);
       });
  // A file written in place during the passes may have given some blocks
  // of another panel.
  file.requireUnchanged();
}
