// The mixture model: refused parameter blocks, recovery of known mixtures,
// scoring with missing values (draw counts and values), culprits, the
// edge cases of the EM loop, determinism over thread counts, and a table of
// degenerate training sets that must end in finite scores or a clear error.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/varcal/recal/gaussian_mixture.h"
#include "algo/varcal/recal/java_random.h"
#include "base/coop.h"

namespace {

// Fits Gaussian mixtures to generated data and checks scores, culprits and errors, in part by
// replaying seeded generators beside the model. DataSet owns the data and lends pointers to them;
// TrueMixture draws samples whose density is known. TwoModels scores with the good model before
// the bad one, because the second scoring builds on the lods the first one wrote. Pool owns worker
// threads for one scope and must outlive the calls that use it. Many checks compare doubles
// exactly, so a change in the number or order of random draws breaks them.
struct Pool {
  explicit Pool(int threads) {
    for (int i = 0; i < threads; ++i) pool.add_thread([] {});
  }
  // The body runs before the member's own destructor, so the threads are joined while the pool
  // still exists.
  ~Pool() { pool.join(); }
  thread_coop pool;
};

// Owns data and hands out pointers in order.
struct DataSet {
  std::vector<Datum> data;
  // The pointers aim into the vector's buffer, so they hold only until data grows or is destroyed.
  // Take them after the last push_back.
  std::vector<Datum*> ptrs() {
    std::vector<Datum*> p;
    for (Datum& d : data) p.push_back(&d);
    return p;
  }
};

// A known mixture with diagonal-plus-correlation covariances.
struct TrueMixture {
  int dim;
  std::vector<double> weight;
  std::vector<std::vector<double>> mean;
  std::vector<std::vector<double>> L;  // lower Cholesky factor, row-major

  // Picks a component by inverting the cumulative weights with one uniform, then returns mean + L
  // z for independent standard normals z, which has covariance L L^T. The search stops at the last
  // component even if rounding leaves the weights just short of 1, so k stays in range. With
  // weights 1/3 and 2/3 and u = 0.5, acc grows to 1/3 and k ends at 1.
  std::vector<double> draw(JavaUtil::Random& rng, int* comp) const {
    double u = rng.nextDouble(), acc = 0;
    size_t k = 0;
    while (k + 1 < weight.size() && u >= acc + weight[k]) acc += weight[k++];
    *comp = static_cast<int>(k);
    std::vector<double> z(static_cast<size_t>(dim)), x(static_cast<size_t>(dim));
    for (double& v : z) v = rng.nextGaussian();
    for (int i = 0; i < dim; ++i) {
      double s = mean[k][static_cast<size_t>(i)];
      // Stops at j = i because L is lower triangular.
      for (int j = 0; j <= i; ++j) s += L[k][static_cast<size_t>(i * dim + j)] * z[static_cast<size_t>(j)];
      x[static_cast<size_t>(i)] = s;
    }
    return x;
  }

  // Marginal standard deviation of coordinate i in component k. The variance is the i-th diagonal
  // entry of L L^T, which is the squared length of row i of L: a row (0.3, 0.4) gives sqrt(0.09 +
  // 0.16) = 0.5.
  double sd(size_t k, int i) const {
    double s = 0;
    for (int j = 0; j <= i; ++j) s += L[k][static_cast<size_t>(i * dim + j)] * L[k][static_cast<size_t>(i * dim + j)];
    return std::sqrt(s);
  }

  // log10 density, by forward substitution with L.
  double log10Density(const std::vector<double>& x) const {
    double total = 0;
    // Solves L y = x - mean for each component, so q = |y|^2 is the squared Mahalanobis distance
    // without inverting a covariance.
    for (size_t k = 0; k < weight.size(); ++k) {
      std::vector<double> y(static_cast<size_t>(dim));
      double logDet = 0, q = 0;
      for (int i = 0; i < dim; ++i) {
        double s = x[static_cast<size_t>(i)] - mean[k][static_cast<size_t>(i)];
        // Rows are solved from the top, so the y[j] used here are already final.
        for (int j = 0; j < i; ++j) s -= L[k][static_cast<size_t>(i * dim + j)] * y[static_cast<size_t>(j)];
        y[static_cast<size_t>(i)] = s / L[k][static_cast<size_t>(i * dim + i)];
        q += y[static_cast<size_t>(i)] * y[static_cast<size_t>(i)];
        // The logs of L's diagonal add up to half the log determinant of the covariance, which is
        // why logDet is subtracted below without a factor of 0.5.
        logDet += std::log(L[k][static_cast<size_t>(i * dim + i)]);
      }
      // The exponent is in natural logs, and the densities are added on a linear scale; the change
      // to log10 comes after the sum.
      total += weight[k] * std::exp(-0.5 * q - logDet - 0.5 * dim * std::log(2 * M_PI));
    }
    return std::log10(total);
  }
};

// Builds K components with weights proportional to 1..K, so K = 3 gives 1/6, 1/3 and 1/2. The
// means are shifted copies of one pattern: for K = 3, component 0 starts -5, 0, 5 and component 1
// starts 0, 5, -5, so two components differ by at least 5 in every coordinate.
TrueMixture makeMixture(int K, int dim, JavaUtil::Random& rng) {
  TrueMixture m{dim, {}, {}, {}};
  double wsum = 0;
  for (int k = 0; k < K; ++k) {
    m.weight.push_back(1.0 + k);
    wsum += 1.0 + k;
    std::vector<double> mu(static_cast<size_t>(dim));
    // Components 5 apart along their own axis pattern: well separated.
    for (int i = 0; i < dim; ++i) mu[static_cast<size_t>(i)] = ((k + i) % K) * 5.0 - 5.0;
    m.mean.push_back(mu);
    std::vector<double> L(static_cast<size_t>(dim * dim), 0.0);
    for (int i = 0; i < dim; ++i) {
      // The diagonal lies in [0.6, 1.2) and the other entries in [-0.15, 0.15). A positive
      // diagonal makes L L^T positive definite and keeps the division and the log in log10Density
      // defined.
      L[static_cast<size_t>(i * dim + i)] = 0.6 + 0.6 * rng.nextDouble();
      for (int j = 0; j < i; ++j) L[static_cast<size_t>(i * dim + j)] = 0.3 * (rng.nextDouble() - 0.5);
    }
    m.L.push_back(L);
  }
  for (double& w : m.weight) w /= wsum;
  return m;
}

// Changes only the part size. Callers turn off the progress output themselves by setting trace to
// null.
VBEMParams quietParams() {
  VBEMParams p;
  p.partsize = 4096;
  return p;
}

// Fits a good model on `train`, scores `all` with it, fits a bad model on
// `neg` and turns the scores of `all` into contrastive ones, then culprits.
struct TwoModels {
  // Both models draw from the same generator, so the order of the calls in run decides which draws
  // each one gets. The bad model has 2 components whatever K is.
  TwoModels(int K, int dim, const VBEMParams& p, JavaUtil::Random& rng, thread_coop* pool)
      : good(K, dim, p, &rng, pool, "good model"), bad(2, dim, p, &rng, pool, "bad model") {
    good.trace = nullptr;
    bad.trace = nullptr;
  }
  // The second evaluateData reads the lod that the first one left in each datum, so the passes
  // cannot be swapped. Culprits are searched only if both models stayed valid; otherwise the data
  // keep the culprit they came with.
  void run(const std::vector<Datum*>& train, const std::vector<Datum*>& neg,
           const std::vector<Datum*>& all) {
    good.fit(train);
    good.evaluateData(all, false);
    bad.fit(neg);
    bad.evaluateData(all, true);
    if (good.isValid() && bad.isValid()) findCulprit(all, good, bad);
  }
  GaussianMixtureModel good, bad;
};

}  // namespace

// Each case spoils one setting of an otherwise default block. The constructor must throw, and the
// text must start with the model's name and mention the setting.
TEST(GaussianMixtureModel, RefusesUnusableParameterBlocks) {
  JavaUtil::Random rng(1);
  struct Case {
    const char* field;
    int K, dim;
    VBEMParams p;
  };
  std::vector<Case> cases;
  // The type of edit is left open so that each call can pass its own lambda. The last two cases
  // leave the block alone and spoil K or dim instead.
  auto add = [&](const char* field, int K, int dim, auto edit) {
    VBEMParams p;
    edit(p);
    cases.push_back({field, K, dim, p});
  };
  add("max_iter", 2, 2, [](VBEMParams& p) { p.max_iter = 0; });
  add("iter_for_marginal", 2, 2, [](VBEMParams& p) { p.iter_for_marginal = 0; });
  add("iter_for_marginal", 2, 2, [](VBEMParams& p) { p.iter_for_marginal = -3; });
  add("partsize", 2, 2, [](VBEMParams& p) { p.partsize = 0; });
  add("kmeans_iter", 2, 2, [](VBEMParams& p) { p.kmeans_iter = -1; });
  add("Gaussians", 0, 2, [](VBEMParams&) {});
  add("dimension", 2, 0, [](VBEMParams&) {});
  for (const Case& c : cases) {
    try {
      GaussianMixtureModel m(c.K, c.dim, c.p, &rng, nullptr, "bad model");
      ADD_FAILURE() << c.field << " accepted";
    } catch (const std::invalid_argument& e) {
      std::string what = e.what();
      // With start position 0, rfind can match only at the very beginning, so a result of 0 means
      // the text has this prefix.
      EXPECT_EQ(what.rfind("bad model: ", 0), 0u) << what;
      EXPECT_NE(what.find(c.field), std::string::npos) << what;
    }
  }
  // Data shorter than the model are refused before any draw.
  GaussianMixtureModel m(2, 3, VBEMParams(), &rng, nullptr, "good model");
  DataSet s;
  s.data.resize(2);
  s.data[0].values = {1, 2, 3};
  s.data[1].values = {1, 2, 3};
  // Datum 1 has all 3 values but only 2 missing flags, so checking the length of values alone
  // would let it through. Datum 0 has no flags at all, which other tests here use for complete
  // data.
  s.data[1].missing = {false, false};
  EXPECT_THROW(m.fit(s.ptrs()), std::invalid_argument);
  EXPECT_THROW(m.evaluateData(s.ptrs(), false), std::invalid_argument);

  // The smallest accepted values, with K = 1 and dim = 1. One less in any of these five is refused
  // above.
  VBEMParams ok;
  ok.max_iter = 1;
  ok.iter_for_marginal = 1;
  ok.partsize = 1;
  EXPECT_NO_THROW(GaussianMixtureModel(1, 1, ok, &rng));
}

// Fits draws from a known mixture and compares means, weights and the average density of held-out
// points with the truth.
TEST(GaussianMixtureModel, RecoversKnownMixtures) {
  struct Case {
    int K, dim, n;
  };
  for (const Case& c : {Case{2, 2, 20000}, Case{3, 6, 30000}}) {
    const std::string what = "K " + std::to_string(c.K) + " dim " + std::to_string(c.dim);
    // The data have their own generator, so they do not change when the fit takes more or fewer
    // draws.
    JavaUtil::Random gen(1234 + c.K);
    TrueMixture truth = makeMixture(c.K, c.dim, gen);
    DataSet train, held;
    std::vector<int> comp;
    for (int i = 0; i < c.n; ++i) {
      int k;
      Datum d;
      d.values = truth.draw(gen, &k);
      train.data.push_back(d);
    }
    for (int i = 0; i < 5000; ++i) {
      int k;
      Datum d;
      d.values = truth.draw(gen, &k);
      held.data.push_back(d);
    }
    JavaUtil::Random rng(47382911);
    Pool pool(3);
    GaussianMixtureModel m(c.K, c.dim, quietParams(), &rng, &pool.pool);
    m.trace = nullptr;
    m.fit(train.ptrs());
    ASSERT_TRUE(m.isValid()) << m.errorText();
    for (int k = 0; k < c.K; ++k) {
      // The fitted component nearest to true component k.
      size_t best = 0;
      // The fit may number its components differently from the truth, so they are matched by
      // distance between means. The search starts from DBL_MAX so that the first finite distance
      // is taken.
      double bestDist = DBL_MAX;
      for (size_t j = 0; j < m.gaussians.size(); ++j) {
        double dist = m.gaussians[j]->distanceSquared(truth.mean[static_cast<size_t>(k)].data());
        if (dist < bestDist) bestDist = dist, best = j;
      }
      // The tolerance is tied to the spread of the true component. In the first case its lighter
      // component has about 20000 / 3 = 6667 data, so the standard error of a mean is about sd /
      // 82 = 0.012 sd, and 0.05 sd is some four times that.
      for (int i = 0; i < c.dim; ++i)
        EXPECT_LT(std::fabs(m.gaussians[best]->mu[i] - truth.mean[static_cast<size_t>(k)][static_cast<size_t>(i)]),
                  0.05 * truth.sd(static_cast<size_t>(k), i))
            << what << " component " << k << " dim " << i;
      // The model keeps its weights as log10, so they are converted back before the comparison.
      EXPECT_NEAR(std::pow(10.0, m.mixtureWeightLog10[best]), truth.weight[static_cast<size_t>(k)], 0.02)
          << what << " component " << k;
    }
    std::vector<Datum*> hp = held.ptrs();
    m.evaluateData(hp, false);
    ASSERT_TRUE(m.isValid()) << m.errorText();
    // A first-pass lod is compared directly with a log10 density, so it has to be in log10 units.
    // These points took no part in the fit, so a model that merely hugged its training data would
    // score lower here.
    double fitted = 0, real = 0;
    for (Datum* d : hp) {
      fitted += d->lod;
      real += truth.log10Density(d->values);
    }
    EXPECT_NEAR(fitted / hp.size(), real / hp.size(), 0.01 * std::fabs(real / hp.size())) << what;
  }
}

namespace {

// A two-component model in dim 3 set by hand and ready to score.
std::unique_ptr<GaussianMixtureModel> handModel(JavaUtil::Random& rng, int T, int mode,
                                                double shift = 0) {
  // Skips fit altogether: the parameters are written straight into the components, so the expected
  // scores do not depend on training.
  VBEMParams p;
  p.iter_for_marginal = T;
  p.iter_for_marginal_mode = mode;
  auto m = std::make_unique<GaussianMixtureModel>(2, 3, p, &rng);
  m->trace = nullptr;
  for (int k = 0; k < 2; ++k) {
    BayesianMultivariateGaussian& g = *m->gaussians[static_cast<size_t>(k)];
    for (int i = 0; i < 3; ++i) {
      // Component 0 has means 0.5 and variances 1, component 1 has means -1 and variances 2. shift
      // moves only coordinate 2, in both components: a shift of 4 gives means 4.5 and 3 there.
      g.mu[i] = (k == 0 ? 0.5 : -1.0) + (i == 2 ? shift : 0);
      for (int j = 0; j < 3; ++j) g.sigma(i, j) = i == j ? 1.0 + k : 0.1;
    }
  }
  m->mixtureWeightLog10 = {std::log10(0.7), std::log10(0.3)};
  // Comes after the means, covariances and weights are all in place, since the precomputed values
  // derive from them.
  m->precomputeForEvaluation();
  return m;
}

}  // namespace

// partRng and replay start from the same seed, so the draws the model makes can be repeated here
// in the same order and put into a complete datum. The mean of those likelihoods must then equal
// the marginal score.
TEST(GaussianMixtureModel, MarginalScoringReplaysItsDrawsAndAveragesTheirLikelihoods) {
  for (int mode : {0, 1}) {
    JavaUtil::Random rng(3), ref(3);
    auto m = handModel(rng, 5, mode);
    Datum d;
    d.values = {0.2, 0.0, 0.0};
    d.missing = {false, true, true};
    JavaUtil::Random partRng(77), replay(77);
    double got = m->evaluateDatum(d, partRng);
    ASSERT_TRUE(std::isfinite(got)) << "mode " << mode;
    // Replay the draws and average the full-datum likelihoods.
    Datum full;
    full.values = {0.2, 0.0, 0.0};
    double sum = 0;
    int samples = 0;
    if (mode == 0) {
      // Mode 0 redraws one missing value at a time, 5 times each, so there are 10 samples. The
      // other value stays as it is: annotation 2 is still 0.0 during the first five samples, and
      // annotation 1 keeps its last draw during the other five.
      for (int j : {1, 2})
        for (int t = 0; t < 5; ++t) {
          full.values[static_cast<size_t>(j)] = m->params.missing_sd * replay.nextGaussian();
          // full has no missing flags, so scoring it must take nothing from replay, or the two
          // generators would fall out of step. The likelihoods are averaged on a linear scale, not
          // as logs.
          sum += std::pow(10.0, m->evaluateDatum(full, replay));
          ++samples;
        }
    } else {
      // 5 x (2 missing) samples, each drawing both missing values.
      for (int t = 0; t < 10; ++t) {
        // Annotation 1 is drawn before annotation 2 in each sample; swapping the two lines would
        // give them each other's draws.
        full.values[1] = m->params.missing_sd * replay.nextGaussian();
        full.values[2] = m->params.missing_sd * replay.nextGaussian();
        sum += std::pow(10.0, m->evaluateDatum(full, replay));
        ++samples;
      }
    }
    EXPECT_NEAR(got, std::log10(sum / samples), 1e-12) << "mode " << mode;
    EXPECT_EQ(partRng.nextLong(), replay.nextLong()) << "mode " << mode << ": draw count";
    EXPECT_EQ(d.values, full.values) << "the last draws stay in the datum";
    EXPECT_EQ(rng.nextLong(), ref.nextLong()) << "the run's generator is not touched";
  }

  // Far out, every sample's likelihood underflows a double; the average is
  // still the log-space mean of the samples, not -inf.
  JavaUtil::Random rng(3);
  auto m = handModel(rng, 4, 0);
  Datum far;
  far.values = {300.0, 0.0, 0.0};
  // One missing value and 4 draws in mode 0 make 4 samples.
  far.missing = {false, true, false};
  JavaUtil::Random partRng(5), replay(5);
  double got = m->evaluateDatum(far, partRng);
  Datum full;
  full.values = far.values;
  std::vector<double> logs;
  for (int t = 0; t < 4; ++t) {
    full.values[1] = m->params.missing_sd * replay.nextGaussian();
    logs.push_back(m->evaluateDatum(full, replay));
  }
  // Scaling by the largest likelihood keeps the sum representable: the top sample contributes 10^0
  // = 1, so s is at least 1 and its log is finite. The mean is then top + log10(s / 4).
  double top = *std::max_element(logs.begin(), logs.end()), s = 0;
  for (double l : logs) s += std::pow(10.0, l - top);
  // The smallest positive double is about 4.9e-324, so below -400 each plain 10^l is 0. This makes
  // sure the case really reaches the underflow it is meant to test.
  ASSERT_LT(top, -400);
  EXPECT_NEAR(got, top + std::log10(s / 4), 1e-9 * std::fabs(top));
}

TEST(GaussianMixtureModel, PartGeneratorsAndNegativePass) {
  JavaUtil::Random rng(8), ref(8);
  auto m = handModel(rng, 4, 0);
  // Parts of 2 put data 0 and 1 in part 0 and data 2 and 3 in part 1.
  m->params.partsize = 2;
  // Datum 3 (in part 1) has a missing value; its score uses part 1's
  // generator, seeded from one nextLong of the run's generator.
  DataSet s;
  for (int i = 0; i < 4; ++i) {
    Datum d;
    d.values = {0.1 * i, -0.2, 0.3};
    d.missing = {false, i == 3, false};
    s.data.push_back(d);
  }
  // Copied before scoring, because scoring leaves its last draws in the datum's values.
  Datum copy = s.data[3];
  m->evaluateData(s.ptrs(), false);
  // Repeats the model's seeding bit by bit. The 64-bit draw is cut to its low 32 bits and read as
  // signed, so h >> 2 keeps the sign; the other steps are unsigned, so that overflow wraps around.
  int32_t h = static_cast<int32_t>(static_cast<uint64_t>(ref.nextLong()));
  uint32_t base = static_cast<uint32_t>(h >> 2) + (static_cast<uint32_t>(h) << 6) + 0x9E3779B9u;
  // The 1 is the part's index. Datum 2 comes first in the part but has nothing missing and takes
  // no draws, so datum 3 meets the generator fresh and the scores can be compared exactly.
  JavaUtil::Random part1(static_cast<int32_t>((base + 1u) ^ static_cast<uint32_t>(h)));
  EXPECT_EQ(s.data[3].lod, m->evaluateDatum(copy, part1));
  EXPECT_EQ(rng.nextLong(), ref.nextLong()) << "exactly one nextLong per evaluateData";

  // An empty list still takes its nextLong.
  m->evaluateData({}, false);
  // Takes the matching draw from ref; without it the comparison below would be one draw apart.
  ref.nextLong();
  EXPECT_EQ(rng.nextLong(), ref.nextLong());

  // Negative pass: -inf from the good model becomes a random lod in
  // (2 min_accept_lod, min_accept_lod]; a finite one prior + good - bad.
  DataSet neg;
  for (double lod : std::initializer_list<double>{-INFINITY, -INFINITY, -3.5}) {
    Datum d;
    d.values = {0.0, 0.0, 0.0};
    d.lod = lod;
    d.prior = 1.5;
    neg.data.push_back(d);
  }
  m->evaluateData(neg.ptrs(), true);
  for (int i = 0; i < 2; ++i) {
    // The range has values in it only when min_accept_lod is negative: for m = -5 it would run
    // from -10, excluded, to -5, included.
    EXPECT_GT(neg.data[static_cast<size_t>(i)].lod, 2 * m->params.min_accept_lod);
    EXPECT_LE(neg.data[static_cast<size_t>(i)].lod, m->params.min_accept_lod);
  }
  Datum z;
  z.values = {0.0, 0.0, 0.0};
  // The prior of 1.5 plus the earlier lod of -3.5, minus this model's own score. z is complete, so
  // scoring it does not disturb rng.
  EXPECT_DOUBLE_EQ(neg.data[2].lod, 1.5 - m->evaluateDatum(z, rng) - 3.5);
  EXPECT_TRUE(m->isValid());

  // A NaN value with no missing flags scores NaN: the model turns invalid.
  DataSet nan;
  nan.data.resize(3);
  for (Datum& d : nan.data) d.values = {0.0, 0.0, 0.0};
  // Scoring does not take NaN for a missing value when there are no flags, unlike findCulprit in
  // the next test. The error must give the datum's index in the list, here 1.
  nan.data[1].values[1] = NAN;
  m->evaluateData(nan.ptrs(), false);
  EXPECT_FALSE(m->isValid());
  EXPECT_NE(m->errorText().find("datum 1 scored NaN"), std::string::npos) << m->errorText();
}

// The two models agree on annotations 0 and 1, so annotation 2 must be the culprit where it is
// present, and some other index, or -1 when nothing is present, where it is not.
TEST(GaussianMixtureModel, CulpritSkipsMissingAnnotations) {
  JavaUtil::Random rng(5);
  auto good = handModel(rng, 3, 0);
  auto bad = handModel(rng, 3, 0, 4.0);  // differs from good only in annotation 2
  DataSet s;
  s.data.resize(4);
  // At 4.0 annotation 2 lies 3.5 from the nearest mean of the good model (0.5) but only 0.5 from
  // the nearest mean of the bad one (4.5), so it speaks for the bad model.
  s.data[0].values = {0.5, 0.5, 4.0};  // annotation 2 looks bad
  s.data[0].missing = {false, false, false};
  s.data[1].values = {0.5, 0.5, 4.0};
  s.data[1].missing = {false, false, true};  // ... but is missing here
  s.data[2].values = {0.5, 0.5, 4.0};
  s.data[2].missing = {true, true, true};
  s.data[3].values = {0.5, NAN, 4.0};  // no flags: NaN marks the missing one
  // 7 is no annotation index here, so the expected 2 and -1 can only come from findCulprit itself.
  for (Datum& d : s.data) d.culprit = 7;
  Pool pool(2);
  good->pool = &pool.pool;
  // One datum per part, so the four data make four parts of work for the two threads. Both
  // settings are made on the good model alone.
  good->params.partsize = 1;
  findCulprit(s.ptrs(), *good, *bad);
  EXPECT_EQ(s.data[0].culprit, 2);
  EXPECT_NE(s.data[1].culprit, 2);
  // Annotations 0 and 1 look the same to both models, so the test accepts either.
  EXPECT_GE(s.data[1].culprit, 0);
  EXPECT_EQ(s.data[2].culprit, -1);
  EXPECT_NE(s.data[3].culprit, 1);
}

namespace {

// Returns how many iterations fit ran, by counting the "iter " entries it writes to its trace.
int iterationsRun(int K, int minIter, int maxIter) {
  JavaUtil::Random rng(21);
  VBEMParams p;
  p.min_iter = minIter;
  p.max_iter = maxIter;
  p.kmeans_iter = 3;
  DataSet s;
  JavaUtil::Random gen(4);
  for (int i = 0; i < 200; ++i) {
    Datum d;
    // Odd data are moved by 6 in the second coordinate, which gives two separate clusters.
    d.values = {gen.nextGaussian(), gen.nextGaussian() + (i % 2) * 6};
    s.data.push_back(d);
  }
  GaussianMixtureModel m(K, 2, p, &rng);
  char* buf = nullptr;
  size_t len = 0;
  m.trace = open_memstream(&buf, &len);
  m.fit(s.ptrs());
  // The stream must be closed before buf and len are read: open_memstream brings them up to date
  // on a flush or close. The buffer then belongs to the caller, hence the free below.
  fclose(m.trace);
  std::string text(buf, len);
  free(buf);
  int n = 0;
  for (size_t at = text.find("iter "); at != std::string::npos; at = text.find("iter ", at + 1)) {
    ++n;
    if (K == 1) {
      // A single component has weight 1 in each iteration, so its delta prints as zero. The 30
      // characters are exactly the length of the expected text; what follows on the line is
      // ignored.
      EXPECT_EQ(text.substr(text.find(':', at), 30), ": mixture weight delta 0.00000");
    }
  }
  return n;
}

}  // namespace

TEST(GaussianMixtureModel, LoopLengthAndEmptyKMeansComponent) {
  struct Case {
    int K, minIter, maxIter, want;
  };
  // K = 1: weights never move, so the loop ends as soon as min_iter allows.
  for (const Case& c : {Case{1, 0, 10, 1}, Case{1, 1, 10, 1}, Case{1, 2, 10, 2}, Case{1, 5, 10, 5},
                        Case{1, 5, 3, 3}, Case{2, 0, 1, 1}}) {
    // A min_iter of 0 still gives one iteration, and max_iter wins when the two conflict: min 5
    // with max 3 runs 3.
    EXPECT_EQ(iterationsRun(c.K, c.minIter, c.maxIter), c.want)
        << "K " << c.K << " min_iter " << c.minIter << " max_iter " << c.maxIter;
  }

  // Every datum nearest to component 0: component 1 gets a fresh random mean.
  JavaUtil::Random rng(9), ref(9);
  // ref starts from the same seed, so the comparisons below also show that neither the constructor
  // nor kmeansAssign takes a draw.
  GaussianMixtureModel m(2, 2, VBEMParams(), &rng);
  m.gaussians[0]->mu[0] = 1;
  m.gaussians[0]->mu[1] = 1;
  m.gaussians[1]->mu[0] = 100;
  m.gaussians[1]->mu[1] = 100;
  DataSet s;
  s.data.resize(3);
  s.data[0].values = {0.0, 1.0};
  s.data[1].values = {1.0, 2.0};
  s.data[2].values = {2.0, 3.0};
  const DataRows rows(s.ptrs(), 2);
  m.kmeansAssign(rows);
  EXPECT_EQ(m.kmeansNearest, std::vector<int>({0, 0, 0}));
  m.kmeansUpdate(rows);
  // Component 0 becomes the plain mean of its data: (0 + 1 + 2) / 3 = 1 and (1 + 2 + 3) / 3 = 2.
  EXPECT_EQ(m.gaussians[0]->mu[0], 1.0);
  EXPECT_EQ(m.gaussians[0]->mu[1], 2.0);
  // Maps a uniform draw from [0, 1) to [-4, 4), one draw per coordinate in order.
  EXPECT_EQ(m.gaussians[1]->mu[0], ref.nextDouble() * 8 - 4);
  EXPECT_EQ(m.gaussians[1]->mu[1], ref.nextDouble() * 8 - 4);

  // A tie goes to the lower index; no finite distance leaves no component.
  m.gaussians[0]->mu[0] = 1;
  m.gaussians[0]->mu[1] = 1;
  m.gaussians[1]->mu[0] = 3;
  m.gaussians[1]->mu[1] = 3;
  DataSet tie;
  tie.data.resize(2);
  // The squared distance is 1 + 1 = 2 to both (1, 1) and (3, 3).
  tie.data[0].values = {2.0, 2.0};
  // The NaN coordinate makes both distances NaN, and NaN is not less than any number, so no
  // component can be chosen and the result is -1.
  tie.data[1].values = {NAN, 2.0};
  m.kmeansAssign(DataRows(tie.ptrs(), 2));
  EXPECT_EQ(m.kmeansNearest, std::vector<int>({0, -1}));
}

namespace {

// Lods and culprits in data order, so two runs can be compared datum by datum.
struct RunResult {
  std::vector<double> lod;
  std::vector<int> culprit;
};

// Runs the whole path from training to culprits with fixed seeds, so two calls can differ only
// through the pool, the consistent flag and the part size used in scoring.
RunResult fullRun(thread_coop* pool, int consistent, int scorePartsize) {
  JavaUtil::Random gen(77);
  DataSet s;
  for (int i = 0; i < 12000; ++i) {
    Datum d;
    d.values.resize(4);
    d.missing.assign(4, false);
    // Puts the data in three clusters, at 0, 2 and 4, in annotations 1 and 3; annotations 0 and 2
    // do not separate them.
    for (int j = 0; j < 4; ++j) d.values[static_cast<size_t>(j)] = gen.nextGaussian() + (i % 3) * 2.0 * (j % 2);
    // Every 17th datum lacks one annotation, so scoring has to draw random values; without these
    // the threads would have no random draws to disturb. The flagged annotation rotates: datum 17
    // lacks annotation 1, datum 34 annotation 2.
    if (i % 17 == 0) {
      d.missing[static_cast<size_t>(i % 4)] = true;
      d.values[static_cast<size_t>(i % 4)] = 0.1 * gen.nextGaussian();
    }
    d.prior = 2.0;
    s.data.push_back(d);
  }
  std::vector<Datum*> all = s.ptrs(), train, neg;
  for (size_t i = 0; i < all.size(); ++i) (i % 2 ? train : neg).push_back(all[i]);
  // Keeps the first 1500 of the 6000 even data, so the bad model trains on a smaller set than the
  // good one.
  neg.resize(1500);
  VBEMParams p;
  p.partsize = 1000;
  p.consistent = consistent;
  p.max_iter = 30;
  JavaUtil::Random rng(47382911);
  TwoModels tm(4, 4, p, rng, pool);
  tm.good.fit(train);
  // Changed only after the fit, so that training is cut the same way in every run and a difference
  // can come from scoring alone. This is why the steps are spelled out here instead of calling
  // run.
  tm.good.params.partsize = scorePartsize;
  tm.good.evaluateData(all, false);
  tm.bad.fit(neg);
  tm.bad.params.partsize = scorePartsize;
  tm.bad.evaluateData(all, true);
  findCulprit(all, tm.good, tm.bad);
  EXPECT_TRUE(tm.good.isValid() && tm.bad.isValid());
  RunResult r;
  for (Datum* d : all) {
    r.lod.push_back(d->lod);
    r.culprit.push_back(d->culprit);
  }
  return r;
}

}  // namespace

TEST(GaussianMixtureModel, ResultsDoNotDependOnThreads) {
  // With consistent at 0 each part has its own generator, so another part size would change the
  // draws. The runs compared here therefore all keep it at 1000.
  RunResult serial = fullRun(nullptr, 0, 1000);
  // NaN does not equal itself, so a NaN would make the comparisons below fail for the wrong
  // reason.
  for (double v : serial.lod) ASSERT_TRUE(std::isfinite(v));
  for (int threads : {1, 4, 8}) {
    Pool pool(threads);
    RunResult r = fullRun(&pool.pool, 0, 1000);
    EXPECT_EQ(r.lod, serial.lod) << threads << " threads";
    EXPECT_EQ(r.culprit, serial.culprit) << threads << " threads";
  }
  EXPECT_EQ(fullRun(nullptr, 0, 1000).lod, serial.lod) << "second run";
  // With one generator in data order the scoring ignores the part size.
  Pool pool(4);
  // The same 12000 data are scored in parts of one datum here and as a single part in the next
  // run.
  RunResult c1 = fullRun(&pool.pool, 1, 1);
  RunResult cDefault = fullRun(&pool.pool, 1, 131072);
  EXPECT_EQ(c1.lod, cDefault.lod);
  EXPECT_EQ(c1.culprit, cDefault.culprit);
}

// Without a pool (or with many parts) the E step sums the M step's first
// moments as it writes the responsibilities; with a pool and few parts it
// cuts the rows finer and the M step cuts its sums by components. Either
// way the M step must come out exactly as from its own two passes, on one
// thread. Parts of 300 end inside the E step's blocks.
TEST(GaussianMixtureModel, EStepMomentsGiveTheTwoPassMStepExactly) {
  JavaUtil::Random gen(5);
  DataSet s;
  for (int i = 0; i < 1000; ++i) {
    Datum d;
    // Three clusters, at 0, 2 and 4, in coordinates 0 and 2; coordinate 1 has the same
    // distribution in all of them.
    for (int j = 0; j < 3; ++j) d.values.push_back(gen.nextGaussian() + (i % 3) * 2.0 * (j != 1));
    s.data.push_back(d);
  }
  const DataRows rows(s.ptrs(), 3);
  VBEMParams p;
  // Cuts the 1000 rows into parts of 300, 300, 300 and 100.
  p.partsize = 300;
  Pool pool(3);
  // The cast gives both entries the same type, which the loop's braced list needs.
  for (thread_coop* tp : {static_cast<thread_coop*>(nullptr), &pool.pool}) {
    JavaUtil::Random rng(11);
    GaussianMixtureModel m(3, 3, p, &rng, tp);
    m.trace = nullptr;
    m.initRandomModel(rows, 5);
    // The variational step comes first, and the maximum-likelihood step then starts from a new E
    // step on the updated model.
    for (bool mlOnly : {false, true}) {
      m.EStep(rows);
      ASSERT_TRUE(m.isValid()) << m.errorText();
      // owned keeps the components alive, while twoPass holds the plain pointers that
      // maximizeGaussians takes, in the same component order.
      std::vector<std::unique_ptr<BayesianMultivariateGaussian>> owned;
      std::vector<BayesianMultivariateGaussian*> twoPass;
      for (int k = 0; k < 3; ++k) {
        owned.push_back(std::make_unique<BayesianMultivariateGaussian>(3, p.prior_counts, p.shrinkage, p.dirichlet));
        twoPass.push_back(owned.back().get());
      }
      if (mlOnly) {
        // Runs before the model's own step, while the responsibilities are as the E step left
        // them. The zero means, covariance, shrinkage, dirichlet and counts leave the priors out
        // of the estimate.
        maximizeGaussians(rows, m.responsibility, twoPass, GaussVector(3, 0.0), GaussMatrix(3, 3, 0.0), nullptr, 0,
                          0, 0, p.partsize, true);
        m.evaluateModelParam(rows);
      } else {
        // The variational form takes the model's own empirical mean and covariance and the same
        // prior settings, so both sides start from equal inputs.
        maximizeGaussians(rows, m.responsibility, twoPass, m.empiricalMu, m.empiricalSigma, nullptr, p.shrinkage,
                          p.dirichlet, p.prior_counts, p.partsize, false);
        m.MStep(rows);
      }
      for (int k = 0; k < 3; ++k) {
        const BayesianMultivariateGaussian& a = *m.gaussians[static_cast<size_t>(k)];
        const BayesianMultivariateGaussian& b = *twoPass[static_cast<size_t>(k)];
        // Floating-point sums depend on their order, so exact equality also requires both ways to
        // add the rows in the same grouping. A tolerance would hide a change in that order.
        EXPECT_EQ(a.probSum, b.probSum) << k << (mlOnly ? " ml" : " vb");
        for (int i = 0; i < 3; ++i) {
          EXPECT_EQ(a.mu[i], b.mu[i]) << k;
          // The maximum-likelihood covariance may get a ridge afterwards.
          for (int j = 0; j < 3 && !mlOnly; ++j) EXPECT_EQ(a.sigma(i, j), b.sigma(i, j)) << k;
        }
      }
    }
  }
}

TEST(GaussianMixtureModel, DegenerateTrainingSetsGiveFiniteScoresOrAClearError) {
  struct Case {
    const char* name;
    int K, dim;
    // A plain function pointer is enough because the lambdas capture nothing; the generator comes
    // in as an argument.
    std::vector<std::vector<double>> (*make)(JavaUtil::Random&);
    bool mustFit;  // false: a clear error is acceptable
  };
  const std::vector<Case> cases = {
      {"all data identical", 3, 3,
       [](JavaUtil::Random&) { return std::vector<std::vector<double>>(500, {0.5, -1.0, 2.0}); }, true},
      {"one constant annotation", 3, 3,
       [](JavaUtil::Random& g) {
         std::vector<std::vector<double>> v;
         for (int i = 0; i < 500; ++i) v.push_back({g.nextGaussian(), 1.0, g.nextGaussian()});
         return v;
       },
       true},
      {"collinear annotations", 3, 3,
       [](JavaUtil::Random& g) {
         std::vector<std::vector<double>> v;
         for (int i = 0; i < 500; ++i) {
           double a = g.nextGaussian();
           // The second value is a fixed linear function of the first, so the covariance of the
           // data has rank 2 in 3 dimensions and cannot be inverted as it stands.
           v.push_back({a, 2 * a - 1, g.nextGaussian()});
         }
         return v;
       },
       true},
      {"fewer data than components", 6, 3,
       [](JavaUtil::Random& g) {
         return std::vector<std::vector<double>>{{g.nextGaussian(), 0.0, 1.0}, {1.0, g.nextGaussian(), 0.0}};
       },
       true},
      {"fewer data than dim + 1", 2, 5,
       [](JavaUtil::Random& g) {
         // Four data around their mean span at most 3 directions, so their covariance in 5
         // dimensions is singular.
         std::vector<std::vector<double>> v;
         for (int i = 0; i < 4; ++i)
           v.push_back({g.nextGaussian(), g.nextGaussian(), g.nextGaussian(), g.nextGaussian(), g.nextGaussian()});
         return v;
       },
       true},
      {"no data at all", 2, 2, [](JavaUtil::Random&) { return std::vector<std::vector<double>>{}; }, true},
      {"components attracting no datum", 8, 2,
       [](JavaUtil::Random& g) {
         std::vector<std::vector<double>> v;
         // Two clusters, at 0 and 3 on the first axis, with a spread of 0.001, for 8 components.
         for (int i = 0; i < 400; ++i) v.push_back({1e-3 * g.nextGaussian() + (i % 2) * 3, 1e-3 * g.nextGaussian()});
         return v;
       },
       true},
      {"raw scales 1e6 and 1e-3", 3, 2,
       [](JavaUtil::Random& g) {
         std::vector<std::vector<double>> v;
         // The variances are about 1e12 and 1e-6, so an absolute tolerance that suits one
         // dimension would not suit the other.
         for (int i = 0; i < 500; ++i) v.push_back({1e6 + 1e6 * g.nextGaussian(), 1e-3 * g.nextGaussian()});
         return v;
       },
       true},
      {"normalised scales", 3, 2,
       [](JavaUtil::Random& g) {
         std::vector<std::vector<double>> v;
         for (int i = 0; i < 500; ++i) v.push_back({1 + g.nextGaussian(), g.nextGaussian()});
         return v;
       },
       true},
      {"a NaN training value", 2, 2,
       [](JavaUtil::Random& g) {
         std::vector<std::vector<double>> v;
         // Datum 7 is the one with NaN; the error text is later searched for that index.
         for (int i = 0; i < 50; ++i) v.push_back({g.nextGaussian(), i == 7 ? NAN : g.nextGaussian()});
         return v;
       },
       false},
  };
  for (const Case& c : cases) {
    JavaUtil::Random gen(31);
    DataSet train;
    for (const std::vector<double>& v : c.make(gen)) {
      Datum d;
      d.values = v;
      train.data.push_back(d);
    }
    // Scored: the training data (when finite) plus fresh points.
    DataSet scored;
    // Leaves the NaN datum out of the scored set, so an error in that case has to come from
    // training.
    for (const Datum& d : train.data)
      if (std::all_of(d.values.begin(), d.values.end(), [](double x) { return std::isfinite(x); }))
        scored.data.push_back(d);
    for (int i = 0; i < 20; ++i) {
      Datum d;
      for (int j = 0; j < c.dim; ++j) d.values.push_back(gen.nextGaussian() * 3);
      scored.data.push_back(d);
    }
    std::vector<Datum*> tp = train.ptrs(), sp = scored.ptrs();
    VBEMParams p;
    p.partsize = 64;
    p.max_iter = 40;
    JavaUtil::Random rng(47382911);
    TwoModels tm(c.K, c.dim, p, rng, nullptr);
    // The same data train both models, so the bad model meets the degenerate set as well.
    tm.run(tp, tp, sp);
    const bool ok = tm.good.isValid() && tm.bad.isValid();
    if (ok) {
      for (const Datum& d : scored.data) {
        EXPECT_TRUE(std::isfinite(d.lod)) << c.name;
        EXPECT_GE(d.culprit, 0) << c.name;
      }
    } else {
      // The good model's text is taken first if it failed, because it was fitted first and the bad
      // model's scoring uses its lods.
      const std::string& why = tm.good.isValid() ? tm.bad.errorText() : tm.good.errorText();
      EXPECT_FALSE(c.mustFit) << c.name << ": " << why;
      EXPECT_NE(why.find("model: "), std::string::npos) << c.name << ": " << why;
      EXPECT_NE(why.find("datum 7"), std::string::npos) << c.name << ": " << why;
    }
    if (!c.mustFit) {
      // For a case with mustFit false, an error is required: ending with two valid models also
      // fails the test.
      EXPECT_FALSE(ok) << c.name << " passed as valid";
    }
  }
}

// Data piled on one value in a dimension (a rank sum of 0 at most sites,
// MQ at its cap): no component may narrow onto the pile, after any M step
// or at the end, or that dimension alone would decide every score.
TEST(GaussianMixtureModel, CovarianceFloorKeepsPiledDimensionsFinite) {
  using Rows = std::vector<std::vector<double>>;
  struct Case {
    const char* name;
    double floor;
    Rows (*make)(JavaUtil::Random&);
    size_t piled;   // the dimension holding the pile
    double pile;    // its value
  } cases[] = {
      {"one constant dimension", 0.01,
       [](JavaUtil::Random& g) {
         Rows v;
         for (int i = 0; i < 600; ++i) v.push_back({g.nextGaussian(), 0.0, g.nextGaussian()});
         return v;
       },
       1, 0.0},
      {"constant away from zero", 0.01,
       [](JavaUtil::Random& g) {
         Rows v;
         for (int i = 0; i < 600; ++i) v.push_back({g.nextGaussian(), g.nextGaussian(), 2.5});
         return v;
       },
       2, 2.5},
      {"rounding noise on the pile", 0.01,
       [](JavaUtil::Random& g) {
         Rows v;
         // The variance on the pile is about 1e-14, not zero, so looking for an exactly constant
         // dimension would not catch it.
         for (int i = 0; i < 600; ++i) v.push_back({1e-7 * g.nextGaussian(), g.nextGaussian(), g.nextGaussian()});
         return v;
       },
       0, 0.0},
      {"most data on the pile, the rest spread", 0.01,
       [](JavaUtil::Random& g) {
         Rows v;
         // i % 5 is nonzero for four data in five, so 480 of the 600 sit exactly on 0 and the
         // other 120 have a standard deviation of 2.
         for (int i = 0; i < 600; ++i) v.push_back({g.nextGaussian(), i % 5 ? 0.0 : 2 * g.nextGaussian(), g.nextGaussian()});
         return v;
       },
       1, 0.0},
      {"a larger floor", 0.25,
       [](JavaUtil::Random& g) {
         Rows v;
         // The same shape of data as the first case, but the floor of 0.25 holds the standard
         // deviation at 0.5 or more, which shows that the setting is obeyed.
         for (int i = 0; i < 600; ++i) v.push_back({g.nextGaussian(), 0.0, g.nextGaussian()});
         return v;
       },
       1, 0.0},
  };
  for (const Case& c : cases) {
    JavaUtil::Random gen(5);
    DataSet train;
    for (const std::vector<double>& v : c.make(gen)) {
      Datum d;
      d.values = v;
      train.data.push_back(d);
    }
    std::vector<Datum*> tp = train.ptrs();
    VBEMParams p = quietParams();
    p.min_variance = c.floor;
    JavaUtil::Random rng(47382911);
    GaussianMixtureModel m(3, 3, p, &rng, nullptr, "good model");
    m.trace = nullptr;
    // The variational steps: the covariance is sigma / hp_a there.
    const DataRows x(tp, 3);
    m.initRandomModel(x, p.kmeans_iter);
    // Steps the loop by hand, because the floor has to hold after each M step and fit would show
    // only the final state.
    for (int i = 0; i < 5; ++i) {
      m.EStep(x);
      ASSERT_TRUE(m.isValid()) << c.name << ": " << m.errorText();
      m.MStep(x);
      m.updateMixtureWeights();
      for (const BayesianMultivariateGaussian* g : m.gaussians)
        for (int j = 0; j < 3; ++j)
          EXPECT_GE(g->sigma(j, j) / g->hp_a, c.floor * (1 - 1e-12)) << c.name << ", M step " << i << ", dim " << j;
    }
    // The whole fit and its final maximum-likelihood estimate.
    JavaUtil::Random rng2(47382911);
    // A new model with a new generator of the same seed, so the steps above do not affect the fit.
    GaussianMixtureModel fitted(3, 3, p, &rng2, nullptr, "good model");
    fitted.trace = nullptr;
    fitted.fit(tp);
    ASSERT_TRUE(fitted.isValid()) << c.name << ": " << fitted.errorText();
    for (const BayesianMultivariateGaussian* g : fitted.gaussians)
      for (int j = 0; j < 3; ++j) {
        EXPECT_TRUE(std::isfinite(g->sigma(j, j))) << c.name;
        // After fit, sigma is the covariance itself, so unlike above there is no division by hp_a.
        EXPECT_GE(g->sigma(j, j), c.floor) << c.name << ", dim " << j;
      }
    // One normalised unit off the pile, a datum loses about what a
    // Gaussian of the floor's variance loses there (the mixture's loss is
    // at most its worst component's; a mean just beside the pile and
    // correlations add a little): not thousands of log10 units.
    Datum on, off;
    on.values = {0.0, 0.0, 0.0};
    // The two data differ only in the piled dimension, so the difference between their scores
    // comes from that dimension.
    on.values[c.piled] = c.pile;
    off.values = on.values;
    off.values[c.piled] = c.pile + 1.0;
    JavaUtil::Random scoreRng(1);
    const double atPile = fitted.evaluateDatum(on, scoreRng), beside = fitted.evaluateDatum(off, scoreRng);
    ASSERT_TRUE(std::isfinite(atPile) && std::isfinite(beside)) << c.name;
    // A Gaussian of variance v loses 1 / (2v) in natural log at distance 1. For a floor of 0.01
    // that is 50, or 21.7 in log10, and the factor 1.5 sets the limit at about 32.6; for 0.25 the
    // limit is about 1.3.
    EXPECT_LE(atPile - beside, 1.5 * 0.5 / c.floor * std::log10(std::exp(1.0))) << c.name;
  }
}

TEST(GaussianMixtureModel, MathErrorInAStepReachesTheCallerWithTheModelName) {
  // A prior count this negative puts digamma on a pole.
  VBEMParams p;
  p.prior_counts = -1e300;
  JavaUtil::Random rng(2);
  GaussianMixtureModel m(2, 2, p, &rng, nullptr, "good model");
  m.trace = nullptr;
  DataSet s;
  s.data.resize(10);
  for (size_t i = 0; i < s.data.size(); ++i) s.data[i].values = {double(i), 1.0};
  try {
    m.fit(s.ptrs());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // The text must name the model, the step and the iteration, which is counted from 0.
    EXPECT_EQ(std::string(e.what()).rfind("good model: fit, iteration 0: ", 0), 0u) << e.what();
  }
  // The model must stay marked invalid after the throw, so code that catches the error can still
  // tell.
  EXPECT_FALSE(m.isValid());
}

TEST(GaussianMixtureModel, PrintsHeaviestComponentFirstAndTiesByHigherIndex) {
  JavaUtil::Random rng(1);
  GaussianMixtureModel m(3, 1, VBEMParams(), &rng);
  // Components 0 and 2 tie, so the expected order is 1, 2, 0. The weights need not add up to 1, as
  // nothing is scored here.
  m.mixtureWeightLog10 = {-0.5, -0.2, -0.5};
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  m.print(f);
  fclose(f);
  std::string text(buf, len);
  free(buf);
  // The expected prefix stops just before the value of hp_a, so the test does not depend on that
  // number.
  EXPECT_EQ(text.rfind("GaussianMixtureModel: \nGaussians[1]:\n    mixtureWeightLog10 = -0.200000\n    hp_a = ", 0), 0u)
      << text;
  size_t at2 = text.find("Gaussians[2]:\n    mixtureWeightLog10 = -0.500000\n");
  size_t at0 = text.find("Gaussians[0]:\n");
  EXPECT_NE(at2, std::string::npos);
  EXPECT_LT(at2, at0);
  // The model was not fitted, so its mean and covariance still print as zeros.
  EXPECT_NE(text.find("    mu = [ 0.000000 ]\n    sigma = 0.000000\n"), std::string::npos) << text;
}
