// SNP calling at one position from the pileup sums: the ALT bases of the
// samples' best genotypes (or the given ones), the site's genotype
// likelihoods read off the four-base sums, QUAL and output.

#include <cctype>
#include <cmath>
#include <limits>

#include "algo/vcall/genotyper/genotyper.h"

namespace {

// Works in two passes over the samples, whose pileup sums must already cover the position. The
// first pass collects the ALT bases and leaves in each sample's likelihood list either nothing,
// for no data, or a single offset. The second replaces that offset with one value per genotype of
// the site's alleles, picked out of the four-base row. The lists then go to calcVariantQual, which
// decides whether outputVariant is reached.
const char kBases[] = "ACGT";

void addAlt(std::vector<Allele>& alts, int code) {
  // A base is added once, so the ALT order is the order in which the samples first bring the bases
  // up.
  for (const Allele& a : alts)
    if (a.seq == kBases + code) return;
  alts.push_back(Allele::view(kBases + code, 1));
}

int codeOf(const Allele& a) { return baseCode[uint8_t(std::toupper(uint8_t(a.seq[0])))]; }

// Log10 likelihoods on a 0.1 grid, relative to `best`, halves away from zero.
double scaled(double v, double best) { return std::round((v - best) * -10) * -0.1; }

}  // namespace

void Genotyper::Engine::callSnp(int p, uint32_t b, uint32_t, const std::list<Read*>& reads) {
  alts.clear();
  const int r = baseCode[uint8_t(std::toupper(uint8_t(refAt(p))))];
  if (r > 3) return;
  const Allele ref = Allele::view(kBases + r, 1);
  const size_t genotypes = GenotypeIndex::genotypeCount(4, ploidy);
  auto rowOf = [&](int s) { return sums(s) + size_t(p - int(b)) * size_t(stride_); };
  // resetPileup leaves exact zeros, so a row of zeros means that no read base added any likelihood
  // for this sample.
  auto hasData = [&](const double* row) {
    for (size_t g = 0; g < genotypes; ++g)
      if (row[g] != 0) return true;
    return false;
  };
  bool anyData = false;
  for (int s = 0; s < samples_; ++s) {
    std::vector<double>& list = likelihoods[size_t(s)].likelihoods;
    list.clear();
    const double* row = rowOf(s);
    const bool data = hasData(row);
    anyData = anyData || data;
    if (given) {
      // With given alleles nothing is chosen from the data; the 0 marks the sample as having data
      // and subtracts nothing later.
      if (data) list.push_back(0);
      continue;
    }
    double best;
    if (ploidy == 2) {
      int ba = r, bk = r;
      // Starting from the homozygous reference and replacing only on a strictly greater value lets
      // the reference win ties. Genotype a/k with a <= k sits at k * (k + 1) / 2 + a, so C/G (1
      // and 2) is entry 4.
      best = row[r * (r + 1) / 2 + r];
      for (int k = 0; k < 4; ++k)
        for (int a = 0; a <= k; ++a)
          if (row[k * (k + 1) / 2 + a] > best) {
            best = row[k * (k + 1) / 2 + a];
            ba = a;
            bk = k;
          }
      if (!data) continue;
      if (ba != r) addAlt(alts, ba);
      if (bk != ba && bk != r) addAlt(alts, bk);
    } else if (ploidy == 1) {
      int bi = r;
      best = row[r];
      for (int k = 0; k < 4; ++k)
        if (row[k] > best) best = row[bi = k];
      if (!data) continue;
      if (bi != r) addAlt(alts, bi);
    } else {
      best = -std::numeric_limits<double>::infinity();
      int bestCounts[4] = {0, 0, 0, 0};
      // Starts below any finite value, so among equal genotypes the first in GenotypeIndex order
      // is kept.
      for (gi4.reset(ploidy); gi4.index >= 0; gi4.next())
        if (row[gi4.index] > best) {
          best = row[gi4.index];
          for (int i = 0; i < 4; ++i) bestCounts[i] = gi4.counts[size_t(i)];
        }
      if (!data) continue;
      for (int i = 0; i < 4; ++i)
        if (i != r && bestCounts[i] > 0) addAlt(alts, i);
    }
    // A NaN leaves the list empty, and the second pass then treats the sample as having no data.
    if (!std::isnan(best)) list.push_back(best);
  }
  if (given) {
    for (const AllelePair& pr : givenSnpAlleles[p]) alts.push_back(pr.second);
    if (!anyData) {
      if (emitMode == EMIT_ALL) writeEmpty(p, ref, &alts, reads);
      return;
    }
  } else if (alts.empty()) {
    if (emitMode == EMIT_VARIANT) return;
    if (!anyData) {
      if (emitMode == EMIT_ALL) writeEmpty(p, ref, nullptr, reads);
      return;
    }
    // A placeholder ALT lets the reference genotype's confidence be judged.
    addAlt(alts, r == 0 ? 1 : 0);
  }

  // Maps site allele numbers to base codes: entry 0 is the reference, entry k the k-th ALT.
  std::vector<int> codes(1, r);
  for (const Allele& a : alts) codes.push_back(codeOf(a));
  const int n = int(alts.size());
  for (int s = 0; s < samples_; ++s) {
    std::vector<double>& list = likelihoods[size_t(s)].likelihoods;
    if (list.empty()) continue;
    const double x = list[0];
    list.clear();
    const double* row = rowOf(s);
    if (ploidy == 2) {
      for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= i; ++j) {
          int lo = codes[size_t(j)], hi = codes[size_t(i)];
          // ALT order need not follow base order, but the row is indexed with the smaller code
          // first: reference G (2) with ALT A (0) reads entry 3 for genotype 0/1.
          if (lo > hi) std::swap(lo, hi);
          list.push_back(row[hi * (hi + 1) / 2 + lo] - x);
        }
    } else if (ploidy == 1) {
      for (int code : codes) list.push_back(row[code] - x);
    } else {
      GenotypeIndex site(size_t(n), 0);
      for (site.reset(ploidy); site.index >= 0; site.next()) {
        // Spreads the site's allele counts over the four bases, then recalc finds the matching row
        // entry.
        gi4.reset(0);
        for (size_t a = 0; a < codes.size(); ++a) gi4.set(size_t(codes[a]), site.counts[a]);
        gi4.recalc();
        list.push_back(row[gi4.index] - x);
      }
    }
    // Without given alleles each sample's best genotype is among the site's, so after subtracting
    // x the maximum is already 0. Given alleles may exclude it, and the maximum has to be searched
    // for.
    double m = 0;
    if (given) {
      m = -std::numeric_limits<double>::infinity();
      for (double v : list) m = std::max(m, v);
    }
    // A value 3.46 below the best becomes -3.5.
    for (double& v : list) v = scaled(v, m);
  }

  double qual = 0;
  if (calcVariantQual(alts, likelihoods, &qual, emitMode, true, callConf, emitConf) == 0) return;
  outputVariant(p, &ref, &alts, &likelihoods, &reads, qual, nullptr, nullptr);
}
