/*
 * Fits the normal components of a mixture to weighted data and evaluates their log10 densities. An
 * M step zeroes the accumulators, sums weights and values part by part, forms the means in
 * finishMu, sums the scatter about those means, and blends in the prior in finishSigma. A
 * precompute call then turns sigma, repaired if need be, into a cached inverse and a log10
 * normaliser. evaluateLog10 reads mu and these caches but not sigma, so a precompute call has to
 * follow a change of mu or sigma.
 */
#include "algo/varcal/recal/gaussian.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <exception>
#include <string_view>

#include <boost/math/special_functions/digamma.hpp>

#include "algo/varcal/recal/java_random.h"
#include "base/coop.h"
#include "base/linalg.h"
#include "base/profile.h"

namespace {

constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn10 = 2.302585092994046;
// Ridge added at a failing pivot when a covariance has to be repaired before
// it is inverted: relative to that variance, absolute when it is not
// positive.
constexpr double kRepairRidge = 1e-4;
// A Cholesky pivot below this fraction of its variance counts as zero
// (perfectly collinear annotations).
constexpr double kMinPivotRatio = 1e-12;
// Annotations are normalised to unit variance, so a variance below this is
// rounding noise (a component re-estimated from one datum): its inverse
// would overflow. It is repaired like a failing pivot, with an absolute
// ridge.
constexpr double kMinVariance = 1e-12;
// Evaluations with at most this many annotations keep their scratch on the
// stack.
constexpr int kStackDim = 64;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Longer text is cut to 255 characters; vsnprintf still ends it with a null.
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Rounded to a double from an extended-precision evaluation. The math
// library throws on a pole or an overflow.
double digamma(double x) {
  return static_cast<double>(boost::math::digamma(static_cast<long double>(x)));
}

double* raw(GaussMatrix& m) { return m.data().data(); }
const double* raw(const GaussMatrix& m) { return m.data().data(); }
double* raw(GaussVector& v) { return v.data().data(); }
const double* raw(const GaussVector& v) { return v.data().data(); }

// A dim x dim matrix as LAPACK reads its row-major storage: the transpose,
// which is the matrix itself for the symmetric covariances given here.
linalg::Matrix symmetric(const GaussMatrix& m, int dim) {
  return linalg::Matrix::fromColumnMajor(dim, dim, raw(m));
}

bool allFinite(const double* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(p[i])) return false;
  return true;
}

}  // namespace

DataRows::DataRows(const std::vector<Datum*>& data, int dim)
    : n_(data.size()), dim_(dim), values_(data.size() * static_cast<size_t>(dim)) {
  double* out = values_.data();
  // copy_n returns the end of what it wrote, so the rows land back to back, as row() expects.
  for (const Datum* d : data) out = std::copy_n(d->values.data(), dim, out);
}

int partCount(size_t n, int partsize) {
  // Signed arithmetic keeps n = 0 from wrapping round. With n = 10 and partsize 4 this is 9 / 4 +
  // 1 = 3 parts, holding 4, 4 and 2 data.
  return static_cast<int>((static_cast<int64_t>(n) - 1) / partsize + 1);
}

// The row pointers stay null until setInverseRows, which is why evaluation needs a precompute call
// first.
MultivariateGaussian::MultivariateGaussian(int d)
    : dim(d),
      mu(d, 0.0),
      sigma(d, d, 0.0),
      cachedSigmaInverse(d, d, 0.0),
      sigmaInverseRows(static_cast<size_t>(d), nullptr) {}

void MultivariateGaussian::initRandomMu(JavaUtil::Random& rng) {
  // A draw in [0, 1) becomes a mean in [-4, 4); 0.25 gives -2.
  for (int i = 0; i < dim; ++i) mu[i] = rng.nextDouble() * 8.0 - 4.0;
}

void MultivariateGaussian::initRandomSigma(JavaUtil::Random& rng) {
  GaussMatrix l(dim, dim, 0.0);
  for (int i = 0; i < dim; ++i) {
    for (int c = i; c < dim; ++c) {
      // The two draws are separate statements to fix their order, since C++ would not fix it
      // within one expression and the random sequence decides the result.
      double u = rng.nextDouble();
      bool negative = rng.nextBoolean();
      // Magnitudes lie in [0.55, 1.8), so no diagonal entry of L is zero and L L^T is positive
      // definite. A draw of 0.2 gives 0.8 or -0.8.
      l(c, i) = (u * 1.25 + 0.55) * (negative ? -1.0 : 1.0);
    }
  }
  sigma = GaussMatrix(boost::numeric::ublas::prod(l, boost::numeric::ublas::trans(l)));
}

void MultivariateGaussian::initRandom(JavaUtil::Random& rng) {
  // The mean takes its draws before the covariance; swapping the calls would give other start
  // values for the same seed.
  initRandomMu(rng);
  initRandomSigma(rng);
}

void MultivariateGaussian::incrementMu(const GaussVector& x, double w) {
  for (int i = 0; i < dim; ++i) mu[i] += w * x[i];
}

// ComponentMeans promises bit-for-bit equal distances, so a change to the order of this arithmetic
// has to be made there too.
double MultivariateGaussian::distanceSquared(const double* x) const {
  double s = 0.0;
  for (int i = 0; i < dim; ++i) {
    double d = mu[i] - x[i];
    s += d * d;
  }
  return s;
}

int MultivariateGaussian::choleskyStatus() const {
  linalg::Matrix a = symmetric(sigma, dim);
  // Zero means factored. A positive k means that the leading k x k block is not positive definite,
  // which points at sigma(k-1, k-1); a negative value means a rejected argument.
  return linalg::cholesky(a).info;
}

bool MultivariateGaussian::factorRepairing(double* lnDet) {
  // No ridge can mend a NaN or an infinity, so such a matrix fails before any try is spent.
  if (!allFinite(raw(sigma), sigma.data().size())) {
    error = "covariance has a non-finite entry";
    return false;
  }
  // A pivot that fails again gets a ten times larger ridge: a re-estimate
  // from a handful of data can be indefinite by more than one small ridge
  // per try can mend within the budget.
  const int maxRepairs = 2 * dim;
  int tries = 0, lastPivot = 0;
  double ridge = kRepairRidge;
  for (;;) {
    // The factorisation overwrites its argument, so every pass works on a new copy, while the
    // ridges go into sigma itself and stay there.
    linalg::Matrix a = symmetric(sigma, dim);
    int info = linalg::cholesky(a).info;
    if (info == 0) {
      // A pivot that is only rounding noise next to its variance marks a
      // singular matrix that the factorisation let through; the LU of the
      // inverse would hit an exact zero there.
      for (int i = 0; i < dim; ++i) {
        // The squared pivot is the variance that the earlier dimensions leave unexplained. Two
        // unit-variance annotations with covariance 1 leave 0 for the second, which fails;
        // covariance 0.999 leaves about 0.002, which passes.
        const double l = a(i, i);
        if (l * l <= kMinPivotRatio * sigma(i, i) || sigma(i, i) <= kMinVariance) {
          // Same 1-based form as LAPACK's own failure, so the repair below handles both cases
          // alike.
          info = i + 1;
          break;
        }
      }
    }
    if (info == 0) {
      *lnDet = linalg::choleskyLogDeterminant(a);
      return true;
    }
    if (info < 0 || tries >= maxRepairs) {
      error = format("covariance is not positive definite (dpotrf info %d) after %d ridge additions",
                     info, tries);
      return false;
    }
    // Repeated failures at one pivot get 1e-4, 1e-3, 1e-2 and so on, and a different pivot starts
    // again at 1e-4. No failing pivot equals the initial lastPivot of 0, so the first try uses the
    // base ridge.
    ridge = info == lastPivot ? ridge * 10.0 : kRepairRidge;
    lastPivot = info;
    double& diag = sigma(info - 1, info - 1);
    // On a first failure a variance of 4 becomes 4.0004, while a variance of 0 becomes 0.0001.
    diag += ridge * (diag > kMinVariance ? diag : 1.0);
    ++tries;
    ++repairs_;
  }
}

bool MultivariateGaussian::computeSigmaInverse() {
  if (dim < 1) return true;
  linalg::Matrix a = symmetric(sigma, dim);
  const linalg::LapackStatus inverted = linalg::invert(a);
  if (!inverted.ok()) {
    // Compares the text of the name, not the pointer. A dgetrf failure with positive info is an
    // exact zero pivot in the LU step; any other failure is reported as the inversion step's.
    if (std::string_view(inverted.routine) == "dgetrf")
      error = format("covariance is singular (dgetrf info %d)", inverted.info);
    else
      error = format("covariance cannot be inverted (dgetri info %d)", inverted.info);
    return false;
  }
  // The column-major storage of (sigma^T)^-1 is the row-major storage of
  // sigma^-1.
  std::copy_n(a.data(), static_cast<size_t>(dim) * dim, raw(cachedSigmaInverse));
  return true;
}

// The pointers aim into this object's own cachedSigmaInverse. Changing its values in place keeps
// them valid, but reallocating its storage would leave them dangling.
void MultivariateGaussian::setInverseRows() {
  for (int i = 0; i < dim; ++i)
    sigmaInverseRows[static_cast<size_t>(i)] = raw(cachedSigmaInverse) + static_cast<size_t>(i) * dim;
}

double MultivariateGaussian::computeDenomLog10() {
  double logDet10 = 0.0;
  if (dim >= 1) {
    linalg::Matrix a = symmetric(sigma, dim);
    const linalg::LapackStatus factored = linalg::cholesky(a);
    if (!factored.ok()) {
      error = format("covariance is not positive definite (dpotrf info %d)", factored.info);
      return std::nan("");
    }
    // The determinant is the squared product of the factor's diagonal, so its log is twice the sum
    // of logs, which cannot overflow as the product could. For a 2 x 2 identity the sum is 0 and
    // the result is -0.798, the log10 of 1 / (2 pi).
    double s = 0.0;
    for (int i = 0; i < dim; ++i) s += std::log10(a(i, i));
    logDet10 = 2.0 * s;
  }
  return 0.5 * (-dim) * kLog10TwoPi - 0.5 * logDet10;
}

bool MultivariateGaussian::precomputeDenominatorForEvaluation() {
  repairs_ = 0;
  error.clear();
  double lnDet = 0.0;
  // This has to come first: it may add ridges to sigma, and the inverse and the normaliser must
  // both describe the repaired matrix.
  if (!factorRepairing(&lnDet)) return false;
  if (!computeSigmaInverse()) return false;
  setInverseRows();
  cachedDenomLog10 = computeDenomLog10();
  if (!std::isfinite(cachedDenomLog10) || !allFinite(raw(mu), mu.size()) ||
      !allFinite(raw(cachedSigmaInverse), cachedSigmaInverse.data().size())) {
    // computeDenomLog10 may already have given a more exact reason along with its NaN; that one is
    // kept.
    if (error.empty()) error = "non-finite mean, inverse or normaliser";
    return false;
  }
  return true;
}

double MultivariateGaussian::evaluateLog10(const double* x) const {
  double stackBuf[kStackDim];
  // An empty vector allocates nothing, so the usual evaluation stays off the heap.
  std::vector<double> heapBuf;
  double* diff = stackBuf;
  if (dim > kStackDim) {
    heapBuf.resize(static_cast<size_t>(dim));
    diff = heapBuf.data();
  }
  const double* m = raw(mu);
  for (int i = 0; i < dim; ++i) diff[i] = x[i] - m[i];
  // q becomes the quadratic form diff^T M diff, with M the matrix behind the row pointers.
  double q = 0.0;
  for (int i = 0; i < dim; ++i) {
    const double* row = sigmaInverseRows[static_cast<size_t>(i)];
    double t = 0.0;
    for (int j = 0; j < dim; ++j) t += row[j] * diff[j];
    q += t * diff[i];
  }
  // With one dimension, variance 4 and a datum 2 from the mean, q is 1 and the normaliser -0.700,
  // giving -0.917. After the variational precompute the rows already contain hp_a, so the same
  // code serves both modes.
  return q * kMinusHalfLog10E + cachedDenomLog10;
}

bool MultivariateGaussian::regularize(double eps) {
  // Too little weight to define a mean or a covariance. The floor also keeps probSum above zero
  // for later divisions.
  if (probSum <= 1e-20) {
    probSum = 1e-20;
    std::fill(mu.begin(), mu.end(), 0.0);
    sigma = boost::numeric::ublas::zero_matrix<double>(dim, dim);
    for (int i = 0; i < dim; ++i) sigma(i, i) = eps;
  }
  for (int attempt = 0; attempt < dim; ++attempt) {
    int info = choleskyStatus();
    if (info == 0) return true;
    // Only a positive status names a pivot; a negative one would index outside sigma in the next
    // step.
    if (info < 0) return false;
    sigma(info - 1, info - 1) += eps;
  }
  return false;
}

// The cached inverse and normaliser are not updated, so this belongs before the precompute call.
int MultivariateGaussian::floorDiagonal(double floor) {
  int raised = 0;
  for (int i = 0; i < dim; ++i)
    if (sigma(i, i) < floor) {
      sigma(i, i) = floor;
      ++raised;
    }
  return raised;
}

void MultivariateGaussian::print(FILE* f, const char* prefix) const {
  // Printed as factored, also when sigma is singular.
  linalg::LuFactors lu;
  linalg::luFactor(symmetric(sigma, dim), lu);
  const double det = lu.determinant();
  fprintf(f, "%shp_a = %f, hp_b = %f, hp_lambda = %f, probSum = %f, cachedDenomLog10 = %f, det = %f\n",
          prefix, hp_a, hp_b, hp_lambda, probSum, cachedDenomLog10, det);
  std::string line = std::string(prefix) + "mu = [ ";
  for (int i = 0; i < dim; ++i) line += format("%5.6f\t", mu[i]);
  line.pop_back();  // the last tab, or the blank after "[" when empty
  line += " ]";
  fprintf(f, "%s\n", line.c_str());
  for (int r = 0; r < dim; ++r) {
    // "sigma = " and the padding are both eight characters wide, so the columns of all rows line
    // up.
    line = r == 0 ? std::string(prefix) + "sigma = " : "        " + std::string(prefix);
    for (int c = 0; c < dim; ++c) line += format("%5.6f\t", sigma(r, c));
    line.pop_back();
    fprintf(f, "%s\n", line.c_str());
  }
}

BayesianMultivariateGaussian::BayesianMultivariateGaussian(int d, double priorCounts,
                                                           double shrinkage, double dirichlet)
    : MultivariateGaussian(d), wishart(d, d, 0.0), sigmaAccum(d, d, 0.0) {
  cachedDenomLog10 = 0.0;
  // The counts start at their prior values, as if no data had been seen. Outside mlOnly,
  // finishSigma replaces them with prior plus probSum.
  hp_a = priorCounts;
  hp_b = shrinkage;
  hp_lambda = dirichlet;
}

void BayesianMultivariateGaussian::resetAccumulators(int parts, bool mlOnly) {
  // The tiny start keeps finishMu's division defined for a component without weight. In mlOnly
  // mode probSum has to be the plain sum of the weights.
  probSum = mlOnly ? 0.0 : 1e-10;
  std::fill(mu.begin(), mu.end(), 0.0);
  auto zero = boost::numeric::ublas::zero_matrix<double>(dim, dim);
  sigma = zero;
  wishart = zero;
  sigmaAccum = zero;
  const size_t p = static_cast<size_t>(std::max(parts, 0));
  // finishMu and finishSigma add up the slots, so values left from an earlier M step would be
  // counted again.
  partProbSum.assign(p, 0.0);
  partMu.assign(p, GaussVector(dim, 0.0));
  partSigma.assign(p, GaussMatrix(dim, dim, 0.0));
}

// Adds to what `out` and `outSum` already hold, so the caller starts them at zero. w[i] is the
// weight of data[i].
void BayesianMultivariateGaussian::accumMu(const std::vector<Datum*>& data,
                                           const std::vector<double>& w, GaussVector& out,
                                           double& outSum, size_t begin, size_t end) const {
  double* o = raw(out);
  for (size_t i = begin; i < end; ++i) {
    const double* x = data[i]->values.data();
    for (int j = 0; j < dim; ++j) o[j] += w[i] * x[j];
    outSum += w[i];
  }
}

void BayesianMultivariateGaussian::accumSigma(const std::vector<Datum*>& data,
                                              const std::vector<double>& w,
                                              const GaussVector& mean, GaussMatrix& out,
                                              size_t begin, size_t end) const {
  double stackBuf[kStackDim];
  std::vector<double> heapBuf;
  double* d = stackBuf;
  if (dim > kStackDim) {
    heapBuf.resize(static_cast<size_t>(dim));
    d = heapBuf.data();
  }
  double* o = raw(out);
  const double* m = raw(mean);
  for (size_t i = begin; i < end; ++i) {
    const double* x = data[i]->values.data();
    for (int j = 0; j < dim; ++j) d[j] = x[j] - m[j];
    // Fills the upper triangle alone, about half the work; symmetrizeUpper must mirror the total
    // before it is used as a full matrix.
    for (int r = 0; r < dim; ++r)
      for (int c = r; c < dim; ++c) o[r * dim + c] += (d[r] * w[i]) * d[c];
  }
}

void BayesianMultivariateGaussian::finishMu(int parts, const GaussVector& priorMean,
                                            double shrinkage) {
  for (int p = 0; p < parts; ++p) {
    probSum += partProbSum[static_cast<size_t>(p)];
    mu += partMu[static_cast<size_t>(p)];
  }
  // From here until finishSigma, mu is the plain weighted mean of the data, the centre that the
  // scatter pass needs.
  for (int i = 0; i < dim; ++i) mu[i] /= probSum;
  // With probSum 30 and shrinkage 10 the data weigh 0.75 and the prior mean 0.25. With shrinkage 0
  // the data weigh 1.
  muWeight = probSum / (shrinkage + probSum);
  priorMuWeight = 1.0 - muWeight;
  // The factor is 0.75 * 10 = 7.5 in that example. It scales the outer product of the gap between
  // data mean and prior mean, which widens sigma when the two disagree; shrinkage 0 makes it
  // vanish.
  const double c = muWeight * shrinkage;
  for (int i = 0; i < dim; ++i)
    for (int j = 0; j < dim; ++j)
      wishart(i, j) = (c * (mu[i] - priorMean[i])) * (mu[j] - priorMean[j]);
}

void BayesianMultivariateGaussian::finishSigma(int parts, const GaussVector& priorMean,
                                               const GaussMatrix& priorScale, bool mlOnly,
                                               double shrinkage, double dirichlet,
                                               double priorCounts) {
  for (int p = 0; p < parts; ++p) sigmaAccum += partSigma[static_cast<size_t>(p)];
  symmetrizeUpper(sigmaAccum);
  sigma += sigmaAccum;
  sigma += priorScale;
  sigma += wishart;
  // The prior is blended in only now, because the scatter and the wishart term were both taken
  // about the data mean. Blending earlier would shift their centre.
  for (int i = 0; i < dim; ++i) mu[i] = muWeight * mu[i] + priorMuWeight * priorMean[i];
  // Maximum likelihood divides the scatter into a covariance. Otherwise sigma stays an undivided
  // sum, and the variational precompute makes up for it by multiplying the inverse by hp_a.
  if (mlOnly) {
    sigma /= probSum;
  } else {
    hp_a = priorCounts + probSum;
    hp_b = shrinkage + probSum;
    hp_lambda = probSum + dirichlet;
  }
}

void BayesianMultivariateGaussian::maximizeGaussian(
    const std::vector<Datum*>& data, const std::vector<double>& w, const GaussVector& priorMean,
    const GaussMatrix& priorScale, thread_coop* pool, double shrinkage, double dirichlet,
    double priorCounts, int partsize, bool mlOnly) {
  const size_t n = data.size();
  const int parts = partCount(n, partsize);
  resetAccumulators(parts, mlOnly);
  coop_task_group tasks(pool);
  tasks.parallel_chunks(static_cast<size_t>(parts), 1, [&](size_t p, size_t) {
    // The last part may be shorter, and for n = 0 the range is empty.
    size_t b = p * partsize, e = std::min(n, b + partsize);
    // Summed apart from the slots, which share cache lines between parts.
    GaussVector sum(dim, 0.0);
    double weight = 0.0;
    accumMu(data, w, sum, weight, b, e);
    partMu[p] = sum;
    partProbSum[p] = weight;
  });
  // Runs between the passes on the calling thread: it turns the first pass's sums into the mean
  // that the second pass reads.
  finishMu(parts, priorMean, shrinkage);
  tasks.parallel_chunks(static_cast<size_t>(parts), 1, [&](size_t p, size_t) {
    size_t b = p * partsize, e = std::min(n, b + partsize);
    GaussMatrix scatter(dim, dim, 0.0);
    accumSigma(data, w, mu, scatter, b, e);
    partSigma[p] = scatter;
  });
  finishSigma(parts, priorMean, priorScale, mlOnly, shrinkage, dirichlet, priorCounts);
}

void BayesianMultivariateGaussian::maximizeGaussianML(const std::vector<Datum*>& data,
                                                      const std::vector<double>& w) {
  probSum = 0.0;
  std::fill(mu.begin(), mu.end(), 0.0);
  for (size_t i = 0; i < data.size(); ++i) {
    probSum += w[i];
    const double* x = data[i]->values.data();
    for (int j = 0; j < dim; ++j) mu[j] += w[i] * x[j];
  }
  // With no weight at all the sums are zero, so the floor yields a zero mean and a zero sigma
  // instead of NaN.
  probSum = std::max(1e-20, probSum);
  for (int j = 0; j < dim; ++j) mu[j] /= probSum;
  auto zero = boost::numeric::ublas::zero_matrix<double>(dim, dim);
  sigma = zero;
  sigmaAccum = zero;
  accumSigma(data, w, mu, sigmaAccum, 0, data.size());
  symmetrizeUpper(sigmaAccum);
  sigma += sigmaAccum;
  sigma /= probSum;
}

bool BayesianMultivariateGaussian::precomputeDenominatorForVariationalBayes(double sumHpLambda) {
  repairs_ = 0;
  error.clear();
  double lnDet = 0.0;
  if (!factorRepairing(&lnDet)) return false;
  if (!computeSigmaInverse()) return false;
  // Evaluation then computes hp_a times the quadratic form, the expected one under the Wishart
  // posterior, whose mean precision is hp_a sigma^-1.
  cachedSigmaInverse *= hp_a;
  setInverseRows();
  double sumDigamma = 0.0;
  // The arguments step down by a half: hp_a = 20 and dim = 3 give 10, 9.5 and 9. They stay
  // positive, clear of digamma's poles, while hp_a exceeds dim - 1.
  for (int j = 0; j < dim; ++j) sumDigamma += digamma((hp_a - j) * 0.5);
  // Half the expected log-determinant of the precision. lnDet is subtracted because sigma plays
  // the inverse of the Wishart scale.
  const double half = (dim * kLn2 + (sumDigamma - lnDet)) * 0.5;
  // The first two terms are the expected log mixing weight under the Dirichlet posterior, and the
  // hp_b term accounts for the uncertainty of the mean. The sum is in natural logs until the
  // division by kLn10.
  cachedDenomLog10 =
      (digamma(hp_lambda) - digamma(sumHpLambda) + half + (-dim) / (2.0 * hp_b)) / kLn10;
  if (!std::isfinite(cachedDenomLog10) || !allFinite(raw(mu), mu.size()) ||
      !allFinite(raw(cachedSigmaInverse), cachedSigmaInverse.data().size())) {
    error = "non-finite mean, precision or normaliser";
    return false;
  }
  return true;
}

void maximizeGaussians(const DataRows& x, const Responsibilities& resp,
                       const std::vector<BayesianMultivariateGaussian*>& gaussians,
                       const GaussVector& priorMean, const GaussMatrix& priorScale,
                       thread_coop* pool, double shrinkage, double dirichlet, double priorCounts,
                       int partsize, bool mlOnly, const PartMoments* moments) {
  const size_t n = x.size();
  const int parts = partCount(n, partsize);
  const int K = static_cast<int>(gaussians.size());
  for (BayesianMultivariateGaussian* g : gaussians) g->resetAccumulators(parts, mlOnly);
  coop_task_group tasks(pool);
  // Few parts: each part's sums are cut by components into several tasks.
  const int groups = componentGroups(pool, parts, gaussians.size());
  // matches() compares the layout alone. Sums of the same shape made from earlier responsibilities
  // would be accepted, so the caller has to keep `moments` in step with `resp`.
  PartMoments own;
  if (!moments || !moments->matches(n, partsize, K, x.dim())) {
    own.reset(n, partsize, K, x.dim());
    const size_t dim = static_cast<size_t>(x.dim());
    // One task per part and group of components, parts outermost.
    tasks.parallel_chunks(static_cast<size_t>(parts) * groups, 1, [&](size_t task, size_t) {
      // With 3 groups, task 7 is part 2, group 1.
      const int p = static_cast<int>(task / groups), g = static_cast<int>(task % groups);
      size_t b = static_cast<size_t>(p) * partsize, e = std::min(n, b + partsize);
      const ComponentRange cr = componentGroup(gaussians.size(), groups, g);
      PROFILE_SCOPE(t, "accumMu_compute");
      // Summed apart from the slots, which share cache lines between
      // parts.
      std::vector<double> w(static_cast<size_t>(K), 0.0), s(K * dim, 0.0);
      addFirstMoments(x, resp, b, e, w.data(), s.data(), cr.begin, cr.end);
      // Tasks of one part share its slot but copy back just their own components, so no two write
      // the same entry.
      for (size_t c = cr.begin; c < cr.end; ++c) {
        own.weights(p)[c] = w[c];
        for (size_t j = 0; j < dim; ++j) own.sums(p)[j * K + c] = s[j * K + c];
      }
    });
    moments = &own;
  }
  for (int p = 0; p < parts; ++p) {
    for (int c = 0; c < K; ++c) {
      BayesianMultivariateGaussian& g = *gaussians[static_cast<size_t>(c)];
      g.partProbSum[static_cast<size_t>(p)] = moments->weights(p)[c];
      double* o = raw(g.partMu[static_cast<size_t>(p)]);
      // Turns the component-fastest layout into one contiguous vector per component, the form
      // finishMu adds up.
      for (int j = 0; j < x.dim(); ++j) o[j] = moments->sums(p)[j * K + c];
    }
  }
  // All means must be final before the scatter tasks start, since a task covers several components
  // at once.
  for (BayesianMultivariateGaussian* g : gaussians) g->finishMu(parts, priorMean, shrinkage);
  tasks.parallel_chunks(static_cast<size_t>(parts) * groups, 1, [&](size_t task, size_t) {
    const int p = static_cast<int>(task / groups), g = static_cast<int>(task % groups);
    size_t b = static_cast<size_t>(p) * partsize, e = std::min(n, b + partsize);
    accumSigmaAll(x, resp, gaussians, b, e, p, componentGroup(gaussians.size(), groups, g));
  });
  for (BayesianMultivariateGaussian* g : gaussians)
    g->finishSigma(parts, priorMean, priorScale, mlOnly, shrinkage, dirichlet, priorCounts);
}

// Reads above the diagonal and writes below it, so it can work in place. Empty and 1 x 1 matrices
// are left as they are.
void symmetrizeUpper(GaussMatrix& m) {
  for (size_t i = 1; i < m.size1(); ++i)
    for (size_t j = 0; j < i; ++j) m(i, j) = m(j, i);
}
