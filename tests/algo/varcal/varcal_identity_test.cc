// The collected data must not depend on how the run is cut: threads, shard
// and window sizes, with and without an aggregate file. And its counts
// must agree with bcftools' view of the same files.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algo/varcal/recal/varcal_fixture.h"

namespace {

using namespace varcaltest;

// Builds a large random call set with an aggregate file and three resources, runs the driver on
// them and reads back the data dump and the counts on standard error. One test compares the dumps
// of other layouts with a single-thread dump; the other recounts the same files with bcftools.
// Both go through collect(), which needs the files made by SetUp. The two lengths go into the
// reference and the VCF headers alike, because VarCal refuses a contig whose length differs from
// the reference.
constexpr int kC1 = 120000, kC2 = 45000;

struct Files {
  std::string calls, aggregate, truth, known, bad;
};

std::string otherBase(std::mt19937& rng, char base) {
  std::string s;
  do s = std::string(1, "ACGT"[rng() % 4]);
  while (s[0] == base);
  return s;
}

std::string bases(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
  return s;
}

// A value lies in [0, scale): a draw of 2500 with scale 40 gives QD=10.000000. The trailing
// semicolon lets the caller join several results and strip one character at the end.
std::string annotation(std::mt19937& rng, const char* key, double scale) {
  if (rng() % 10 == 0) return "";  // missing now and then
  return std::string(key) + "=" + std::to_string((rng() % 10000) * scale / 10000) + ";";
}

// About 4000 calls of every class, a quarter of them at window ends with
// deletions that reach into the next window; resources at some of them.
Files makeFiles(const TempDir& dir) {
  // The fixed seed makes a failure repeatable. Adding or removing a draw below changes the records
  // that follow it.
  std::mt19937 rng(20261212);
  std::string calls, aggregate, truth, known, bad;
  for (auto [contig, length] : {std::pair<std::string, int>{"c1", kC1}, {"c2", kC2}}) {
    // Steps of 20 to 60 keep the positions strictly rising, as tabix needs, and average 40: about
    // 3000 calls on c1 and 1100 on c2.
    for (int pos = 100 + int(rng() % 40); pos < length - 100; pos += 20 + int(rng() % 41)) {
      const std::string at = contig + "\t" + std::to_string(pos) + "\t.\t";
      std::string ref = bases(rng, 1), alt;
      const int kind = int(rng() % 100);
      bool biallelicSnp = false;
      // Residues 981 to 999 get 25 REF bases, so even the first, 981 to 1005, crosses a multiple
      // of 1000. Half of these deletions enter truth, where they must not add to the counts of a
      // SNP run.
      if (pos % 1000 > 980) {
        ref = bases(rng, 25);
        alt = ref.substr(0, 1);
        if (rng() % 2) truth += at + ref + "\t" + alt + "\t.\tPASS\t.\n";
      } else if (kind < 70) {
        alt = otherBase(rng, ref[0]);
        biallelicSnp = true;
      } else if (kind < 80) {
        ref = bases(rng, 2 + int(rng() % 10));
        alt = ref.substr(0, 1);
      } else if (kind < 85) {
        alt = ref + bases(rng, 1 + int(rng() % 5));
      } else if (kind < 90) {
        // Both bases change, which makes an MNP; VarCal keeps it in the SNP class, and so does the
        // bcftools selection below.
        ref = bases(rng, 2);
        alt = otherBase(rng, ref[0]) + otherBase(rng, ref[1]);
      } else if (kind < 95) {
        const std::string a = otherBase(rng, ref[0]);
        std::string b;
        do b = otherBase(rng, ref[0]);
        while (b == a);
        alt = a + "," + b;
      } else {
        // A SNP allele beside an insertion puts the site outside the SNP class, so the default run
        // must leave it out.
        alt = otherBase(rng, ref[0]) + "," + ref + "T";
      }
      // Of 100 draws, 85 give PASS, 7 give "." and 8 give LowQual; the first two both pass the
      // filter.
      const int f = int(rng() % 100);
      const char* filter = f < 85 ? "PASS" : f < 92 ? "." : "LowQual";
      std::string info = annotation(rng, "QD", 40) + annotation(rng, "MQ", 70) + annotation(rng, "FS", 60);
      // With no annotation drawn, ".;" loses its semicolon just like a filled list and leaves the
      // VCF missing value.
      if (info.empty()) info = ".;";
      info.pop_back();
      calls += at + ref + "\t" + alt + "\t" + std::to_string(rng() % 5000 / 10.0) + "\t" + filter + "\t" + info + "\n";
      if (biallelicSnp && rng() % 10 < 4)
        truth += at + ref + "\t" + alt + "\t.\t" + (rng() % 20 ? "PASS" : "LowQual") + "\t.\n";
      // One time in four the ALT is drawn afresh and may differ from the call's. Such a SNP still
      // marks the call as known, which the "snps" mode of bcftools isec mirrors.
      if (biallelicSnp && rng() % 10 < 6)
        known += at + ref + "\t" + (rng() % 4 ? alt : otherBase(rng, ref[0])) + "\t.\t.\t.\n";
      if (rng() % 20 == 0) bad += at + ref + "\t" + alt + "\t.\t" + (rng() % 2 ? "PASS" : "LowQual") + "\t.\n";
      // The offset of 9 is below the smallest step of 20, so the aggregate file stays sorted and
      // shares no position with a call.
      if (rng() % 8 == 0 && pos % 1000 < 970)
        aggregate += contig + "\t" + std::to_string(pos + 9) + "\t.\tA\tG\t30\tPASS\tQD=3.5;MQ=60\n";
    }
  }
  const std::string header = vcfHeader(kC1, kC2);
  return {writeVcf(dir, "calls.vcf", calls, header), writeVcf(dir, "agg.vcf", aggregate, header),
          writeVcf(dir, "truth.vcf", truth, header), writeVcf(dir, "known.vcf", known, header),
          writeVcf(dir, "bad.vcf", bad, header)};
}

class VarCalIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix", "bcftools");
    ref = writeReference(dir, kC1, kC2);
    files = makeFiles(dir);
  }

  // The data dump and the standard error of one run.
  std::pair<std::string, std::string> collect(const std::vector<std::string>& driver,
                                              const std::vector<std::string>& algo) {
    const std::string dump = dir.file("dump.txt");
    // Without this, a run that wrote no dump could be judged by the dump of the run before it.
    std::remove(dump.c_str());
    std::vector<std::string> args = driver;
    args.insert(args.end(), {"-r", ref, "--algo", "VarCal", "-v", files.calls,
                             "--resource", files.truth, "--resource_param",
                             "truthset,known=false,training=true,truth=true,prior=12,consensus=true",
                             "--resource", files.known, "--resource_param", "knownset,known=true,prior=2,consensus=true",
                             "--resource", files.bad, "--resource_param", "badset,bad=true",
                             "--annotation", "QD", "--annotation", "MQ", "--annotation", "FS",
                             "--tranches_file", dir.file("out.tranches")});
    args.insert(args.end(), algo.begin(), algo.end());
    args.push_back(dir.file("recal.vcf.gz"));
    const ProgramResult r = runDriver(args, {{"VARCAL_DUMP_DATA", dump.c_str()}});
    // Unlike a run on a handful of records, this one has enough data to train, so it must finish
    // and not merely get past its options.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return {test_support::readFile(dump), r.err};
  }

  // A count printed by the done stage: "<key> = N".
  static long printed(const std::string& err, const std::string& key) {
    // Takes the first match, so the key must not first appear as the tail of a longer one. An
    // absent key gives -1, which no real count can equal.
    size_t at = err.find(key + " = ");
    return at == std::string::npos ? -1 : std::stol(err.substr(at + key.size() + 3));
  }

  static long shellCount(const std::string& command) {
    int rc = -1;
    const std::string out = test_support::runCommand(command, &rc);
    EXPECT_EQ(rc, 0) << command;
    return std::atol(out.c_str());
  }

  TempDir dir;
  std::string ref;
  Files files;
};

TEST_F(VarCalIdentity, SameDataWhateverTheLayout) {
  // The window of 1000 ends where the long deletions sit. The window of 333 does not divide 5000
  // (15 x 333 = 4995), so it cuts at other places.
  const std::vector<std::vector<std::string>> layouts = {
      {"-t", "8"}, {"-t", "8", "--traverse_param", "20000/1000"}, {"-t", "3", "--traverse_param", "5000/333"}};
  for (const std::vector<std::string>& algo :
       {std::vector<std::string>{"--var_type", "BOTH"}, {"--var_type", "BOTH", "--aggregate_data", files.aggregate}}) {
    const std::string one = collect({"-t", "1"}, algo).first;
    // Guards the comparisons below: two empty or very short dumps would also be equal.
    ASSERT_GT(std::count(one.begin(), one.end(), '\n'), 3000);
    // Plain equality under EXPECT_TRUE keeps a mismatch from printing two dumps of thousands of
    // lines; the last layout word names the run instead.
    for (const auto& layout : layouts) EXPECT_TRUE(collect(layout, algo).first == one) << layout.back();
  }
  // Aggregate data follow every input record.
  const std::string with = collect({"-t", "8", "--traverse_param", "20000/1000"},
                                   {"--var_type", "BOTH", "--aggregate_data", files.aggregate})
                               .first;
  const size_t firstAggregate = with.find("aggre=1");
  ASSERT_NE(firstAggregate, std::string::npos);
  EXPECT_EQ(with.find("aggre=0", firstAggregate), std::string::npos);
}

TEST_F(VarCalIdentity, CountsAgreeWithBcftools) {
  const auto [dump, err] = collect({"-t", "8", "--traverse_param", "20000/1000"}, {});
  const std::string d = dir.path() + "/";
  // The SNP-class records that pass their filters, and the resource
  // records that pass theirs.
  ASSERT_EQ(shellCount("bcftools view -f .,PASS -V indels,other -Oz -o " + d + "snp.vcf.gz " + files.calls +
                       " && bcftools index -t " + d + "snp.vcf.gz && for r in truth known; do bcftools view -f .,PASS"
                       " -Oz -o " + d + "$r.pass.vcf.gz " + d + "$r.vcf.gz && bcftools index -t " + d +
                       "$r.pass.vcf.gz; done; echo 0"),
            0);
  const long snps = shellCount("bcftools view -H " + d + "snp.vcf.gz | wc -l");
  EXPECT_GT(snps, 2000);
  EXPECT_EQ(printed(err, "data size"), snps);
  auto isec = [&](const std::string& mode, const std::string& resource) {
    return shellCount("bcftools isec -c " + mode + " -n=2 -w1 " + d + "snp.vcf.gz " + resource +
                      " | grep -vc '^#'");
  };
  // The truth set is given as both training and truth, so one bcftools count serves for both
  // printed values. Its LowQual records were removed beforehand because they must mark nothing.
  const long truth = isec("snps", d + "truth.pass.vcf.gz");
  EXPECT_GT(truth, 500);
  EXPECT_EQ(printed(err, "training"), truth);
  EXPECT_EQ(printed(err, "truth"), truth);
  EXPECT_EQ(printed(err, "known"), isec("snps", d + "known.pass.vcf.gz"));
  // The unfiltered file is used here because a bad resource marks a call even when its own record
  // is LowQual.
  EXPECT_EQ(printed(err, "bad"), isec("all", files.bad));
}

}  // namespace
