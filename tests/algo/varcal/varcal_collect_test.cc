// What VarCal collects from a hand-made call set and its resources, end to
// end through the driver: the data list in the debug-dump format (written
// by the done stage when VARCAL_DUMP_DATA names a file), and the pieces
// behind it.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/varcal/recal/varcal_fixture.h"
#include "algo/varcal/varcal_algo.h"

namespace {

using namespace varcaltest;

TEST(VarCalPrior, PhredToLog10OddsStaysFinite) {
  // log10(t) - log10(1 - t), t = 1 - 10^(-p/10), at ordinary priors.
  for (double p : {2.0, 10.0, 12.0, 15.0, 30.0}) {
    const double t = 1 - std::pow(10.0, -p / 10);
    EXPECT_NEAR(phredToLog10Odds(p), std::log10(t) - std::log10(1 - t), 1e-9) << p;
  }
  EXPECT_NEAR(phredToLog10Odds(2), -0.2329234, 1e-7);
  // Past ~160 the plain form gives infinity; the odds are then 10^(p/10).
  EXPECT_DOUBLE_EQ(phredToLog10Odds(200), 20.0);
  EXPECT_DOUBLE_EQ(phredToLog10Odds(1000), 100.0);
}

class VarCalCollect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test_support::missingTool({"bgzip", "tabix"}).empty()) return;
    dir = new TempDir();
    ref = writeReference(*dir);
    calls = writeVcf(*dir, "calls.vcf",
                     "c1\t100\t.\tA\t.\t50\tPASS\tQD=5;MQ=60\n"
                     "c1\t200\t.\tA\tG,AT\t51\tPASS\tQD=1\n"
                     "c1\t300\t.\tAC\tGT\t52\tPASS\tQD=2;MQ=40\n"
                     "c1\t400\t.\tA\tG\t53\tLowQual\tQD=3\n"
                     "c1\t450\t.\tA\tG\t53\tLowQual;SnpCluster\tQD=3\n"
                     "c1\t500\t.\tC\tT\t54\tpass\tQD=4;MQ=59.5\n"
                     "c1\t600\t.\tC\tA\t55\t\tQD=6\n"
                     "c1\t700\t.\tG\tA\t56\t.\tDB;MQ=60\n"
                     "c1\t800\t.\tT\tC\t57\tPASS\tQD=8\n"
                     "c1\t900\t.\ta\tg\t58\tPASS\tQD=9\n"
                     "c1\t950\t.\tA\tg\t59\tPASS\tQD=1;QD=10\n"
                     "c1\t1000\t.\tG\tT\t60\tPASS\tQD=abc;MQ=inf;DB=1e400\n"
                     "c1\t1100\t.\tC\tG\t.\tPASS\tMQ=60,59;QD=7.5x\n"
                     "c1\t1200\t.\tCAG\tC\t61\tPASS\tQD=13\n"
                     "c2\t50\t.\tT\tG\t62\tPASS\tQD=14;MQ=30\n");
    aggregate = writeVcf(*dir, "agg.vcf",
                         "c1\t150\t.\tG\tC\t70\tPASS\tQD=20;MQ=50\n"
                         "c2\t10\t.\tA\tT\t71\tPASS\tQD=21\n");
    truth = writeVcf(*dir, "truth.vcf",
                     "c1\t100\t.\tA\t.\t.\tPASS\t.\n"
                     "c1\t300\t.\tAC\tGT\t.\tPASS\t.\n"
                     "c1\t500\t.\tC\tT\t.\tPASS\t.\n"
                     "c1\t700\t.\tG\tAT\t.\tPASS\t.\n"
                     "c1\t1000\t.\tG\tT\t.\tPASS\t.\n"
                     "c2\t10\t.\tA\tT\t.\tPASS\t.\n");
    known = writeVcf(*dir, "known.vcf",
                     "c1\t500\t.\tC\tT\t.\tPASS\t.\n"
                     "c1\t600\t.\tC\tA\t.\t.\t.\n"
                     "c1\t1000\t.\tG\tT\t.\tPASS\t.\n");
    bad = writeVcf(*dir, "bad.vcf",
                   "c1\t800\t.\tT\tC\t.\tLowQual\t.\n"
                   "c1\t900\t.\tA\tG\t.\tPASS\t.\n");
  }
  static void TearDownTestSuite() { delete dir; }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix"); }

  // The dump of a run with the three resources and `extra` algo words.
  static std::string collect(const std::vector<std::string>& extra, const std::string& threads = "2") {
    const std::string dump = dir->file("dump.txt");
    std::remove(dump.c_str());
    std::vector<std::string> args = {
        "-t", threads, "-r", ref, "--algo", "VarCal", "-v", calls,
        "--resource", truth, "--resource_param", "hapmap,known=false,training=true,truth=true,prior=15.0,consensus=true",
        "--resource", known, "--resource_param", "dbsnp,known=true,prior=12,consensus=TRUE",
        "--resource", bad, "--resource_param", "junk,bad=true,known=true,prior=10",
        "--annotation", "QD", "--annotation", "MQ", "--annotation", "DB",
        "--tranches_file", dir->file("out.tranches")};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir->file("recal.vcf.gz"));
    const ProgramResult r = runDriver(args, {{"VARCAL_DUMP_DATA", dump.c_str()}});
    // The dump is written before training, which a dozen records cannot
    // feed (the flag DB has no value): only option refusals count here.
    EXPECT_NE(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("data size = "), std::string::npos) << r.err;
    return test_support::readFile(dump);
  }

  static TempDir* dir;
  static std::string ref, calls, aggregate, truth, known, bad;
};

TempDir* VarCalCollect::dir = nullptr;
std::string VarCalCollect::ref, VarCalCollect::calls, VarCalCollect::aggregate, VarCalCollect::truth,
    VarCalCollect::known, VarCalCollect::bad;

std::string line(const char* contig, int pos, const char* qual, const char* prior, int snp, int training,
                 int known, int bad, int ti, int truth, int cc, int aggre, const char* values) {
  char text[512];
  std::snprintf(text, sizeof text,
                "%s\t%d\tqual=%s\tprior=%s\tsnp=%d\ttraining=%d\tknown=%d\tbad=%d\tti=%d\ttruth=%d\tcc=%d\t"
                "aggre=%d\toutlier=0\tlod=0.00\tx[3]=[%s]\n",
                contig, pos, qual, prior, snp, training, known, bad, ti, truth, cc, aggre, values);
  return text;
}

TEST_F(VarCalCollect, GoldenDataList) {
  const char* none = "-0.232923";  // a prior of 2 as log10 odds
  const std::string want =
      // ALT "." is a SNP; the truth line with ALT "." matches nothing.
      line("c1", 100, "50.000000", none, 1, 0, 0, 0, 0, 0, 0, 0, "5.000000, 60.000000, nan") +
      // 200 (a SNP and an indel) is of the other class; an MNP is kept.
      line("c1", 300, "52.000000", "1.486045", 0, 1, 0, 0, 0, 1, 1, 0, "2.000000, 40.000000, nan") +
      // 400 and 450 are filtered; "pass" and an empty FILTER are not.
      line("c1", 500, "54.000000", "1.486045", 1, 1, 1, 0, 1, 1, 2, 0, "4.000000, 59.500000, nan") +
      line("c1", 600, "55.000000", "1.171695", 1, 0, 1, 0, 0, 0, 1, 0, "6.000000, nan, nan") +
      // A flag key has no value; the truth indel does not mark a SNP.
      line("c1", 700, "56.000000", none, 1, 0, 0, 0, 1, 0, 0, 0, "nan, 60.000000, nan") +
      // A filtered bad resource line marks bad and nothing else.
      line("c1", 800, "57.000000", none, 1, 0, 0, 1, 1, 0, 0, 0, "8.000000, nan, nan") +
      line("c1", 900, "58.000000", "0.954243", 1, 0, 1, 1, 1, 0, 0, 0, "9.000000, nan, nan") +
      // A/g is no transition; the later QD wins.
      line("c1", 950, "59.000000", none, 1, 0, 0, 0, 0, 0, 0, 0, "10.000000, nan, nan") +
      // Text, infinity and overflow are missing; priors 15 and 12 give 15.
      line("c1", 1000, "60.000000", "1.486045", 1, 1, 1, 0, 0, 1, 2, 0, "nan, nan, nan") +
      line("c1", 1100, "0.000000", none, 1, 0, 0, 0, 0, 0, 0, 0, "nan, 60.000000, nan") +
      line("c2", 50, "62.000000", none, 1, 0, 0, 0, 0, 0, 0, 0, "14.000000, 30.000000, nan") +
      // Aggregate records after every input record.
      line("c1", 150, "70.000000", none, 1, 0, 0, 0, 0, 0, 0, 1, "20.000000, 50.000000, nan") +
      line("c2", 10, "71.000000", "1.486045", 1, 1, 0, 0, 0, 1, 1, 1, "21.000000, nan, nan");
  EXPECT_EQ(collect({"--aggregate_data", aggregate}), want);
}

TEST_F(VarCalCollect, FiltersAndClasses) {
  auto positions = [](const std::string& dump) {
    std::string out;
    for (size_t at = 0; at < dump.size(); at = dump.find('\n', at) + 1) {
      size_t tab = dump.find('\t', at);
      out += dump.substr(tab + 1, dump.find('\t', tab + 1) - tab - 1) + " ";
    }
    return out;
  };
  const std::string snps = "100 300 500 600 700 800 900 950 1000 1100 50 ";
  EXPECT_EQ(positions(collect({})), snps);
  EXPECT_EQ(positions(collect({"--ignore_input_filters", ".,LowQual"})),
            "100 300 400 500 600 700 800 900 950 1000 1100 50 ");
  EXPECT_EQ(positions(collect({"--ignore_input_filters", "LowQual,SnpCluster"})),
            "100 300 400 450 500 600 700 800 900 950 1000 1100 50 ");
  EXPECT_EQ(positions(collect({"--var_type", "INDEL"})), "200 1200 ");
  EXPECT_EQ(positions(collect({"--var_type", "BOTH"}, "1")), "100 200 300 500 600 700 800 900 950 1000 1100 1200 50 ");
}

}  // namespace
