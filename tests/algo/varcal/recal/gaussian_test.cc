// Components of the mixture model: draws consumed by the random start,
// normalisers and densities against closed forms, the repair of
// non-factorisable covariances, the dump format, and the parted M step
// against an independent weighted mean and covariance.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/varcal/recal/gaussian.h"
#include "algo/varcal/recal/java_random.h"
#include "base/coop.h"

namespace {

// Checks Gaussian components by reaching each result a second way: a twin generator with the same
// seed replays the random start, determinants and a density are worked by hand, and M step results
// are compared with plain weighted sums. The small helpers fill a matrix, capture a dump and
// compare with a tolerance. MStepFixture holds one data set in two layouts, datum pointers with
// weights per component and packed rows with a responsibility table, so that joint and
// one-component calls see the same numbers. Components owns the models those calls write into.
// Equality is exact where both sides should perform the same arithmetic, and relative where the
// order of summation differs.
void setSigma(MultivariateGaussian& g, const std::vector<double>& rowMajor) {
  for (int r = 0; r < g.dim; ++r)
    for (int c = 0; c < g.dim; ++c) g.sigma(r, c) = rowMajor[static_cast<size_t>(r * g.dim + c)];
}

std::string printed(const MultivariateGaussian& g, const char* prefix) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  g.print(f, prefix);
  // The buffer address and length are settled only once the stream is flushed or closed, so the
  // copy has to come after this. The buffer stays with the caller, hence the free.
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// The tolerance is relative above magnitude 1 and absolute below it: with rel 1e-12 a wanted 44
// allows 4.4e-11, while a wanted 0.005 still allows 1e-12. A NaN result fails, because a
// comparison with NaN is false.
void expectRel(double got, double want, double rel, const std::string& what) {
  EXPECT_LE(std::fabs(got - want), rel * std::max(1.0, std::fabs(want))) << what;
}

// A pool with `threads` serving threads; joined on destruction.
struct Pool {
  explicit Pool(int threads) {
    for (int i = 0; i < threads; ++i) pool.add_thread([] {});
  }
  // The destructor body runs before the member is destroyed, so the threads are joined while the
  // pool still exists.
  ~Pool() { pool.join(); }
  thread_coop pool;
};

}  // namespace

TEST(MultivariateGaussian, RandomStartDrawsOnePairPerLowerEntry) {
  for (int dim : {1, 2, 3}) {
    JavaUtil::Random rng(11), ref(11);
    MultivariateGaussian g(dim);
    g.initRandomSigma(rng);
    // Replay: L filled column by column, one (double, boolean) pair each.
    std::vector<double> L(static_cast<size_t>(dim * dim), 0.0);
    // The order of the replay matters as much as the count. In dim 3 the entries are (0,0), (1,0),
    // (2,0), (1,1), (2,1), (2,2): six pairs.
    for (int i = 0; i < dim; ++i)
      for (int c = i; c < dim; ++c) {
        // The two draws stand in separate statements to fix their order; as operands of one
        // expression they could be evaluated either way round.
        double u = ref.nextDouble();
        bool neg = ref.nextBoolean();
        // With u in [0, 1) the magnitude lies in [0.55, 1.8), so u = 0.5 gives 1.175. No diagonal
        // entry of L can be zero, which makes L times its transpose positive definite.
        L[static_cast<size_t>(c * dim + i)] = (u * 1.25 + 0.55) * (neg ? -1 : 1);
      }
    // One more draw from each generator shows whether both stand at the same state; a missing or
    // extra draw in the random start would shift one of them.
    EXPECT_EQ(rng.nextLong(), ref.nextLong()) << "dim " << dim << " drew a different count";
    for (int r = 0; r < dim; ++r)
      for (int c = 0; c < dim; ++c) {
        double want = 0;
        // Running k over the full row is harmless, as the entries above the diagonal are still
        // zero. The result is L times its transpose.
        for (int k = 0; k < dim; ++k)
          want += L[static_cast<size_t>(r * dim + k)] * L[static_cast<size_t>(c * dim + k)];
        EXPECT_DOUBLE_EQ(g.sigma(r, c), want) << "dim " << dim << " at " << r << "," << c;
      }
    // In one dimension sigma is a single product with nothing to add up, so exact equality is
    // asked for instead of the few units in the last place allowed above.
    if (dim == 1) {
      EXPECT_EQ(g.sigma(0, 0), L[0] * L[0]);
    }
  }
  JavaUtil::Random rng(5), ref(5);
  MultivariateGaussian g(3);
  g.initRandomMu(rng);
  // Each coordinate takes one draw and lands in [-4, 4): a draw of 0.75 gives 2.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g.mu[i], ref.nextDouble() * 8 - 4);
}

TEST(MultivariateGaussian, NormaliserAndDensityMatchClosedForms) {
  struct Case {
    int dim;
    std::vector<double> sigma;
    double det;
  };
  // Determinants by hand: 4*3 - 2*2 = 8, and 4*(5*3 - 1*1) - 2*(2*3 - 1*0) = 56 - 12 = 44.
  for (const Case& c : {Case{2, {4, 2, 2, 3}, 8.0}, Case{3, {4, 2, 0, 2, 5, 1, 0, 1, 3}, 44.0}}) {
    MultivariateGaussian g(c.dim);
    setSigma(g, c.sigma);
    // This is the log10 of (2 pi)^(-dim/2) * det^(-1/2). For dim 2 and determinant 8 that is
    // -0.798 - 0.452, about -1.250.
    expectRel(g.computeDenomLog10(), -0.5 * c.dim * std::log10(2 * M_PI) - 0.5 * std::log10(c.det),
              1e-12, "dim " + std::to_string(c.dim));
  }
  // 2 x 2 density: inverse written out by hand.
  MultivariateGaussian g(2);
  setSigma(g, {2, 0.5, 0.5, 1});
  g.mu[0] = 0.3;
  g.mu[1] = -0.2;
  // This has to succeed before a density is asked for, so a failure ends the test here.
  ASSERT_TRUE(g.precomputeDenominatorForEvaluation());
  Datum d;
  d.values = {1.1, 0.4};
  // The determinant is 2*1 - 0.5*0.5; a and b are the datum minus the mean, 1.1 - 0.3 and 0.4 +
  // 0.2.
  double det = 1.75, a = 0.8, b = 0.6;
  // The inverse of a 2 x 2 matrix swaps the diagonal and negates the rest, so the variance 1
  // multiplies a*a and the variance 2 multiplies b*b: (0.64 - 0.48 + 0.72) / 1.75, about 0.503.
  double q = (1 * a * a - 2 * 0.5 * a * b + 2 * b * b) / det;
  // Only the exponent is a natural logarithm and needs dividing by ln 10; the other terms are
  // taken in base 10 from the start.
  double want = -0.5 * q / std::log(10) - std::log10(2 * M_PI) - 0.5 * std::log10(det);
  EXPECT_NEAR(g.evaluateDatumLog10(d), want, 1e-12 * std::fabs(want));
  // A matrix that factorises as given must not be altered, or the density would belong to another
  // covariance.
  EXPECT_EQ(g.repairs(), 0);
}

TEST(MultivariateGaussian, RegularizeRepairsOrGivesUp) {
  const double eps = 1e-4;
  // A zero row: one addition at its diagonal, then the factorisation holds.
  MultivariateGaussian zeroRow(3);
  // A nonzero probSum keeps the component from counting as empty; otherwise the reset checked
  // further down would replace the matrix under test.
  zeroRow.probSum = 1;
  setSigma(zeroRow, {1, 0, 0.2, 0, 0, 0, 0.2, 0, 1});
  EXPECT_TRUE(zeroRow.regularize(eps));
  EXPECT_EQ(zeroRow.sigma(1, 1), eps);
  EXPECT_EQ(zeroRow.sigma(0, 0), 1);
  EXPECT_EQ(zeroRow.sigma(2, 2), 1);

  // All zero: every attempt fails at the next pivot; after dim attempts it
  // gives up, keeping the additions.
  MultivariateGaussian zero(3);
  zero.probSum = 1;
  EXPECT_FALSE(zero.regularize(eps));
  // Each of the three attempts adds eps at one pivot, so the diagonal ends full although the call
  // reports failure. A caller must therefore not take a false result to mean that sigma is
  // unchanged.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(zero.sigma(i, i), eps);

  // No data: reset to a zero mean and eps times the identity.
  MultivariateGaussian empty(2);
  empty.probSum = 0;
  // NaN in the mean and in the matrix shows that the reset overwrites: adding eps to a NaN entry
  // would leave it NaN.
  empty.mu[0] = NAN;
  setSigma(empty, {NAN, NAN, NAN, NAN});
  EXPECT_TRUE(empty.regularize(eps));
  // The empty component also gets a tiny positive weight in place of zero.
  EXPECT_EQ(empty.probSum, 1e-20);
  EXPECT_EQ(empty.mu[0], 0);
  EXPECT_EQ(empty.sigma(0, 0), eps);
  EXPECT_EQ(empty.sigma(0, 1), 0);

  // A NaN probSum is no reason to reset.
  MultivariateGaussian nanSum(1);
  nanSum.probSum = NAN;
  nanSum.mu[0] = 3;
  nanSum.sigma(0, 0) = 2;
  EXPECT_TRUE(nanSum.regularize(eps));
  // A reset would have set this mean to 0.
  EXPECT_EQ(nanSum.mu[0], 3);
}

TEST(MultivariateGaussian, PrecomputeRepairsSingularCovarianceOrNamesTheFailure) {
  // Collinear: rank one. Without repair the inverse would be garbage.
  MultivariateGaussian g(2);
  // The determinant is 1*1 - 1*1 = 0, so there is no inverse until something is added to the
  // diagonal.
  setSigma(g, {1, 1, 1, 1});
  ASSERT_TRUE(g.precomputeDenominatorForEvaluation()) << g.error;
  EXPECT_GT(g.repairs(), 0);
  Datum d;
  d.values = {0.5, -0.5};
  EXPECT_TRUE(std::isfinite(g.evaluateDatumLog10(d)));

  // Slightly indefinite, as a re-estimate from a handful of data can come
  // out: a pivot that stays negative after its ridge gets a larger one, so
  // a few additions repair it rather than exhausting the budget.
  MultivariateGaussian nearly(2);
  // After the first column is eliminated the second pivot is 1 - 1.001*1.001 = -0.002001, just
  // below zero.
  setSigma(nearly, {1, 1.001, 1.001, 1});
  ASSERT_TRUE(nearly.precomputeDenominatorForEvaluation()) << nearly.error;
  // The bound is what tests the growing ridge: a result reached by many equal small additions
  // would fail here.
  EXPECT_LE(nearly.repairs(), 4);
  EXPECT_TRUE(std::isfinite(nearly.evaluateDatumLog10(d)));

  // A component re-estimated from one datum keeps only rounding noise as
  // covariance (entries near 1e-300; two variances already given a ridge):
  // its inverse overflows to inf and NaN unless such variances are repaired
  // too. The matrix of a real run.
  const double d0 = 0x1.8f8f247a8d0a8p-1000, d1 = 0x1.4b2aafc1b97e7p-1010,
               d2 = 0x1.ab931d975b61ap-1002, d3 = 0x1.a36e2eb1c432dp-14,
               d4 = 0x1.00ef989dc9ce6p-996;
  const double a01 = -0x1.6bc25631aa383p-1005, a02 = -0x1.9d4f177168773p-1001,
               a03 = 0x1.27e8d062ea7fbp-1005, a04 = 0x1.406445a9e955fp-998,
               a05 = 0x1.04267fb4bc8cfp-1006, a12 = 0x1.7846e70c6a2b7p-1006,
               a13 = -0x1.0d6573cd95daep-1010, a14 = -0x1.23af5a8ca60a9p-1003,
               a15 = -0x1.d9aeb4b805e27p-1012, a23 = -0x1.3217a6fd1cccp-1006,
               a24 = -0x1.4b6ac9f3e76bp-999, a25 = -0x1.0d1a505ef9f77p-1007,
               a34 = 0x1.da8ec0da27812p-1004, a35 = 0x1.815456ba376a6p-1012,
               a45 = 0x1.a135bde98ec45p-1005;
  MultivariateGaussian single(6);
  // Both triangles are spelled out because setSigma copies entries without mirroring them. The
  // larger variance d3 fills two diagonal places, 3 and 5.
  setSigma(single, {d0,  a01, a02, a03, a04, a05,  //
                    a01, d1,  a12, a13, a14, a15,  //
                    a02, a12, d2,  a23, a24, a25,  //
                    a03, a13, a23, d3,  a34, a35,  //
                    a04, a14, a24, a34, d4,  a45,  //
                    a05, a15, a25, a35, a45, d3});
  ASSERT_TRUE(single.precomputeDenominatorForEvaluation()) << single.error;
  Datum near;
  near.values = {0.01, 0.0, -0.01, 0.0, 0.02, 0.0};
  EXPECT_TRUE(std::isfinite(single.evaluateDatumLog10(near)));

  // Non-finite entries cannot be repaired.
  MultivariateGaussian bad(2);
  setSigma(bad, {1, NAN, NAN, 1});
  EXPECT_FALSE(bad.precomputeDenominatorForEvaluation());
  // The test looks for a fragment of the message, so the wording around it may change, but the
  // cause must stay named.
  EXPECT_NE(bad.error.find("non-finite"), std::string::npos) << bad.error;

  // Strongly indefinite: the ridge does not reach it.
  BayesianMultivariateGaussian indefinite(2, 20, 1, 0.001);
  // The first pivot, 1, is fine and the second is -1e6. LAPACK's dpotrf reports the order of the
  // leading minor that is not positive definite, counted from 1, hence the 2 expected in the
  // message.
  setSigma(indefinite, {1, 0, 0, -1e6});
  EXPECT_FALSE(indefinite.precomputeDenominatorForVariationalBayes(1.0));
  EXPECT_NE(indefinite.error.find("dpotrf info 2"), std::string::npos) << indefinite.error;
}

TEST(MultivariateGaussian, PrintFormat) {
  MultivariateGaussian g0(0);
  // Dimension 0 has edge values of its own: the determinant of an empty matrix is 1, the mean
  // prints as empty brackets and there is no sigma line.
  EXPECT_EQ(printed(g0, "  "),
            "  hp_a = 0.000000, hp_b = 0.000000, hp_lambda = 0.000000, probSum = 0.000000, "
            "cachedDenomLog10 = 0.000000, det = 1.000000\n"
            "  mu = [ ]\n");

  MultivariateGaussian g1(1);
  g1.mu[0] = 1.5;
  g1.sigma(0, 0) = 2;
  g1.hp_a = 21;
  g1.probSum = 0.25;
  // The determinant is 2 although cachedDenomLog10 is still 0, so the dump works it out from sigma
  // and needs no earlier precompute call.
  EXPECT_EQ(printed(g1, ""),
            "hp_a = 21.000000, hp_b = 0.000000, hp_lambda = 0.000000, probSum = 0.250000, "
            "cachedDenomLog10 = 0.000000, det = 2.000000\n"
            "mu = [ 1.500000 ]\n"
            "sigma = 2.000000\n");

  // The LU needs a row swap here, so the determinant's sign is tested too.
  MultivariateGaussian g3(3);
  g3.mu[0] = -0.25;
  g3.mu[1] = 12.5;
  g3.mu[2] = 0;
  // The determinant is (1*1 - 2*2)*3 = -9. Partial pivoting takes the 2 in the first column,
  // leaving pivots 2, 1.5 and 3 with product 9, and the one row swap supplies the minus sign.
  setSigma(g3, {1, 2, 0, 2, 1, 0, 0, 0, 3});
  // Values are separated by tabs, and later sigma rows are indented by the prefix plus the eight
  // characters of "sigma = " so that the columns line up.
  EXPECT_EQ(printed(g3, "    "),
            "    hp_a = 0.000000, hp_b = 0.000000, hp_lambda = 0.000000, probSum = 0.000000, "
            "cachedDenomLog10 = 0.000000, det = -9.000000\n"
            "    mu = [ -0.250000\t12.500000\t0.000000 ]\n"
            "    sigma = 1.000000\t2.000000\t0.000000\n"
            "            2.000000\t1.000000\t0.000000\n"
            "            0.000000\t0.000000\t3.000000\n");
}

namespace {

// Data and responsibilities for the M step: N points in dim 3, K
// components (3 unless told; other dimensions drop or add values).
struct MStepFixture {
  explicit MStepFixture(size_t n, int K = 3, int dim = 3)
      : data(n), w(static_cast<size_t>(K), std::vector<double>(n)) {
    // The seed is fixed, so fixtures built with equal arguments hold equal data and weights.
    JavaUtil::Random rng(99);
    std::vector<double> r(static_cast<size_t>(K));
    for (size_t i = 0; i < n; ++i) {
      // A braced list is evaluated left to right, which fixes the order of the draws. Three values
      // are drawn even for dim 1, where the resize below drops two; dim 9 adds six more with
      // standard deviations 3 to 8.
      data[i].values = {rng.nextGaussian() * 2 + 1, rng.nextGaussian() - 3,
                        rng.nextGaussian() * 0.5};
      for (int j = 3; j < dim; ++j) data[i].values.push_back(rng.nextGaussian() * j);
      data[i].values.resize(static_cast<size_t>(dim));
      double t = 0;
      // Reads as t += (v = draw): each raw weight is stored and summed in one go. Dividing by t
      // then makes a datum's weights add up to 1 within rounding, and with K = 1 the single weight
      // is exactly 1.
      for (double& v : r) t += v = rng.nextDouble();
      for (size_t k = 0; k < r.size(); ++k) w[k][i] = r[k] / t;
    }
    // The vector has its full size from the initialiser list and is not resized later, so these
    // addresses stay valid as long as the fixture does.
    for (Datum& d : data) ptrs.push_back(&d);
    rows = DataRows(ptrs, dim);
    resp.resize(n, K);
    // The same weights again, now by datum and then component, where w goes by component and then
    // datum. The two must stay equal, since tests compare calls fed from either one.
    for (size_t i = 0; i < n; ++i)
      for (size_t k = 0; k < w.size(); ++k) resp.row(i)[k] = w[k][i];
  }
  std::vector<Datum> data;
  std::vector<Datum*> ptrs;
  std::vector<std::vector<double>> w;  // [component][datum]
  DataRows rows;
  Responsibilities resp;
};

struct Components {
  explicit Components(int K = 3, int dim = 3) {
    for (int k = 0; k < K; ++k) {
      owned.push_back(std::make_unique<BayesianMultivariateGaussian>(dim, 20.0, 1.0, 0.001));
      // Ownership stays in owned; ptrs is the plain list the M step takes and must not outlive
      // this struct.
      ptrs.push_back(owned.back().get());
    }
  }
  std::vector<std::unique_ptr<BayesianMultivariateGaussian>> owned;
  std::vector<BayesianMultivariateGaussian*> ptrs;
};

GaussVector priorMean(int dim = 3) {
  GaussVector m(dim);
  // For dim 3 this gives 0.1, -0.2, 0.3. The coordinates all differ and none is zero, so a
  // mixed-up index or a dropped prior term changes the result.
  for (int i = 0; i < dim; ++i) m[i] = (i % 2 ? -0.1 : 0.1) * (i + 1);
  return m;
}

GaussMatrix priorScale(int dim = 3) {
  GaussMatrix s(dim, dim, 0.0);
  for (int i = 0; i < dim; ++i) s(i, i) = 0.005;
  return s;
}

}  // namespace

TEST(MaximizeGaussians, PartSizeAndPoolDoNotChangeTheResult) {
  MStepFixture fx(1000);
  Components ref;
  // The part size exceeds the 1000 data, so one part holds them all. The three numbers after the
  // pool are beta0, alpha0 and nu0, in that order.
  maximizeGaussians(fx.rows, fx.resp, ref.ptrs, priorMean(), priorScale(), nullptr, 1.0, 0.001,
                    20.0, 131072, false);
  Pool pool(3);
  // Size 7 does not divide 1000: 142 full parts leave a last one of 6.
  for (int partsize : {1, 2, 7, 131072}) {
    // The cast is needed because a braced list of nullptr and a pointer has no common type to
    // deduce.
    for (thread_coop* p : {static_cast<thread_coop*>(nullptr), &pool.pool}) {
      Components c;
      maximizeGaussians(fx.rows, fx.resp, c.ptrs, priorMean(), priorScale(), p, 1.0, 0.001, 20.0,
                        partsize, false);
      for (int k = 0; k < 3; ++k) {
        const std::string what = "partsize " + std::to_string(partsize) + " k " + std::to_string(k);
        // Another part size adds the same terms in another grouping, which rounds differently, so
        // the match is relative.
        expectRel(c.ptrs[k]->probSum, ref.ptrs[k]->probSum, 1e-12, what);
        expectRel(c.ptrs[k]->hp_a, ref.ptrs[k]->hp_a, 1e-12, what);
        expectRel(c.ptrs[k]->hp_lambda, ref.ptrs[k]->hp_lambda, 1e-12, what);
        for (int i = 0; i < 3; ++i) {
          expectRel(c.ptrs[k]->mu[i], ref.ptrs[k]->mu[i], 1e-12, what);
          for (int j = 0; j < 3; ++j)
            expectRel(c.ptrs[k]->sigma(i, j), ref.ptrs[k]->sigma(i, j), 1e-12, what);
        }
      }
    }
  }
  // One component at a time gives the same posterior.
  for (int k = 0; k < 3; ++k) {
    Components one;
    // This entry point takes datum pointers and one component's weights instead of the packed rows
    // and the table.
    one.ptrs[k]->maximizeGaussian(fx.ptrs, fx.w[static_cast<size_t>(k)], priorMean(),
                                  priorScale(), &pool.pool, 1.0, 0.001, 20.0, 7, false);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        expectRel(one.ptrs[k]->sigma(i, j), ref.ptrs[k]->sigma(i, j), 1e-12, "single");
    expectRel(one.ptrs[k]->hp_b, ref.ptrs[k]->hp_b, 1e-12, "single");
  }
}

// All components are accumulated side by side, in dimensions with and
// without a kernel of their own; each must get exactly the sums of its own
// loop over the same parts, whatever its place among them.
TEST(MaximizeGaussians, AllComponentsTogetherEqualEachAloneBitForBit) {
  Pool pool(3);
  struct Shape {
    int K, dim;
  };
  // The component counts and dimensions vary independently, so a component's place in a group and
  // the width of a row are both exercised.
  for (const Shape& sh : {Shape{1, 3}, Shape{2, 3}, Shape{3, 3}, Shape{8, 3}, Shape{3, 1}, Shape{8, 6},
                          Shape{5, 9}}) {
    const int K = sh.K, dim = sh.dim;
    MStepFixture fx(500, K, dim);
    for (bool mlOnly : {false, true}) {
      for (int partsize : {7, 131072}) {
        Components all(K, dim), one(K, dim);
        maximizeGaussians(fx.rows, fx.resp, all.ptrs, priorMean(dim), priorScale(dim), &pool.pool, 1.0,
                          0.001, 20.0, partsize, mlOnly);
        for (int k = 0; k < K; ++k) {
          const std::string what = "K " + std::to_string(K) + " dim " + std::to_string(dim) + " k " +
                                   std::to_string(k) + " partsize " + std::to_string(partsize) +
                                   (mlOnly ? " ml" : " vb");
          BayesianMultivariateGaussian& a = *all.ptrs[static_cast<size_t>(k)];
          BayesianMultivariateGaussian& b = *one.ptrs[static_cast<size_t>(k)];
          // It runs without a pool but with the same part size. Exact equality below therefore
          // also requires that threads do not affect the order in which partial sums are combined.
          b.maximizeGaussian(fx.ptrs, fx.w[static_cast<size_t>(k)], priorMean(dim), priorScale(dim),
                             nullptr, 1.0, 0.001, 20.0, partsize, mlOnly);
          EXPECT_EQ(a.probSum, b.probSum) << what;
          EXPECT_EQ(a.hp_a, b.hp_a) << what;
          EXPECT_EQ(a.hp_lambda, b.hp_lambda) << what;
          for (int i = 0; i < dim; ++i) {
            EXPECT_EQ(a.mu[i], b.mu[i]) << what;
            for (int j = 0; j < dim; ++j) EXPECT_EQ(a.sigma(i, j), b.sigma(i, j)) << what;
          }
        }
      }
    }
  }
}

// The E step's densities and k-means' distances, all components side by
// side, against each component's own, bit for bit.
TEST(ComponentDensities, EqualEachComponentsEvaluationAndDistance) {
  struct Shape {
    int K, dim;
  };
  for (const Shape& sh : {Shape{1, 1}, Shape{3, 3}, Shape{8, 6}, Shape{2, 4}, Shape{5, 9}}) {
    JavaUtil::Random rng(static_cast<int64_t>(sh.K * 100 + sh.dim));
    Components c(sh.K, sh.dim);
    for (BayesianMultivariateGaussian* g : c.ptrs) {
      // One generator runs on through all components, so each starts from different draws and a
      // mix-up between them would show.
      g->initRandom(rng);
      ASSERT_TRUE(g->precomputeDenominatorForEvaluation()) << g->error;
    }
    MStepFixture fx(40, 1, sh.dim);
    ComponentDensities densities;
    densities.prepare(c.ptrs);
    ComponentMeans means;
    means.prepare(c.ptrs);
    // The range below covers 35 rows. Starting from NaN exposes a cell that is never written,
    // since NaN equals nothing.
    std::vector<double> out(35 * static_cast<size_t>(sh.K), NAN), dist = out;
    // The range is half open, and output starts at index 0 for row 5, not at the row's own
    // position. Row 7 with K = 3 and k = 1 is therefore found at (7 - 5)*3 + 1 = 7.
    densities.evaluate(fx.rows, 5, 40, out.data());
    means.squaredDistances(fx.rows, 5, 40, dist.data());
    for (size_t i = 5; i < 40; ++i) {
      for (int k = 0; k < sh.K; ++k) {
        const MultivariateGaussian& g = *c.ptrs[static_cast<size_t>(k)];
        const std::string what =
            "K " + std::to_string(sh.K) + " dim " + std::to_string(sh.dim) + " row " + std::to_string(i) +
            " k " + std::to_string(k);
        EXPECT_EQ(out[(i - 5) * sh.K + k], g.evaluateLog10(fx.rows.row(i))) << what;
        EXPECT_EQ(dist[(i - 5) * sh.K + k], g.distanceSquared(fx.rows.row(i))) << what;
      }
    }
  }
}

TEST(MaximizeGaussians, NoDataLeavesThePrior) {
  MStepFixture fx(0);
  for (int partsize : {1, 4}) {
    Components c;
    // A zero prior mean keeps the checks exact: the posterior mean stays 0, and the term for its
    // distance from the prior vanishes, leaving sigma equal to the prior scale.
    GaussVector zero(3, 0.0);
    maximizeGaussians(fx.rows, fx.resp, c.ptrs, zero, priorScale(), nullptr, 1.0, 0.001, 20.0,
                      partsize, false);
    for (BayesianMultivariateGaussian* g : c.ptrs) {
      // The weight starts from 1e-10 instead of zero, which keeps divisions by it defined, and the
      // same amount shows up in hp_a and hp_lambda.
      EXPECT_EQ(g->probSum, 1e-10);
      EXPECT_EQ(g->hp_a, 20.0 + 1e-10);
      EXPECT_EQ(g->hp_lambda, 1e-10 + 0.001);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(g->mu[i], 0.0);
        for (int j = 0; j < 3; ++j) EXPECT_EQ(g->sigma(i, j), priorScale()(i, j));
      }
    }
  }
}

TEST(MaximizeGaussians, MaximumLikelihoodMatchesIndependentReference) {
  MStepFixture fx(500);
  Components c;
  GaussVector zeroMu(3, 0.0);
  GaussMatrix zeroSigma(3, 3, 0.0);
  Pool pool(2);
  // The priors are all zero and the last argument selects maximum likelihood, so the data alone
  // decide the result.
  maximizeGaussians(fx.rows, fx.resp, c.ptrs, zeroMu, zeroSigma, &pool.pool, 0, 0, 0, 64, true);
  for (int k = 0; k < 3; ++k) {
    const std::vector<double>& w = fx.w[static_cast<size_t>(k)];
    // Sums are kept in long double so that, where the type is wider than double, the reference
    // adds little rounding error of its own.
    long double sw = 0, m[3] = {0, 0, 0};
    for (size_t i = 0; i < fx.data.size(); ++i) {
      sw += w[i];
      for (int a = 0; a < 3; ++a) m[a] += w[i] * fx.data[i].values[static_cast<size_t>(a)];
    }
    for (long double& v : m) v /= sw;
    expectRel(c.ptrs[k]->probSum, static_cast<double>(sw), 1e-12, "probSum");
    for (int a = 0; a < 3; ++a) {
      expectRel(c.ptrs[k]->mu[a], static_cast<double>(m[a]), 1e-12, "mu");
      for (int b = 0; b < 3; ++b) {
        long double s = 0;
        for (size_t i = 0; i < fx.data.size(); ++i)
          s += w[i] * (fx.data[i].values[static_cast<size_t>(a)] - m[a]) *
               (fx.data[i].values[static_cast<size_t>(b)] - m[b]);
        // Here the scatter is divided by the total weight, giving a covariance; the variational
        // update below keeps it undivided.
        expectRel(c.ptrs[k]->sigma(a, b), static_cast<double>(s / sw), 1e-12, "sigma");
      }
    }
    // The serial maximum-likelihood estimate agrees.
    BayesianMultivariateGaussian ml(3, 0, 0, 0);
    ml.maximizeGaussianML(fx.ptrs, w);
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) expectRel(ml.sigma(a, b), c.ptrs[k]->sigma(a, b), 1e-12, "ML");
  }
}

TEST(MaximizeGaussians, VariationalPosteriorMatchesNormalWishartUpdate) {
  MStepFixture fx(300);
  Components c;
  // The components were constructed with 1.0 where beta0 is 2.5 here, so the checks pass only if
  // the M step uses the values of this call.
  const double beta0 = 2.5, alpha0 = 0.001, nu0 = 20;
  maximizeGaussians(fx.rows, fx.resp, c.ptrs, priorMean(), priorScale(), nullptr, beta0, alpha0,
                    nu0, 50, false);
  const GaussVector m0 = priorMean();
  for (int k = 0; k < 3; ++k) {
    const std::vector<double>& w = fx.w[static_cast<size_t>(k)];
    // The offset cannot be left out. A component receives a weight of about 100 from 300 data,
    // where a tolerance of 1e-12 allows 1e-10, as much as the offset itself.
    long double n = 1e-10L, xbar[3] = {0, 0, 0};
    for (size_t i = 0; i < fx.data.size(); ++i) {
      n += w[i];
      for (int a = 0; a < 3; ++a) xbar[a] += w[i] * fx.data[i].values[static_cast<size_t>(a)];
    }
    for (long double& v : xbar) v /= n;
    // Posterior mean: shrunk towards the prior mean by beta0.
    for (int a = 0; a < 3; ++a)
      expectRel(c.ptrs[k]->mu[a], static_cast<double>((n * xbar[a] + beta0 * m0[a]) / (n + beta0)),
                1e-12, "mu");
    // Scale: prior + scatter about the data mean + the mean's distance from
    // the prior mean weighted n beta0 / (n + beta0).
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) {
        long double s = a == b ? 0.005L : 0.0L;
        for (size_t i = 0; i < fx.data.size(); ++i)
          s += w[i] * (fx.data[i].values[static_cast<size_t>(a)] - xbar[a]) *
               (fx.data[i].values[static_cast<size_t>(b)] - xbar[b]);
        // With n = 100 the factor is 100*2.5 / 102.5, about 2.44. It stays below beta0 however
        // many data there are, so the prior mean's pull on the scale is bounded.
        s += n * beta0 / (n + beta0) * (xbar[a] - m0[a]) * (xbar[b] - m0[b]);
        expectRel(c.ptrs[k]->sigma(a, b), static_cast<double>(s), 1e-12, "sigma");
      }
    expectRel(c.ptrs[k]->hp_a, static_cast<double>(nu0 + n), 1e-12, "hp_a");
    expectRel(c.ptrs[k]->hp_b, static_cast<double>(beta0 + n), 1e-12, "hp_b");
    expectRel(c.ptrs[k]->hp_lambda, static_cast<double>(alpha0 + n), 1e-12, "hp_lambda");
  }
}
