// scripts/make-varcal-resources: seeded, indexed subsets of a truth VCF.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "algo/varcal/recal/varcal_fixture.h"

namespace {

using namespace varcaltest;

// Builds a 200-site truth VCF, runs the script into three folders and compares the record text
// bcftools reads back. Folders a and b share seed 7 and must agree, while c, with seed 8, must
// differ; a is then checked for size, order and index.
TEST(VarCalResourcesScript, SeededIndexedSubsets) {
  KORV_SKIP_WITHOUT_TOOLS("python3", "bgzip", "tabix", "bcftools");
  TempDir dir;
  std::string body;
  // Sites run from 7 to 1400 with no position repeated, so each record's text occurs just once in
  // the truth.
  for (int i = 1; i <= 200; ++i) body += "c1\t" + std::to_string(i * 7) + "\t.\tA\tG\t.\tPASS\t.\n";
  const std::string truth = writeVcf(dir, "truth.vcf", body);
  const std::string script = std::string(KORV_SOURCE_DIR) + "/scripts/make-varcal-resources";
  auto make = [&](const std::string& out, const std::string& seed) {
    int rc = -1;
    test_support::runCommand("'" + script + "' --seed " + seed + " '" + truth + "' '" + dir.file(out) + "' >/dev/null",
                             &rc);
    EXPECT_EQ(rc, 0);
  };
  auto records = [&](const std::string& path, const std::string& region = "") {
    return test_support::runCommand("bcftools view -H '" + path + "' " + region);
  };
  make("a", "7");
  make("b", "7");
  make("c", "8");
  const std::string truthRecords = records(truth);
  for (const auto& [name, count] : {std::pair<std::string, size_t>{"training", 100}, {"known", 140}}) {
    const std::string a = records(dir.file("a/" + name + ".vcf.gz"));
    EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), long(count)) << name;
    EXPECT_EQ(a, records(dir.file("b/" + name + ".vcf.gz"))) << name;
    EXPECT_NE(a, records(dir.file("c/" + name + ".vcf.gz"))) << name;
    // Every record is a truth record, in truth order.
    size_t from = 0;
    // The search resumes at the previous match, so a record out of truth order ends in npos.
    for (size_t at = 0; at < a.size(); at = a.find('\n', at) + 1) {
      from = truthRecords.find(a.substr(at, a.find('\n', at) + 1 - at), from);
      ASSERT_NE(from, std::string::npos) << name;
    }
    // The index answers a region query.
    const std::string region = records(dir.file("a/" + name + ".vcf.gz"), "c1:1-350");
    // Positions 7 to 350 come first in the sorted subset, so the region's records must be a prefix
    // of it.
    EXPECT_EQ(region, a.substr(0, region.size()));
    // An empty answer would pass the prefix check too.
    EXPECT_FALSE(region.empty());
  }
}

}  // namespace
