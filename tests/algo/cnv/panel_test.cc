// Panel-of-normals construction: target normalisation (rounding and the
// relative threshold), the sample and target filters with imputation and
// log transform, the choice of rank, the SVD failure, pseudo-inverses
// that stay finite on rank-deficient panels, and the projection of a panel
// kept in its file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "algo/cnv/cnv.h"
#include "algo/cnv/panel.h"
#include "algo/cnv/target_list.h"
#include "algo/cnv/target_weight_matrix.h"
#include "panel_fixture.h"
#include "test_support.h"

namespace {

// Sorting median, independent of the selection code under test.
double sortedMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::unique_ptr<TargetWeightMatrix> panelMatrix(const std::vector<std::vector<double>>& rows) {
  auto m = std::make_unique<TargetWeightMatrix>(static_cast<int32_t>(rows.size()),
                                                static_cast<int32_t>(rows[0].size()));
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c) m->set(static_cast<int32_t>(r), static_cast<int32_t>(c), rows[r][c]);
  return m;
}

// rows x cols, log-normal around a per-row capture bias: well conditioned.
std::unique_ptr<TargetWeightMatrix> randomPanel(int rows, int cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0, 0.3);
  std::vector<std::vector<double>> values(rows, std::vector<double>(cols));
  for (int r = 0; r < rows; ++r) {
    const double bias = noise(gen);
    for (int c = 0; c < cols; ++c) values[r][c] = bias + noise(gen);
  }
  return panelMatrix(values);
}

TEST(CnvPanel, NormalizeTargetsRoundsAndDropsLowTargets) {
  // Rounding shows in the factors (one sample: each row's median is its
  // rounded value; a 0th percentile threshold keeps every row).
  struct Case {
    double in, out;
  } cases[] = {{0.000123456, 0.0001235}, {12.34567, 12.346}, {0.5, 0.5}, {1e-11, 0}, {-0.0004, -0.0}};
  for (const Case& c : cases) {
    TargetWeightMatrix m(1, 1);
    m.set(0, 0, c.in);
    std::vector<double> factors;
    stderrOf([&] { factors = normalizeTargets(m, 0); });
    ASSERT_EQ(factors.size(), 1u);
    EXPECT_DOUBLE_EQ(factors[0], c.out) << c.in;
  }

  // The threshold (50th percentile = 100000) is relative: 1e-6 below it is
  // kept, 1e-4 below is removed. Rows are divided by their medians.
  auto m = panelMatrix({{100000, 100000}, {99999.9, 99999.9}, {99990, 99990}, {200000, 100000}, {300000, 300000}});
  std::vector<double> factors;
  const std::string err = stderrOf([&] { factors = normalizeTargets(*m, 50); });
  EXPECT_EQ(err, "Removed 1 out of 5 targets with low medians below threshold 100000.\n");
  EXPECT_EQ(factors, (std::vector<double>{100000, 99999.9, 150000, 300000}));
  ASSERT_EQ(m->rows(), 4);
  EXPECT_DOUBLE_EQ(m->get(2, 0), 200000.0 / 150000);
  EXPECT_DOUBLE_EQ(m->get(2, 1), 100000.0 / 150000);
  EXPECT_DOUBLE_EQ(m->get(1, 1), 1.0);

  // At debug level 2 the column medians and each removed target are named.
  auto d = panelMatrix({{4, 2}, {1, 1}, {5, 3}});
  cnvDebugLevel = 2;
  const std::string debug = stderrOf([&] { normalizeTargets(*d, 50); });
  cnvDebugLevel = 0;
  EXPECT_EQ(debug,
            "Column medians: 4, 2, \n"
            "Removing targets with low medians (threshold = 3).\n"
            "Remove target #1 with median = 1.\n"
            "Removed 1 out of 3 targets with low medians below threshold 3.\n");

  // A zero row median divides to zeros, not NaN.
  auto z = panelMatrix({{0, 0, 1}, {2, 2, 2}});
  stderrOf([&] { normalizeTargets(*z, 0); });
  ASSERT_EQ(z->rows(), 2);
  EXPECT_EQ(z->get(0, 2), 0.0);
  EXPECT_EQ(z->get(1, 0), 1.0);
}

TEST(CnvPanel, FilterForPanelCountsImputesAndLogNormalises) {
  // 100 targets x 5 samples; max_zero_sample_percentile 2 gives maxZeros 2.
  std::vector<std::vector<double>> rows(100, std::vector<double>(5));
  for (int r = 0; r < 100; ++r)
    for (int c = 0; c < 5; ++c) rows[r][c] = (1 + 0.02 * r) * (1 + 0.1 * c) + 0.001 * ((r * 7 + c * 3) % 11);
  rows[3][0] = 0;                              // two zeros (with row 10): sample 0 stays
  rows[5][1] = rows[6][1] = rows[7][1] = 0;    // three zeros: sample 1 goes
  for (int c = 0; c < 5; ++c) rows[10][c] = c == 1 ? 1.0 : 0.0;  // all zero once sample 1 is gone
  auto m = panelMatrix(rows);
  const char* names[] = {"s0", "s1", "s2", "s3", "s4"};
  m->sampleNames.assign(names, names + 5);

  // Every target may hold zeros (100%), yet the all-zero target goes: it has
  // no non-zero median to impute from. Percentiles 0: no sample is extreme
  // (a median on the bound is kept), nothing is truncated.
  std::string error;
  const std::string err = stderrOf([&] { error = test_support::errorOf([&] { m->filterForPanel(2.0, 100.0, 0.0, 0.0); }); });
  ASSERT_EQ(error, "");
  EXPECT_EQ(err.substr(0, err.find("Removed 0 out of 4 samples with extreme")),
            "Removed 1 out of 5 samples with too many zeros (>2).\n"
            "Removed 1 out of 100 targets with too many zeros (>4).\n");
  EXPECT_NE(err.find("Imputed 1 elements with row medians.\n"), std::string::npos);
  ASSERT_EQ(m->rows(), 99);
  ASSERT_EQ(m->cols(), 4);
  EXPECT_STREQ(m->sampleNames[1], "s2");

  // The expected matrix from the rows, with a sorting median.
  std::vector<std::vector<double>> kept;
  for (int r = 0; r < 100; ++r) {
    if (r == 10) continue;
    kept.push_back({rows[r][0], rows[r][2], rows[r][3], rows[r][4]});
  }
  kept[3][0] = sortedMedian({kept[3][1], kept[3][2], kept[3][3]});
  std::vector<double> logMedians;
  std::vector<std::vector<double>> logs(99, std::vector<double>(4));
  for (int c = 0; c < 4; ++c) {
    std::vector<double> col;
    for (int r = 0; r < 99; ++r) col.push_back(kept[r][c]);
    const double med = sortedMedian(col);
    for (int r = 0; r < 99; ++r) logs[r][c] = std::log2(kept[r][c] / med);
    std::vector<double> logCol;
    for (int r = 0; r < 99; ++r) logCol.push_back(logs[r][c]);
    logMedians.push_back(sortedMedian(logCol));
  }
  const double c0 = sortedMedian(logMedians);
  for (int r = 0; r < 99; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(m->get(r, c), logs[r][c] - c0, 1e-12) << r << "," << c;
}

TEST(CnvPanel, FilterForPanelLinesAndRemovals) {
  // Extreme samples and truncation, with the exact summary lines.
  auto m = panelMatrix({{1, 2, 3, 40}, {1, 2, 3, 40}, {1, 2, 3, 40}, {1, 2, 3, 40}});
  const std::string err = stderrOf([&] { m->filterForPanel(0, 0, 25, 0); });
  EXPECT_EQ(err,
            "Removed 0 out of 4 samples with too many zeros (>0).\n"
            "Removed 0 out of 4 targets with too many zeros (>0).\n"
            "Removed 2 out of 4 samples with extreme medians (>30.75 or <1.25).\n"
            "Imputed 0 elements with row medians.\n"
            "Truncated 0 elements outside the bound [2, 3].\n");
  EXPECT_EQ(m->cols(), 2);

  // A negative count leaves a column without a positive median: refused,
  // not turned into NaN.
  auto bad = panelMatrix({{-1, 1}, {-2, 1}, {-3, 1}});
  std::string error;
  stderrOf([&] { error = test_support::errorOf([&] { bad->filterForPanel(100, 100, 0, 0); }); });
  EXPECT_NE(error.find("cannot be log-normalised"), std::string::npos) << error;
}

TEST(CnvPanel, RankChoice) {
  svdMatrix svd;
  svd.m = svd.n = svd.singularCount = 4;
  svd.singularValues = {10, 5, 1, 0.5};  // mean 4.125, limit 2.8875
  svd.U.assign(16, 1.0);
  ASSERT_TRUE(svd.lowRank(-1));
  EXPECT_EQ(svd.k, 2);
  EXPECT_EQ(svd.basis[4], 5.0);  // column 1 is s(1) times U's column 1
  ASSERT_TRUE(svd.lowRank(9));
  EXPECT_EQ(svd.k, 4);
  EXPECT_FALSE(svdMatrix().lowRank(2));

  // Three eigen-samples asked of 100 targets x 2 samples: 2.
  auto two = randomPanel(100, 2, 3);
  EXPECT_EQ(two->buildPanel(3)->k, 2);
}

TEST(CnvPanel, AllZeroMatrixFailsTheDecomposition) {
  TargetWeightMatrix zeros(6, 3);
  EXPECT_EQ(test_support::errorOf([&] { zeros.buildPanel(-1); }),
            "Failed to perform SVD on the target coverage matrix.");
  svdMatrix svd;
  EXPECT_FALSE(svd.decompose(linalg::Matrix(2, 2, 1.0), "A", "S"));
  EXPECT_FALSE(svd.pseudoInverse());
}

// The Moore-Penrose conditions A A+ A = A and A+ A A+ = A+, to `tol`
// relative to the largest entry.
void expectPseudoInverse(const linalg::Matrix& a, const linalg::Matrix& pinv, double tol) {
  const linalg::Matrix apa = linalg::multiply(linalg::multiply(a, pinv), a);
  const linalg::Matrix pap = linalg::multiply(linalg::multiply(pinv, a), pinv);
  double scaleA = 0, scaleP = 0;
  for (int r = 0; r < a.rows(); ++r)
    for (int c = 0; c < a.cols(); ++c) scaleA = std::max(scaleA, std::fabs(a(r, c)));
  for (int r = 0; r < pinv.rows(); ++r)
    for (int c = 0; c < pinv.cols(); ++c) {
      ASSERT_TRUE(std::isfinite(pinv(r, c)));
      scaleP = std::max(scaleP, std::fabs(pinv(r, c)));
    }
  for (int r = 0; r < a.rows(); ++r)
    for (int c = 0; c < a.cols(); ++c) ASSERT_NEAR(apa(r, c), a(r, c), tol * scaleA);
  for (int r = 0; r < pinv.rows(); ++r)
    for (int c = 0; c < pinv.cols(); ++c) ASSERT_NEAR(pap(r, c), pinv(r, c), tol * scaleP);
}

TEST(CnvPanel, PseudoInversesOfFullAndRankDeficientPanels) {
  // Well conditioned: L+ L and P+ P are identities.
  auto l = randomPanel(60, 8, 11);
  std::unique_ptr<PanelOfNormals> panel = l->buildPanel(-1);
  EXPECT_EQ(panel->m, 60);
  EXPECT_EQ(panel->n, 8);
  EXPECT_EQ(panel->singularCount, 8);
  EXPECT_TRUE(std::is_sorted(panel->singularValues.rbegin(), panel->singularValues.rend()));
  const linalg::Matrix id = linalg::multiply(panel->reducedPonPinv, panel->reducedPon);
  for (int i = 0; i < panel->k; ++i)
    for (int j = 0; j < panel->k; ++j) EXPECT_NEAR(id(i, j), i == j ? 1.0 : 0.0, 1e-12);
  expectPseudoInverse(l->values(), panel->logNormalsPinv, 1e-10);

  // Two identical normals: the smallest singular value is rounding noise;
  // without a cut-off its reciprocal swamps the inverse.
  auto twin = randomPanel(60, 6, 12);
  for (int r = 0; r < 60; ++r) twin->set(r, 5, twin->get(r, 4));
  std::unique_ptr<PanelOfNormals> twins = twin->buildPanel(6);
  expectPseudoInverse(twin->values(), twins->logNormalsPinv, 1e-10);
  expectPseudoInverse(twins->reducedPon, twins->reducedPonPinv, 1e-10);
}

// A call keeps the reduced panel in its file and reads it again as it
// projects, to the bit as the panel in memory projects (from every layout:
// panel_raw_check_test.cc). A damaged value is refused by the load of a call that
// counts reads first, and by the projection of one that does not; a file
// replaced between the load and the projection is refused, one left alone
// projects again and again.
TEST(CnvPanel, AKeptPanelIsCheckedWhereItIsRead) {
  using namespace pontest;
  TempDir dir;
  PanelFixture fx;
  const std::string saved = dir.path("pon.h5");
  fx.panel->save(saved);
  const std::string whole = projectionText(PanelOfNormals(saved));
  {
    PanelOfNormals kept(saved, PanelOfNormals::Parts::callInOnePass);
    EXPECT_TRUE(kept.reducedPon.empty() && kept.reducedPonPinv.empty());
    EXPECT_EQ(projectionText(kept), whole);
    EXPECT_EQ(projectionText(kept), whole);
  }
  auto projectionError = [](const std::string& path, const std::function<void()>& between) {
    std::string message;
    stderrOf([&] {
      PanelOfNormals kept(path, PanelOfNormals::Parts::callInOnePass);
      if (between) between();
      try {
        projectionText(kept);
      } catch (const ComponentError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::input);
        message = e.detail();
      }
    });
    return message;
  };
  const hsize_t k = static_cast<hsize_t>(fx.panel->k);
  for (const char* dataset : {"/reduced_pon/block0_values", "/reduced_pon_pinv/block0_values"}) {
    const std::string damaged = dir.path("nan.h5");
    std::filesystem::copy_file(saved, damaged, std::filesystem::copy_options::overwrite_existing);
    const bool pon = std::string(dataset) == "/reduced_pon/block0_values";
    editFile(damaged, [&](H5::H5File& f) { putDoubles(f, dataset, {k, 5}, pon ? HUGE_VAL : std::nan("")); });
    const std::string expected = format_text("Dataset at %s holds a non-finite value (%s at index 0).\n", dataset,
                                             pon ? "inf" : "nan") + damaged;
    EXPECT_EQ(loadError(damaged, nullptr, PanelOfNormals::Parts::call), expected);
    EXPECT_EQ(projectionError(damaged, {}), expected);
  }
}

}  // namespace
