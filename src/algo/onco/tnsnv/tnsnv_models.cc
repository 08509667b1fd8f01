/*
 * Turns one observed base and its quality into log10-likelihood increments for the ten diploid
 * genotypes, and fills the tables from which such terms are looked up. VarAlleleDiploidModel fixes
 * its allele weights at construction and works out the increments on demand. The cached model runs
 * it once for every reference code, observed code and quality, so a later call is just ten
 * additions.
 */
#include "algo/onco/tnsnv/tnsnv_models.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr double kLog10Three = 0.47712125471966244;
constexpr double kLog10Half = -0.3010299956639812;
constexpr char kGenotypes[10][3] = {"AA", "AC", "CC", "AG", "CG", "GG", "AT", "CT", "GT", "TT"};

int code(char c) { return c == 'A' ? 0 : c == 'C' ? 1 : c == 'G' ? 2 : 3; }

}  // namespace

TnsnvTables::TnsnvTables(int minBaseQual) {
  std::memset(baseCode, 4, sizeof baseCode);
  baseCode[uint8_t('A')] = 0;
  baseCode[uint8_t('C')] = 1;
  baseCode[uint8_t('G')] = 2;
  baseCode[uint8_t('T')] = 3;
  for (int g = 0; g < 10; ++g) {
    genotypeBases[g][0] = kGenotypes[g][0];
    genotypeBases[g][1] = kGenotypes[g][1];
  }
  // The index has to agree with the order of kGenotypes: codes 1 and 3 give 3 * 4 / 2 + 1 = 7,
  // which is CT.
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) genotypeIndex[a][b] = uint8_t(genotypeOf(a, b));
  for (int q = 0; q < kQuals; ++q) {
    const double e = std::pow(10.0, -q / 10.0);
    qualError[q] = e;
    qualLogTwoThirdsError[q] = std::log10(2 * e / 3);
    qualMinBase[q] = q >= minBaseQual;
    qualQ20[q] = q >= 20;
  }
  baseObservation.resize(size_t(4) * 4 * 4 * kQuals);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k)
        for (int q = 0; q < kQuals; ++q) {
          const double e = qualError[q];
          // Testing k = i first lets the reference win when i = j. At quality 0, e is 1 and that
          // term is minus infinity.
          baseObservation[((size_t(i) * 4 + size_t(j)) * 4 + size_t(k)) * kQuals + size_t(q)] =
              k == i ? std::log10(1 - e) : k == j ? std::log10(e / 3) : std::log10(2 * e / 3);
        }
}

VarAlleleDiploidModel::VarAlleleDiploidModel(double x, double error) : error_(error) {
  const double lx = std::log10(x), l1x = std::log10(1 - x);
  for (int r = 0; r < 4; ++r)
    for (int g = 0; g < 10; ++g) {
      const int a1 = code(kGenotypes[g][0]), a2 = code(kGenotypes[g][1]);
      // For a homozygous genotype the two halves add back up to the full probability of its one
      // letter.
      double w1 = kLog10Half, w2 = kLog10Half;
      if (a1 != a2 && r == a1) {
        w1 = l1x;
        w2 = lx;
      } else if (a1 != a2 && r == a2) {
        w1 = lx;
        w2 = l1x;
      }
      firstWeight_[r][g] = w1;
      secondWeight_[r][g] = w2;
    }
}

double VarAlleleDiploidModel::addObservation(int r, int b, int q, double* likelihoods) const {
  // log10 P(observe b | true base t) for each t. Terms of probability 0
  // (log10 = -inf) vanish from the sums.
  double L[4];
  // Quality 0 gives probability 1 under every true base; the two weights add up to 1, so the
  // increments are about 0 and the base favours no genotype.
  if (q == 0) {
    for (double& l : L) l = 0;
  } else {
    const double eps = std::pow(10.0, -q / 10.0);
    const double sMatch = std::log10(1 - eps), sOther = -q / 10.0 - kLog10Three;
    const double oSame = std::log10(1 - error_), oDiff = std::log10(error_ / 3);
    for (int t = 0; t < 4; ++t) {
      double sum = 0;
      for (int m = 0; m < 4; ++m) sum += std::pow(10.0, (m == t ? oSame : oDiff) + (m == b ? sMatch : sOther));
      L[t] = std::log10(sum);
    }
  }
  double last = 0;
  for (int g = 0; g < 10; ++g) {
    const int a1 = code(kGenotypes[g][0]), a2 = code(kGenotypes[g][1]);
    // With reference A, x = 0.1, error 0 and a C of quality 20, genotype AC gets 0.9 * 0.00333 +
    // 0.1 * 0.99 = 0.102, so about -0.99.
    const double inc =
        std::log10(std::pow(10.0, L[a1] + firstWeight_[r][g]) + std::pow(10.0, L[a2] + secondWeight_[r][g]));
    likelihoods[g] += inc;
    last = likelihoods[g];
  }
  return last;
}

VarAlleleDiploidModelWithCache::VarAlleleDiploidModelWithCache(double x, double error)
    : table_(size_t(4) * 4 * 257 * 10, 0.0) {
  const VarAlleleDiploidModel model(x, error);
  for (int r = 0; r < 4; ++r)
    for (int b = 0; b < 4; ++b)
      for (int q = 0; q < 257; ++q)
        model.addObservation(r, b, q, table_.data() + ((size_t(r) * 4 + size_t(b)) * 257 + size_t(q)) * 10);
}

double VarAlleleDiploidModelWithCache::addObservation(int r, int b, int q, double* likelihoods) const {
  const double* inc = increments(r, b, q);
  for (int g = 0; g < 10; ++g) likelihoods[g] += inc[g];
  return likelihoods[9];
}
