/*
 * Fits a mixture of Gaussians to rows of data by k-means followed by alternating E and M steps,
 * then scores data against the fitted mixture in log10 space. The E step leaves a responsibility
 * matrix, and sometimes per-part sums, from which the M step re-estimates the components; mixture
 * weights follow from the components' probSum. Work on rows is cut into parts that write only
 * their own slots, while draws from the shared generator stay on the serial path. Fitting must
 * come before scoring, and a positive scoring pass before a negative one, because the second
 * builds on the lod left by the first. Numerical failures clear valid and keep the first message,
 * so callers must check valid even when nothing was thrown.
 */
#include "algo/varcal/recal/gaussian_mixture.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "algo/varcal/recal/java_random.h"
#include "base/coop.h"
#include "base/logging.h"
#include "base/profile.h"

namespace {

const Logger kLog("VarCal");

constexpr double kSqrtTwoPi = 2.5066282746310002;
constexpr double kRegularizeEps = 1e-4;

// log10 of the sum of 10^l over `l`, the largest term taken out first.
double log10SumPow10(const double* l, size_t n) {
  // Scaling by the maximum keeps the sum away from underflow: for -400 and -401 the terms become 1
  // and 0.1, giving -400 + log10(1.1), whereas 10^-400 is zero in a double. If all terms are minus
  // infinity the subtraction yields NaN, which evaluateDataPart treats as a failed datum.
  double m = -std::numeric_limits<double>::infinity();
  for (size_t k = 0; k < n; ++k) m = std::max(m, l[k]);
  double s = 0.0;
  for (size_t k = 0; k < n; ++k) s += std::pow(10.0, l[k] - m);
  return std::log10(s) + m;
}

// Half-open: end is one past the last row.
struct PartRange {
  size_t begin, end;
};

// Both ends are clamped to n, so the last part may be short and a part past the data is empty.
// With partsize 100 and n = 250, part 2 is 200..250 and part 3 is 250..250.
PartRange partRange(int p, int partsize, size_t n) {
  size_t b = static_cast<size_t>(p) * static_cast<size_t>(partsize);
  return {std::min(b, n), std::min(n, b + static_cast<size_t>(partsize))};
}

}  // namespace

// The members are set before the checks so that a refusal can name the model, and the checks run
// before any component is built.
GaussianMixtureModel::GaussianMixtureModel(int K, int d, const VBEMParams& p,
                                           JavaUtil::Random* r, thread_coop* pl, std::string name)
    : numGaussians(K),
      dim(d),
      params(p),
      rng(r),
      pool(pl),
      name_(std::move(name)) {
  auto refuse = [this](const char* what, int value) {
    throw std::invalid_argument(name_ + ": " + what + " (got " + std::to_string(value) + ")");
  };
  if (K < 1) refuse("the number of Gaussians must be at least 1", K);
  if (d < 1) refuse("the dimension must be at least 1", d);
  // At least one iteration guarantees that an E step has filled the responsibilities before
  // evaluateModelParam reads them. Likewise iter_for_marginal of at least 1 keeps the sample count
  // in evaluateDatumMarginalized above zero. Zero k-means rounds are allowed, and fitSteps handles
  // that case.
  if (p.max_iter < 1) refuse("max_iter must be at least 1", p.max_iter);
  if (p.iter_for_marginal < 1) refuse("iter_for_marginal must be at least 1", p.iter_for_marginal);
  if (p.partsize < 1) refuse("partsize must be at least 1", p.partsize);
  if (p.kmeans_iter < 0) refuse("kmeans_iter must not be negative", p.kmeans_iter);
  if (!rng) throw std::invalid_argument(name_ + ": no random generator");
  // The prior that MStep hands to maximizeGaussians: a zero mean and a diagonal matrix with 0.005
  // in each dimension.
  empiricalMu = GaussVector(d, 0.0);
  empiricalSigma = GaussMatrix(d, d, 0.0);
  for (int i = 0; i < d; ++i) empiricalSigma(i, i) = 1.0 / 200.0;
  for (int k = 0; k < K; ++k) {
    // owned_ holds the components; gaussians is a plain pointer view of the same objects in the
    // same order, valid only as long as owned_ keeps them.
    owned_.push_back(std::make_unique<BayesianMultivariateGaussian>(d, p.prior_counts, p.shrinkage,
                                                                    p.dirichlet));
    gaussians.push_back(owned_.back().get());
  }
  // Equal weights, for example log10(0.25) = -0.602 each for K = 4. They are also the baseline
  // against which the first updateMixtureWeights measures its change.
  mixtureWeightLog10.assign(static_cast<size_t>(K), std::log10(1.0 / K));
}

GaussianMixtureModel::~GaussianMixtureModel() = default;

// Only the first reason is kept, since later failures are often consequences of it. Callers that
// throw afterwards use errorText_, so they report that first cause too.
void GaussianMixtureModel::invalidate(const std::string& why) {
  if (errorText_.empty()) errorText_ = name_ + ": " + why;
  valid = false;
}

bool GaussianMixtureModel::checkComponent(size_t k, const char* step) {
  const BayesianMultivariateGaussian& g = *gaussians[k];
  repairs_ += g.repairs();
  if (g.error.empty()) return true;
  std::string where = "component " + std::to_string(k) + ", " + step;
  // iteration_ is -1 outside the EM loop, which drops the suffix. Inside it a message reads like
  // "component 3, E step of iteration 2: ...".
  if (iteration_ >= 0) where += " of iteration " + std::to_string(iteration_);
  invalidate(where + ": " + g.error);
  return false;
}

// Lock-free minimum, so that the lowest index noted wins whatever the thread timing. If 12 is
// offered while 40 is stored but another thread stores 7 first, the failed exchange reloads 7 into
// seen and the loop ends without overwriting it.
void GaussianMixtureModel::noteBadDatum(size_t i) {
  size_t seen = firstBadDatum_.load();
  while (i < seen && !firstBadDatum_.compare_exchange_weak(seen, i)) {
  }
}

void GaussianMixtureModel::kmeansAssign(const DataRows& x) {
  const size_t n = x.size();
  const int parts = partCount(n, params.partsize);
  // -1 means no component: it remains the answer for a row whose distances are all NaN or not
  // below DBL_MAX. kmeansUpdate and fitSteps both test for it.
  kmeansNearest.assign(n, -1);
  ComponentMeans means;
  // Copies the current means into lane order, so it has to run after the last change to mu and
  // before the tasks that read the copy.
  means.prepare(gaussians);
  // Rows are independent: with few parts they are cut finer for the pool.
  const size_t chunk = fewParts(pool, parts) ? std::max<size_t>(1, (n + kMinTasks - 1) / kMinTasks)
                           : static_cast<size_t>(params.partsize);
  coop_task_group tasks(pool);
  tasks.parallel_chunks(n, chunk, [&](size_t first, size_t end) {
    const PartRange r{first, end};
    constexpr size_t kBlock = 128;
    const size_t K = gaussians.size();
    std::vector<double> dist(kBlock * K);
    for (size_t b = r.begin; b < r.end; b += kBlock) {
      const size_t e = std::min(r.end, b + kBlock);
      means.squaredDistances(x, b, e, dist.data());
      for (size_t i = b; i < e; ++i) {
        const double* d = &dist[(i - b) * K];
        double best = DBL_MAX;
        int nearest = -1;
        for (size_t k = 0; k < K; ++k) {
          // The strict comparison gives ties to the lowest component index and never accepts a NaN
          // distance.
          if (d[k] < best) {
            best = d[k];
            nearest = static_cast<int>(k);
          }
        }
        // Chunks cover disjoint rows, so each element has a single writer and needs no lock.
        kmeansNearest[i] = nearest;
      }
    }
  });
}

// Replaces each mean by the average of the rows kmeansAssign gave it, so the assignment must be
// complete first: the old means are zeroed here to serve as accumulators.
void GaussianMixtureModel::kmeansUpdate(const DataRows& x) {
  const size_t n = x.size();
  const size_t K = gaussians.size();
  const int parts = partCount(n, params.partsize);
  std::vector<int64_t> counts(K, 0);
  for (BayesianMultivariateGaussian* g : gaussians) std::fill(g->mu.begin(), g->mu.end(), 0.0);
  // Per part: K sums of dim values and K counts, filled at the end of the
  // part from its own buffers (neighbouring slots share cache lines).
  std::vector<std::vector<double>> partSums(static_cast<size_t>(parts));
  std::vector<std::vector<int64_t>> partCounts(static_cast<size_t>(parts));
  coop_task_group tasks(pool);
  tasks.parallel_chunks(static_cast<size_t>(parts), 1, [&](size_t p, size_t) {
    PartRange r = partRange(static_cast<int>(p), params.partsize, n);
    std::vector<double> sums(K * dim, 0.0);
    std::vector<int64_t> cnt(K, 0);
    for (size_t i = r.begin; i < r.end; ++i) {
      const int k = kmeansNearest[i];
      if (k < 0) continue;
      ++cnt[static_cast<size_t>(k)];
      const double* xi = x.row(i);
      double* s = &sums[static_cast<size_t>(k) * dim];
      for (int j = 0; j < dim; ++j) s[j] += xi[j];
    }
    partSums[p] = std::move(sums);
    partCounts[p] = std::move(cnt);
  });
  // Parts are merged serially in part order, so the floating-point sums do not depend on which
  // thread finished first. They do depend on partsize, which decides where the partial sums are
  // cut.
  for (int p = 0; p < parts; ++p) {
    for (size_t k = 0; k < K; ++k) {
      for (int j = 0; j < dim; ++j) gaussians[k]->mu[j] += partSums[static_cast<size_t>(p)][k * dim + j];
      counts[k] += partCounts[static_cast<size_t>(p)][k];
    }
  }
  for (size_t k = 0; k < K; ++k) {
    if (counts[k] > 0) {
      for (int j = 0; j < dim; ++j) gaussians[k]->mu[j] /= static_cast<double>(counts[k]);
    } else {
      // A component with no rows would divide by zero, so it gets a new random mean instead. This
      // runs in component order on the calling thread, which keeps the sequence of draws
      // reproducible.
      gaussians[k]->initRandomMu(*rng);
    }
  }
}

// With n = 0 neither step runs and kmeansNearest keeps whatever it held, so it must not be read
// for this data.
void GaussianMixtureModel::kmeans(const DataRows& x, int n) {
  for (int i = 0; i < n; ++i) {
    kmeansAssign(x);
    kmeansUpdate(x);
  }
}

void GaussianMixtureModel::initRandomModel(const DataRows& x, int iterations) {
  PROFILE_SCOPE(t, "VBEM::initRandomModel");
  // The order of draws is part of the result: means for all components, then any re-seeding inside
  // k-means, then the sigmas. Reordering these would give another model from the same seed.
  for (BayesianMultivariateGaussian* g : gaussians) g->initRandomMu(*rng);
  kmeans(x, iterations);
  for (BayesianMultivariateGaussian* g : gaussians) {
    g->probSum = 1.0 / numGaussians;
    g->initRandomSigma(*rng);
  }
}

void GaussianMixtureModel::EStep(const DataRows& x) {
  PROFILE_SCOPE(t, "VBEM::EStep");
  const size_t n = x.size();
  const size_t K = gaussians.size();
  double s = 0.0;
  // The total over all components goes into each component's denominator, so it has to be complete
  // before the loop below starts.
  for (BayesianMultivariateGaussian* g : gaussians) s += g->hp_lambda;
  for (size_t k = 0; k < K; ++k) {
    gaussians[k]->precomputeDenominatorForVariationalBayes(s);
    if (!checkComponent(k, "E step")) return;
  }
  // Takes a copy of the means, inverse matrices and denominators, hence after the precomputation
  // above. Preparing earlier would score rows with the previous iteration's values.
  densities_.prepare(gaussians);
  if (responsibility.size() != n || responsibility.components() != static_cast<int>(K))
    responsibility.resize(n, static_cast<int>(K));
  const int parts = partCount(n, params.partsize);
  firstBadDatum_ = SIZE_MAX;
  // Rows are computed into a small buffer and copied out in blocks: stores
  // that miss the cache, interleaved with the loads of the next rows,
  // stall them.
  constexpr size_t kBlock = 128;
  // Turns a block of log10 densities into responsibilities that sum to 1 per row. Densities -400
  // and -401 give m = -400, scaled terms 1 and 0.1, total 1.1, and so 0.909 and 0.091.
  auto rowsOf = [this, &x, K](size_t b, size_t e, double* block) {
    densities_.evaluate(x, b, e, block);
    for (size_t i = b; i < e; ++i) {
      double* l = block + (i - b) * K;
      double m = -std::numeric_limits<double>::infinity();
      for (size_t k = 0; k < K; ++k) m = std::max(m, l[k]);
      double total = 0.0;
      for (size_t k = 0; k < K; ++k) {
        l[k] = std::pow(10.0, l[k] - m);
        total += l[k];
      }
      for (size_t k = 0; k < K; ++k) l[k] /= total;
      // Both values are tested because std::max skips a NaN in l[k], leaving m finite while total
      // becomes NaN. The row is only noted here; the model is invalidated once the tasks are done.
      if (!std::isfinite(m) || !std::isfinite(total)) noteBadDatum(i);
    }
    std::copy_n(block, (e - b) * K, responsibility.row(b));
  };
  coop_task_group tasks(pool);
  if (fewParts(pool, parts)) {
    // Too few parts to keep the pool busy: the rows are cut finer (they
    // are independent) and the M step sums the moments itself, by groups
    // of components.
    responsibilityMoments.clear();
    // Rounded up, so there are at most kMinTasks chunks; the lower bound of 1 keeps the chunk size
    // valid when n is 0.
    const size_t chunk = std::max<size_t>(1, (n + kMinTasks - 1) / kMinTasks);
    tasks.parallel_chunks(n, chunk, [&](size_t c, size_t ce) {
      PROFILE_SCOPE(tc, "EStep_compute");
      std::vector<double> block(kBlock * K);
      for (size_t b = c; b < ce; b += kBlock) rowsOf(b, std::min(ce, b + kBlock), block.data());
    });
  } else {
    responsibilityMoments.reset(n, params.partsize, static_cast<int>(K), dim);
    tasks.parallel_chunks(static_cast<size_t>(parts), 1, [&](size_t part, size_t) {
      const int p = static_cast<int>(part);
      PartRange r = partRange(p, params.partsize, n);
      PROFILE_SCOPE(tc, "EStep_compute");
      // While a block is in the cache its first moments are summed for
      // the M step (into buffers of the part's own: the slots of
      // neighbouring parts share cache lines).
      std::vector<double> block(kBlock * K), weights(K, 0.0), sums(K * dim, 0.0);
      for (size_t b = r.begin; b < r.end; b += kBlock) {
        const size_t e = std::min(r.end, b + kBlock);
        rowsOf(b, e, block.data());
        // Reads the rows back from responsibility, so it must follow rowsOf, which copies the
        // block there. Blocks are added in row order, which fixes the rounding of the sums.
        addFirstMoments(x, responsibility, b, e, weights.data(), sums.data());
      }
      std::copy(weights.begin(), weights.end(), responsibilityMoments.weights(p));
      std::copy(sums.begin(), sums.end(), responsibilityMoments.sums(p));
    });
  }
  if (firstBadDatum_ != SIZE_MAX) {
    invalidate("E step of iteration " + std::to_string(iteration_) + ": datum " +
               std::to_string(firstBadDatum_.load()) + " has no finite density under any component");
  }
}

// Works on the responsibilities and moments of the latest EStep over the same rows, so it must not
// run without one. The moments are empty when that step cut the rows finer.
void GaussianMixtureModel::MStep(const DataRows& x) {
  PROFILE_SCOPE(t, "VBEM::MStep");
  maximizeGaussians(x, responsibility, gaussians, empiricalMu, empiricalSigma, pool,
                    params.shrinkage, params.dirichlet, params.prior_counts, params.partsize, false,
                    &responsibilityMoments);
  // The variational scale matrix is the covariance times hp_a (the E step
  // uses hp_a sigma^-1 as the precision): floored in those units. Without
  // the floor, a component on an annotation that is one value at most
  // sites (a rank sum of 0, MQ at its cap) narrows step by step until
  // that dimension alone outweighs all others in every score.
  for (BayesianMultivariateGaussian* g : gaussians) g->floorDiagonal(params.min_variance * g->hp_a);
}

// Normalises the components' probSum into log10 weights and returns the summed absolute change,
// the convergence measure of fitSteps. With probSum 30 and 10 and equal old weights, the new
// weights are log10(0.75) and log10(0.25), and the result is 0.176 + 0.301 = 0.477.
double GaussianMixtureModel::updateMixtureWeights() {
  const size_t K = gaussians.size();
  double total = 0.0;
  for (BayesianMultivariateGaussian* g : gaussians) total += g->probSum;
  std::vector<double> a(K);
  double m = -std::numeric_limits<double>::infinity();
  for (size_t k = 0; k < K; ++k) {
    a[k] = std::log10(gaussians[k]->probSum / total);
    m = std::max(m, a[k]);
  }
  double t = 0.0;
  for (size_t k = 0; k < K; ++k) {
    a[k] = std::pow(10.0, a[k] - m);
    t += a[k];
  }
  double delta = 0.0;
  for (size_t k = 0; k < K; ++k) {
    double w = std::log10(a[k] / t);
    delta += std::fabs(mixtureWeightLog10[k] - w);
    mixtureWeightLog10[k] = w;
  }
  return delta;
}

// Re-estimates the components from the last E step's responsibilities with the prior mean, matrix,
// shrinkage and counts all zero, so the model used for scoring is not pulled towards the prior.
// Here the variance floor is applied without the hp_a factor of MStep.
void GaussianMixtureModel::evaluateModelParam(const DataRows& x) {
  PROFILE_SCOPE(t, "VBEM::evaluateModelParam");
  GaussVector zeroMu(dim, 0.0);
  GaussMatrix zeroSigma(dim, dim, 0.0);
  maximizeGaussians(x, responsibility, gaussians, zeroMu, zeroSigma, pool, 0.0, 0.0, 0.0,
                    params.partsize, true, &responsibilityMoments);
  for (BayesianMultivariateGaussian* g : gaussians) {
    g->regularize(kRegularizeEps);
    g->floorDiagonal(params.min_variance);
  }
  updateMixtureWeights();
}

void GaussianMixtureModel::fitSteps(const std::vector<Datum*>& data, const DataRows& x) {
  iteration_ = -1;
  initRandomModel(x, params.kmeans_iter);
  // Without k-means rounds there are no assignments to index. The pointers refer to components of
  // this model, so they must not be used after it is destroyed.
  if (params.kmeans_iter > 0) {
    for (size_t i = 0; i < data.size(); ++i) {
      const int k = kmeansNearest[i];
      data[i]->nearest = k < 0 ? nullptr : gaussians[static_cast<size_t>(k)];
    }
  }
  if (trace) {
    fputs("Model after random init\n", trace);
    print(trace);
  }
  for (int i = 0; i < params.max_iter; ++i) {
    iteration_ = i;
    EStep(x);
    // Leaves quietly with the reason recorded: fit does not throw on this path, and the M step
    // never sees unusable responsibilities.
    if (!valid) return;
    MStep(x);
    double delta = updateMixtureWeights();
    if (trace) fprintf(trace, "iter %d: mixture weight delta %.5f\n", i, delta);
    // i counts from 0, so min_iter = 5 allows the first stop at i = 4, after five full rounds.
    if (i >= params.min_iter - 1 && delta < params.prob_tol) break;
  }
  iteration_ = -1;
  evaluateModelParam(x);
  if (trace) {
    fputs("Model after EM\n", trace);
    print(trace);
  }
}

// Vectors longer than dim are accepted, and an empty missing vector is accepted as well. For dim =
// 8, ten values pass and seven throw.
void GaussianMixtureModel::checkShapes(const std::vector<Datum*>& data) const {
  const size_t need = static_cast<size_t>(dim);
  for (size_t i = 0; i < data.size(); ++i) {
    const Datum& d = *data[i];
    if (d.values.size() < need || (!d.missing.empty() && d.missing.size() < need))
      throw std::invalid_argument(name_ + ": datum " + std::to_string(i) + " has " +
                                  std::to_string(d.values.size()) + " values and " +
                                  std::to_string(d.missing.size()) + " missing flags for " +
                                  std::to_string(dim) + " annotations");
  }
}

void GaussianMixtureModel::fit(const std::vector<Datum*>& data) {
  // Outside the try block on purpose of its exception type: a badly shaped datum surfaces as
  // invalid_argument and leaves the model's state alone, whereas failures below invalidate it and
  // surface as runtime_error.
  checkShapes(data);
  try {
    const DataRows x(data, dim);
    fitSteps(data, x);
  } catch (const std::exception& e) {
    std::string step = iteration_ >= 0 ? "fit, iteration " + std::to_string(iteration_) : "fit";
    invalidate(step + ": " + e.what());
    throw std::runtime_error(errorText_);
  }
  iteration_ = -1;
  if (repairs_ > 0)
    kLog.log(LOG_WARN, "%s: %d covariance repairs (ridge added to a diagonal) while fitting",
             name_.c_str(), repairs_);
}

void GaussianMixtureModel::precomputeForEvaluation() {
  for (size_t k = 0; k < gaussians.size(); ++k) {
    gaussians[k]->precomputeDenominatorForEvaluation();
    if (!checkComponent(k, "evaluation caches")) break;
  }
  evaluated = true;
}

double GaussianMixtureModel::evaluateDatum(Datum& d, JavaUtil::Random& r) const {
  // A single missing flag sends the datum to sampling. Complete data never touch the generator, so
  // the number of draws depends on which data have gaps.
  for (bool m : d.missing)
    if (m) return evaluateDatumMarginalized(d, r);
  const size_t K = gaussians.size();
  // Up to 16 components fit on the stack, which spares an allocation per datum.
  double stackBuf[16] = {};
  std::vector<double> heapBuf;
  double* l = stackBuf;
  if (K > 16) {
    heapBuf.resize(K);
    l = heapBuf.data();
  }
  for (size_t k = 0; k < K; ++k) l[k] = mixtureWeightLog10[k] + gaussians[k]->evaluateDatumLog10(d);
  return log10SumPow10(l, K);
}

// Averages the mixture density over random fillings of the missing dimensions and returns its
// log10. The draws are written into d.values and stay there afterwards, so one datum must not be
// scored by two threads at once.
double GaussianMixtureModel::evaluateDatumMarginalized(Datum& d, JavaUtil::Random& r) const {
  const int T = params.iter_for_marginal;
  std::vector<int> missingAt;
  for (int j = 0; j < dim; ++j)
    if (d.isMissing(static_cast<size_t>(j))) missingAt.push_back(j);
  const size_t K = gaussians.size();
  std::vector<double> l(K);
  double sum = 0.0;
  int64_t samples = 0;
  // The same average kept in log10 space, for when 10^m underflows.
  double logMax = -std::numeric_limits<double>::infinity(), logScaled = 0.0;
  auto sample = [&] {
    double m = -std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < K; ++k) {
      l[k] = mixtureWeightLog10[k] + gaussians[k]->evaluateDatumLog10(d);
      m = std::max(m, l[k]);
    }
    double s = 0.0;
    for (size_t k = 0; k < K; ++k) s += std::pow(10.0, l[k] - m);
    sum += std::pow(10.0, m) * s;
    ++samples;
    double L = m + std::log10(s);
    // logScaled is the running sum divided by 10^logMax and is rescaled when a larger term
    // arrives. After L = -400 it is 1; L = -399 then makes it 0.1 + 1 = 1.1 with logMax = -399,
    // and the average is -399 + log10(1.1) - log10(2).
    if (L > logMax) {
      logScaled = logScaled * std::pow(10.0, logMax - L) + 1.0;
      logMax = L;
    } else if (L > -std::numeric_limits<double>::infinity()) {
      logScaled += std::pow(10.0, L - logMax);
    }
  };
  // Mode 0 redraws one missing dimension at a time while the others keep their current values; the
  // other mode redraws all of them for each sample. With T = 20 and three missing, both take 60
  // samples, but from 60 and 180 draws.
  if (params.iter_for_marginal_mode == 0) {
    for (int j : missingAt) {
      for (int t = 0; t < T; ++t) {
        d.values[static_cast<size_t>(j)] = params.missing_sd * r.nextGaussian();
        sample();
      }
    }
  } else {
    int64_t v = 0;
    for (bool m : d.missing) v += m ? 1 : 0;
    for (int64_t t = 0; t < T * v; ++t) {
      for (int j : missingAt) d.values[static_cast<size_t>(j)] = params.missing_sd * r.nextGaussian();
      sample();
    }
  }
  const double n = static_cast<double>(samples);
  if (samples == 0 || std::isnan(sum)) return std::nan("");
  // The plain sum is preferred while it is positive and finite; the log10 version takes over when
  // it has underflowed to zero or overflowed.
  if (sum > 0.0 && std::isfinite(sum)) return std::log10(sum / n);
  if (logScaled > 0.0) return logMax + std::log10(logScaled) - std::log10(n);
  return -std::numeric_limits<double>::infinity();
}

// Uses only the mean and diagonal entry of dimension j. A missing value gives NaN, which
// findCulprit skips, and no sampling takes place, so the datum stays unchanged.
double GaussianMixtureModel::evaluateDatumInOneDimension(const Datum& d, int j) const {
  if (d.isMissing(static_cast<size_t>(j))) return std::nan("");
  const double x = d.values[static_cast<size_t>(j)];
  const size_t K = gaussians.size();
  double stackBuf[16] = {};
  std::vector<double> heapBuf;
  double* l = stackBuf;
  if (K > 16) {
    heapBuf.resize(K);
    l = heapBuf.data();
  }
  for (size_t k = 0; k < K; ++k) {
    const double s = gaussians[k]->sigma(j, j);
    const double u = (x - gaussians[k]->mu[j]) / s;
    l[k] = mixtureWeightLog10[k] + u * u * kMinusHalfLog10E - std::log10(kSqrtTwoPi * s);
  }
  return log10SumPow10(l, K);
}

void GaussianMixtureModel::evaluateDataPart(const std::vector<Datum*>& data, size_t begin,
                                            size_t end, bool negative, JavaUtil::Random& r) {
  if (begin >= end || !valid) return;
  for (size_t i = begin; i < end && valid; ++i) {
    Datum& d = *data[i];
    double x = evaluateDatum(d, r);
    if (std::isnan(x)) {
      noteBadDatum(i);
      valid = false;
      return;
    }
    // The first pass stores the log10 density; the negative pass turns it into prior + positive -
    // negative. With lod -2, prior -3 and x = -5 the result is (-3 + 5) - 2 = 0.
    if (!negative) {
      d.lod = x;
    } else if (std::fabs(d.lod) > DBL_MAX) {
      // An infinite lod from the first pass cannot be combined with x, so it is replaced by a
      // random value between one and two times min_accept_lod.
      d.lod = params.min_accept_lod * (1.0 + r.nextDouble());
    } else {
      d.lod = (d.prior - x) + d.lod;
    }
  }
}

void GaussianMixtureModel::evaluateData(const std::vector<Datum*>& data, bool negative) {
  PROFILE_SCOPE(t, "VBEM::evaluateData");
  checkShapes(data);
  try {
    // Only the first call builds the caches; later calls reuse them. If building fails, valid is
    // false and evaluateDataPart returns without scoring.
    if (!evaluated) precomputeForEvaluation();
    if (trace) fprintf(trace, "evaluating %lu variants\n", static_cast<unsigned long>(data.size()));
    const size_t n = data.size();
    const int parts = partCount(n, params.partsize);
    firstBadDatum_ = SIZE_MAX;
    // One cache line per generator: the parts draw from them concurrently.
    struct alignas(64) PartRandom {
      JavaUtil::Random r;
    };
    std::vector<PartRandom> gens;
    if (params.consistent) {
      // One generator in data order: the same draws as a serial pass.
      coop_task_group here(nullptr);
      here.parallel_chunks(static_cast<size_t>(parts), 1, [&](size_t p, size_t) {
        PartRange r = partRange(static_cast<int>(p), params.partsize, n);
        evaluateDataPart(data, r.begin, r.end, negative, *rng);
      });
    } else {
      // Each part gets a generator of its own, seeded from one draw of the
      // run's generator and the part number.
      const int32_t h = static_cast<int32_t>(static_cast<uint64_t>(rng->nextLong()));
      // Unsigned arithmetic makes overflow wrap in a defined way. Seeds depend on the draw and the
      // part number alone, so the scores vary with partsize but not with the number of threads.
      const uint32_t base = static_cast<uint32_t>(h >> 2) + (static_cast<uint32_t>(h) << 6) +
                            0x9E3779B9u;
      gens.reserve(static_cast<size_t>(parts));
      for (int p = 0; p < parts; ++p) {
        const int32_t seed =
            static_cast<int32_t>((base + static_cast<uint32_t>(p)) ^ static_cast<uint32_t>(h));
        gens.push_back(PartRandom{JavaUtil::Random(static_cast<int64_t>(seed))});
      }
      coop_task_group tasks(pool);
      tasks.parallel_chunks(static_cast<size_t>(parts), 1, [&](size_t p, size_t) {
        PartRange r = partRange(static_cast<int>(p), params.partsize, n);
        evaluateDataPart(data, r.begin, r.end, negative, gens[p].r);
      });
    }
  } catch (const std::exception& e) {
    invalidate(std::string("evaluateData: ") + e.what());
    throw std::runtime_error(errorText_);
  }
  if (!valid && firstBadDatum_ != SIZE_MAX)
    invalidate("evaluateData: datum " + std::to_string(firstBadDatum_.load()) + " scored NaN");
}

void GaussianMixtureModel::print(FILE* f) const {
  fputs("GaussianMixtureModel: \n", f);
  std::vector<std::pair<double, int>> order;
  for (size_t k = 0; k < gaussians.size(); ++k)
    order.emplace_back(mixtureWeightLog10[k], static_cast<int>(k));
  // Sorted ascending and walked backwards, so the heaviest component prints first and equal
  // weights print the higher index first.
  std::sort(order.begin(), order.end());
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    fprintf(f, "Gaussians[%d]:\n", it->second);
    fprintf(f, "    mixtureWeightLog10 = %f\n", it->first);
    gaussians[static_cast<size_t>(it->second)]->print(f, "    ");
  }
}

// Stores in each datum the dimension that favours the bad model most strongly over the good one.
// Loop bound, part size and pool come from good, so bad must cover at least the same dimensions.
void findCulprit(const std::vector<Datum*>& data, const GaussianMixtureModel& good,
                 const GaussianMixtureModel& bad) {
  PROFILE_SCOPE(t, "findCulprit");
  const size_t n = data.size();
  const int partsize = good.params.partsize;
  const int parts = partCount(n, partsize);
  // Rows are independent: with few parts they are cut finer for the pool.
  const size_t chunk = fewParts(good.pool, parts) ? std::max<size_t>(1, (n + kMinTasks - 1) / kMinTasks)
                                                  : static_cast<size_t>(partsize);
  coop_task_group tasks(good.pool);
  tasks.parallel_chunks(n, chunk, [&](size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) {
      double best = DBL_MAX;
      int c = -1;
      for (int j = 0; j < good.dim; ++j) {
        double g = good.evaluateDatumInOneDimension(*data[i], j);
        double b = bad.evaluateDatumInOneDimension(*data[i], j);
        // Differences of 1 for dimension 0 (-1 against -2) and -3 for dimension 1 (-4 against -1)
        // select dimension 1. Ties keep the lower dimension, and a datum with no usable dimension
        // gets -1.
        if (!std::isnan(g) && !std::isnan(b) && g - b < best) {
          best = g - b;
          c = j;
        }
      }
      data[i]->culprit = c;
    }
  });
}
