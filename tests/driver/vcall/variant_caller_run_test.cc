// The variant-caller frame end to end through the real driver, with the
// test caller "ScriptCaller" replaying a script of calls; bcftools and
// tabix are the oracles.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "driver/vcall/caller_fixture.h"

namespace {

using namespace callertest;

std::string script(const std::string& name, const std::string& text) {
  return genome().dir.write(name, text);
}

TEST(VariantCallerRun, BlockGzipOutputReadsCleanlyWithIndexAndHeader) {
  const std::string s = script("sites.txt", genome().siteLines());
  const std::string out = genome().file("basic.vcf.gz");
  ProgramResult r = runCaller({"-t", "2"}, {"--script", s, out});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::vector<std::string> recs = lines(records(out));
  ASSERT_EQ(recs.size(), genome().variants.size());
  EXPECT_EQ(shell("tabix -l '" + out + "'"), "c1\nc2\n");
  EXPECT_TRUE(std::filesystem::exists(out + ".tbi"));

  EXPECT_EQ(headerLines(out, "##contig"),
            "##contig=<ID=c1,length=20000,assembly=unknown>\n"
            "##contig=<ID=c2,length=8000,assembly=unknown>\n");
  EXPECT_EQ(headerLines(out, "##reference"), "##reference=file://" + genome().ref + "\n");
  const std::string cmd = headerLines(out, "##KorvantaCommandLine");
  const std::regex expected(
      "##KorvantaCommandLine\\.ScriptCaller=<ID=ScriptCaller,Version=\"korvanta-genomics-201704\\.03\","
      "Date=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\",CommandLine=\"[^\"]*driver_testalgo "
      "-r [^ ]+ -i [^ ]+ -t 2 --algo ScriptCaller --script [^ ]+ [^ ]+basic\\.vcf\\.gz\">\n");
  EXPECT_TRUE(std::regex_match(cmd, expected)) << cmd;
  EXPECT_EQ(headerLines(out, "#CHROM"),
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n");

  // A SNP with its genotype columns and the default annotations.
  const std::string& first = recs[0];
  EXPECT_EQ(first.substr(0, first.find("\t", first.find("\t") + 1)), "c1\t501");
  EXPECT_NE(first.find("\t50.00\t.\t"), std::string::npos) << first;
  EXPECT_NE(first.find("GT:AD:DP:GQ:PL\t0/1:"), std::string::npos) << first;
  for (const char* key : {"AC=1", "AF=0.500", "AN=2", "DP=", "MLEAC=1", "MLEAF=0.500", "MQ=",
                          "MQ0=", "QD=", "FS=", "SOR="})
    EXPECT_NE(first.find(key), std::string::npos) << key << " in " << first;
}

TEST(VariantCallerRun, PlainVcfGetsLinearIndex) {
  const std::string s = script("sites_plain.txt", genome().siteLines());
  const std::string out = genome().file("plain.vcf");
  ProgramResult r = runCaller({}, {"--script", s, out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(out + ".idx"));
  EXPECT_FALSE(std::filesystem::exists(out + ".tbi"));
  EXPECT_EQ(lines(records(out)).size(), genome().variants.size());
}

}  // namespace
