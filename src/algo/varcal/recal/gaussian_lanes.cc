// The passes of a fit over its rows with the components side by side in
// vectors: k-means distances, E step densities, and the M step's sums. Each
// lane does one component's scalar arithmetic (that of distanceSquared,
// evaluateLog10, accumMu, accumSigma) in the same order, so the results are
// bit for bit those of the one-component code (gaussian.cc). Both files are
// built without fused multiply-add contraction (src/CMakeLists.txt), which
// would round a lane and its scalar twin differently on targets with FMA.

#include <algorithm>
#include <cstring>
#include <vector>

#include "algo/varcal/recal/gaussian.h"
#include "base/profile.h"

namespace {

// Components per vector.
constexpr size_t kLanes = 2;
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));

Lanes loadLanes(const double* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void storeLanes(double* p, Lanes v) { std::memcpy(p, &v, sizeof v); }
Lanes splat(double x) {
  Lanes v;
  for (size_t l = 0; l < kLanes; ++l) v[l] = x;
  return v;
}

double* raw(GaussMatrix& m) { return m.data().data(); }
const double* raw(const GaussVector& v) { return v.data().data(); }

}  // namespace

void PartMoments::reset(size_t n, int partsize, int K, int dim) {
  n_ = n;
  partsize_ = partsize;
  K_ = K;
  dim_ = dim;
  parts_ = partCount(n, partsize);
  weights_.assign(static_cast<size_t>(parts_) * K, 0.0);
  sums_.assign(static_cast<size_t>(parts_) * K * dim, 0.0);
}

namespace {

// Rows are taken in chunks that stay in the first-level cache while every
// block of components runs over them: the accumulators of one block then
// stay in registers for a whole chunk.
constexpr size_t kChunkRows = 128;

// DIM is the dimension when known at compile time (0: x.dim()).
template <size_t DIM>
void addFirstMomentsLanes(const DataRows& x, const Responsibilities& resp, size_t begin,
                          size_t end, double* weights, double* sums, size_t c0, size_t c1) {
  const size_t K = static_cast<size_t>(resp.components());
  const size_t full = c0 + (c1 - c0) / kLanes * kLanes;
  const size_t dim = DIM ? DIM : static_cast<size_t>(x.dim());
  Lanes fixed[DIM ? DIM : 1];
  std::vector<Lanes> heap(DIM ? 0 : dim);
  Lanes* acc = DIM ? fixed : heap.data();
  for (size_t cb = begin; cb < end; cb += kChunkRows) {
    const size_t ce = std::min(end, cb + kChunkRows);
    for (size_t c = c0; c < full; c += kLanes) {
      Lanes w = loadLanes(weights + c);
      for (size_t j = 0; j < dim; ++j) acc[j] = loadLanes(sums + j * K + c);
      for (size_t i = cb; i < ce; ++i) {
        const Lanes r = loadLanes(resp.row(i) + c);
        const double* xi = x.row(i);
        w += r;
#pragma GCC unroll 8
        for (size_t j = 0; j < dim; ++j) acc[j] += r * splat(xi[j]);
      }
      storeLanes(weights + c, w);
      for (size_t j = 0; j < dim; ++j) storeLanes(sums + j * K + c, acc[j]);
    }
    for (size_t c = full; c < c1; ++c) {
      for (size_t i = cb; i < ce; ++i) {
        const double r = resp.row(i)[c];
        const double* xi = x.row(i);
        weights[c] += r;
        for (size_t j = 0; j < dim; ++j) sums[j * K + c] += r * xi[j];
      }
    }
  }
}

}  // namespace

// Each accumulator takes its data in data order; the order in which the
// accumulators are visited does not matter.
void addFirstMoments(const DataRows& x, const Responsibilities& resp, size_t begin, size_t end,
                     double* weights, double* sums, size_t c0, size_t c1) {
  c1 = std::min(c1, static_cast<size_t>(resp.components()));
  if (c0 >= c1) return;
  switch (x.dim()) {
    case 1: return addFirstMomentsLanes<1>(x, resp, begin, end, weights, sums, c0, c1);
    case 2: return addFirstMomentsLanes<2>(x, resp, begin, end, weights, sums, c0, c1);
    case 3: return addFirstMomentsLanes<3>(x, resp, begin, end, weights, sums, c0, c1);
    case 4: return addFirstMomentsLanes<4>(x, resp, begin, end, weights, sums, c0, c1);
    case 5: return addFirstMomentsLanes<5>(x, resp, begin, end, weights, sums, c0, c1);
    case 6: return addFirstMomentsLanes<6>(x, resp, begin, end, weights, sums, c0, c1);
    case 7: return addFirstMomentsLanes<7>(x, resp, begin, end, weights, sums, c0, c1);
    case 8: return addFirstMomentsLanes<8>(x, resp, begin, end, weights, sums, c0, c1);
    default: return addFirstMomentsLanes<0>(x, resp, begin, end, weights, sums, c0, c1);
  }
}

bool fewParts(const thread_coop* pool, int parts) { return pool && parts < kMinTasks; }

int componentGroups(const thread_coop* pool, int parts, size_t K) {
  const int blocks = static_cast<int>((K + kLanes - 1) / kLanes);
  if (!fewParts(pool, parts) || parts < 1) return 1;
  return std::min(blocks, (kMinTasks + parts - 1) / parts);
}

ComponentRange componentGroup(size_t K, int groups, int g) {
  const size_t blocks = (K + kLanes - 1) / kLanes;
  const size_t b0 = blocks * static_cast<size_t>(g) / static_cast<size_t>(groups);
  const size_t b1 = blocks * static_cast<size_t>(g + 1) / static_cast<size_t>(groups);
  return {std::min(K, b0 * kLanes), std::min(K, b1 * kLanes)};
}

// The part functions sum into buffers of their own and copy them into the
// slots at the end: the slots of neighbouring parts share cache lines, and
// writing them datum by datum from several threads would serialise the
// parts. Starting from zero in the same order, the sums are the same.
namespace {

// Rows begin..end of the scatter sums of the components in whole lane
// blocks: blk block of `means` and `scatter` (dim and dim x dim vectors,
// block after block). DIM is the dimension when known at compile time
// (0: x.dim()), which lets the compiler keep a datum's differences in
// registers.
template <size_t DIM>
void addScatterLanes(const DataRows& x, const Responsibilities& resp, size_t begin, size_t end,
                     size_t c0, size_t blocks, const Lanes* means, Lanes* scatter) {
  const size_t dim = DIM ? DIM : static_cast<size_t>(x.dim());
  Lanes fixed[DIM ? DIM : 1];
  std::vector<Lanes> heap(DIM ? 0 : dim);
  Lanes* dl = DIM ? fixed : heap.data();
  for (size_t i = begin; i < end; ++i) {
    const double* xi = x.row(i);
    const double* ri = resp.row(i);
    for (size_t blk = 0; blk < blocks; ++blk) {
      const Lanes r = loadLanes(ri + c0 + blk * kLanes);
      const Lanes* m = means + blk * dim;
      Lanes* o = scatter + blk * dim * dim;
      for (size_t j = 0; j < dim; ++j) dl[j] = splat(xi[j]) - m[j];
#pragma GCC unroll 8
      for (size_t a = 0; a < dim; ++a) {
        const Lanes da = dl[a] * r;
#pragma GCC unroll 8
        for (size_t b = a; b < dim; ++b) o[a * dim + b] += da * dl[b];
      }
    }
  }
}

}  // namespace

void accumSigmaAll(const DataRows& x, const Responsibilities& resp,
                   const std::vector<BayesianMultivariateGaussian*>& gaussians, size_t begin,
                   size_t end, int part, ComponentRange components) {
  PROFILE_SCOPE(t, "accumSigma_compute");
  const size_t c0 = components.begin, c1 = std::min(components.end, gaussians.size());
  if (c0 >= c1) return;
  const size_t blocks = (c1 - c0) / kLanes, full = c0 + blocks * kLanes;
  const size_t p = static_cast<size_t>(part);
  const size_t dim = static_cast<size_t>(x.dim());
  const size_t dd = dim * dim;
  // Components c0.. in lane blocks: means[blk * dim + j], scatter[blk * dd +
  // a * dim + b] (b >= a); the rest one by one: tailScatter[(c - full) * dd
  // + ...].
  std::vector<Lanes> means(blocks * dim), scatter(blocks * dd, splat(0.0));
  std::vector<double> tailScatter((c1 - full) * dd, 0.0), d(dim);
  for (size_t c = c0; c < full; ++c)
    for (size_t j = 0; j < dim; ++j)
      means[(c - c0) / kLanes * dim + j][(c - c0) % kLanes] = gaussians[c]->mu[j];
  switch (dim) {
#define KORV_SCATTER_DIM(D)                                                                 \
  case D:                                                                                   \
    addScatterLanes<D>(x, resp, begin, end, c0, blocks, means.data(), scatter.data());     \
    break;
    KORV_SCATTER_DIM(1)
    KORV_SCATTER_DIM(2)
    KORV_SCATTER_DIM(3)
    KORV_SCATTER_DIM(4)
    KORV_SCATTER_DIM(5)
    KORV_SCATTER_DIM(6)
    KORV_SCATTER_DIM(7)
    KORV_SCATTER_DIM(8)
#undef KORV_SCATTER_DIM
    default:
      addScatterLanes<0>(x, resp, begin, end, c0, blocks, means.data(), scatter.data());
  }
  for (size_t c = full; c < c1; ++c) {
    const double* m = raw(gaussians[c]->mu);
    double* o = &tailScatter[(c - full) * dd];
    for (size_t i = begin; i < end; ++i) {
      const double* xi = x.row(i);
      const double r = resp.row(i)[c];
      for (size_t j = 0; j < dim; ++j) d[j] = xi[j] - m[j];
      for (size_t a = 0; a < dim; ++a) {
        const double da = d[a] * r;
        for (size_t b = a; b < dim; ++b) o[a * dim + b] += da * d[b];
      }
    }
  }
  for (size_t c = c0; c < c1; ++c) {
    double* o = raw(gaussians[c]->partSigma[p]);
    for (size_t e = 0; e < dd; ++e)
      o[e] = c < full ? scatter[(c - c0) / kLanes * dd + e][(c - c0) % kLanes]
                      : tailScatter[(c - full) * dd + e];
  }
}

void ComponentMeans::prepare(const std::vector<BayesianMultivariateGaussian*>& gaussians) {
  K_ = gaussians.size();
  dim_ = K_ ? static_cast<size_t>(gaussians[0]->dim) : 0;
  blocks_ = (K_ + kLanes - 1) / kLanes;
  means_.assign(blocks_ * dim_ * kLanes, 0.0);
  for (size_t c = 0; c < blocks_ * kLanes; ++c) {
    const MultivariateGaussian& g = *gaussians[c < K_ ? c : 0];
    for (size_t j = 0; j < dim_; ++j) means_[(c / kLanes * dim_ + j) * kLanes + c % kLanes] = g.mu[j];
  }
}

namespace {

// DIM is the dimension when known at compile time (0: at run time).
template <size_t DIM>
void distancesLanes(const DataRows& x, size_t begin, size_t end, size_t K, size_t blocks,
                    const double* means, double* out) {
  const size_t dim = DIM ? DIM : static_cast<size_t>(x.dim());
  for (size_t i = begin; i < end; ++i) {
    const double* xi = x.row(i);
    double* o = out + (i - begin) * K;
    for (size_t blk = 0; blk < blocks; ++blk) {
      const double* m = means + blk * dim * kLanes;
      Lanes s = splat(0.0);
#pragma GCC unroll 8
      for (size_t j = 0; j < dim; ++j) {
        const Lanes d = loadLanes(m + j * kLanes) - splat(xi[j]);
        s += d * d;
      }
      for (size_t l = 0; l < kLanes && blk * kLanes + l < K; ++l) o[blk * kLanes + l] = s[l];
    }
  }
}

}  // namespace

void ComponentMeans::squaredDistances(const DataRows& x, size_t begin, size_t end,
                                      double* out) const {
  const double* m = means_.data();
  switch (dim_) {
    case 1: return distancesLanes<1>(x, begin, end, K_, blocks_, m, out);
    case 2: return distancesLanes<2>(x, begin, end, K_, blocks_, m, out);
    case 3: return distancesLanes<3>(x, begin, end, K_, blocks_, m, out);
    case 4: return distancesLanes<4>(x, begin, end, K_, blocks_, m, out);
    case 5: return distancesLanes<5>(x, begin, end, K_, blocks_, m, out);
    case 6: return distancesLanes<6>(x, begin, end, K_, blocks_, m, out);
    case 7: return distancesLanes<7>(x, begin, end, K_, blocks_, m, out);
    case 8: return distancesLanes<8>(x, begin, end, K_, blocks_, m, out);
    default: return distancesLanes<0>(x, begin, end, K_, blocks_, m, out);
  }
}

void ComponentDensities::prepare(const std::vector<BayesianMultivariateGaussian*>& gaussians) {
  K_ = gaussians.size();
  dim_ = K_ ? static_cast<size_t>(gaussians[0]->dim) : 0;
  blocks_ = (K_ + kLanes - 1) / kLanes;
  means_.assign(blocks_ * dim_ * kLanes, 0.0);
  inverses_.assign(blocks_ * dim_ * dim_ * kLanes, 0.0);
  denoms_.assign(blocks_ * kLanes, 0.0);
  for (size_t c = 0; c < blocks_ * kLanes; ++c) {
    const MultivariateGaussian& g = *gaussians[c < K_ ? c : 0];
    const size_t blk = c / kLanes, lane = c % kLanes;
    for (size_t j = 0; j < dim_; ++j) means_[(blk * dim_ + j) * kLanes + lane] = g.mu[j];
    for (size_t a = 0; a < dim_; ++a)
      for (size_t b = 0; b < dim_; ++b)
        inverses_[((blk * dim_ + a) * dim_ + b) * kLanes + lane] = g.sigmaInverseRows[a][b];
    denoms_[blk * kLanes + lane] = g.cachedDenomLog10;
  }
}

namespace {

// DIM is the dimension when known at compile time (0: at run time).
template <size_t DIM>
void evaluateLanes(const DataRows& x, size_t begin, size_t end, size_t K, size_t blocks,
                   const double* means, const double* inverses, const double* denoms, double* out) {
  const size_t dim = DIM ? DIM : static_cast<size_t>(x.dim());
  Lanes fixed[DIM ? DIM : 1];
  std::vector<Lanes> heap(DIM ? 0 : dim);
  Lanes* dl = DIM ? fixed : heap.data();
  for (size_t i = begin; i < end; ++i) {
    const double* xi = x.row(i);
    double* o = out + (i - begin) * K;
    for (size_t blk = 0; blk < blocks; ++blk) {
      const double* m = means + blk * dim * kLanes;
      const double* inv = inverses + blk * dim * dim * kLanes;
#pragma GCC unroll 8
      for (size_t j = 0; j < dim; ++j) dl[j] = splat(xi[j]) - loadLanes(m + j * kLanes);
      Lanes q = splat(0.0);
#pragma GCC unroll 8
      for (size_t a = 0; a < dim; ++a) {
        Lanes t = splat(0.0);
#pragma GCC unroll 8
        for (size_t b = 0; b < dim; ++b) t += loadLanes(inv + (a * dim + b) * kLanes) * dl[b];
        q += t * dl[a];
      }
      const Lanes v = q * splat(kMinusHalfLog10E) + loadLanes(denoms + blk * kLanes);
      for (size_t l = 0; l < kLanes && blk * kLanes + l < K; ++l) o[blk * kLanes + l] = v[l];
    }
  }
}

}  // namespace

void ComponentDensities::evaluate(const DataRows& x, size_t begin, size_t end, double* out) const {
  const double *m = means_.data(), *inv = inverses_.data(), *d = denoms_.data();
  switch (dim_) {
    case 1: return evaluateLanes<1>(x, begin, end, K_, blocks_, m, inv, d, out);
    case 2: return evaluateLanes<2>(x, begin, end, K_, blocks_, m, inv, d, out);
    case 3: return evaluateLanes<3>(x, begin, end, K_, blocks_, m, inv, d, out);
    case 4: return evaluateLanes<4>(x, begin, end, K_, blocks_, m, inv, d, out);
    case 5: return evaluateLanes<5>(x, begin, end, K_, blocks_, m, inv, d, out);
    case 6: return evaluateLanes<6>(x, begin, end, K_, blocks_, m, inv, d, out);
    case 7: return evaluateLanes<7>(x, begin, end, K_, blocks_, m, inv, d, out);
    case 8: return evaluateLanes<8>(x, begin, end, K_, blocks_, m, inv, d, out);
    default: return evaluateLanes<0>(x, begin, end, K_, blocks_, m, inv, d, out);
  }
}
