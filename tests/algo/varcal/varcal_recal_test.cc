// The recalibration run end to end on a small seeded call set of two
// well-separated clusters (tests/data/varcal/make_recal_fixture.py): the
// three outputs against goldens and against bcftools, their identity over
// run layouts, the tranche rows, the plot layout, the messages and the
// refusals; and the value preparation (jitter, MQ transform) alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/varcal/recal/java_random.h"
#include "algo/varcal/varcal_algo.h"
#include "algo/varcal/recal/varcal_fixture.h"

namespace {

using namespace varcaltest;

const std::string kData = std::string(KORV_TEST_DATA) + "/varcal/";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> fields(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, sep);) out.push_back(f);
  return out;
}

std::string shell(const std::string& command) {
  int rc = -1;
  std::string out = test_support::runCommand(command, &rc);
  EXPECT_EQ(rc, 0) << command;
  return out;
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// A fixture call set (variant of the script) in its own directory.
struct CallSet {
  explicit CallSet(const std::string& variant = "", int records = 3000) {
    shell("python3 " + kData + "make_recal_fixture.py " + dir.path() + " --records " + std::to_string(records) +
          (variant.empty() ? "" : " --variant " + variant) + " && cd " + dir.path() +
          " && for f in calls truth known; do bgzip -f $f.vcf && tabix -f -p vcf $f.vcf.gz; done");
  }
  TempDir dir;
};

struct RecalRun {
  ProgramResult result;
  std::string recal, tranches, plot;
};

// One run on `set`, its outputs named by `tag`.
RecalRun recalibrate(const CallSet& set, const std::string& tag, const std::vector<std::string>& driver,
                const std::vector<std::string>& algo, const std::string& truth = "truth.vcf.gz",
                const std::string& calls = "calls.vcf.gz", const std::string& rankSum = "ReadPosRankSum") {
  const TempDir& d = set.dir;
  RecalRun run{{}, d.file(tag + ".recal.vcf.gz"), d.file(tag + ".tranches"), d.file(tag + ".plot")};
  // A tranches file of the case's own takes the place of the default one
  // (the option takes one value).
  std::vector<std::string> rest = algo;
  if (auto at = std::find(rest.begin(), rest.end(), "--tranches_file"); at != rest.end() && at + 1 != rest.end()) {
    run.tranches = at[1];
    rest.erase(at, at + 2);
  }
  std::vector<std::string> args = driver;
  args.insert(args.end(),
              {"-r", d.file("ref.fa"), "--algo", "VarCal", "-v", d.file(calls), "--resource",
               d.file(truth), "--resource_param", "truthset,known=false,training=true,truth=true,prior=12",
               "--resource", d.file("known.vcf.gz"), "--resource_param", "knownset,known=true,prior=2",
               "--annotation", "QD", "--annotation", "FS", "--annotation", "MQ", "--annotation", "MQRankSum",
               "--annotation", rankSum, "--tranches_file", run.tranches, "--plot_file", run.plot,
               "--plot_simu_steps", "10", "--plot_sample_size", "200"});
  args.insert(args.end(), rest.begin(), rest.end());
  args.push_back(run.recal);
  run.result = runDriver(args);
  return run;
}

class VarCalRecal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test_support::missingTool({"bgzip", "tabix", "bcftools", "python3"}).empty()) return;
    set = new CallSet();
    golden = new RecalRun(recalibrate(*set, "golden", {"-t", "8"}, {"--max_mq", "60"}));
  }
  static void TearDownTestSuite() {
    delete golden;
    delete set;
  }
  void SetUp() override {
    KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix", "bcftools", "python3");
    ASSERT_EQ(golden->result.exit_code, 0) << golden->result.err;
  }

  static CallSet* set;
  static RecalRun* golden;
};

CallSet* VarCalRecal::set = nullptr;
RecalRun* VarCalRecal::golden = nullptr;

// Outputs against goldens: the tranches file whole, the recal VCF's text
// (less its reference line, which names the temporary directory) and the
// plot file by checksum. KORV_UPDATE_GOLDEN=1 rewrites them.
TEST_F(VarCalRecal, OutputsMatchGoldens) {
  const std::string tranches = test_support::readFile(golden->tranches);
  const std::string sums = shell("zcat " + golden->recal + " | grep -v '^##reference=' | sha256sum | cut -c1-64; sha256sum < " + golden->plot +
                                 " | cut -c1-64");
  if (std::getenv("KORV_UPDATE_GOLDEN")) {
    test_support::writeFile(kData + "recal_golden.tranches", tranches);
    test_support::writeFile(kData + "recal_golden.sha256", sums);
  }
  EXPECT_EQ(tranches, test_support::readFile(kData + "recal_golden.tranches"));
  EXPECT_EQ(sums, test_support::readFile(kData + "recal_golden.sha256"));
}

TEST_F(VarCalRecal, RecalVcfAgreesWithBcftools) {
  // One record per input record of the class that passes its filters, in
  // order, covering its REF; read by bcftools and tabix without a word.
  auto check = [](const RecalRun& run, const std::string& input, size_t atLeast) {
    const ProgramResult view = test_support::runShell("bcftools view " + run.recal + " > /dev/null");
    EXPECT_EQ(view.exit_code, 0);
    EXPECT_EQ(view.err, "");
    EXPECT_EQ(shell("tabix -l " + run.recal), "c1\nc2\n");
    const auto in = lines(shell(input + " | bcftools query -f '%CHROM\\t%POS\\t%REF\\n'"));
    const auto out = lines(shell("bcftools query -f '%CHROM\\t%POS\\t%INFO/END\\t%INFO/VQSLOD\\n' " + run.recal));
    ASSERT_GT(in.size(), atLeast);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      const auto a = fields(in[i], '\t'), b = fields(out[i], '\t');
      ASSERT_EQ(b[0] + b[1], a[0] + a[1]) << i;
      EXPECT_EQ(std::stol(b[2]), std::stol(a[1]) + long(a[2].size()) - 1) << out[i];
      EXPECT_TRUE(std::isfinite(std::stod(b[3]))) << out[i];
    }
  };
  const std::string calls = set->dir.file("calls.vcf.gz");
  check(*golden, "bcftools view -f .,PASS -V indels,other " + calls, 2000);
  RecalRun both = recalibrate(*set, "both", {"-t", "4"}, {"--var_type", "BOTH"});
  ASSERT_EQ(both.result.exit_code, 0) << lastLine(both.result.err);
  check(both, "bcftools view -f .,PASS " + calls, 2500);
  EXPECT_GT(std::stol(shell("bcftools view -H -v indels " + calls + " | wc -l")), 100);

  const std::string err = golden->result.err;
  for (const char* line :
       {"\ndata size = 2692\n", "\nan[0] QD: mean = 19.937048 sigma = 2.998002\n",
        "\nan[2] MQ: mean = 7.627433 sigma = 2.174616\n",
        // FS is closest to the rest of the data, so it goes last.
        "\nreorder annotations by order of QD(2.998002) MQ(2.174616) MQRankSum(0.514122) "
        "ReadPosRankSum(0.498128) FS(1.196780) \n",
        "\npositive training data size 1118\n", "\nnegative training data size 1000\n",
        " VarCal WARN :only 804 data score below --bad_lod_thresh -5.000000; the negative training set takes the "
        "1000 worst-scoring data instead\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
}

TEST_F(VarCalRecal, SameOutputsWhateverTheLayout) {
  auto bytes = [](const RecalRun& run) {
    return test_support::readFile(run.recal) + test_support::readFile(run.recal + ".tbi") +
           test_support::readFile(run.tranches) + test_support::readFile(run.plot);
  };
  const std::string want = bytes(*golden);
  const std::vector<std::vector<std::string>> layouts = {
      {"-t", "1"}, {"-t", "8", "--traverse_param", "20000/1000"}, {"-t", "8"}};
  for (const auto& layout : layouts) {
    RecalRun run = recalibrate(*set, "layout", layout, {"--max_mq", "60"});
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    EXPECT_TRUE(bytes(run) == want) << layout.back();
  }
  RecalRun other = recalibrate(*set, "seed", {"-t", "8"}, {"--max_mq", "60", "--srand", "5"});
  ASSERT_EQ(other.result.exit_code, 0) << other.result.err;
  EXPECT_NE(shell("bcftools query -f '%VQSLOD\\n' " + other.recal),
            shell("bcftools query -f '%VQSLOD\\n' " + golden->recal));
}

TEST_F(VarCalRecal, TrancheRows) {
  const auto rows = lines(test_support::readFile(golden->tranches));
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], "# Variant quality score tranches file");
  EXPECT_EQ(rows[1], "# Version number 5");
  const long records = long(lines(shell("bcftools view -H " + golden->recal)).size());
  const char* names[] = {"VQSRTrancheSNP0.00to90.00", "VQSRTrancheSNP90.00to99.00", "VQSRTrancheSNP99.00to99.90",
                         "VQSRTrancheSNP99.90to100.00"};
  const double targets[] = {90, 99, 99.9, 100};
  double lastLod = INFINITY;
  for (size_t i = 0; i < 4; ++i) {
    const auto f = fields(rows[3 + i], ',');
    ASSERT_EQ(f.size(), 11u) << rows[3 + i];
    EXPECT_DOUBLE_EQ(std::stod(f[0]), targets[i]);
    EXPECT_EQ(f[6], names[i]);
    EXPECT_EQ(f[7], "SNP");
    const double accessible = std::stod(f[8]), calls = std::stod(f[9]);
    // The threshold keeps the target share of the truth sites, short of it
    // by less than one site.
    EXPECT_GT(calls / accessible, targets[i] / 100 - 1 / accessible) << rows[3 + i];
    EXPECT_LE(calls / accessible, targets[i] / 100) << rows[3 + i];
    EXPECT_LT(std::stod(f[5]), lastLod);
    lastLod = std::stod(f[5]);
    if (i == 3) {
      EXPECT_EQ(f[8], f[9]);
      EXPECT_EQ(std::stol(f[1]) + std::stol(f[2]), records);
    }
  }
  // True sites have Ti/Tv about 2.1, false ones about 0.5: the strict
  // tranche is near the truth, the full one lower.
  const double strict = std::stod(fields(rows[3], ',')[4]), full = std::stod(fields(rows[6], ',')[4]);
  EXPECT_NEAR(strict, 2.1, 0.15);
  EXPECT_LT(full, strict - 0.5);
}

TEST_F(VarCalRecal, PlotLayout) {
  const auto rows = lines(test_support::readFile(golden->plot));
  // In the reordered annotation order.
  const char* names[] = {"QD", "logit_MQ", "MQRankSum", "ReadPosRankSum", "FS"};
  size_t at = 0;
  for (int a = 0; a < 5; ++a)
    for (int b = a + 1; b < 5; ++b) {
      const std::string pair = std::to_string(a) + "_" + std::to_string(b);
      ASSERT_LT(at, rows.size());
      ASSERT_EQ(rows[at++], "#SNP_vqsr_data_" + pair);
      ASSERT_EQ(rows[at++], std::string(names[a]) + "," + names[b] + ",outcome,traning,known");
      size_t data = 0;
      for (; at < rows.size() && rows[at][0] != '#'; ++at, ++data) {
        const auto f = fields(rows[at], ',');
        ASSERT_EQ(f.size(), 5u) << rows[at];
        EXPECT_TRUE(f[3] == "1" || f[3] == "-1");
      }
      // Only training or bad data of the sample (200 + 200 + 200 at most).
      EXPECT_GT(data, 100u);
      EXPECT_LE(data, 400u);
      ASSERT_EQ(rows[at++], "#SNP_vqsr_simu_" + pair);
      ASSERT_EQ(rows[at++], std::string(names[a]) + "," + names[b] + ",lod");
      for (int p = 0; p <= 10; ++p)
        for (int q = 0; q <= 10; ++q, ++at) {
          ASSERT_LT(at, rows.size());
          const auto f = fields(rows[at], ',');
          ASSERT_EQ(f.size(), 3u) << rows[at];
          const double lod = std::stod(f[2]);
          EXPECT_TRUE(lod >= -4 && lod <= 4) << rows[at];
        }
      // Input units: QD spans the two clusters, about 2 to 30.
      if (a == 0 && b == 1) {
        const auto first = fields(rows[at - 121], ','), last = fields(rows[at - 1], ',');
        EXPECT_LT(std::stod(first[0]), 5);
        EXPECT_GT(std::stod(last[0]), 20);
      }
    }
  EXPECT_EQ(at, rows.size());
}

// Runs that fail leave no output; runs without data leave empty ones.
TEST_F(VarCalRecal, FailuresAndEmptyRuns) {
  CallSet mq60("mq_all_60");
  // Five training sites for five annotations and eight Gaussians.
  shell("cd " + set->dir.path() + " && (zcat truth.vcf.gz | grep '^#'; zcat truth.vcf.gz | grep -v '^#' | head -5) "
        "| bgzip > five.vcf.gz && tabix -f -p vcf five.vcf.gz");
  struct Case {
    const CallSet* set;
    std::vector<std::string> algo;
    std::string truth;
    int exit;
    std::string message;
  } cases[] = {
      {set, {"--annotation", "DP"}, "truth.vcf.gz", 255,
       "There is no training data for annotation DP for var_type SNP. Please remove DP from annotations"},
      {&mq60, {}, "truth.vcf.gz", 255,
       "Training data is constant for annotation MQ for var_tpe SNP. Please remove MQ from annotations"},
      {set, {}, "five.vcf.gz", 255,
       "VarCal: only 5 positive training data (training sites that are not outliers) for 5 annotations and "
       "--max_gaussians 8; at least 8 are needed: give a --resource with training=true that covers more of the "
       "calls, or lower --max_gaussians"},
      {set, {"--prior_counts", "1e308"}, "truth.vcf.gz", 255,
       "VarCal failed: the good model is invalid after fitting: good model: component 0, E step of iteration 0: "
       "non-finite mean, precision or normaliser"},
      // The tranches file cannot be written: refused before the run.
      {set, {"--tranches_file", set->dir.file("missing/fail.tranches")}, "truth.vcf.gz", 1,
       "VarCal: cannot open file " + set->dir.file("missing/fail.tranches") + ", No such file or directory"},
  };
  for (const Case& c : cases) {
    RecalRun run = recalibrate(*c.set, "fail", {"-t", "4"}, c.algo, c.truth);
    EXPECT_EQ(run.result.exit_code, c.exit) << run.result.err;
    EXPECT_EQ(lastLine(run.result.err), c.message);
    for (const std::string& path : {run.recal, run.recal + ".tbi", run.tranches, run.plot})
      EXPECT_FALSE(exists(path)) << path;
  }
  // No record of the chosen class: a header-only recal VCF, a tranches
  // file of three lines, an empty plot file, the skip message.
  shell("cd " + set->dir.path() + " && bcftools view -V indels -Oz -o snps.vcf.gz calls.vcf.gz && tabix -f -p vcf "
        "snps.vcf.gz");
  RecalRun none = recalibrate(*set, "none", {"-t", "4"}, {"--var_type", "INDEL"}, "truth.vcf.gz", "snps.vcf.gz");
  EXPECT_EQ(none.result.exit_code, 0) << none.result.err;
  EXPECT_NE(none.result.err.find("\ncould not find training data. Skip the recalibration.\n"), std::string::npos)
      << none.result.err;
  EXPECT_EQ(shell("bcftools view -H " + none.recal + " | wc -l"), "0\n");
  EXPECT_EQ(shell("bcftools view -h " + none.recal + " | grep -c '^##INFO'"), "5\n");
  EXPECT_EQ(lines(test_support::readFile(none.tranches)).size(), 3u);
  EXPECT_EQ(test_support::readFile(none.plot), "");
}

// An annotation name longer than any fixed buffer reaches the INFO column
// whole.
TEST_F(VarCalRecal, LongAnnotationName) {
  const std::string name = "ReadPos" + std::string(1200, 'X');
  shell("cd " + set->dir.path() + " && zcat calls.vcf.gz | sed 's/ReadPosRankSum/" + name +
        "/g' | bgzip > long.vcf.gz && tabix -f -p vcf long.vcf.gz");
  RecalRun run = recalibrate(*set, "long", {"-t", "4"}, {}, "truth.vcf.gz", "long.vcf.gz", name);
  ASSERT_EQ(run.result.exit_code, 0) << lastLine(run.result.err);
  const auto culprits = lines(shell("bcftools query -f '%culprit\\n' " + run.recal));
  EXPECT_GT(std::count(culprits.begin(), culprits.end(), name), 10);
}

// Degenerate call sets either recalibrate with finite scores everywhere or
// fail with a message; never a NaN or an infinity in the recal VCF.
TEST_F(VarCalRecal, DegenerateInputsStayFinite) {
  struct Case {
    std::string variant;
    std::vector<std::string> algo;
    std::string message;  // a line the run prints
  } cases[] = {
      {"half_missing_qd", {}, "positive training data size"},
      {"constant_fs", {}, "positive training data size"},
      {"mq_all_60", {"--max_mq", "60"}, "positive training data size"},
      {"fs_all_0", {}, "positive training data size"},
      {"mq_61", {"--max_mq", "60"},
       "\nmaximum values of MQ in the vcf files is 61.000000, bigger than --max_mq 60.000000\n"},
  };
  for (const Case& c : cases) {
    CallSet calls(c.variant);
    RecalRun run = recalibrate(calls, "degenerate", {"-t", "4"}, c.algo);
    EXPECT_NE(run.result.err.find(c.message), std::string::npos) << c.variant << run.result.err;
    if (run.result.exit_code != 0) {
      ADD_FAILURE() << c.variant << " failed: " << lastLine(run.result.err);
      continue;
    }
    for (const std::string& lod : lines(shell("bcftools query -f '%VQSLOD\\n' " + run.recal)))
      ASSERT_TRUE(std::isfinite(std::stod(lod))) << c.variant << " " << lod;
  }
}

TEST(VarCalJitter, OrderAndThresholds) {
  // Annotation order FS before HaplotypeScore: the draws still go to
  // HaplotypeScore first, then FS; MQ per max_mq.
  const double nan = std::nan("");
  const std::vector<std::string> names = {"FS", "QD", "HaplotypeScore", "MQ"};
  struct Case {
    double maxMq;
    std::vector<double> in;
    std::vector<int> draws;  // per value: 0 none, 1 jitter 0.01, 2 jitter 0.05
    std::string mq;          // "raw", "logit", "nan"
  } cases[] = {
      {60, {0.0, 0.0, 0.005, 60.0}, {1, 0, 1, 2}, "logit"},
      {60, {0.01, 0.0, -0.02, 30.0}, {0, 0, 0, 0}, "logit"},
      {60, {nan, 0.0, 0.0, 61.0}, {0, 0, 1, 0}, "nan"},
      {0, {0.0, 0.0, 0.0, 0.005}, {1, 0, 1, 2}, "raw"},
      {0, {1.0, 0.0, 1.0, 60.0}, {0, 0, 0, 0}, "raw"},
  };
  for (const Case& c : cases) {
    std::vector<VariantDatum> data(1);
    data[0].values = c.in;
    JavaUtil::Random rng(7), expect(7);
    const double largest = jitterAnnotations(data, names, c.maxMq, rng);
    std::vector<double> want = c.in;
    // Draw order: HaplotypeScore (index 2), FS (0), then MQ (3).
    for (int j : {2, 0})
      if (c.draws[j]) want[j] += 0.01 * expect.nextGaussian();
    double mq = c.in[3];
    if (c.mq == "logit") mq = std::log((mq + 0.01) / (c.maxMq + 0.01 - mq));
    if (c.mq == "nan") mq = nan;
    if (c.draws[3]) mq += 0.05 * expect.nextGaussian();
    want[3] = mq;
    for (size_t j = 0; j < 4; ++j) {
      if (std::isnan(want[j])) EXPECT_TRUE(std::isnan(data[0].values[j])) << j;
      else EXPECT_DOUBLE_EQ(data[0].values[j], want[j]) << j << " case max_mq " << c.maxMq;
    }
    EXPECT_EQ(rng.nextDouble(), expect.nextDouble()) << "draw count";
    EXPECT_DOUBLE_EQ(largest, c.maxMq > 0 ? c.in[3] : 0);
  }
}

}  // namespace
