// ApplyVarCal over a call set of every record kind (split multi-allelic
// records at one position, MNPs, deletions across window ends, records
// without a differing ALT, filtered records, sample columns), checked whole
// by bench/apply_varcal_invariants.sh against bcftools and tabix and across
// thread counts and shard sizes.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "algo/varcal/recal/varcal_fixture.h"

namespace {

using namespace varcaltest;

constexpr int kC1 = 120000, kC2 = 45000;

std::string bases(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
  return s;
}

std::string otherBase(std::mt19937& rng, char base) {
  char c;
  do c = "ACGT"[rng() % 4];
  while (c == base);
  return std::string(1, c);
}

std::string makeCalls(const TempDir& dir) {
  std::mt19937 rng(20261213);
  std::string body;
  for (auto [contig, length] : {std::pair<std::string, int>{"c1", kC1}, {"c2", kC2}}) {
    for (int pos = 50 + int(rng() % 30); pos < length - 100; pos += 15 + int(rng() % 40)) {
      std::string ref = bases(rng, 1);
      std::vector<std::string> alts;
      const int kind = int(rng() % 100);
      if (pos % 1000 > 985) {  // reaches into the next window
        ref = bases(rng, 30);
        alts = {ref.substr(0, 1)};
      } else if (kind < 55) {
        alts = {otherBase(rng, ref[0])};
      } else if (kind < 65) {  // split multi-allelic: two records
        const std::string a = otherBase(rng, ref[0]);
        std::string b;
        do b = otherBase(rng, ref[0]);
        while (b == a);
        alts = {a, b};
      } else if (kind < 75) {
        ref = bases(rng, 2 + int(rng() % 8));
        alts = {ref.substr(0, 1)};
      } else if (kind < 82) {
        alts = {ref + bases(rng, 1 + int(rng() % 4))};
      } else if (kind < 88) {
        ref = bases(rng, 2);
        alts = {otherBase(rng, ref[0]) + otherBase(rng, ref[1])};
      } else if (kind < 93) {  // a SNP and an insertion of one position
        alts = {otherBase(rng, ref[0]), ref + "T"};
      } else if (kind < 96) {
        alts = {ref};  // no ALT differs
      } else {
        alts = {otherBase(rng, ref[0]) + "," + ref + "GG"};  // one record of both classes
      }
      for (const std::string& alt : alts) {
        const int f = int(rng() % 100);
        const char* filter = f < 80 ? "PASS" : f < 90 ? "." : "LowQual";
        body += contig + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t" +
                std::to_string(rng() % 5000 / 10.0) + "\t" + filter + "\tQD=" + std::to_string(rng() % 400 / 10.0) +
                ";FS=" + std::to_string(rng() % 60) + "\tGT:DP\t0/1:" + std::to_string(rng() % 60) + "\n";
      }
    }
  }
  std::string header = vcfHeader(kC1, kC2);
  header.insert(header.find("#CHROM"),
                "##INFO=<ID=QD,Number=1,Type=Float,Description=\"QD\">\n"
                "##INFO=<ID=FS,Number=1,Type=Float,Description=\"FS\">\n"
                "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
                "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n");
  header.replace(header.find("INFO\n"), 5, "INFO\tFORMAT\tS1\n");
  return writeVcf(dir, "calls.vcf", body, header);
}

TEST(ApplyVarCalInvariants, AgreesWithBcftoolsAndTheLayout) {
  KORV_SKIP_WITHOUT_TOOLS("python3", "bgzip", "tabix", "bcftools");
  TempDir dir;
  const std::string ref = writeReference(dir, kC1, kC2);
  const std::string calls = makeCalls(dir);
  for (const char* varType : {"SNP", "INDEL"}) {
    std::string command = "'" KORV_SOURCE_DIR "/bench/apply_varcal_invariants.sh' --var_type ";
    command += varType;
    for (const std::string& word : {kDriver, ref, calls, dir.file(varType)}) command += " '" + word + "'";
    int rc = -1;
    const std::string report = test_support::runCommand(command + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << report;
    EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
    EXPECT_NE(report.find("ok    VQSLOD as bcftools annotate copies it"), std::string::npos) << report;
  }
}

}  // namespace
