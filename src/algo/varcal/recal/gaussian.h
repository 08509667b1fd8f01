#pragma once
// The components of the recalibration's mixture model: a multivariate
// normal density over a datum's annotation vector, and its variational-Bayes
// extension (Gaussian-Wishart posterior counts plus the accumulators of the
// maximisation step). The M step over all components is cut into parts of
// `partsize` data that run as tasks on the run's pool; each part writes only
// its own slot and the calling thread sums the slots in part order, so the
// result does not depend on scheduling or thread count.
//
// Matrices are dense, row-major, dim x dim. Every matrix given to LAPACK is
// symmetric, so the row-major storage needs no transposition.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include "algo/varcal/recal/variant_datum.h"

namespace JavaUtil {
class Random;
}
class thread_coop;

// Stored in std::vector: the library's own array type still uses allocator
// members that C++20 removed.
using GaussVector = boost::numeric::ublas::vector<double, std::vector<double>>;
using GaussMatrix =
    boost::numeric::ublas::matrix<double, boost::numeric::ublas::row_major, std::vector<double>>;

// log10(2 pi) and -0.5 log10(e).
constexpr double kLog10TwoPi = 0.798179868358115;
constexpr double kMinusHalfLog10E = -0.21714724095162588;

// The first `dim` annotation values of a list of data, one row per datum in
// one block: the passes of a fit stream through it instead of following a
// pointer and a heap vector per datum. A copy: later changes to the data do
// not show.
class DataRows {
 public:
  DataRows() = default;
  // Needs at least `dim` values in every datum.
  DataRows(const std::vector<Datum*>& data, int dim);

  size_t size() const { return n_; }
  int dim() const { return dim_; }
  const double* row(size_t i) const { return values_.data() + i * static_cast<size_t>(dim_); }

 private:
  size_t n_ = 0;
  int dim_ = 0;
  std::vector<double> values_;
};

// Every component's responsibility for every datum: row i holds datum i's
// K values, so a pass over the data reads them together.
class Responsibilities {
 public:
  Responsibilities() = default;
  Responsibilities(size_t n, int K) { resize(n, K); }
  // Zero-filled.
  void resize(size_t n, int K) {
    n_ = n;
    K_ = K;
    values_.assign(n * static_cast<size_t>(K), 0.0);
  }

  size_t size() const { return n_; }
  int components() const { return K_; }
  double* row(size_t i) { return values_.data() + i * static_cast<size_t>(K_); }
  const double* row(size_t i) const { return values_.data() + i * static_cast<size_t>(K_); }
  double operator()(size_t i, int k) const { return row(i)[k]; }

 private:
  size_t n_ = 0;
  int K_ = 0;
  std::vector<double> values_;
};

// Work over n data is cut into (n - 1) / partsize + 1 parts (truncating, so
// n = 0 gives one empty part for partsize > 1 and none for partsize 1).
int partCount(size_t n, int partsize);

class MultivariateGaussian {
 public:
  explicit MultivariateGaussian(int dim);
  virtual ~MultivariateGaussian() = default;
  MultivariateGaussian(const MultivariateGaussian&) = delete;
  MultivariateGaussian& operator=(const MultivariateGaussian&) = delete;

  // Random mean: dim nextDouble draws. Random covariance L L^T with L lower
  // triangular, one (nextDouble, nextBoolean) pair per entry on or below the
  // diagonal, column by column.
  void initRandomMu(JavaUtil::Random& rng);
  void initRandomSigma(JavaUtil::Random& rng);
  void initRandom(JavaUtil::Random& rng);

  void incrementMu(const GaussVector& x, double w);
  double distanceSquared(const double* x) const;

  // cachedSigmaInverse = sigma^-1 through LU. False (and `error` says why)
  // when LAPACK reports a singular matrix; the cache is then unusable.
  bool computeSigmaInverse();
  // log10 normaliser of the plain density from a Cholesky factor of sigma.
  // When sigma cannot be factored, returns NaN and sets `error`.
  double computeDenomLog10();
  // Plain evaluation caches. A covariance that is not positive definite is
  // first repaired by adding a small ridge at the failing diagonal entries;
  // false when that does not help (see `error`).
  bool precomputeDenominatorForEvaluation();

  // log10 density at the datum's first dim values (missing values are the
  // caller's concern). Needs one of the precompute calls first. Safe to call
  // from several threads at once.
  double evaluateDatumLog10(const Datum& d) const { return evaluateLog10(d.values.data()); }
  // The same at dim values.
  double evaluateLog10(const double* x) const;

  // Keeps sigma factorisable. A component with (almost) no data is reset to
  // a zero mean and eps times the identity. Then up to dim Cholesky attempts,
  // each failure at pivot k adding eps to sigma(k-1, k-1). False when the
  // attempts run out (the additions stay) or LAPACK rejects the argument.
  bool regularize(double eps);

  // Raises every diagonal entry of sigma below `floor` to it, so that a
  // component fitted to data piled on one value in a dimension keeps a
  // density that a datum beside the pile can still reach. Adding to the
  // diagonal keeps a positive semi-definite sigma so. Returns how many
  // entries were raised.
  int floorDiagonal(double floor);

  // Two-line header and one line per sigma row, each line prefixed.
  void print(FILE* f, const char* prefix) const;

  // Ridge repairs made by the last precompute (0 when none was needed).
  int repairs() const { return repairs_; }

  int dim;
  GaussVector mu;
  GaussMatrix sigma;
  GaussMatrix cachedSigmaInverse;
  std::vector<const double*> sigmaInverseRows;
  double probSum = 0.0;
  double hp_a = 0.0;
  double hp_b = 0.0;
  double hp_lambda = 0.0;
  double cachedDenomLog10 = 0.0;
  // Why the last failing linear-algebra step failed; empty otherwise.
  std::string error;

 protected:
  // LAPACK status of a Cholesky factorisation of a copy of sigma.
  int choleskyStatus() const;
  // Cholesky with ridge repairs, giving the natural log-determinant; false
  // (with `error`) when sigma is not finite or stays non-factorisable.
  bool factorRepairing(double* lnDet);
  void setInverseRows();

  int repairs_ = 0;
};

class BayesianMultivariateGaussian : public MultivariateGaussian {
 public:
  BayesianMultivariateGaussian(int dim, double priorCounts, double shrinkage, double dirichlet);

  // Prepares one M step over `parts` parts.
  void resetAccumulators(int parts, bool mlOnly);
  void accumMu(const std::vector<Datum*>& data, const std::vector<double>& w, GaussVector& out,
               double& outSum, size_t begin, size_t end) const;
  void accumSigma(const std::vector<Datum*>& data, const std::vector<double>& w,
                  const GaussVector& mean, GaussMatrix& out, size_t begin, size_t end) const;
  void finishMu(int parts, const GaussVector& priorMean, double shrinkage);
  void finishSigma(int parts, const GaussVector& priorMean, const GaussMatrix& priorScale,
                   bool mlOnly, double shrinkage, double dirichlet, double priorCounts);
  // The M step of this component alone, over parts of its own weights.
  void maximizeGaussian(const std::vector<Datum*>& data, const std::vector<double>& w,
                        const GaussVector& priorMean, const GaussMatrix& priorScale,
                        thread_coop* pool, double shrinkage, double dirichlet, double priorCounts,
                        int partsize, bool mlOnly);
  // Serial weighted maximum-likelihood mean and covariance.
  void maximizeGaussianML(const std::vector<Datum*>& data, const std::vector<double>& w);

  // Caches of the variational E step: hp_a sigma^-1 and the normaliser of
  // the expected log responsibility (no 2 pi term). `sumHpLambda` is the sum
  // of hp_lambda over the model. False (with `error`) when sigma cannot be
  // repaired; throws the math library's error when digamma has none.
  bool precomputeDenominatorForVariationalBayes(double sumHpLambda);

  GaussMatrix wishart;
  GaussMatrix sigmaAccum;
  double muWeight = 0.0;
  double priorMuWeight = 0.0;
  std::vector<double> partProbSum;
  std::vector<GaussVector> partMu;
  std::vector<GaussMatrix> partSigma;  // upper triangle only
};

// The first half of the M step, part by part: every component's sum of
// responsibilities and of responsibility-weighted values over each part of
// `partsize` data. The E step can fill it as it writes the
// responsibilities, which saves the M step one pass over the data.
class PartMoments {
 public:
  // Zeroes the sums of partCount(n, partsize) parts.
  void reset(size_t n, int partsize, int K, int dim);
  // No sums: matches nothing.
  void clear() { partsize_ = 0; }
  // Whether the sums were made for this layout.
  bool matches(size_t n, int partsize, int K, int dim) const {
    return n == n_ && partsize == partsize_ && K == K_ && dim == dim_;
  }
  int parts() const { return parts_; }
  // Part p's K weights, and its dim x K sums (component fastest).
  double* weights(int p) { return &weights_[static_cast<size_t>(p) * K_]; }
  const double* weights(int p) const { return &weights_[static_cast<size_t>(p) * K_]; }
  double* sums(int p) { return &sums_[static_cast<size_t>(p) * K_ * dim_]; }
  const double* sums(int p) const { return &sums_[static_cast<size_t>(p) * K_ * dim_]; }

 private:
  size_t n_ = 0;
  int partsize_ = 0, K_ = 0, dim_ = 0, parts_ = 0;
  std::vector<double> weights_, sums_;
};

// Components c with begin <= c < end.
struct ComponentRange {
  size_t begin = 0, end = SIZE_MAX;
};

// Adds rows begin..end, in data order, to K weights and dim x K weighted
// sums (component fastest): the sums of accumMu for components c0..c1
// (c0 a multiple of the vector width; the other entries are left alone).
void addFirstMoments(const DataRows& x, const Responsibilities& resp, size_t begin, size_t end,
                     double* weights, double* sums, size_t c0 = 0, size_t c1 = SIZE_MAX);

// One part (rows begin..end) of the scatter of each component in
// `components` about its mean, into slot `part`: the sums of accumSigma,
// in data order.
void accumSigmaAll(const DataRows& x, const Responsibilities& resp,
                   const std::vector<BayesianMultivariateGaussian*>& gaussians, size_t begin,
                   size_t end, int part, ComponentRange components = {});

// Whether `parts` parts are too few to keep a pool busy (false without
// one). Work on independent rows is then cut finer than the parts, and the
// sums of a part are cut by components into componentGroups groups of
// whole vectors: each sum still takes its data in data order, so the
// results do not change. Group g of K components, g < groups.
constexpr int kMinTasks = 16;
bool fewParts(const thread_coop* pool, int parts);
int componentGroups(const thread_coop* pool, int parts, size_t K);
ComponentRange componentGroup(size_t K, int groups, int g);

// M step of all components. With shrinkage 0, a zero prior mean and scale
// and mlOnly, each component gets the maximum-likelihood mean and
// covariance of its responsibility-weighted data and probSum = the sum of
// its responsibilities; otherwise the variational posterior. `pool` may be
// null (parts then run on the calling thread). `moments`, when made for
// these data, responsibilities and part size, replaces the first pass.
void maximizeGaussians(const DataRows& x, const Responsibilities& resp,
                       const std::vector<BayesianMultivariateGaussian*>& gaussians,
                       const GaussVector& priorMean, const GaussMatrix& priorScale,
                       thread_coop* pool, double shrinkage, double dirichlet, double priorCounts,
                       int partsize, bool mlOnly, const PartMoments* moments = nullptr);

// Every component's squared distance from rows of data, for k-means: the
// components' means side by side in vectors, each lane doing
// distanceSquared's arithmetic in its order (bit for bit the same). Holds a
// copy of the means: prepare again after they change.
class ComponentMeans {
 public:
  void prepare(const std::vector<BayesianMultivariateGaussian*>& gaussians);
  // out[(i - begin) * K + k]: the squared distance of row i from mean k.
  void squaredDistances(const DataRows& x, size_t begin, size_t end, double* out) const;

 private:
  size_t K_ = 0, dim_ = 0, blocks_ = 0;
  std::vector<double> means_;  // [block][j][lane], the last block padded
};

// Every component's log10 density at rows of data, for the E step: the
// components sit side by side in vectors and each lane does
// evaluateLog10's arithmetic in the same order, so the values are bit for
// bit evaluateLog10's. Holds a copy of the components' evaluation caches:
// prepare again after they change.
class ComponentDensities {
 public:
  void prepare(const std::vector<BayesianMultivariateGaussian*>& gaussians);
  // out[(i - begin) * K + k]: component k's density at row i.
  void evaluate(const DataRows& x, size_t begin, size_t end, double* out) const;

 private:
  size_t K_ = 0, dim_ = 0, blocks_ = 0;
  // Block after block of lanes (the last padded with copies of component
  // 0): means [block][j][lane], inverses [block][a][b][lane], normalisers
  // [block][lane].
  std::vector<double> means_, inverses_, denoms_;
};

// Copies the upper triangle onto the lower.
void symmetrizeUpper(GaussMatrix& m);
