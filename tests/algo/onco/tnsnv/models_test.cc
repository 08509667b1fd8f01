// The genotype likelihood models and lookup tables of the pileup somatic
// caller against hand-computed values.

#include <gtest/gtest.h>

#include <cmath>

#include "algo/onco/tnsnv/tnsnv_models.h"

namespace {

TEST(TnsnvModels, IncrementsMatchHandComputedValues) {
  const VarAlleleDiploidModel model(0.02, 0);
  double g[10] = {};
  model.addObservation(0, 1, 30, g);  // reference A, observed C at q30
  const double e = 1e-3;
  EXPECT_NEAR(g[1], std::log10(0.98 * (e / 3) + 0.02 * (1 - e)), 1e-12);  // AC
  EXPECT_NEAR(g[4], std::log10(0.5 * (1 - e) + 0.5 * (e / 3)), 1e-12);    // CG
  EXPECT_NEAR(g[2], std::log10(1 - e), 1e-12);                             // CC
  EXPECT_NEAR(g[0], std::log10(e / 3), 1e-12);                             // AA

  // At fraction 0.5 every heterozygous genotype is the plain mixture,
  // whatever the reference.
  const VarAlleleDiploidModel half(0.5, 0);
  for (int r = 0; r < 4; ++r) {
    double h[10] = {};
    half.addObservation(r, 2, 20, h);  // observed G at q20
    const double eps = 1e-2;
    EXPECT_NEAR(h[3], std::log10(0.5 * (eps / 3) + 0.5 * (1 - eps)), 1e-12) << r;  // AG
    EXPECT_NEAR(h[1], std::log10(eps / 3), 1e-12) << r;                             // AC
  }
}

TEST(TnsnvModels, QualityZeroCarriesNoInformation) {
  for (double x : {0.0, 0.02, 0.5}) {
    const VarAlleleDiploidModel model(x, 0);
    double g[10] = {};
    model.addObservation(0, 3, 0, g);
    for (double v : g) EXPECT_EQ(v, 0.0) << x;
  }
}

TEST(TnsnvModels, CachedEqualsUncachedEverywhere) {
  for (double x : {0.5, 0.02}) {
    const VarAlleleDiploidModel plain(x, 0);
    const VarAlleleDiploidModelWithCache cached(x, 0);
    int compared = 0;
    for (int r = 0; r < 4; ++r)
      for (int b = 0; b < 4; ++b)
        for (int q = 0; q <= 256; ++q) {
          double u[10] = {}, c[10] = {};
          plain.addObservation(r, b, q, u);
          cached.addObservation(r, b, q, c);
          for (int g = 0; g < 10; ++g, ++compared) ASSERT_EQ(u[g], c[g]) << r << b << q << g;
        }
    EXPECT_EQ(compared, 41120);
  }
}

TEST(TnsnvModels, TablesFollowTheirQualityBounds) {
  const TnsnvTables t(5);
  EXPECT_EQ(t.baseCode[uint8_t('a')], 4);
  EXPECT_EQ(t.baseCode[uint8_t('T')], 3);
  EXPECT_EQ(t.qualMinBase[4], 0);
  EXPECT_EQ(t.qualMinBase[5], 1);
  EXPECT_EQ(t.qualQ20[19], 0);
  EXPECT_EQ(t.qualQ20[20], 1);
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) {
      const int g = t.genotypeIndex[a][b];
      const char* letters = t.genotypeBases[g];
      EXPECT_TRUE((letters[0] == "ACGT"[a] && letters[1] == "ACGT"[b]) ||
                  (letters[0] == "ACGT"[b] && letters[1] == "ACGT"[a]));
    }
  // A third base adds nothing to a LOD: its term at fraction 0 is the
  // table's own.
  EXPECT_NEAR(t.observation(0, 1, 2, 30), std::log10(2e-3 / 3), 1e-12);
  EXPECT_NEAR(t.observation(0, 1, 1, 30), std::log10(1e-3 / 3), 1e-12);
  EXPECT_NEAR(t.observation(0, 1, 0, 30), std::log10(1 - 1e-3), 1e-12);
}

}  // namespace
