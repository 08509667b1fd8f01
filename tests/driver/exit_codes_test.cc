// Which failures end a run with 1 and which with 255, as the driver page
// says: a file that is not there fails before the run log is printed (1),
// whichever option names it, the callers' side files among them, since the
// input check judges every file row while the options are read; an algo
// refusing the run's mode fails after it (255). Either way the message
// names the file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/vcall/caller_fixture.h"

namespace {

using callertest::genome;
using callertest::shell;

const std::string kDriver = KORV_DRIVER_BIN;

struct ExitCodes : ::testing::Test {
  TempDir dir;
  std::string missing = dir.path("absent.file");
  std::string out = dir.path("out");
  std::string vcf, targets;

  void SetUp() override {
    KORV_SKIP_WITHOUT_TOOLS("samtools", "bgzip", "tabix");
    std::string text = "##fileformat=VCFv4.2\n";
    for (auto& [name, len] : genome().contigs)
      text += "##contig=<ID=" + name + ",length=" + std::to_string(len) + ">\n";
    text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const std::string plain = dir.write("sites.vcf", text);
    shell("bgzip -f '" + plain + "' && tabix -f -p vcf '" + plain + ".gz'");
    vcf = plain + ".gz";
    targets = dir.write("targets.bed", "c1\t1000\t1300\tt1\nc1\t5000\t5300\tt2\nc2\t2000\t2300\tt3\n");
  }
};

TEST_F(ExitCodes, BeforeTheStagesOneInsideThem255) {
  const std::string& ref = genome().ref;
  const std::string& bam = genome().bam;
  struct Case {
    const char* what;
    std::vector<std::string> args;  // "MISSING" stands for a path that does not exist
    int code;
  } cases[] = {
      {"-r", {"-r", "MISSING", "-i", bam, "--algo", "ReadWriter", "OUT"}, 1},
      {"-i", {"-r", ref, "-i", "MISSING", "--algo", "ReadWriter", "OUT"}, 1},
      {"-q", {"-r", ref, "-i", bam, "-q", "MISSING", "--algo", "ReadWriter", "OUT"}, 1},
      {"--interval", {"-r", ref, "-i", bam, "--interval", "MISSING", "--algo", "ReadWriter", "OUT"}, 1},
      {"QualCal -k", {"-r", ref, "-i", bam, "--algo", "QualCal", "-k", "MISSING", "OUT"}, 1},
      {"Dedup --score_info", {"-i", bam, "--algo", "Dedup", "--score_info", "MISSING", "OUT"}, 1},
      {"Vorodazivu --given", {"-r", ref, "-i", bam, "--algo", "Vorodazivu", "--given", "MISSING", "OUT"}, 1},
      {"VarCal --resource",
       {"-r", ref, "--algo", "VarCal", "-v", vcf, "--resource", "MISSING", "--resource_param",
        "knownset,known=true,prior=2", "--tranches_file", "OUT.tranches", "OUT"},
       1},
      {"CNV --target", {"-r", ref, "-i", bam, "--algo", "CNV", "--target", "MISSING", "--pon", vcf, "OUT"}, 1},
      {"Genotyper --dbsnp", {"-r", ref, "-i", bam, "--algo", "Genotyper", "--dbsnp", "MISSING", "OUT"}, 1},
      {"Vorodazivu --dbsnp", {"-r", ref, "-i", bam, "--algo", "Vorodazivu", "--dbsnp", "MISSING", "OUT"}, 1},
      {"TNsnv --cosmic",
       {"-r", ref, "-i", bam, "--algo", "TNsnv", "--tumor_sample", "S1", "--cosmic", "MISSING", "OUT"},
       1},
      {"VUvizedaduve --pon",
       {"-r", ref, "-i", bam, "--algo", "VUvizedaduve", "--tumor_sample", "S1", "--pon", "MISSING", "OUT"},
       1},
      {"CNV --pon", {"-r", ref, "-i", bam, "--algo", "CNV", "--target", targets, "--pon", "MISSING", "OUT"}, 1},
      {"DEREdudid -v", {"-r", ref, "--algo", "DEREdudid", "-v", "MISSING", "OUT"}, 1},
  };
  for (Case& c : cases) {
    for (std::string& a : c.args) {
      if (a == "MISSING") a = missing;
      if (a.rfind("OUT", 0) == 0) a = out + a.substr(3) + ".vcf.gz";
    }
    ProgramResult r = runProgram(kDriver, c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(missing), std::string::npos) << c.what << "\n" << r.err;
    // The run log ("algo: NAME") comes between the two kinds of failure.
    EXPECT_EQ(r.err.find("\nalgo: ") != std::string::npos, c.code == 255) << c.what << "\n" << r.err;
  }
}

TEST_F(ExitCodes, ShardRefusedByAReadMetricAfterTheRunLog) {
  ProgramResult r = runProgram(kDriver, {"-r", genome().ref, "-i", genome().bam, "--shard", "c1", "--algo",
                                         "AlignmentStat", out + ".txt"});
  EXPECT_EQ(r.exit_code, 255) << r.err;
  const size_t log = r.err.find("\nalgo: AlignmentStat\n");
  const size_t refusal = r.err.find("Algo AlignmentStat does not support sharded traversal mode\n");
  ASSERT_NE(log, std::string::npos) << r.err;
  ASSERT_NE(refusal, std::string::npos) << r.err;
  EXPECT_LT(log, refusal);
}

}  // namespace
