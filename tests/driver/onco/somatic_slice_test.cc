// The somatic callers on the small seeded tumour/normal simulation
// (scripts/simulate-somatic --slice: 300 kb, tumour 40x, normal 20x, wgsim
// reads), simulated once for both: precision and recall per VAF band and
// class (bench/call_accuracy.py --somatic; the planted phasing pairs are
// scored apart), and the germline leakage, held just below the figures of
// the first clean run.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/vcall/caller_fixture.h"

namespace {

struct Score {
  int truth = 0, calls = 0, tp = 0;
  double precision() const { return calls ? double(tp) / calls : 1.0; }
  double recall() const { return truth ? double(tp) / truth : 1.0; }
};

// Least recall and precision of one band and class.
struct Gate {
  const char *band, *cls;
  double recall, precision;
};

// Runs `algo` on the simulation in `sim` and checks its scores against
// `gates` and a germline leakage of nothing.
void checkCaller(const std::string& sim, const std::string& algo, const std::vector<Gate>& gates) {
  const std::string out = sim + "/" + algo + ".vcf.gz";
  ProgramResult r = runProgram(callertest::kTestDriver,
                               {"-t", "2", "-r", sim + "/ref.fa", "-i", sim + "/tumor.bam", "-i", sim + "/normal.bam",
                                "--algo", algo, "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--dbsnp",
                                sim + "/dbsnp.vcf.gz", "--cosmic", sim + "/cosmic.vcf.gz", "--pon", sim + "/pon.vcf.gz",
                                out});
  ASSERT_EQ(r.exit_code, 0) << algo << "\n" << r.err;
  int rc = -1;
  const std::string table = test_support::runCommand(
      "/usr/bin/python3 '" + std::string(KORV_SOURCE_DIR) + "/bench/call_accuracy.py' --somatic '" + sim +
          "/ref.fa' '" + sim + "/truth.somatic.vcf.gz' '" + out + "' --germline '" + sim +
          "/truth.germline.vcf.gz' --label " + algo + " 2>&1",
      &rc);
  ASSERT_EQ(rc, 0) << table;
  std::map<std::pair<std::string, std::string>, Score> scores;
  int germlineCalled = -1;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string label, band, cls;
    f >> label >> band >> cls;
    if (band == "germline_leakage" && cls == "band=all") {
      germlineCalled = std::stoi(line.substr(line.find("called=") + 7));
      continue;
    }
    Score s;
    if (f >> s.truth >> s.calls >> s.tp) scores[{band, cls}] = s;
  }
  ASSERT_TRUE(scores.count({"all", "SNV"})) << table;
  for (const Gate& g : gates) {
    ASSERT_TRUE(scores.count({g.band, g.cls})) << g.band << " " << g.cls << "\n" << table;
    const Score& s = scores[{g.band, g.cls}];
    EXPECT_GE(s.recall(), g.recall) << algo << " " << g.band << " " << g.cls << "\n" << table;
    EXPECT_GE(s.precision(), g.precision) << algo << " " << g.band << " " << g.cls << "\n" << table;
  }
  EXPECT_EQ(germlineCalled, 0) << algo << "\n" << table;
}

TEST(SomaticSlice, CallersOnTheSomaticSimulation) {
  KORV_SKIP_WITHOUT_TOOLS("python3", "bgzip", "tabix", "bcftools", "samtools", "bwa", "wgsim");
  TempDir dir;
  const std::string sim = dir.path("sim");
  int rc = -1;
  std::string log = test_support::runCommand(std::string("'") + KORV_SOURCE_DIR +
                                                 "/scripts/simulate-somatic' --slice --threads 2 '" + sim + "' 2>&1",
                                             &rc);
  ASSERT_EQ(rc, 0) << log;
  {
    SCOPED_TRACE("VUvizedaduve");
    checkCaller(sim, "VUvizedaduve",
                {
                    {"0.1", "SNV", 0.60, 0.95},
                    {"0.2", "SNV", 0.90, 0.95},
                    {"0.3", "SNV", 0.93, 0.95},
                    {"0.5", "SNV", 0.96, 0.95},
                    {"all", "SNV", 0.72, 0.97},
                    {"all", "INDEL", 0.65, 0.93},
                });
  }
  {
    SCOPED_TRACE("TNsnv");
    checkCaller(sim, "TNsnv",
                {
                    {"0.1", "SNV", 0.56, 0.95},
                    {"0.2", "SNV", 0.86, 0.95},
                    {"0.3", "SNV", 0.93, 0.95},
                    {"0.5", "SNV", 0.96, 0.95},
                    {"all", "SNV", 0.70, 0.97},
                });
  }
}

}  // namespace
