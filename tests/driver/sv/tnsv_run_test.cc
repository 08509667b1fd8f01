// TNsv end to end: options and samples, the evidence files of a hand-made
// fixture read back by samtools, tabix and bcftools, and the simulated
// slice of scripts/simulate-sv (planted breakpoints, an independent count
// of the pair evidence, identical files for any thread count and traversal
// layout).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/vcall/caller_fixture.h"
#include "test_support.h"

namespace {

using callertest::fields;
using callertest::lines;
using callertest::shell;

const std::string kDriver = KORV_DRIVER_BIN;

ProgramResult drive(const std::vector<std::string>& args) { return runProgram(kDriver, args); }

// ------------------------------------------------------------ hand-made

// chr1 of 5000 bases whose [995, 999) is ACGT followed by a base that is
// not T, chr2 of 3000. Tumour reads (RG t, SM TUMOR): the worked example of
// three right clips TTTT at 999 over 30 reads that cover it, and one read
// per pair-evidence row; a normal read (RG n, SM NORMAL) of flag 89.
struct Fixture {
  TempDir dir;
  std::string ref, tumor, normal, third, chr1;

  Fixture() {
    std::mt19937 rng(11);
    std::string chr2;
    for (int i = 0; i < 5000; ++i) chr1 += "ACGT"[rng() % 4];
    for (int i = 0; i < 3000; ++i) chr2 += "ACGT"[rng() % 4];
    chr1.replace(995, 4, "ACGT");
    if (chr1[999] == 'T') chr1[999] = 'G';
    std::string fa = ">chr1\n" + chr1 + "\n>chr2\n" + chr2 + "\n";
    ref = dir.write("ref.fa", fa);
    shell("samtools faidx '" + ref + "'");
    const std::string head = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:5000\n@SQ\tSN:chr2\tLN:3000\n";
    std::string t = head + "@RG\tID:t\tSM:TUMOR\n";
    auto rec = [&](const std::string& name, int flag, int pos1, int mapq, const std::string& cigar,
                   const std::string& rnext, int pnext, const std::string& seq) {
      return name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos1) + "\t" + std::to_string(mapq) +
             "\t" + cigar + "\t" + rnext + "\t" + std::to_string(pnext) + "\t0\t" + seq + "\t*\t";
    };
    // Three right clips at 999 (1-based 996..999 aligned), qualities 60, 60, 20.
    for (int k = 0; k < 3; ++k)
      t += rec("clip" + std::to_string(k), 0, 996, k == 2 ? 20 : 60, "4M4S", "*", 0, "ACGTTTTT") + "RG:Z:t\n";
    for (int k = 0; k < 30; ++k)
      t += rec("cover" + std::to_string(k), 0, 951 + k, 60, "100M", "*", 0, chr1.substr(950 + k, 100)) + "RG:Z:t\n";
    auto pairRead = [&](const std::string& name, int flag, int pos1, int mapq, const std::string& rnext, int pnext) {
      return rec(name, flag, pos1, mapq, "100M", rnext, pnext, chr1.substr(size_t(pos1 - 1), 100)) + "RG:Z:";
    };
    t += pairRead("dmax", 97, 2001, 60, "=", 3001) + "t\n";     // d = 1000: evidence
    t += pairRead("dbelow", 97, 2101, 60, "=", 3100) + "t\n";   // d = 999: none
    t += pairRead("dmin", 97, 2201, 60, "=", 1701) + "t\n";     // d = -500: evidence
    t += pairRead("dmin1", 97, 2301, 60, "=", 1802) + "t\n";    // d = -499: none
    t += pairRead("same", 65, 2401, 60, "=", 2500) + "t\n";     // same strand
    t += pairRead("munmap", 73, 2501, 60, "=", 2501) + "t\n";   // mate unmapped
    t += pairRead("lowq", 73, 2601, 5, "=", 2601) + "t\n";      // below min_mapQ: depth only
    t += pairRead("xchr", 97, 2701, 60, "chr2", 2801) + "t\n";  // mate on chr2, 100 on
    t += pairRead("nomate", 73, 2801, 60, "*", 0) + "t\n";      // mate without contig
    tumor = bam("tumor", t);
    std::string n = head + "@RG\tID:n\tSM:NORMAL\n";
    n += pairRead("n89", 89, 3001, 60, "=", 3001) + "n\n";
    normal = bam("normal", n);
    third = bam("third", head + "@RG\tID:x\tSM:OTHER\n" + pairRead("x1", 0, 100, 60, "*", 0) + "x\n");
  }

  std::string bam(const std::string& name, const std::string& sam) {
    const std::string s = dir.write(name + ".sam", sam), b = dir.path(name + ".bam");
    shell("samtools sort -o '" + b + "' '" + s + "' 2>&1 && samtools index '" + b + "'");
    return b;
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

TEST(TNsvOptions, FaultsExitOneWithTheirText) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  Fixture& f = fixture();
  const std::string out = f.dir.path("opt");
  const std::vector<std::string> inputs = {"-r", f.ref, "-i", f.tumor, "-i", f.normal, "--algo", "TNsv"};
  auto with = [&](std::vector<std::string> words) {
    std::vector<std::string> args = inputs;
    args.insert(args.end(), words.begin(), words.end());
    return args;
  };
  auto named = [&](std::vector<std::string> words) {
    std::vector<std::string> w = {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
    w.insert(w.end(), words.begin(), words.end());
    return with(w);
  };
  struct Case {
    std::vector<std::string> args;
    std::string text;  // after "TNsv"
  };
  const Case cases[] = {
      {named({"--syn_mode", "1", out}), ": unknown option \n"},
      // A known option without its value is said to want one, and nothing
      // calls it unknown.
      {named({"--min_mut_len"}), ": option '--min_mut_len' requires an argument\n"},
      {named({}), ": missing output file\n"},
      {named({""}), ": output name is empty\n"},
      {named({"a", "b"}), ": extra argument after output\n"},
      {{"--algo", "TNsv", "--tumor_sample", "TUMOR", out}, ": missing reference and bam input\n"},
      {{"-i", f.tumor, "--algo", "TNsv", "--tumor_sample", "TUMOR", out}, ": missing reference\n"},
      {{"-r", f.ref, "--algo", "TNsv", "--tumor_sample", "TUMOR", out}, ": missing bam input\n"},
      {with({"--tumor_sample", "TUMOR", out}), ": unmatched sample name\n"},
      {{"-r", f.ref, "-i", f.tumor, "-i", f.normal, "-i", f.third, "--algo", "TNsv", "--tumor_sample", "TUMOR",
        "--normal_sample", "NORMAL", out},
       ": unmatched sample name\n"},
      {with({"--normal_sample", "NORMAL", out}), ": unmatched sample name\n"},
      {{"-r", f.ref, "-i", f.normal, "--algo", "TNsv", "--normal_sample", "NORMAL", out},
       ": tumor sample id not initialized\n"},
      {{"-r", f.ref, "-i", f.tumor, "--algo", "TNsv", "--tumor_sample", "TUMOR", "--normal_sample", "TUMOR", out},
       ": normal sample id not initialized\n"},
      // Numbers are read whole and range-checked.
      {named({"--min_mut_len", "7.5", out}), ": Invalid min_mut_len value 7.5\n"},
      {named({"--min_read_support", "x", out}), ": Invalid min_read_support value x\n"},
      {named({"--min_maq_sv", "300", out}), ": min_maq_sv val 300 is out of range [0, 255]\n"},
      {named({"--max_locus_gap", "-1", out}), ": max_locus_gap val -1 is out of range [0, 2147483647]\n"},
      {named({"--init_min_read_support", "-2", out}),
       ": init_min_read_support val -2 is out of range [0, 2147483647]\n"},
  };
  for (const Case& c : cases) {
    ProgramResult r = drive(c.args);
    std::string words;
    for (const std::string& a : c.args) words += " " + a;
    EXPECT_EQ(r.exit_code, 1) << words << "\n" << r.err;
    EXPECT_NE(r.err.find("TNsv" + c.text), std::string::npos) << words << "\n" << r.err;
    if (c.text.find("requires an argument") != std::string::npos) {
      EXPECT_EQ(r.err.find("unknown option"), std::string::npos) << r.err;
    }
    if (c.text == ": unknown option \n") {
      // The scanner's line names the word, as for every algo; no line of
      // the system's error text follows it.
      EXPECT_TRUE(test_support::regexMatch(
          r.err, "TNsv: (unrecognized option '--syn_mode'|option '--min_mut_len' requires an argument)\n", false))
          << r.err;
      EXPECT_EQ(r.err.find("option ?"), std::string::npos) << r.err;
    }
  }
}

TEST(TNsvOptions, UnlistedButRunsWhenNamed) {
  ProgramResult usage = drive({"--help"});
  EXPECT_EQ(usage.exit_code, 0);
  EXPECT_EQ((usage.out + usage.err).find("TNsv"), std::string::npos);
  ProgramResult help = drive({"--help", "--algo", "TNsv"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.err.find("Usage for TNsv:"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("--min_maq_sv"), std::string::npos);
  EXPECT_EQ(help.err.find("syn_mode"), std::string::npos);
}

// Runs TNsv on the fixture with the named outputs under `base`.
ProgramResult runFixture(const std::string& base, const std::vector<std::string>& extra = {}) {
  Fixture& f = fixture();
  std::vector<std::string> args = {"-r", f.ref, "-i", f.tumor, "-i", f.normal};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"--algo", "TNsv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                           "--min_mut_len", "4", base});
  return drive(args);
}

TEST(TNsvFiles, HandMadeEvidenceReadBackByTheTools) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools", "tabix", "bgzip");
  Fixture& f = fixture();
  const std::string base = f.dir.path("ev");
  ProgramResult r = runFixture(base);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The paths beside the base when none is given.
  const std::string data = base + ".data.vcf.gz", mate = base + ".mat.vcf.gz", bam = base + ".bam";

  EXPECT_EQ(shell("bgzip -dc '" + data + "' | grep -v '^#'"),
            "chr1\t1000\t*\t*\t*\t*\t*\tend=1001;rct=3;type=R;ref=ACGT;alt=TTTT;tmapq=140;rd=30\n");
  EXPECT_EQ(shell("tabix '" + data + "' chr1:1000-1000 | cut -f2"), "1000\n");
  EXPECT_EQ(shell("bcftools view -H '" + data + "' 2>/dev/null | wc -l"), "1\n");

  // One mate line per pair-evidence read whose mate has a contig, sorted
  // by the mate's place; the BAM keeps the read without one too.
  const std::string mates = shell("bgzip -dc '" + mate + "' | grep -v '^#'");
  std::vector<std::string> names;
  for (const std::string& l : lines(mates)) names.push_back(fields(l)[2]);
  EXPECT_EQ(names, (std::vector<std::string>{"dmin", "same", "munmap", "dmax", "n89", "xchr"})) << mates;
  EXPECT_NE(mates.find("chr1\t3001\tn89\t*\t*\t89\t*\tAR=2;TN=0;OR=0;aprrname=chr1;aprpos=3000;aprmapq=60;aprend=3100\n"),
            std::string::npos)
      << mates;
  EXPECT_NE(mates.find("chr2\t2801\txchr\t*\t*\t97\t*\tAR=0;TN=1;OR=1;aprrname=chr1;aprpos=2700;"), std::string::npos)
      << mates;
  EXPECT_EQ(shell("tabix '" + mate + "' chr2 | cut -f3"), "xchr\n");

  EXPECT_EQ(shell("samtools quickcheck '" + bam + "' && echo ok"), "ok\n");
  const std::string header = shell("samtools view -H '" + bam + "'");
  EXPECT_NE(header.find("@HD\tVN:1.5\tSO:coordinate\n"), std::string::npos) << header;
  EXPECT_NE(header.find("@RG\tID:t\tSM:TUMOR\n"), std::string::npos) << header;
  EXPECT_NE(header.find("@RG\tID:n\tSM:NORMAL\n"), std::string::npos) << header;
  EXPECT_TRUE(test_support::regexMatch(header, "@PG\tID:korvanta-TNsv\tVN:korvanta-genomics-201704.03\tCL:[^\n]*\n",
                                       false))
      << header;
  std::map<std::string, std::string> tags;
  for (const std::string& l : lines(shell("samtools view '" + bam + "'"))) {
    const std::vector<std::string> c = fields(l);
    tags[c[0]] = c[c.size() - 3] + " " + c[c.size() - 2] + " " + c[c.size() - 1];
  }
  EXPECT_EQ(tags, (std::map<std::string, std::string>{
                      {"dmax", "AR:i:0 TN:i:1 OR:i:1"},
                      {"dmin", "AR:i:0 TN:i:1 OR:i:1"},
                      {"same", "AR:i:1 TN:i:1 OR:i:1"},
                      {"munmap", "AR:i:2 TN:i:1 OR:i:1"},
                      {"xchr", "AR:i:0 TN:i:1 OR:i:1"},
                      {"nomate", "AR:i:2 TN:i:1 OR:i:1"},
                      {"n89", "AR:i:2 TN:i:0 OR:i:0"},
                  }));
  EXPECT_EQ(shell("samtools idxstats '" + bam + "' | head -1 | cut -f3"), "7\n");
}

// An output option naming a link to a device is written through the link:
// a full device fails the run, which names the path, and the link stays;
// nothing of the run is left beside it.
TEST(TNsvFiles, OutputLinkedToAFullDeviceFailsAndStays) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Fixture& f = fixture();
  for (const char* option : {"--data_tmp_output", "--mate_tmp_output", "--bam_tmp_output"}) {
    SCOPED_TRACE(option);
    TempDir d;
    const std::string link = d.path("full");
    std::filesystem::create_symlink("/dev/full", link);
    ProgramResult r = drive({"-r", f.ref, "-i", f.tumor, "-i", f.normal, "--algo", "TNsv", "--tumor_sample", "TUMOR",
                             "--normal_sample", "NORMAL", option, link, d.path("ev")});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(link), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    for (const auto& e : std::filesystem::directory_iterator(d.path())) {
      const std::string name = e.path().filename();
      EXPECT_TRUE(name == "full" || name.rfind("ev.", 0) == 0) << name;
    }
  }
}

// A window step below the padding used to leave windows that overlap, and
// their evidence was written twice.
TEST(TNsvFiles, SmallWindowStepsWriteEachEvidenceOnce) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bgzip");
  Fixture& f = fixture();
  std::string texts[3];
  const char* params[3] = {nullptr, "1000000/100", "700/37"};
  for (int i = 0; i < 3; ++i) {
    const std::string base = f.dir.path("step" + std::to_string(i));
    std::vector<std::string> extra;
    if (params[i]) extra = {"--traverse_param", params[i]};
    ProgramResult r = runFixture(base, extra);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    texts[i] = shell("bgzip -dc '" + base + ".data.vcf.gz' '" + base + ".mat.vcf.gz' | grep -v '^#'; samtools view '" +
                     base + ".bam'");
  }
  EXPECT_EQ(texts[1], texts[0]);
  EXPECT_EQ(texts[2], texts[0]);
}

// Parts of --shard runs, joined by Mutaris's evidence merges: TNsv's parts
// (the same files as Mutaris's SV part writes) and Mutaris's own, whose
// chr1 part holds the mate line of xchr on chr2. A mate line belongs to
// the shard of its own read (aprrname, aprpos), not to its mate's place.
TEST(TNsvFiles, ShardPartsJoinByTheEvidenceMerges) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bgzip", "tabix");
  Fixture& f = fixture();
  const std::string whole = f.dir.path("whole");
  ASSERT_EQ(runFixture(whole).exit_code, 0);
  auto body = [](const std::string& path) { return shell("bgzip -dc '" + path + "' | grep -v '^#'"); };
  auto part = [&](const std::string& algo, const std::string& name, const std::string& shard,
                  const std::vector<std::string>& samples) {
    const std::string base = f.dir.path(name);
    std::vector<std::string> args = {"-r", f.ref, "-i", f.tumor, "-i", f.normal, "--shard", shard, "--algo", algo};
    args.insert(args.end(), samples.begin(), samples.end());
    if (algo == "TNsv") {
      args.insert(args.end(), {"--min_mut_len", "4", base});
    } else {
      args.insert(args.end(), {"--sv_data_tmp_output", base + ".data.vcf.gz", "--sv_mate_tmp_output",
                               base + ".mat.vcf.gz", "--sv_bam_tmp_output", base + ".bam", base + ".vcf.gz"});
    }
    ProgramResult r = drive(args);
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    return base;
  };
  const std::vector<std::string> names = {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
  const std::string t1 = part("TNsv", "tp1", "chr1", names), t2 = part("TNsv", "tp2", "chr2", names);
  const std::string m1 = part("Mutaris", "mp1", "chr1", names), m2 = part("Mutaris", "mp2", "chr2", names);
  const std::string swapped = part("TNsv", "tsw", "chr2", {"--tumor_sample", "NORMAL", "--normal_sample", "TUMOR"});
  ASSERT_NE(body(t1 + ".mat.vcf.gz").find("chr2\t2801\txchr\t"), std::string::npos);
  ASSERT_NE(body(m1 + ".mat.vcf.gz").find("chr2\t2801\txchr\t"), std::string::npos);
  // t1's mate part with the xchr line's read moved onto chr2, t2's ground.
  const std::string moved = f.dir.path("tmoved.mat.vcf.gz");
  shell("bgzip -dc '" + t1 + ".mat.vcf.gz' | sed '/\txchr\t/s/aprrname=chr1;/aprrname=chr2;/' | bgzip > '" + moved +
        "' && tabix -f -p vcf '" + moved + "'");

  const std::string out = f.dir.path("joined.vcf.gz");
  struct Case {
    const char* what;
    std::string mode;
    std::vector<std::string> parts;
    std::string expected;              // the output's records (exit 0)
    std::vector<std::string> refused;  // in stderr (exit 1)
  } cases[] = {
      {"TNsv data", "--merge_sv_data", {t2 + ".data.vcf.gz", t1 + ".data.vcf.gz"}, body(whole + ".data.vcf.gz"), {}},
      {"TNsv mate", "--merge_sv_mate", {t2 + ".mat.vcf.gz", t1 + ".mat.vcf.gz"}, body(whole + ".mat.vcf.gz"), {}},
      {"Mutaris mate", "--merge_sv_mate", {m1 + ".mat.vcf.gz", m2 + ".mat.vcf.gz"}, body(whole + ".mat.vcf.gz"), {}},
      {"a read moved off its shard", "--merge_sv_mate", {moved, t2 + ".mat.vcf.gz"}, "",
       {"partial file " + moved + " holds a record at chr2:2701, outside its regions chr1:1-5000"}},
      {"TNsv with Mutaris", "--merge_sv_mate", {t1 + ".mat.vcf.gz", m2 + ".mat.vcf.gz"}, "",
       {t1 + ".mat.vcf.gz and " + m2 + ".mat.vcf.gz are parts of different runs: they were written by TNsv and "
        "Mutaris"}},
      {"another sample order", "--merge_sv_data", {t1 + ".data.vcf.gz", swapped + ".data.vcf.gz"}, "",
       {t1 + ".data.vcf.gz and " + swapped + ".data.vcf.gz are parts of different runs: samples differ"}},
      {"mate parts to the data merge", "--merge_sv_data", {t1 + ".mat.vcf.gz", t2 + ".mat.vcf.gz"}, "",
       {"partial file " + t1 + ".mat.vcf.gz holds sv-mate records; --merge_sv_data joins sv-data parts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(out);
    std::vector<std::string> args = {"--algo", "Mutaris", c.mode, out};
    args.insert(args.end(), c.parts.begin(), c.parts.end());
    ProgramResult r = drive(args);
    if (!c.refused.empty()) {
      EXPECT_EQ(r.exit_code, 1) << r.err;
      for (const std::string& text : c.refused) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
      EXPECT_FALSE(std::filesystem::exists(out));
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(body(out), c.expected);
    EXPECT_EQ(shell("tabix '" + out + "' chr2 | cut -f3"), c.mode == "--merge_sv_mate" ? "xchr\n" : "");
  }
}

// ------------------------------------------------------------ simulation

struct Slice {
  TempDir dir;
  std::string path;
  Slice() {
    path = dir.path("slice");
    shell("'" KORV_SOURCE_DIR "/scripts/simulate-sv' --slice --threads 2 '" + path + "' >/dev/null");
  }
};

Slice& slice() {
  static Slice* s = new Slice;
  return *s;
}

struct Evidence {
  std::string data, mate, bamRecords;
};

Evidence runSlice(const std::string& name, const std::vector<std::string>& driverWords) {
  Slice& s = slice();
  const std::string base = s.dir.path(name);
  std::vector<std::string> args = {"-r", s.path + "/ref.fa", "-i", s.path + "/tumor.bam", "-i", s.path + "/normal.bam"};
  args.insert(args.end(), driverWords.begin(), driverWords.end());
  args.insert(args.end(), {"--algo", "TNsv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", base});
  ProgramResult r = drive(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return {shell("bgzip -dc '" + base + ".data.vcf.gz' | grep -v '^#'"),
          shell("bgzip -dc '" + base + ".mat.vcf.gz' | grep -v '^#'"), shell("samtools view '" + base + ".bam'")};
}

// The split-read calls of the structural-variant caller (its harness, with
// every type, no mapper) on the slice: the first clean run finds 7 of its
// 15 somatic deletions, duplications and inversions, with no false call and
// no germline event; the gates sit just below.
void checkSplitReadCalls() {
  Slice& s = slice();
  const std::string base = s.dir.path("calls");
  runSlice("calls", {"-t", "2"});
  // The harness is built beside the test programs.
  const std::string harness =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "sv_call").string();
  ProgramResult r = runProgram(harness, {"-r", s.path + "/ref.fa", "--data", base + ".data.vcf.gz", "--mate",
                                         base + ".mat.vcf.gz", "--bam", base + ".bam", "--tumor", "TUMOR",
                                         "--normal", "NORMAL", "--sv_type", "ALL", "-t", "2", base + ".sv.vcf.gz"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct Span {
    std::string contig, type;
    long pos, end;
    bool somatic;
  };
  auto spans = [](const std::string& text) {
    std::vector<Span> out;
    for (const std::string& l : lines(text)) {
      const std::vector<std::string> c = fields(l);
      const std::string& info = c[7];
      auto value = [&](const std::string& key) {
        std::stringstream items(info);
        for (std::string item; std::getline(items, item, ';');)
          if (item.compare(0, key.size() + 1, key + "=") == 0) return item.substr(key.size() + 1);
        return std::string();
      };
      // Breakend and insertion lines have no END: not spans.
      if (value("END").empty()) continue;
      out.push_back({c[0], value("SVTYPE"), std::stol(c[1]), std::stol(value("END")),
                     info.find("GERMLINE") == std::string::npos});
    }
    return out;
  };
  auto same = [](const Span& call, const Span& e) {
    if (call.contig != e.contig || call.type != e.type) return false;
    if (std::labs(call.pos - e.pos) <= 100 && std::labs(call.end - e.end) <= 100) return true;
    const long overlap = std::min(call.end, e.end) - std::max(call.pos, e.pos);
    return overlap * 2 >= call.end - call.pos && overlap * 2 >= e.end - e.pos;
  };
  std::vector<Span> truth;
  for (const Span& e : spans(shell("grep -v '^#' '" + s.path + "/truth.vcf'")))
    if (e.type == "DEL" || e.type == "DUP" || e.type == "INV") truth.push_back(e);
  const std::vector<Span> calls = spans(shell("bgzip -dc '" + base + ".sv.vcf.gz' | grep -v '^#'"));
  int found = 0, somatic = 0, wrong = 0, germline = 0;
  for (const Span& e : truth) {
    if (!e.somatic) continue;
    ++somatic;
    for (const Span& c : calls)
      if (same(c, e)) {
        ++found;
        break;
      }
  }
  for (const Span& c : calls) {
    bool hit = false, germ = false;
    for (const Span& e : truth)
      if (same(c, e)) (e.somatic ? hit : germ) = true;
    wrong += !hit;
    germline += germ && !hit;
  }
  ASSERT_EQ(somatic, 15);
  EXPECT_GE(found, 6) << "of " << somatic;
  EXPECT_LE(wrong, 1) << calls.size() << " calls";
  EXPECT_LE(germline, 1);

  // Breakend lines come in pairs that name each other; at the slice's depth
  // the first clean run links 1 of its 5 translocations (sv1 to sv_2), with
  // both ends within 100 bases of the planted junctions.
  std::map<std::string, std::vector<std::string>> bnd;  // ID -> contig, pos, MATEID
  for (const std::string& l : lines(shell("bgzip -dc '" + base + ".sv.vcf.gz' | grep -v '^#' | grep SVTYPE=BND"))) {
    const std::vector<std::string> c = fields(l);
    const size_t at = c[7].find("MATEID=");
    ASSERT_NE(at, std::string::npos) << l;
    bnd[c[2]] = {c[0], c[1], c[7].substr(at + 7, c[7].find(';', at) - at - 7)};
  }
  int linked = 0;
  for (const auto& [id, end] : bnd) {
    ASSERT_EQ(bnd.count(end[2]), 1u) << id << " without its mate line";
    EXPECT_EQ(bnd[end[2]][2], id);
    const std::vector<std::string>& other = bnd[end[2]];
    if (end[0] != "sv1" || other[0] != "sv_2") continue;
    for (const std::string& l : lines(shell("grep -v '^#' '" + s.path + "/truth.vcf' | grep SVTYPE=TRA"))) {
      const std::vector<std::string> t = fields(l);
      const size_t p2 = t[7].find("POS2=");
      const long pos2 = std::stol(t[7].substr(p2 + 5));
      if (std::labs(std::stol(end[1]) - std::stol(t[1])) <= 100 && std::labs(std::stol(other[1]) - pos2) <= 100) {
        ++linked;
        break;
      }
    }
  }
  EXPECT_GE(linked, 1) << bnd.size() << " breakend lines";
}

// The harness, built beside the test programs, with every type and no
// mapper, on the evidence under `base`: the records of its output.
std::string harnessRecords(const std::string& data, const std::string& mate, const std::string& bam,
                           const std::string& out) {
  const std::string harness =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "sv_call").string();
  ProgramResult r = runProgram(harness, {"-r", slice().path + "/ref.fa", "--data", data, "--mate", mate, "--bam", bam,
                                         "--tumor", "TUMOR", "--normal", "NORMAL", "--sv_type", "ALL", "-t", "2", out});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return shell("bgzip -dc '" + out + "' | grep -v '^#'");
}

// The sharded flows of the SV page on the slice, cut in the middle of two
// events (parts given out of order, one part holding two stretches): TNsv's
// parts and Mutaris's, joined by --merge_sv_data, --merge_sv_mate and
// samtools merge -c -p, give the one run's evidence and, through the harness or
// --sv_solver, its structural-variant records.
TEST(TNsvSimulation, ShardedRunsJoinedGiveTheOneRunsCalls) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bgzip", "tabix", "bwa", "art_illumina");
  Slice& s = slice();
  long cut[2] = {0, 0};
  for (const std::string& l : lines(shell("grep -v '^#' '" + s.path + "/truth.vcf'"))) {
    const std::vector<std::string> c = fields(l);
    const long size = std::stol(c[7].substr(c[7].find("SVLEN=") + 6));
    if (c[7].find(";SOMATIC;") == std::string::npos || size < 1000) continue;
    const int k = c[7].find("SVTYPE=DEL") != std::string::npos ? 0 : c[7].find("SVTYPE=DUP") != std::string::npos ? 1 : 2;
    if (k < 2 && cut[k] == 0) cut[k] = std::stol(c[1]) + size / 2;
  }
  ASSERT_TRUE(cut[0] > 0 && cut[1] > cut[0]) << cut[0] << " " << cut[1];
  const std::string len = shell("cut -f2 '" + s.path + "/ref.fa.fai' | head -1 | tr -d '\\n'");
  // Out of genome order; the last part holds two stretches (appended
  // small-variant parts may not interleave).
  const std::vector<std::vector<std::string>> shards = {
      {"sv1:" + std::to_string(cut[1] + 1) + "-" + len, "sv_2"},
      {"sv1:1-" + std::to_string(cut[0])},
      {"sv1:" + std::to_string(cut[0] + 1) + "-" + std::to_string(cut[1])},
  };
  auto body = [](const std::string& path) { return shell("bgzip -dc '" + path + "' | grep -v '^#'"); };
  auto join = [&](const std::string& name, const std::vector<std::string>& bases, const std::string& pre) {
    const std::string out = s.dir.path(name);
    std::string bams;
    for (const std::string& b : bases) bams += " '" + b + ".bam'";
    for (const char* kind : {"data", "mat"}) {
      std::vector<std::string> args = {"--algo", "Mutaris", kind[0] == 'd' ? "--merge_sv_data" : "--merge_sv_mate",
                                       out + "." + kind + ".vcf.gz"};
      for (const std::string& b : bases) args.push_back(b + "." + kind + ".vcf.gz");
      ProgramResult r = drive(args);
      EXPECT_EQ(r.exit_code, 0) << name << " " << kind << ": " << r.err;
    }
    EXPECT_EQ(shell("samtools merge -c -p -f -o '" + out + ".bam'" + bams + " && samtools index '" + out + ".bam' && echo ok"),
              "ok\n");
    if (!pre.empty()) {
      std::vector<std::string> args = {"--algo", "Mutaris", "--merge", pre};
      for (const std::string& b : bases) args.push_back(b + ".vcf.gz");
      ProgramResult r = drive(args);
      EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    }
    return out;
  };

  // TNsv, then the harness.
  const Evidence whole = runSlice("tw", {"-t", "2"});
  const std::string tw = s.dir.path("tw");
  std::vector<std::string> tparts;
  for (size_t i = 0; i < shards.size(); ++i) {
    std::vector<std::string> words = {"-t", "2"};
    for (const std::string& r : shards[i]) words.insert(words.end(), {"--shard", r});
    runSlice("tp" + std::to_string(i), words);
    tparts.push_back(s.dir.path("tp" + std::to_string(i)));
  }
  // The part of the slice's start holds mate lines of its reads whose
  // mates lie on the other parts' ground.
  const std::string off = shell("bgzip -dc '" + tparts[1] + ".mat.vcf.gz' | grep -v '^#' | awk '$1 != \"sv1\" || $2 > " +
                                std::to_string(cut[0]) + "' | wc -l");
  EXPECT_GT(std::stol(off), 0);
  const std::string tj = join("tj", tparts, "");
  EXPECT_EQ(body(tj + ".data.vcf.gz"), whole.data);
  EXPECT_EQ(body(tj + ".mat.vcf.gz"), whole.mate);
  // samtools moves each read's RG tag after the others: compared apart.
  auto withoutRg = [](const std::string& bam) { return shell("samtools view -x RG '" + bam + "'"); };
  auto rgTags = [](const std::string& bam) { return shell("samtools view '" + bam + "' | grep -o 'RG:Z:[^\t]*'"); };
  EXPECT_EQ(withoutRg(tj + ".bam"), withoutRg(tw + ".bam"));
  EXPECT_EQ(rgTags(tj + ".bam"), rgTags(tw + ".bam"));
  const std::string calls = harnessRecords(tw + ".data.vcf.gz", tw + ".mat.vcf.gz", tw + ".bam", tw + ".sv.vcf.gz");
  EXPECT_NE(calls, "");
  EXPECT_EQ(harnessRecords(tj + ".data.vcf.gz", tj + ".mat.vcf.gz", tj + ".bam", tj + ".sv.vcf.gz"), calls);

  // Mutaris, then --sv_solver.
  const std::vector<std::string> pair = {"-r", s.path + "/ref.fa", "-i", s.path + "/tumor.bam", "-i",
                                         s.path + "/normal.bam"};
  const std::vector<std::string> mutaris = {"--algo", "Mutaris", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
  auto runMutaris = [&](std::vector<std::string> words, const std::vector<std::string>& algo) {
    std::vector<std::string> args = pair;
    words.insert(words.begin(), {"-t", "2"});
    args.insert(args.end(), words.begin(), words.end());
    args.insert(args.end(), mutaris.begin(), mutaris.end());
    args.insert(args.end(), algo.begin(), algo.end());
    ProgramResult r = drive(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  };
  const std::string one = s.dir.path("mw.vcf.gz");
  runMutaris({}, {one});
  std::vector<std::string> mparts;
  for (size_t i = 0; i < shards.size(); ++i) {
    const std::string b = s.dir.path("mp" + std::to_string(i));
    std::vector<std::string> words;
    for (const std::string& r : shards[i]) words.insert(words.end(), {"--shard", r});
    runMutaris(words, {"--sv_data_tmp_output", b + ".data.vcf.gz", "--sv_mate_tmp_output", b + ".mat.vcf.gz",
                       "--sv_bam_tmp_output", b + ".bam", b + ".vcf.gz"});
    mparts.push_back(b);
  }
  const std::string mj = join("mj", mparts, s.dir.path("mj.vcf.gz"));
  const std::string solved = s.dir.path("solved.vcf.gz");
  runMutaris({}, {"--sv_solver", "--pre_output", mj + ".vcf.gz", "--sv_data_tmp_output", mj + ".data.vcf.gz",
                  "--sv_mate_tmp_output", mj + ".mat.vcf.gz", "--sv_bam_tmp_output", mj + ".bam", solved});
  const std::string records = body(one);
  EXPECT_NE(records.find("SVTYPE="), std::string::npos);
  EXPECT_EQ(body(solved), records);
}

// One test, so that the slice is simulated once per run.
TEST(TNsvSimulation, PlantedBreakpointsIndependentCountAndSameFilesForAnyLayout) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bgzip", "bwa", "art_illumina");
  Slice& s = slice();
  const Evidence ev = runSlice("t1", {"-t", "1"});
  // Breakpoint lines by contig.
  std::map<std::string, std::vector<long>> bps;
  for (const std::string& l : lines(ev.data)) bps[fields(l)[0]].push_back(std::stol(fields(l)[1]) - 1);
  auto near = [&](const std::string& contig, long pos, long slack) {
    for (long p : bps[contig])
      if (p >= pos - slack && p <= pos + slack) return true;
    return false;
  };
  // A deletion, duplication or inversion shorter than a read is left out:
  // its clipped bases are reference bases within a read's length of the
  // breakpoint, which the normal's reads hold, and the normal's probe
  // vetoes it.
  int somatic = 0, found = 0, germline = 0, germlineFound = 0;
  std::string missed;
  for (const std::string& l : lines(shell("grep -v '^#' '" + s.path + "/truth.vcf'"))) {
    const std::string info = fields(l)[7];
    const bool isSomatic = info.find(";SOMATIC;") != std::string::npos;
    const long size = std::stol(info.substr(info.find("SVLEN=") + 6));
    const bool segment = info.find("SVTYPE=INS") == std::string::npos && info.find("SVTYPE=TRA") == std::string::npos;
    if (segment && size < 300) continue;
    std::stringstream js(info.substr(info.find("JUNCTIONS=") + 10));
    for (std::string j; std::getline(js, j, '|');) {
      const std::string contig = j.substr(0, j.find(':'));
      const long pos = std::stol(j.substr(j.find(':') + 1));
      const bool hit = near(contig, pos, 10);
      (isSomatic ? somatic : germline)++;
      (isSomatic ? found : germlineFound) += hit;
      if (isSomatic && !hit) missed += " " + j;
    }
  }
  ASSERT_GT(somatic, 20);
  // At the slice's 20x (7x on the somatic haplotype) a few junctions have
  // fewer than two split reads; 37 of 41 are found with seed 20261213.
  EXPECT_GE(found * 100, somatic * 85) << found << " of " << somatic << " somatic junctions; missed" << missed;
  // Germline junctions are vetoed by the normal's reads.
  EXPECT_LE(germlineFound * 2, germline) << germlineFound << " of " << germline;

  // Pair evidence counted from samtools' own decoding of the inputs.
  long expected = 0, withMateContig = 0;
  for (const char* input : {"/tumor.bam", "/normal.bam"})
    for (const std::string& l : lines(shell("samtools view -F 0x604 '" + s.path + input + "'"))) {
      const std::vector<std::string> c = fields(l);
      const int flag = std::stoi(c[1]), mapq = std::stoi(c[4]);
      const long pos = std::stol(c[3]), mpos = std::stol(c[7]);
      if (!(flag & 1) || mapq < 6 || mapq == 255) continue;
      bool evidence = (flag & 8) || bool(flag & 16) == bool(flag & 32) || (c[6] != "=" && c[6] != c[2]);
      if (!evidence) {
        const long d = (flag & 16) ? pos - mpos : mpos - pos;
        evidence = d >= 1000 || d <= -500;
      }
      if (!evidence) continue;
      ++expected;
      withMateContig += c[6] != "*";
    }
  const std::vector<std::string> records = lines(ev.bamRecords);
  EXPECT_EQ(long(records.size()), expected);
  EXPECT_EQ(long(lines(ev.mate).size()), withMateContig);
  std::set<std::string> once;
  for (const std::string& r : records) {
    const std::vector<std::string> c = fields(r);
    EXPECT_TRUE(once.insert(c[0] + "/" + c[1]).second) << "written twice: " << c[0];
  }

  // The same files for any thread count, shard size and window step.
  ASSERT_FALSE(ev.data.empty());
  ASSERT_FALSE(ev.mate.empty());
  struct Layout {
    const char* name;
    std::vector<std::string> words;
  } layouts[] = {
      {"t8", {"-t", "8"}},
      {"shards", {"-t", "4", "--traverse_param", "100000/1000"}},
      {"steps", {"-t", "3", "--traverse_param", "20000/100"}},
      {"again", {"-t", "1"}},
  };
  for (const Layout& l : layouts) {
    const Evidence e = runSlice(l.name, l.words);
    EXPECT_EQ(e.data, ev.data) << l.name;
    EXPECT_EQ(e.mate, ev.mate) << l.name;
    EXPECT_EQ(e.bamRecords, ev.bamRecords) << l.name;
  }
  checkSplitReadCalls();
}

}  // namespace
