#include "algo/vcall/genotype/allele_count.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "base/log_math.h"

namespace {

// The variant callers' prior table for n chromosomes: log10(h / i) for
// i >= 1 and log10(1 - sum) at 0.
std::vector<double> priors(int n, double h = 0.001) {
  std::vector<double> p(n + 1);
  double s = 0;
  for (int i = 1; i <= n; ++i) {
    p[i] = std::log10(h / i);
    s += h / i;
  }
  p[0] = std::log10(1 - s);
  return p;
}

GenotypeLikelihoods sample(int ploidy, std::vector<double> gl) {
  GenotypeLikelihoods g;
  g.ploidy = ploidy;
  g.likelihoods = std::move(gl);
  return g;
}

TEST(AlleleCountModels, OneDiploidSample) {
  AlleleCountResult r;
  MultiAllelicDiploidACModel::compute(1, {sample(2, {0, -5, -10})}, priors(2), r);
  EXPECT_EQ(r.mleCounts, std::vector<int>{0});
  EXPECT_EQ(r.log10PosteriorAC0PerAlt, std::vector<double>{0.0});
  EXPECT_NEAR(r.log10LikelihoodAC0, 0.0, 1e-4);  // L(0) = 0 dominates

  MultiAllelicDiploidACModel::compute(1, {sample(2, {-10, 0, -5})}, priors(2), r);
  EXPECT_EQ(r.mleCounts, std::vector<int>{1});
  EXPECT_EQ(r.log10PosteriorAC0PerAlt, std::vector<double>{kLog10Impossible});
  EXPECT_LT(r.log10PosteriorAC0, -5);
}

TEST(AlleleCountModels, FlatSamplesAreSkippedOnlyByTheFilteringKernels) {
  const std::vector<GenotypeLikelihoods> s = {sample(2, {0, 0, 0})};
  AlleleCountResult filtered, unfiltered, any;
  biallelic_diploid_compute(s, priors(2), filtered, true);
  biallelic_diploid_compute(s, priors(2), unfiltered, false);
  biallelic_omniploid_compute(s, priors(2), any, false);
  // Skipped: no chromosome counted, count 0 is certain.
  EXPECT_NEAR(filtered.log10LikelihoodAC0, 0, 1e-12);
  EXPECT_EQ(filtered.log10LikelihoodACPositive, kLog10Impossible);
  EXPECT_EQ(any.log10LikelihoodACPositive, kLog10Impossible);
  // Counted with flat likelihoods: counts above 0 are as likely as 0.
  EXPECT_GT(unfiltered.log10LikelihoodACPositive, -1);
}

// log10 L(k) by enumerating every combination of sample genotypes: the
// likelihood of total ALT count k when the k copies are spread uniformly
// over all chromosomes.
std::vector<double> bruteForce(const std::vector<GenotypeLikelihoods>& s) {
  int total = 0;
  for (const auto& g : s) total += g.ploidy;
  std::vector<double> lin(total + 1, 0.0);
  std::function<void(size_t, int, double, double)> walk = [&](size_t i, int k, double l, double ways) {
    if (i == s.size()) {
      lin[k] += std::pow(10.0, l) * ways;
      return;
    }
    for (int j = 0; j <= s[i].ploidy; ++j)
      walk(i + 1, k + j, l + s[i].likelihoods[j],
           ways * std::exp(std::lgamma(s[i].ploidy + 1) - std::lgamma(j + 1) - std::lgamma(s[i].ploidy - j + 1)));
  };
  walk(0, 0, 0.0, 1.0);
  std::vector<double> out(total + 1);
  for (int k = 0; k <= total; ++k)
    out[k] = std::log10(lin[k]) - log10_binomial_coefficient(total, k);
  return out;
}

void expectMatchesBruteForce(const std::vector<GenotypeLikelihoods>& s, const AlleleCountResult& r,
                             const std::vector<double>& prior) {
  const std::vector<double> L = bruteForce(s);
  double pair[2] = {L[0], log10_sum_log10(L.data() + 1, L.data() + L.size())};
  double post[2] = {L[0] + prior[0],
                    pair[1] + log10_sum_log10(prior.data() + 1, prior.data() + prior.size())};
  normalize_log10(pair, pair + 2, true, false);
  normalize_log10(post, post + 2, true, false);
  // The kernels stop once the likelihood falls 6 below the best, so a side
  // that is itself that unlikely is compared as a probability.
  auto close = [](double got, double want) {
    if (want > -3) {
      EXPECT_NEAR(got, want, 1e-3);
    } else {
      EXPECT_NEAR(std::pow(10.0, got), std::pow(10.0, want), 1e-3);
    }
  };
  close(r.log10LikelihoodAC0, pair[0]);
  close(r.log10LikelihoodACPositive, pair[1]);
  close(r.log10PosteriorAC0, post[0]);
  close(r.log10PosteriorACPositive, post[1]);
  const int mle = static_cast<int>(std::max_element(L.begin(), L.end()) - L.begin());
  EXPECT_EQ(r.mleCounts[0], mle);
}

TEST(AlleleCountModels, KernelsMatchABruteForceSumOverGenotypes) {
  // Likelihoods as reads produce them: falling away from the sample's true
  // genotype, at a random rate, with noise.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> slope(0.3, 6.0), noise(-0.3, 0.0);
  for (int round = 0; round < 60; ++round) {
    const int samples = 1 + round % 4;
    for (int ploidy : {2, 3}) {
      std::vector<GenotypeLikelihoods> s;
      for (int i = 0; i < samples; ++i) {
        const int truth = static_cast<int>(rng() % (ploidy + 1));
        const double rate = slope(rng);
        std::vector<double> v(ploidy + 1);
        for (int j = 0; j <= ploidy; ++j) v[j] = -rate * std::abs(j - truth) + noise(rng);
        s.push_back(sample(ploidy, v));
      }
      SCOPED_TRACE(testing::Message() << "round " << round << " ploidy " << ploidy);
      const std::vector<double> prior = priors(samples * ploidy);
      AlleleCountResult r;
      MultiAllelicACModel::compute(1, s, prior, r);
      expectMatchesBruteForce(s, r, prior);
      if (ploidy == 2) {
        MultiAllelicDiploidACModel::compute(1, s, prior, r);
        expectMatchesBruteForce(s, r, prior);
      }
    }
  }
}

TEST(AlleleCountModels, ATriploidSampleSendsTheSiteToTheAnyPloidyModel) {
  const std::vector<GenotypeLikelihoods> s = {sample(2, {0, -3, -9}), sample(3, {-12, -9, -4, 0}),
                                              sample(2, {-1, 0, -4})};
  const std::vector<double> prior = priors(7);
  AlleleCountResult chosen, any;
  computeAlleleCounts(1, s, prior, chosen);
  MultiAllelicACModel::compute(1, s, prior, any);
  EXPECT_EQ(chosen.log10PosteriorAC0, any.log10PosteriorAC0);
  EXPECT_EQ(chosen.mleCounts, any.mleCounts);
  EXPECT_EQ(chosen.mleCounts[0], 4);  // all three triploid copies plus one
  expectMatchesBruteForce(s, chosen, prior);
}

// computeAlleleCounts is the callers' model (the engine's default): the
// diploid model only when every sample with data is diploid. Two ALT
// alleles and a flat diploid sample make the two models disagree (only the
// diploid one counts flat samples there), so each row shows which ran.
TEST(AlleleCountModels, TheCallersChooseTheDiploidModelOnlyForAllDiploidSamples) {
  const GenotypeLikelihoods flat = sample(2, {0, 0, 0, 0, 0, 0});
  const GenotypeLikelihoods carrier = sample(2, {-9, 0, -9, -4, -9, -12});
  const struct {
    const char* what;
    std::vector<GenotypeLikelihoods> samples;
    bool anyPloidy;
  } rows[] = {
      {"diploid samples only", {flat, carrier}, false},
      {"a haploid sample beside a diploid one", {flat, carrier, sample(1, {-6, 0, -8})}, true},
      {"a triploid sample beside a diploid one", {flat, carrier, sample(3, {-9, 0, -3, -9, -9, -9, -9, -9, -9, -9})},
       true},
      {"a haploid sample without data beside a diploid one", {flat, carrier, sample(1, {})}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<double> prior = priors(7);
    AlleleCountResult chosen, expected;
    computeAlleleCounts(2, row.samples, prior, chosen);
    if (row.anyPloidy) {
      MultiAllelicACModel::compute(2, row.samples, prior, expected);
    } else {
      MultiAllelicDiploidACModel::compute(2, row.samples, prior, expected);
      AlleleCountResult other;
      MultiAllelicACModel::compute(2, row.samples, prior, other);
      ASSERT_GT(std::abs(other.log10PosteriorAC0 - expected.log10PosteriorAC0), 1e-3);
    }
    EXPECT_EQ(chosen.log10PosteriorAC0, expected.log10PosteriorAC0);
    EXPECT_EQ(chosen.log10PosteriorAC0PerAlt, expected.log10PosteriorAC0PerAlt);
    EXPECT_EQ(chosen.mleCounts, expected.mleCounts);
  }
}

// A sample tells nothing when its likelihoods add up to -0.1 or more: the
// kernels that filter then leave it out, as if it were not there.
TEST(AlleleCountModels, ASampleSummingToExactlyMinusATenthIsLeftOut) {
  const GenotypeLikelihoods carrier = sample(2, {-9, 0, -9});
  const std::vector<double> prior = priors(4);
  const struct {
    const char* what;
    std::vector<double> likelihoods;
    bool counted;
  } rows[] = {
      {"sum exactly -0.1", {0, -0.1, 0}, false},
      {"sum -0.05", {0, -0.05, 0}, false},
      {"sum just below -0.1", {0, -0.1, -1e-9}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<GenotypeLikelihoods> with = {carrier, sample(2, row.likelihoods)}, without = {carrier};
    for (bool diploid : {true, false}) {
      SCOPED_TRACE(diploid ? "diploid model" : "any-ploidy model");
      AlleleCountResult a, b;
      if (diploid) {
        MultiAllelicDiploidACModel::compute(1, with, prior, a);
        MultiAllelicDiploidACModel::compute(1, without, prior, b);
      } else {
        MultiAllelicACModel::compute(1, with, prior, a);
        MultiAllelicACModel::compute(1, without, prior, b);
      }
      if (row.counted) {
        EXPECT_NE(a.log10LikelihoodAC0, b.log10LikelihoodAC0);
      } else {
        EXPECT_EQ(a.log10LikelihoodAC0, b.log10LikelihoodAC0);
        EXPECT_EQ(a.log10PosteriorAC0, b.log10PosteriorAC0);
      }
    }
  }
}

TEST(AlleleCountModels, SeveralAltAllelesRankedByEvidence) {
  // Three ALT alleles; samples strongly carry allele 2, weakly allele 1,
  // not allele 3. Diploid genotype order: 0/0 0/1 1/1 0/2 1/2 2/2 0/3 1/3 2/3 3/3.
  auto gls = [](int strong, int weak) {
    std::vector<double> v(10, -20.0);
    v[0] = -6;
    const int het[4] = {0, 1, 3, 6};
    v[het[strong]] = 0;
    v[het[weak]] = -3;
    return v;
  };
  const std::vector<GenotypeLikelihoods> s = {sample(2, gls(2, 1)), sample(2, gls(2, 1)),
                                              sample(2, gls(2, 1))};
  const std::vector<double> prior = priors(6);
  for (bool diploid : {true, false}) {
    SCOPED_TRACE(diploid);
    AlleleCountResult r;
    if (diploid)
      MultiAllelicDiploidACModel::compute(3, s, prior, r);
    else
      MultiAllelicACModel::compute(3, s, prior, r);
    ASSERT_EQ(r.mleCounts.size(), 3u);
    EXPECT_EQ(r.mleCounts[1], 3);
    EXPECT_EQ(r.mleCounts[2], 0);
    // Allele 2 ranks first and gets the site prior; its posterior of
    // absence is the smallest, allele 3 (cube of the prior) the largest.
    EXPECT_LT(r.log10PosteriorAC0PerAlt[1], -5);
    EXPECT_LT(r.log10PosteriorAC0PerAlt[1], r.log10PosteriorAC0PerAlt[0]);
    EXPECT_LT(r.log10PosteriorAC0PerAlt[0], r.log10PosteriorAC0PerAlt[2] + 1e-12);
    EXPECT_NEAR(r.log10PosteriorAC0PerAlt[2], 0, 1e-6);
    // The combined step: some ALT allele is present.
    EXPECT_LT(r.log10PosteriorAC0, -5);
  }
}

TEST(AlleleCountModels, StoppingKeepsTheLastCountInTheSum) {
  // L(0) = 0, L(1) = -7 falls more than 6 below the best: it still counts
  // for "above 0", but L(2) = -3 is never computed.
  const std::vector<GenotypeLikelihoods> s = {sample(2, {0, -7, -3})};
  for (bool diploid : {true, false}) {
    AlleleCountResult r;
    if (diploid)
      MultiAllelicDiploidACModel::compute(1, s, priors(2), r);
    else
      MultiAllelicACModel::compute(1, s, priors(2), r);
    EXPECT_NEAR(r.log10LikelihoodACPositive, -7, 1e-4) << diploid;
    EXPECT_EQ(r.mleCounts[0], 0);
  }
}

}  // namespace
