// Whole joint-genotyping runs over generated single-sample GVCFs, checked
// with bcftools: sample order, PL lengths, AC/AN, normalisation against the
// reference, the header, thread and shard independence, the input list on
// standard input, many inputs, merge mode and the exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "driver/vcall/deredudid_fixture.h"

namespace {

using namespace jointtest;

// Three single-sample GVCFs of one cohort, made once per test process.
struct Cohort {
  TempDir dir;
  std::vector<std::string> files;
  Cohort() {
    const std::vector<Site> sites = cohortSites(3, 5);
    for (int k = 0; k < 3; ++k) {
      const std::string name = "S" + std::to_string(k + 1);
      files.push_back(writeGvcf(dir, name, {name}, cohortBody(sites, k)));
    }
  }
};

Cohort& cohort() {
  static Cohort* c = new Cohort;
  return *c;
}

std::vector<std::string> withInputs(std::vector<std::string> words) {
  for (const std::string& f : cohort().files) words.push_back(f);
  return words;
}

std::string body(const std::string& path) {
  std::string out;
  for (const std::string& l : dataLines(path)) out += l + "\n";
  return out;
}

int64_t choose(int64_t n, int64_t k) {
  int64_t r = 1;
  for (int64_t i = 1; i <= k; ++i) r = r * (n - k + i) / i;
  return r;
}

TEST(DEREdudidRun, CohortOutputPassesTheOracles) {
  TempDir dir;
  const std::string out = dir.path("cohort.vcf.gz");
  const ProgramResult run = runJoint({"-t", "4"}, withInputs({out}));
  ASSERT_EQ(run.exit_code, 0) << run.err;

  EXPECT_EQ(shell("bcftools query -l '" + out + "'"), "S1\nS2\nS3\n");

  const std::vector<std::string> records = dataLines(out);
  ASSERT_GT(records.size(), 50u);
  size_t withPL = 0;
  for (const std::string& l : records) {
    const std::vector<std::string> cols = split(l, '\t');
    const int64_t alts = int64_t(split(cols[4], ',').size());
    for (size_t s = 0; s < 3; ++s) {
      const std::string pl = formatValue(l, s, "PL");
      if (pl == "(absent)") continue;
      const std::string gt = formatValue(l, s, "GT");
      const int64_t ploidy = int64_t(split(gt, '/').size());
      EXPECT_EQ(int64_t(split(pl, ',').size()), choose(ploidy + alts, ploidy)) << l;
      ++withPL;
    }
  }
  EXPECT_GT(withPL, records.size());

  // AC and AN as bcftools computes them from the genotypes.
  const std::string ours = shell("bcftools query -f '%CHROM:%POS\\t%AC\\t%AN\\n' '" + out + "'");
  const std::string theirs = shell("bcftools +fill-tags '" + out +
                                   "' -- -t AC,AN | bcftools query -f '%CHROM:%POS\\t%AC\\t%AN\\n'");
  EXPECT_EQ(ours, theirs);

  int code = 0;
  const std::string norm = test_support::runCommand(
      "bcftools norm -c e -f '" + reference().path + "' -o /dev/null '" + out + "' 2>&1", &code);
  EXPECT_EQ(code, 0) << norm;

  const std::string header = shell("bcftools view -h '" + out + "'");
  for (const char* gone : {"##GVCFBlock", "ID=NON_REF", "##INFO=<ID=END,"})
    EXPECT_EQ(header.find(gone), std::string::npos) << gone;

  // The deletion over the shard seam and the SNP after it.
  const std::string seam = shell("bcftools query -r c1:19998-20001 -f '%POS %REF %ALT\\n' '" + out + "'");
  EXPECT_NE(seam.find("19998 "), std::string::npos) << seam;
  EXPECT_NE(seam.find("20001 "), std::string::npos) << seam;
  EXPECT_NE(seam.find(",*"), std::string::npos) << seam;
}

TEST(DEREdudidRun, SameOutputForAnyThreadsAndShards) {
  TempDir dir;
  const std::string one = dir.path("one.vcf.gz"), eight = dir.path("eight.vcf.gz");
  const std::string small = dir.path("small.vcf.gz");
  ASSERT_EQ(runJoint({"-t", "1"}, withInputs({one})).exit_code, 0);
  ASSERT_EQ(runJoint({"-t", "8"}, withInputs({eight})).exit_code, 0);
  const ProgramResult run = runJoint({"-t", "8", "--traverse_param", "20000/1000"}, withInputs({small}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string expected = body(one);
  // Whole bodies are long: report only whether they match.
  EXPECT_TRUE(body(eight) == expected);
  EXPECT_TRUE(body(small) == expected);
  // Seams inside the deletion at 19998, with the SNP under it in the next
  // shard, and plain VCF beside compressed output.
  for (const char* param : {"19999/1000", "20001/1000"}) {
    const std::string at = dir.path(std::string("seam") + param[4] + ".vcf");
    ASSERT_EQ(runJoint({"-t", "3", "--traverse_param", param}, withInputs({at})).exit_code, 0);
    EXPECT_TRUE(body(at) == expected) << param;
  }

  std::set<std::string> seen;
  for (const std::string& l : dataLines(small)) {
    const std::vector<std::string> cols = split(l, '\t');
    EXPECT_TRUE(seen.insert(cols[0] + ":" + cols[1]).second) << "duplicate " << l;
  }
  EXPECT_EQ(seen.size(), dataLines(one).size());
}

TEST(DEREdudidRun, SeamDeletionGivesStarWhateverTheShardSize) {
  // Small shards put a seam inside the deletion at 19998: the shard that
  // holds the SNP at 20001 must still see the deletion.
  TempDir dir;
  for (const char* param : {"20000/1000", "19999/1000", "20001/1000"}) {
    SCOPED_TRACE(param);
    const std::string out = dir.path(std::string("s") + param[4] + ".vcf.gz");
    ASSERT_EQ(runJoint({"-t", "3", "--traverse_param", param}, withInputs({out})).exit_code, 0);
    const std::string seam =
        shell("bcftools query -r c1:20001 -f '%POS %REF %ALT\\n' '" + out + "'");
    EXPECT_NE(seam.find(",*"), std::string::npos) << seam;
  }
}

TEST(DEREdudidRun, InputListOnStandardInput) {
  TempDir dir;
  std::string list = "\n";
  for (const std::string& f : cohort().files) list += f + "\r\n\n";
  const std::string listPath = dir.write("list.txt", list);
  const std::string a = dir.path("a.vcf.gz"), b = dir.path("b.vcf.gz");
  ProgramResult run = runJoint({"-t", "2"}, {a, "-"}, listPath.c_str());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(runJoint({"-t", "2"}, withInputs({b})).exit_code, 0);
  EXPECT_TRUE(body(a) == body(b));

  // A path longer than any fixed line buffer.
  const std::string file = std::string(200, 'p') + ".g.vcf.gz";
  shell("mkdir -p '" + dir.path("x") + "' && cp '" + cohort().files[0] + "' '" + dir.path("x") +
        "/" + file + "' && cp '" + cohort().files[0] + ".tbi' '" + dir.path("x") + "/" + file +
        ".tbi'");
  std::string padded = dir.path("x");
  while (padded.size() < 1100) padded += "/.";
  const std::string longList = dir.write("long.txt", padded + "/" + file + "\n");
  run = runJoint({"-t", "2"}, {dir.path("c.vcf.gz"), "-"}, longList.c_str());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(shell("bcftools query -l '" + dir.path("c.vcf.gz") + "'"), "S1\n");
}

TEST(DEREdudidRun, ManyInputsPrintProgress) {
  TempDir dir;
  const std::vector<Site> sites = cohortSites(1, 9);
  std::string one;
  for (const std::string& l : lines(cohortBody(sites, 0)))
    if (l.rfind("c2\t", 0) == 0) one += l + "\n";
  std::string list100, list101;
  for (int k = 0; k < 101; ++k) {
    const std::string name = "M" + std::to_string(k);
    const std::string f = writeGvcf(dir, name, {name}, one);
    (k < 100 ? list100 : list101) += f + "\n";
  }
  const std::string p100 = dir.write("l100", list100);
  const std::string p101 = dir.write("l101", list100 + list101);
  const ProgramResult hundred =
      runJoint({"-t", "4", "--interval", "c2"}, {dir.path("h.vcf.gz"), "-"}, p100.c_str());
  ASSERT_EQ(hundred.exit_code, 0) << hundred.err;
  EXPECT_EQ(hundred.err.find("Preparing input files"), std::string::npos);
  EXPECT_EQ(hundred.err.find("Merging input headers"), std::string::npos);
  const ProgramResult many =
      runJoint({"-t", "4", "--interval", "c2"}, {dir.path("m.vcf.gz"), "-"}, p101.c_str());
  ASSERT_EQ(many.exit_code, 0) << many.err;
  EXPECT_NE(many.err.find("Preparing input files\n"), std::string::npos);
  EXPECT_NE(many.err.find("Merging input headers\n"), std::string::npos);
  const std::string samples = shell("bcftools query -l '" + dir.path("m.vcf.gz") + "'");
  EXPECT_EQ(lines(samples).size(), 101u);
  EXPECT_EQ(lines(samples).front(), "M0");
  EXPECT_EQ(lines(samples).back(), "M100");
}

TEST(DEREdudidRun, MergeModeJoinsShardedParts) {
  TempDir dir;
  const std::string whole = dir.path("whole.vcf.gz");
  ASSERT_EQ(runJoint({"-t", "2"}, withInputs({whole})).exit_code, 0);
  const std::string p1 = dir.path("p1.vcf.gz"), p2 = dir.path("p2.vcf.gz");
  ASSERT_EQ(runJoint({"-t", "2", "--shard", "c1:1-30000"}, withInputs({p1})).exit_code, 0);
  ASSERT_EQ(runJoint({"-t", "2", "--shard", "c1:30001-60000", "--shard", "c2"}, withInputs({p2}))
                .exit_code,
            0);
  const std::string merged = dir.path("merged.vcf.gz");
  const ProgramResult run =
      runProgram(kTestDriver, {"--algo", "DEREdudid", "--merge", merged, p1, p2});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(body(merged) == body(whole));
  EXPECT_EQ(shell("bcftools query -l '" + merged + "'"), "S1\nS2\nS3\n");
}

TEST(DEREdudidRun, ExitCodesAndMessages) {
  TempDir dir;
  const std::string out = dir.path("o.vcf.gz");
  const std::string& s1 = cohort().files[0];
  const std::string empty = dir.write("empty", "");
  struct Expect {
    std::vector<std::string> driver, algo;
    const char* stdinPath;
    int code;
    std::string text;
  };
  const std::string plainVcf = [&] {
    std::string h = gvcfHeader({"P"});
    const size_t at = h.find("##ALT=");
    h.erase(at, h.find('\n', at) - at + 1);
    return writeGvcf(dir, "plain", {"P"}, blockLine("c1", 1, 10), h);
  }();
  // No #CHROM line: with block lines, and with nothing but the header.
  std::string noColumns = gvcfHeader({"N"});
  noColumns.erase(noColumns.find("#CHROM"));
  const std::string noChrom = writeGvcf(dir, "nochrom", {}, blockLine("c1", 1, 10), noColumns);
  const std::string headerOnly = writeGvcf(dir, "headeronly", {}, "", noColumns);
  // Records on a contig that neither the header nor the reference has.
  const std::string strayContig =
      writeGvcf(dir, "stray", {"T"}, blockLine("c1", 1, 10) + "c9\t1\t.\tA\t<NON_REF>\t.\t.\tEND=10\t"
                                                            "GT:DP:GQ:MIN_DP:PL\t0/0:20:60:18:0,60,900\n");
  // Indexed by bcftools' default, a .csi, which is not read: refused before
  // the run, named on the command line or in the list on standard input.
  const std::string csiOnly = writeGvcf(dir, "csionly", {"C"}, blockLine("c1", 1, 10));
  shell("rm -f '" + csiOnly + ".tbi' && bcftools index '" + csiOnly + "'");
  const std::string csiList = dir.write("csi.list", csiOnly + "\n");
  const std::string csiRefusal = csiOnly + ".tbi is missing (" + csiOnly + ".csi is there, a CSI index";
  const std::vector<Expect> table = {
      {{}, {out, s1, csiOnly}, nullptr, 1, csiRefusal},
      {{}, {out, "-"}, csiList.c_str(), 1, csiRefusal},
      {{}, {out, "-"}, empty.c_str(), 1, "DEREdudid: missing input vcf files"},
      {{}, {out}, nullptr, 1, "DEREdudid: missing input vcf files"},
      {{}, {}, nullptr, 1, "DEREdudid: missing output file"},
      {{}, {"--call_conf", "3O", out, s1}, nullptr, 1, "DEREdudid: Invalid call_conf value 3O"},
      {{}, {"--emit_conf", "x", out, s1}, nullptr, 1, "DEREdudid: Invalid emit_conf value x"},
      {{}, {"--max_alt_alleles", "2x", out, s1}, nullptr, 1,
       "DEREdudid: Invalid max_alt_alleles value 2x"},
      {{}, {"--max_alt_alleles", "-1", out, s1}, nullptr, 1, "DEREdudid: invalid max_alt_alleles -1"},
      {{}, {"--emit_mode", "gvcf", out, s1}, nullptr, 1, "DEREdudid: unknown emit mode gvcf"},
      {{}, {"--bogus", out, s1}, nullptr, 1, "DEREdudid: unknown option"},
      {{}, {"--merge", out, s1}, nullptr, 1,
       "DEREdudid: --merge must not have input reference or bam files"},
      {{}, {"-v", s1, "-v", s1, out}, nullptr, 255,
       "Warning: DEREdudid: input file " + s1 + " specified more than once\n"},
      {{}, {"-v", s1, "-v", s1, out}, nullptr, 255,
       "DEREdudid: sample name S1 in " + s1 + " is a duplicate\n" +
           "DEREdudid: sample name S1 in " + s1 + " is a duplicate\n"},
      {{}, {out, plainVcf}, nullptr, 255,
       "DEREdudid: Input file " + plainVcf + " is not a gvcf file\n"},
      {{}, {out, s1, noChrom}, nullptr, 255,
       "DEREdudid: Input file " + noChrom + " has no sample column"},
      {{}, {out, s1, headerOnly}, nullptr, 255,
       "DEREdudid: Input file " + headerOnly + " has no sample column"},
      {{}, {out, s1, strayContig}, nullptr, 255,
       "DEREdudid: Contig c9 from file " + strayContig + " is not present in reference"},
      {{}, {out, dir.path("missing.g.vcf.gz")}, nullptr, 1,
       "DEREdudid: input GVCF " + dir.path("missing.g.vcf.gz") + ": No such file or directory\n"},
      // Before the run, as other option errors: its annotations are applied
      // only once the inputs' headers are read.
      {{}, {"--annotation", "NoSuchThing", out, s1}, nullptr, 1,
       "DEREdudid: unknown annotation NoSuchThing\n"},
      {{}, {"--annotation", "QD,!NoSuchThing", out, s1}, nullptr, 1,
       "DEREdudid: unknown annotation NoSuchThing\n"},
  };
  for (const Expect& e : table) {
    SCOPED_TRACE(e.text);
    const ProgramResult run = runJoint(e.driver, e.algo, e.stdinPath);
    EXPECT_EQ(run.exit_code, e.code) << run.err;
    EXPECT_NE(run.err.find(e.text), std::string::npos) << run.err;
    // Said once: no detail printed and then carried in the error as well.
    EXPECT_EQ(run.err.find(e.text), run.err.rfind(e.text)) << run.err;
  }
  // Without a reference (and not in merge mode).
  const ProgramResult noRef = runProgram(kTestDriver, {"--algo", "DEREdudid", out, s1});
  EXPECT_EQ(noRef.exit_code, 1);
  EXPECT_NE(noRef.err.find("DEREdudid: missing reference"), std::string::npos) << noRef.err;
  // The same file twice is read twice when its samples may be renamed.
  const ProgramResult twice =
      runJoint({"-t", "2"}, {"--uniquify_samples", "-v", s1, "-v", s1, out});
  EXPECT_EQ(twice.exit_code, 0) << twice.err;
  EXPECT_EQ(shell("bcftools query -l '" + out + "'"), "S1\nS1:1\n");
}

// A FASTA cut shorter than its index promises: the sites past the cut
// cannot be genotyped, so the run is refused naming the file (its index
// does not fit it, whatever the dates) and leaves no output (neither the
// final name nor a temporary one) behind.
TEST(DEREdudidRun, UnreadableReferenceFailsAndLeavesNoOutput) {
  TempDir dir;
  const std::string cut = dir.path("cut.fa");
  shell("head -c 30000 '" + reference().path + "' > '" + cut + "' && cp '" + reference().path + ".fai' '" +
        cut + ".fai'");
  for (const char* name : {"o.vcf.gz", "o.vcf"}) {
    SCOPED_TRACE(name);
    const ProgramResult run = runProgram(
        kTestDriver, {"-r", cut, "-t", "2", "--algo", "DEREdudid", dir.path(name), cohort().files[0]});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("Stale index for FASTA file " + cut + ": " + cut + ".fai does not fit the file (its "
                           "last contig ends at byte "),
              std::string::npos)
        << run.err;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path("")))
      if (e.path().filename() != "cut.fa" && e.path().filename() != "cut.fa.fai")
        left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

TEST(DEREdudidRun, HelpListsTheOptions) {
  const ProgramResult run = runProgram(kTestDriver, {"--help", "--algo", "DEREdudid"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.err.find("Usage for DEREdudid:\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("--max_alt_alleles"), std::string::npos);
  EXPECT_EQ(run.err.find("--uniquify_samples"), std::string::npos);
}

}  // namespace
