/*
 * Turns the samples' genotype likelihoods into the posterior that a site carries an ALT allele.
 * computeAlleleCounts picks the diploid or the any-ploidy model; with one ALT allele the model
 * runs its kernel directly, with more it goes through multiAllelic. A kernel computes one
 * likelihood per total ALT count k and hands it to CountScan, which decides when to stop;
 * fillResult and appendPerAlt then reduce that curve to the result fields. multiAllelic first
 * collapses each sample to one-ALT likelihoods, so that the same kernels serve every ALT allele in
 * turn and then the site as a whole.
 */
#include "algo/vcall/genotype/allele_count.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/log_math.h"

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// A sample tells something when its likelihoods do not all sit near the best
// one; a NaN sum counts as informative.
bool informative(const std::vector<double>& gl) {
  // Expects the best entry to be about 0, so that a sum near 0 means no genotype is preferred: {0,
  // -0.03, -0.05} sums to -0.08 and is uninformative, {0, -0.3, -3} is informative.
  double sum = 0;
  for (double v : gl) sum += v;
  return !(sum >= -0.1);
}

double sumTail(const std::vector<double>& v, size_t from) {
  if (from >= v.size()) return kNegInf;
  return log10_sum_log10(v.data() + from, v.data() + v.size());
}

// Fills the six scalar fields from the likelihood curve L(0..K).
void fillResult(const std::vector<double>& curve, const std::vector<double>& priors,
                AlleleCountResult& r) {
  const double l0 = curve[0];
  // The curve ends where the scan stopped, so later counts add nothing here. It has a single entry
  // only when no chromosome was counted; the positive side is then given the finite
  // kLog10Impossible.
  const double lPos = curve.size() > 1 ? log10_sum_log10(curve.data() + 1, curve.data() + curve.size())
                                       : kLog10Impossible;
  r.log10PriorAC0 = priors[0];
  // Sums the whole table, including counts above the chromosomes actually counted when samples
  // were skipped.
  r.log10PriorACPositive = sumTail(priors, 1);
  r.log10PosteriorAC0 = l0 + priors[0];
  // The prior of the positive counts is applied as one mass to their summed likelihood, not count
  // by count.
  r.log10PosteriorACPositive = r.log10PriorACPositive + lPos;
  r.log10LikelihoodAC0 = l0;
  r.log10LikelihoodACPositive = lPos;
  // Each pair is passed as a two-element range, so the AC0 and ACPositive fields must stay
  // neighbours, in this order, in AlleleCountResult.
  normalize_log10(&r.log10LikelihoodAC0, &r.log10LikelihoodACPositive + 1, true, false);
  normalize_log10(&r.log10PosteriorAC0, &r.log10PosteriorACPositive + 1, true, false);
}

// Tracks the best likelihood and posterior over k and says when to stop.
struct CountScan {
  double bestLikelihood = kNegInf;
  double bestPosterior = kNegInf;
  int mle = 0;
  int map = 0;
  // True when the scan should stop after count k.
  bool add(int k, double l, double prior, int numChr) {
    // The strict comparison keeps the lowest count on a tie.
    if (l > bestLikelihood) {
      bestLikelihood = l;
      mle = k;
    }
    if (l + prior > bestPosterior) {
      bestPosterior = l + prior;
      map = k;
    }
    // With a best of -2, a count at -8.5 ends the scan and the counts after it never enter the
    // curve. The kernels' loops have no bound of their own, so the test against numChr is what
    // keeps k inside the prior table.
    return l < bestLikelihood - 6 || k == numChr;
  }
};

void appendPerAlt(const CountScan& scan, AlleleCountResult& r) {
  r.mleCounts.push_back(scan.mle);
  // All or nothing: log10 of 1 when count 0 has the best posterior, otherwise impossible.
  // multiAllelic does not use this value; it works from the scalar fields instead.
  r.log10PosteriorAC0PerAlt.push_back(scan.map == 0 ? 0.0 : kLog10Impossible);
}

// Shifts the best entry to 0 and rounds the rest to steps of 0.1: with a best of -1, an entry of
// -2.234 becomes -1.2. Entries of minus infinity stay so. The vector must not be empty.
void quantise(std::vector<double>& v) {
  double m = *std::max_element(v.begin(), v.end());
  if (m == kNegInf || std::isnan(m)) return;
  for (double& x : v) x = -0.1 * std::round(-10.0 * (x - m));
}

}  // namespace

void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& likelihoods,
                                 const std::vector<double>& log10Priors, AlleleCountResult& result,
                                 bool /*skipUninformative*/) {
  result.mleCounts.clear();
  result.log10PosteriorAC0PerAlt.clear();

  std::vector<const GenotypeLikelihoods*> samples;
  // cum[s] is the number of chromosomes in the first s counted samples: ploidies 2 and 4 give 0,
  // 2, 6, so numChr is 6 and seven priors are needed.
  std::vector<int> cum(1, 0);
  int pmax = 0;
  for (const GenotypeLikelihoods& g : likelihoods) {
    if (g.likelihoods.empty() || !informative(g.likelihoods)) continue;
    assert((int)g.likelihoods.size() == g.ploidy + 1);
    samples.push_back(&g);
    cum.push_back(cum.back() + g.ploidy);
    pmax = std::max(pmax, g.ploidy);
  }
  const int S = static_cast<int>(samples.size());
  const int numChr = cum.back();
  assert((int)log10Priors.size() >= numChr + 1);

  // Rows k, k-1, ..., k-pmax in rotation; row k lives at k % (pmax + 1).
  const int nrows = pmax + 1;
  // Column s covers the first s samples. A sample can take up to pmax ALT copies, so no term looks
  // back further than pmax rows.
  std::vector<double> rows(static_cast<size_t>(nrows) * (S + 1), 0.0);
  auto row = [&](int k) { return rows.data() + static_cast<size_t>(k % nrows) * (S + 1); };

  std::vector<double> curve;
  CountScan scan;
  for (int k = 0;; ++k) {
    double* cur = row(k);
    cur[0] = 0;
    for (int s = 1; s <= S; ++s) {
      const std::vector<double>& gl = samples[s - 1]->likelihoods;
      const int P = samples[s - 1]->ploidy;
      if (k == 0) {
        cur[s] = row(0)[s - 1] + gl[0];
        continue;
      }
      const int nPrev = cum[s - 1], nCur = cum[s];
      double sum = kNegInf;
      // The lower bound keeps k - j within the chromosomes of the earlier samples. For the first
      // sample it leaves only j = k, so column 0 is read from row 0 alone; when k exceeds nCur the
      // range is empty and the entry becomes minus infinity.
      for (int j = std::max(0, k - nPrev); j <= std::min(P, k); ++j) {
        // Weighs the ways to place j of the k ALT copies in this sample. For nCur = 4, P = 2, k =
        // 2 the weights are 1, 4 and 1, which add up to the divisor C(4, 2) = 6 taken off below.
        double term = row(k - j)[s - 1] + gl[j] + log10_binomial_coefficient(k, j) +
                      log10_binomial_coefficient(nCur - k, P - j);
        sum = approx_log10_sum_log10(sum, term);
      }
      cur[s] = sum - log10_binomial_coefficient(nCur, P);
    }
    curve.push_back(cur[S]);
    if (scan.add(k, cur[S], log10Priors[k], numChr)) break;
  }
  fillResult(curve, log10Priors, result);
  appendPerAlt(scan, result);
}

void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& likelihoods,
                               const std::vector<double>& log10Priors, AlleleCountResult& result,
                               bool skipUninformative) {
  result.mleCounts.clear();
  result.log10PosteriorAC0PerAlt.clear();

  std::vector<const double*> samples;
  for (const GenotypeLikelihoods& g : likelihoods) {
    // Samples without data, such as those a collapse step left empty, drop out here and add no
    // chromosomes.
    if (g.likelihoods.size() < 3) continue;
    if (skipUninformative && !informative(g.likelihoods)) continue;
    samples.push_back(g.likelihoods.data());
  }
  const int S = static_cast<int>(samples.size());
  const int numChr = 2 * S;
  assert((int)log10Priors.size() >= numChr + 1);

  // Three rows are enough because a diploid sample adds at most two ALT copies.
  std::vector<double> rows(3 * static_cast<size_t>(S + 1), 0.0);
  auto row = [&](int k) { return rows.data() + static_cast<size_t>(k % 3) * (S + 1); };
  const double log2 = log10_int(2);

  std::vector<double> curve;
  CountScan scan;
  for (int k = 0;; ++k) {
    double* cur = row(k);
    cur[0] = 0;
    const double* prev1 = k >= 1 ? row(k - 1) : nullptr;
    const double* prev2 = k >= 2 ? row(k - 2) : nullptr;
    for (int s = 1; s <= S; ++s) {
      const double* gl = samples[s - 1];
      if (k == 0) {
        cur[s] = row(0)[s - 1] + gl[0];
        continue;
      }
      // The sample takes 0, 1 or 2 copies with weights (n-k)(n-k-1), 2k(n-k) and k(k-1), which add
      // up to n(n-1). For n = 4, k = 2 they are 2, 8 and 2 out of 12. Terms of zero weight are set
      // to minus infinity instead of asking for log10 of 0.
      const int n = 2 * s;
      if (k > n) {
        cur[s] = kNegInf;
        continue;
      }
      // cur[s - 1] still holds L(s - 1, k): the row is filled left to right.
      double a = k < n - 1 ? log10_int(n - k) + log10_int(n - k - 1) + cur[s - 1] + gl[0] : kNegInf;
      double b = k < n ? log2 + log10_int(k) + log10_int(n - k) + prev1[s - 1] + gl[1] : kNegInf;
      double sum;
      // Row k - 2 does not exist yet, so prev2 is null and the two-copy term must be left out.
      if (k == 1) {
        sum = approx_log10_sum_log10(a, b);
      } else {
        double c = log10_int(k) + log10_int(k - 1) + prev2[s - 1] + gl[2];
        sum = approx_log10_sum_log10(a, approx_log10_sum_log10(b, c));
      }
      cur[s] = sum - log10_int(n) - log10_int(n - 1);
    }
    curve.push_back(cur[S]);
    if (scan.add(k, cur[S], log10Priors[k], numChr)) break;
  }
  fillResult(curve, log10Priors, result);
  appendPerAlt(scan, result);
}

void BiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& likelihoods,
                                      const std::vector<double>& log10Priors,
                                      AlleleCountResult& result) {
  assert(alts == 1);
  biallelic_diploid_compute(likelihoods, log10Priors, result, true);
}

void BiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& likelihoods,
                               const std::vector<double>& log10Priors, AlleleCountResult& result) {
  assert(alts == 1);
  biallelic_omniploid_compute(likelihoods, log10Priors, result, true);
}

namespace {

using Kernel = void (*)(const std::vector<GenotypeLikelihoods>&, const std::vector<double>&,
                        AlleleCountResult&, bool);

// Collapses every sample to one-ALT likelihoods; allele > 0 counts copies of
// that allele, allele 0 counts all non-REF copies.
using Collapse = void (*)(const std::vector<GenotypeLikelihoods>&, int alts, int allele,
                          std::vector<GenotypeLikelihoods>& out);

void collapseAnyPloidy(const std::vector<GenotypeLikelihoods>& in, int alts, int allele,
                       std::vector<GenotypeLikelihoods>& out) {
  out.resize(in.size());
  GenotypeIndex gi(static_cast<size_t>(alts), 0);
  for (size_t s = 0; s < in.size(); ++s) {
    const GenotypeLikelihoods& g = in[s];
    GenotypeLikelihoods& c = out[s];
    c.sample = g.sample;
    c.ploidy = g.ploidy;
    c.likelihoods.clear();
    // A vector of the wrong size cannot be walked safely: no data.
    if (g.likelihoods.empty() || g.ploidy <= 0 ||
        g.likelihoods.size() != GenotypeIndex::genotypeCount(alts + 1, g.ploidy))
      continue;
    // All zeros still counts as uninformative, so the any-ploidy kernel skips this sample as well.
    if (!informative(g.likelihoods)) {
      c.likelihoods.assign(g.ploidy + 1, 0.0);
      continue;
    }
    c.likelihoods.assign(g.ploidy + 1, kNegInf);
    for (gi.reset(g.ploidy); gi.index >= 0; gi.next()) {
      // With counts {1, 2, 0} at ploidy 3, allele 1 goes to slot 2, allele 2 to slot 0, and allele
      // 0, meaning any ALT, to slot 2.
      int slot = allele > 0 ? gi.counts[allele] : g.ploidy - gi.counts[0];
      c.likelihoods[slot] = approx_log10_sum_log10(c.likelihoods[slot], g.likelihoods[gi.index]);
    }
    quantise(c.likelihoods);
  }
}

void collapseDiploid(const std::vector<GenotypeLikelihoods>& in, int alts, int allele,
                     std::vector<GenotypeLikelihoods>& out) {
  out.resize(in.size());
  const size_t genotypes = static_cast<size_t>(alts + 1) * (alts + 2) / 2;
  std::vector<double> groups[3];
  for (size_t s = 0; s < in.size(); ++s) {
    const GenotypeLikelihoods& g = in[s];
    GenotypeLikelihoods& c = out[s];
    c.sample = g.sample;
    c.ploidy = 2;
    c.likelihoods.clear();
    if (g.likelihoods.size() != genotypes) continue;
    if (!informative(g.likelihoods)) {
      // Counted flat in the combined step; left out of the per-ALT steps.
      if (allele == 0) c.likelihoods.assign(3, 0.0);
      continue;
    }
    for (auto& v : groups) v.clear();
    for (int k = 0; k <= alts; ++k) {
      for (int j = 0; j <= k; ++j) {
        // Genotype j/k with j <= k sits at k(k+1)/2 + j: 1/2 is entry 4 of the six for two ALT
        // alleles. It counts as one copy of allele 1 but as two non-REF copies.
        double v = g.likelihoods[static_cast<size_t>(k) * (k + 1) / 2 + j];
        int slot;
        if (allele > 0)
          slot = (j == allele) + (k == allele);
        else
          slot = (j > 0) + (k > 0);
        groups[slot].push_back(v);
      }
    }
    c.likelihoods.resize(3);
    for (int i = 0; i < 3; ++i)
      c.likelihoods[i] = groups[i].empty() ? kNegInf
                                           : log10_sum_log10(groups[i].data(),
                                                             groups[i].data() + groups[i].size());
    quantise(c.likelihoods);
  }
}

void multiAllelic(int alts, const std::vector<GenotypeLikelihoods>& likelihoods,
                  const std::vector<double>& log10Priors, AlleleCountResult& result, Kernel kernel,
                  bool skip, Collapse collapse) {
  assert(alts >= 1);
  result.mleCounts.clear();
  result.log10PosteriorAC0PerAlt.clear();
  std::vector<GenotypeLikelihoods> collapsed;
  AlleleCountResult scratch;
  std::vector<double> lik0(alts), likPos(alts);
  for (int a = 1; a <= alts; ++a) {
    collapse(likelihoods, alts, a, collapsed);
    kernel(collapsed, log10Priors, scratch, skip);
    result.mleCounts.push_back(scratch.mleCounts[0]);
    // Only a sort key for now: the stronger the evidence for the allele, the closer it is to 0.
    // The ranking loop below replaces it with the real posterior.
    result.log10PosteriorAC0PerAlt.push_back(-scratch.log10PosteriorACPositive);
    lik0[a - 1] = scratch.log10LikelihoodAC0;
    likPos[a - 1] = scratch.log10LikelihoodACPositive;
  }
  const double lp = sumTail(log10Priors, 1);
  std::vector<int> order(alts);
  std::iota(order.begin(), order.end(), 0);
  // Best supported allele first; the stable sort keeps ALT order on ties.
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
    return result.log10PosteriorAC0PerAlt[x] < result.log10PosteriorAC0PerAlt[y];
  });
  for (int rank = 1; rank <= alts; ++rank) {
    const int a = order[rank - 1];
    // The allele at a given rank has the prior of a positive count raised to that power, so weaker
    // alleles need more evidence: with lp = -3, rank 1 gets 10^-3 and rank 2 gets 10^-6.
    double prior[2] = {std::log10(1.0 - std::pow(10.0, rank * lp)), rank * lp};
    normalize_log10(prior, prior + 2, true, false);
    double post[2] = {prior[0] + lik0[a], prior[1] + likPos[a]};
    normalize_log10(post, post + 2, true, false);
    // Overwriting the key is fine here because the order is already fixed.
    result.log10PosteriorAC0PerAlt[a] = post[0];
  }
  // The site-level fields come from this REF against any ALT run; the per-ALT vectors keep the
  // values from the steps above.
  collapse(likelihoods, alts, 0, collapsed);
  kernel(collapsed, log10Priors, scratch, skip);
  result.log10LikelihoodAC0 = scratch.log10LikelihoodAC0;
  result.log10LikelihoodACPositive = scratch.log10LikelihoodACPositive;
  result.log10PriorAC0 = scratch.log10PriorAC0;
  result.log10PriorACPositive = scratch.log10PriorACPositive;
  result.log10PosteriorAC0 = scratch.log10PosteriorAC0;
  result.log10PosteriorACPositive = scratch.log10PosteriorACPositive;
}

}  // namespace

void MultiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& likelihoods,
                                         const std::vector<double>& log10Priors,
                                         AlleleCountResult& result) {
  assert(alts >= 1);
  if (alts == 1) {
    BiAllelicDiploidACModel::compute(alts, likelihoods, log10Priors, result);
    return;
  }
  // Passing false lets the flat samples that collapseDiploid fills with zeros count in the
  // combined step. The one-ALT model above skips such samples.
  multiAllelic(alts, likelihoods, log10Priors, result, biallelic_diploid_compute, false,
               collapseDiploid);
}

void MultiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& likelihoods,
                                  const std::vector<double>& log10Priors, AlleleCountResult& result) {
  assert(alts >= 1);
  if (alts == 1) {
    BiAllelicACModel::compute(alts, likelihoods, log10Priors, result);
    return;
  }
  multiAllelic(alts, likelihoods, log10Priors, result, biallelic_omniploid_compute, true,
               collapseAnyPloidy);
}

void computeAlleleCounts(int alts, const std::vector<GenotypeLikelihoods>& likelihoods,
                         const std::vector<double>& log10Priors, AlleleCountResult& result) {
  // One sample with data and another ploidy moves the whole site to the any-ploidy model; the
  // diploid kernel would drop a haploid sample, which has only two likelihoods. If no sample has
  // data, the diploid model runs.
  bool diploid = true;
  for (const GenotypeLikelihoods& g : likelihoods)
    if (!g.likelihoods.empty() && g.ploidy != 2) diploid = false;
  if (diploid)
    MultiAllelicDiploidACModel::compute(alts, likelihoods, log10Priors, result);
  else
    MultiAllelicACModel::compute(alts, likelihoods, log10Priors, result);
}
