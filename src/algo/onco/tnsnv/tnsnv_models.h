#pragma once
// The per-base arithmetic of the pileup somatic SNV caller: the lookup
// tables indexed by base code and base quality, and the diploid genotype
// likelihood models that turn one observed base into ten log10-likelihood
// increments (genotypes in the order AA, AC, CC, AG, CG, GG, AT, CT, GT,
// TT; base codes A 0, C 1, G 2, T 3, anything else 4).
//
// Everything here is built once by its owner (one TNsnv algo) and only read
// afterwards, so any number of threads may read it at once.

#include <cstddef>
#include <cstdint>
#include <vector>

// The per-quality and per-code tables of one TNsnv algo. Qualities run
// 0..256; e(q) = 10^(-q/10).
struct TnsnvTables {
  static constexpr int kQuals = 257;

  uint8_t baseCode[256];      // 'A' 0, 'C' 1, 'G' 2, 'T' 3, every other byte 4
  char genotypeBases[10][2];  // the two letters of each genotype
  uint8_t genotypeIndex[4][4];  // genotype of two codes: for a <= b, b(b+1)/2 + a
  double qualError[kQuals];          // e(q)
  double qualLogTwoThirdsError[kQuals];  // log10(2e(q)/3)
  uint8_t qualMinBase[kQuals];       // 1 when q >= minBaseQual
  uint8_t qualQ20[kQuals];           // 1 when q >= 20
  // [i][j][k][q]: log10(1 - e) when k = i, else log10(e/3) when k = j,
  // else log10(2e/3): the LOD term of base k at fraction 0 for reference i
  // and alternate j.
  std::vector<double> baseObservation;

  explicit TnsnvTables(int minBaseQual);
  double observation(int i, int j, int k, int q) const {
    return baseObservation[((size_t(i) * 4 + size_t(j)) * 4 + size_t(k)) * kQuals + size_t(q)];
  }
};

class DiploidLikelihoodModel {
 public:
  virtual ~DiploidLikelihoodModel() = default;
  // Adds the ten increments of base code b (0..3) of quality q (0..256) at
  // a site of reference code r (0..3) to `likelihoods`; returns the last
  // sum written.
  virtual double addObservation(int r, int b, int q, double* likelihoods) const = 0;
};

// Increments computed per call. A heterozygous genotype that holds the
// reference base draws the reference letter with probability 1 - x and
// the other with x; every other genotype draws each letter with 1/2.
// `error` is the chance that a true base is taken for one of the three
// others before the quality error applies.
class VarAlleleDiploidModel : public DiploidLikelihoodModel {
 public:
  VarAlleleDiploidModel(double alleleFraction, double error);
  double addObservation(int r, int b, int q, double* likelihoods) const override;

 private:
  double firstWeight_[4][10];
  double secondWeight_[4][10];
  double error_;
};

// The same increments from a table filled once for every reference code,
// observed code and quality.
class VarAlleleDiploidModelWithCache : public DiploidLikelihoodModel {
 public:
  VarAlleleDiploidModelWithCache(double alleleFraction, double error);
  double addObservation(int r, int b, int q, double* likelihoods) const override;
  // The ten stored increments of (r, b, q).
  const double* increments(int r, int b, int q) const {
    return table_.data() + ((size_t(r) * 4 + size_t(b)) * 257 + size_t(q)) * 10;
  }

 private:
  std::vector<double> table_;  // 4 x 4 x 257 x 10
};

// The genotype of two base codes (0..3), in either order.
inline int genotypeOf(int a, int b) { return a <= b ? b * (b + 1) / 2 + a : a * (a + 1) / 2 + b; }
