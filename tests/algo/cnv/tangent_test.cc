// Tangent normalisation (the log2 floor, the fitting cut-off, a sample
// without coverage), the quality-control windows, and the text files of a
// result and of a panel.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/panel.h"
#include "algo/cnv/tangent.h"
#include "algo/cnv/target_list.h"
#include "test_support.h"

namespace {

// A panel of m targets whose reduced panel is the single column of ones:
// the fit of a sample is its mean log ratio.
std::unique_ptr<PanelOfNormals> flatPanel(const std::vector<IntervalListEntry*>& targets) {
  const int32_t m = static_cast<int32_t>(targets.size());
  return std::make_unique<PanelOfNormals>(m, 2, 2, 1, std::vector<double>(2 * m, 0.0), std::vector<double>{2, 1},
                                          std::vector<double>(m, 1.0), std::vector<double>(m, 1.0 / m), targets);
}

TEST(CnvTangent, FloorCutoffAndSampleWithoutCoverage) {
  TargetList list;
  std::vector<IntervalListEntry*> targets;
  for (int i = 0; i < 4; ++i) targets.push_back(list.add("chr1", 100u * i, 100u * i + 50, "t" + std::to_string(i)));
  std::unique_ptr<PanelOfNormals> panel = flatPanel(targets);

  // Sample 0: {2, 2, 4, 0} has mean 2, log2 ratios {0, 0, 1, floor}, median
  // 0. The floored value counts as 0 in the fit (mean of {0, 0, 1, 0} =
  // 0.25) and keeps its low value in the result. Sample 1 has no coverage
  // at all: its column mean is 0, every ratio takes the floor, and the
  // centred values are 0, not NaN.
  TargetWeightMatrix c(4, 2);
  const double col0[] = {2, 2, 4, 0};
  for (int r = 0; r < 4; ++r) c.set(r, 0, col0[r]);
  c.targets = targets;
  const char* names[] = {"S0", "S1"};
  c.sampleNames.assign(names, names + 2);

  std::unique_ptr<TangentResult> result = tangentNormalize(c, *panel);
  const double pre[] = {0, 0, 1, kLog2Floor};
  for (int r = 0; r < 4; ++r) {
    EXPECT_DOUBLE_EQ(result->preTangent->get(r, 0), pre[r]) << r;
    EXPECT_DOUBLE_EQ(result->tangentNormalized(r, 0), pre[r] - 0.25) << r;
    EXPECT_EQ(result->preTangent->get(r, 1), 0.0) << r;
    EXPECT_EQ(result->tangentNormalized(r, 1), 0.0) << r;
  }
  EXPECT_DOUBLE_EQ(result->betaHats(0, 0), 0.25);
  EXPECT_EQ(c.get(3, 0), 0.0);  // the case matrix itself is unchanged
  EXPECT_EQ(result->input->get(2, 0), 4.0);

  // A value exactly at the cut-off after centring is also left out of the
  // fit: {0, 1, 1, 6} has mean 2, log2 ratios {floor, -1, -1, log2 3} and
  // median -1, so the zero becomes floor + 1.
  TargetWeightMatrix d(4, 1);
  const double col[] = {0, 1, 1, 6};
  for (int r = 0; r < 4; ++r) d.set(r, 0, col[r]);
  d.targets = targets;
  d.sampleNames.assign(names, names + 1);
  std::unique_ptr<TangentResult> cut = tangentNormalize(d, *panel);
  EXPECT_EQ(cut->preTangent->get(0, 0), kFittingCutoff);
  EXPECT_DOUBLE_EQ(cut->betaHats(0, 0), (std::log2(3.0) + 1) / 4);

  // Rows that are not the panel's.
  TargetWeightMatrix wrong(3, 1);
  EXPECT_THROW(tangentNormalize(wrong, *panel), std::invalid_argument);
}

// A result whose tangent-normalised values are `values` (targets x
// samples) over the given contigs, one target per entry.
struct QcFixture {
  TargetList list;
  TangentResult result;
  std::vector<const char*> names;

  QcFixture(const std::vector<const char*>& contigs, const std::vector<std::vector<double>>& values,
            const std::vector<const char*>& sampleNames)
      : names(sampleNames) {
    const int32_t m = static_cast<int32_t>(values.size()), s = static_cast<int32_t>(values[0].size());
    result.tangentNormalized = linalg::Matrix(m, s);
    result.input = std::make_unique<TargetWeightMatrix>(m, s);
    for (int32_t r = 0; r < m; ++r) {
      result.input->targets.push_back(list.add(contigs[r], 100u * r, 100u * r + 10, "t" + std::to_string(r)));
      for (int32_t c = 0; c < s; ++c) result.tangentNormalized(r, c) = std::log2(values[r][c]);
    }
    result.input->sampleNames = names;
  }
};

TEST(CnvTangent, SuspiciousSamplesByWindow) {
  // Values are 2^T. chrA: 3 targets, never tested, however far off.
  // chrB: 4 targets, windows of one target: B1 is off at target 2.
  // chrC: 8 targets, windows {0,1} {2,3} {4,5} {6,7}: B2 is off by 0.2 at
  // targets 1 and 2 (each window's median is off by 0.1: kept); B3 is off
  // at 6 and 7 (its last window) and on chrB too, yet reported once; B4 is
  // off below.
  std::vector<const char*> contigs;
  std::vector<std::vector<double>> v;
  auto add = [&](const char* contig, std::vector<double> row) {
    contigs.push_back(contig);
    v.push_back(row);
  };
  for (int i = 0; i < 3; ++i) add("chrA", {1, 9, 9, 9, 1});
  for (int i = 0; i < 4; ++i) add("chrB", {1, i == 2 ? 1.5 : 1, 1, i == 0 ? 1.3 : 1, 1});
  for (int i = 0; i < 8; ++i)
    add("chrC", {1, 1, (i == 1 || i == 2) ? 1.2 : 1, i >= 6 ? 1.5 : 1, i >= 2 && i < 4 ? 0.5 : 1});
  QcFixture fx(contigs, v, {"B0", "B1", "B2", "B3", "B4"});

  std::vector<const char*> found;
  const std::string err = stderrOf([&] { found = findSuspiciousSamples(fx.result); });
  EXPECT_EQ(err,
            "Sample #1 B1 is suspicious at contig chrB with partial median 0.5 larger than 0.12.\n"
            "Sample #3 B3 is suspicious at contig chrB with partial median 0.3 larger than 0.12.\n"
            "Sample #4 B4 is suspicious at contig chrC with partial median -0.5 larger than 0.12.\n");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_STREQ(found[0], "B1");
  EXPECT_STREQ(found[2], "B4");

  fx.result.input->sampleNames.pop_back();
  EXPECT_EQ(test_support::errorOf([&] { findSuspiciousSamples(fx.result); }),
            "The number of targets in the input tangent normalization result does not match the number of samples");
}

TEST(CnvTangent, ResultFilesNameEverySampleAndKeepLongPaths) {
  TempDir dir;
  QcFixture fx({"chr1", "chr2"}, {{1, 2}, {4, 0.5}}, {"S0", "S1"});
  fx.result.betaHats = linalg::Matrix::fromColumnMajor(1, 2, std::vector<double>{0.5, -1});
  fx.result.preTangent = fx.result.input->clone();
  // A prefix longer than 255 bytes is used whole.
  std::string deep = dir.path(std::string(120, 'd'));
  deep += "/" + std::string(120, 'e');
  std::filesystem::create_directories(deep);
  const std::string prefix = deep + "/" + std::string(40, 'p');
  ASSERT_GT(prefix.size(), 255u);
  fx.result.write(prefix);
  EXPECT_EQ(test_support::readFile(prefix + ".tn.tsv"),
            "contig\tstart\tstop\tname\tS0\tS1\n"
            "chr1\t1\t10\tt0\t0\t1\n"
            "chr2\t101\t110\tt1\t2\t-1\n");
  EXPECT_FALSE(std::filesystem::exists(prefix + ".betaHats.txt"));
}

TEST(CnvTangent, PanelDumpFiles) {
  TempDir dir;
  TargetList list;
  std::vector<IntervalListEntry*> targets = {list.add("chr1", 0, 10, "a"), list.add("chr1", 20, 30, "b")};
  std::unique_ptr<PanelOfNormals> panel = flatPanel(targets);
  TargetWeightMatrix f(2, 1), l(2, 1);
  f.targets = l.targets = targets;
  panel->fntControlMatrix = &f;
  panel->logNormals = &l;
  panel->targetFactors = {3, 4};
  panel->targetVariances = {0.25, 0.5};
  panel->singularCount = -1;
  const std::string prefix = dir.path("pon");
  panel->dump(prefix);
  EXPECT_EQ(test_support::readFile(prefix + "_inverse.txt"), "0\t0\n0\t0\n");
  EXPECT_EQ(test_support::readFile(prefix + "_reduced_counts.txt"), "1\n1\n");
  EXPECT_EQ(test_support::readFile(prefix + "_reduced_counts_inverse.txt"), "0.5\t0.5\n");
  EXPECT_EQ(test_support::readFile(prefix + "_singular.txt"), "");
  EXPECT_EQ(test_support::readFile(prefix + "_targetVar.txt"), "0.25\n0.5\n");
  EXPECT_EQ(test_support::readFile(prefix + "_targetFactor.txt"), "3\n4\n");
  for (const char* name : {"_logNormTargetList.txt", "_rawTargetList.txt", "_targetList.txt"})
    EXPECT_EQ(test_support::readFile(prefix + name), "chr1\t1\t10\ta\nchr1\t21\t30\tb\n") << name;
}

}  // namespace
