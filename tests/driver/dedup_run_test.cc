// LocusCollector and Dedup end to end through the driver on a hand-made
// input whose score lines, duplicates and metrics are worked out below,
// with samtools and tabix as oracles for the files: option refusals,
// golden files, read-level checks, determinism and sharded runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "readdata/bam/bam_test_support.h"
#include "test_support.h"

using bamtest::lines;
using bamtest::run;

namespace {

const std::string kDriver = KORV_DRIVER_BIN;

ProgramResult drive(const std::vector<std::string>& args) { return runProgram(kDriver, args); }

// Read names of the designed sets.
const std::string P1 = "ins:run:fc:1:1101:1000:1000";  // q40, kept
const std::string P2 = "ins:run:fc:1:1101:1050:1050";  // q20, optical copy of P1
const std::string P3 = "ins:run:fc:1:1102:1000:1000";  // q30, other tile
const std::string Q1 = "ins:run:fc:1:1201:100:100";    // q40
const std::string Q2 = "ins:run:fc:1:1201:5000:5000";  // q30
const std::string C1 = "ins:run:fc:1:1301:10:10";      // q40, mate on chr2
const std::string C2 = "ins:run:fc:1:1301:20:20";      // q30, optical copy of C1

struct SamRecord {
  int contig;  // 0 chr1, 1 chr2, 2 unplaced
  int pos;     // 1-based
  std::string line;
};

// The input, as SAM lines in coordinate order (samtools keeps that order).
//   libA (rgA): S1, three pairs 1001/1701 (700 apart): P2, P3 duplicates,
//               P1/P2 optical; S4, two pairs chr1:15001/chr2:2001: C2
//               duplicate and optical; a pair whose mate is unmapped; 8
//               unique pairs 300 apart; 4 unique pairs 2000 apart.
//   libB (rgB): S2, two pairs 3001/8001: Q2 duplicate; S5, two pairs
//               exactly 600 apart (T600b duplicate) and two 599 apart
//               (T599b duplicate); 8 unique pairs on chr2; an unplaced pair.
//   no LB (rgC): three unpaired reads at 12001 (frag2, frag3 duplicates);
//               4 unique pairs on chr2; the pair BADT on chr2 with wrong
//               mate fields (no mate-reverse bit, insert sizes 0).
std::string fixtureSam() {
  std::vector<SamRecord> recs;
  const char* contigs[] = {"chr1", "chr2", "*"};
  auto add = [&](const std::string& name, int flag, int contig, int pos, int mateContig,
                 int matePos, int tlen, char qual, const std::string& rg) {
    std::string rnext = mateContig == contig && contig != 2 ? "=" : contigs[mateContig];
    std::string cigar = (flag & 0x4) ? "*" : "50M";
    recs.push_back({contig, pos,
                    name + "\t" + std::to_string(flag) + "\t" + contigs[contig] + "\t" +
                        std::to_string(pos) + "\t60\t" + cigar + "\t" + rnext + "\t" +
                        std::to_string(matePos) + "\t" + std::to_string(tlen) + "\t" +
                        std::string(50, 'A') + "\t" + std::string(50, qual) + "\tRG:Z:" + rg});
  };
  auto pairAt = [&](const std::string& name, int contig, int a, int b, char qual,
                    const std::string& rg) {
    add(name, 99, contig, a, contig, b, b + 50 - a, qual, rg);
    add(name, 147, contig, b, contig, a, -(b + 50 - a), qual, rg);
  };
  for (auto [name, q] : {std::pair{P1, 'I'}, {P2, '5'}, {P3, '?'}}) pairAt(name, 0, 1001, 1701, q, "rgA");
  for (auto [name, q] : {std::pair{Q1, 'I'}, {Q2, '?'}}) pairAt(name, 0, 3001, 8001, q, "rgB");
  for (auto [name, q] : {std::pair{"frag1", 'I'}, {"frag2", '?'}, {"frag3", '5'}})
    add(name, 0, 0, 12001, 2, 0, 0, q, "rgC");
  for (auto [name, q] : {std::pair{C1, 'I'}, {C2, '?'}}) {
    add(name, 97, 0, 15001, 1, 2001, 0, q, "rgA");
    add(name, 145, 1, 2001, 0, 15001, 0, q, "rgA");
  }
  pairAt("T600a", 0, 20001, 20601, 'I', "rgB");
  pairAt("T600b", 0, 20001, 20601, '?', "rgB");
  pairAt("T599a", 0, 22001, 22600, 'I', "rgB");
  pairAt("T599b", 0, 22001, 22600, '?', "rgB");
  add("U1", 73, 0, 25001, 0, 25001, 0, 'I', "rgA");
  add("U1", 133, 0, 25001, 0, 25001, 0, 'I', "rgA");
  for (int i = 0; i < 8; ++i) {
    pairAt("fillA" + std::to_string(i), 0, 5001 + 200 * i, 5301 + 200 * i, 'I', "rgA");
    pairAt("fillB" + std::to_string(i), 1, 4001 + 200 * i, 4301 + 200 * i, 'I', "rgB");
  }
  for (int i = 0; i < 4; ++i) {
    pairAt("fillC" + std::to_string(i), 1, 7001 + 200 * i, 7301 + 200 * i, 'I', "rgC");
    pairAt("farA" + std::to_string(i), 0, 26001 + 100 * i, 28001 + 100 * i, 'I', "rgA");
  }
  // Inconsistent mate fields for the mate fixing.
  add("BADT", 67, 1, 9001, 1, 9301, 0, 'I', "rgC");
  add("BADT", 147, 1, 9301, 1, 9001, 0, 'I', "rgC");
  add("NC", 77, 2, 0, 2, 0, 0, 'I', "rgB");
  add("NC", 141, 2, 0, 2, 0, 0, 'I', "rgB");
  std::stable_sort(recs.begin(), recs.end(), [](const SamRecord& a, const SamRecord& b) {
    return a.contig != b.contig ? a.contig < b.contig : a.pos < b.pos;
  });
  std::string sam =
      "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:30000\n@SQ\tSN:chr2\tLN:10000\n"
      "@RG\tID:rgA\tSM:s\tLB:libA\n@RG\tID:rgB\tSM:s\tLB:libB\n@RG\tID:rgC\tSM:s\n";
  for (const SamRecord& r : recs) sam += r.line + "\n";
  return sam;
}

std::string scoreLine(const char* contig, int pos, int five, int end, int score, int flag,
                      int ordinal, const std::string& name) {
  return std::string(contig) + "\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\t" +
         std::to_string(five) + ";" + std::to_string(end) + ";" + std::to_string(score) + ";" +
         std::to_string(flag) + ";" + std::to_string(ordinal) + ";" + name;
}

// The score file of the fixture with the defaults, worked out by hand.
// Ordinals are places among the reads of the same start, in file order;
// lines sort by contig, position and text.
std::vector<std::string> expectedScoreLines() {
  return {
      // S1's second reads (5' 1749).
      scoreLine("chr1", 1001, 1749, 1750, 1000, 147, 2, P2),
      scoreLine("chr1", 1001, 1749, 1750, 1500, 147, 3, P3),
      scoreLine("chr1", 1001, 1749, 1750, 2000, 147, 1, P1),
      // S1's first reads.
      scoreLine("chr1", 1701, 1000, 1050, 1000, 99, 2, P2),
      scoreLine("chr1", 1701, 1000, 1050, 1500, 99, 3, P3),
      scoreLine("chr1", 1701, 1000, 1050, 2000, 99, 1, P1),
      scoreLine("chr1", 3001, 8049, 8050, 1500, 147, 2, Q2),
      scoreLine("chr1", 3001, 8049, 8050, 2000, 147, 1, Q1),
      scoreLine("chr1", 8001, 3000, 3050, 1500, 99, 2, Q2),
      scoreLine("chr1", 8001, 3000, 3050, 2000, 99, 1, Q1),
      // Reads with their mate on another contig carry the extended bit
      // 0x10000 in their flag word.
      scoreLine("chr1", 15001, 2049, 2050, 1500, 0x10000 | 145, 2, C2),
      scoreLine("chr1", 15001, 2049, 2050, 2000, 0x10000 | 145, 1, C1),
      // Exactly 600 apart: written; 599 apart: not.
      scoreLine("chr1", 20001, 20649, 20650, 1500, 147, 2, "T600b"),
      scoreLine("chr1", 20001, 20649, 20650, 2000, 147, 1, "T600a"),
      scoreLine("chr1", 20601, 20000, 20050, 1500, 99, 2, "T600b"),
      scoreLine("chr1", 20601, 20000, 20050, 2000, 99, 1, "T600a"),
      scoreLine("chr2", 2001, 15000, 15050, 1500, 0x10000 | 97, 2, C2),
      scoreLine("chr2", 2001, 15000, 15050, 2000, 0x10000 | 97, 1, C1),
  };
}

std::vector<std::string> dataLines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : lines(text))
    if (!l.empty() && l[0] != '#') out.push_back(l);
  return out;
}

struct Fixture {
  TempDir dir;
  std::string bam;
  Fixture() {
    std::string sam = dir.file("in.sam");
    test_support::writeFile(sam, fixtureSam());
    bam = dir.file("in.bam");
    run("samtools view -b -o '" + bam + "' '" + sam + "' && samtools index '" + bam + "'");
  }
};

Fixture* shared_fixture = nullptr;

class DedupRun : public ::testing::Test {
 protected:
  static Fixture& fx() {
    if (!shared_fixture) shared_fixture = new Fixture;
    return *shared_fixture;
  }
  static void TearDownTestSuite() {
    delete shared_fixture;
    shared_fixture = nullptr;
  }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools", "tabix"); }
  std::string file(const std::string& name) { return fx().dir.file(name); }
  const std::string& bam() { return fx().bam; }

  // LocusCollector then Dedup; returns Dedup's result.
  ProgramResult collectAndDedup(const std::string& tag, std::vector<std::string> dedupArgs,
                                std::vector<std::string> driverArgs = {}) {
    std::string score = file(tag + ".score.gz");
    std::vector<std::string> lc = driverArgs;
    for (const std::string& w : {std::string("-i"), bam(), std::string("--algo"),
                                 std::string("LocusCollector"), score})
      lc.push_back(w);
    ProgramResult r = drive(lc);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> args = driverArgs;
    for (const std::string& w : {std::string("-i"), bam(), std::string("--algo"),
                                 std::string("Dedup"), std::string("--score_info"), score})
      args.push_back(w);
    args.insert(args.end(), dedupArgs.begin(), dedupArgs.end());
    return drive(args);
  }
};

TEST_F(DedupRun, OptionsAreRefusedWithTheirTexts) {
  const std::string& in = bam();
  const std::string score = file("opt.score.gz");
  ASSERT_EQ(drive({"-i", in, "--algo", "LocusCollector", score}).exit_code, 0);
  test_support::writeFile(file("names.txt"), "x\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-i", in, "--interval", "chr1:1-100", "--algo", "LocusCollector", file("a.gz")},
       "LocusCollector: interval not supported.\n"},
      {{"--interval", "chr1:1-100", "--help", "--algo", "LocusCollector"},
       "LocusCollector: interval not supported.\n"},
      {{"-i", in, "--algo", "LocusCollector", "--fun", "bogus", file("a.gz")},
       "LocusCollector: unknown function bogus\n"},
      {{"-i", in, "--algo", "LocusCollector"}, "LocusCollector: missing output file\n"},
      {{"-i", in, "--algo", "LocusCollector", file("a.gz"), file("b.gz")},
       "LocusCollector: extra argument after output\n"},
      {{"--algo", "LocusCollector", file("a.gz")}, "LocusCollector: missing bam input\n"},
      {{"-i", in, "--algo", "LocusCollector", file("no/dir/a.gz")},
       "LocusCollector: cannot open file " + file("no/dir/a.gz") + ", No such file or directory\n"},
      // Judged as every output is: a folder that is a file is no folder,
      // whatever the permissions say.
      {{"-i", in, "--algo", "LocusCollector", file("names.txt/a.gz")},
       "LocusCollector: cannot open file " + file("names.txt/a.gz") + ", Not a directory\n"},
      {{"-i", in, "--algo", "LocusCollector", "--readahed", "5", file("a.gz")},
       "LocusCollector: unknown option\n"},
      {{"-i", in, "--algo", "LocusCollector", file("a.gz"), "--readahead"},
       "LocusCollector: option '--readahead' requires an argument\n"},
      {{"-i", in, "--algo", "LocusCollector", "--readahead", "abc", file("a.gz")},
       "LocusCollector: Invalid readahead value abc\n"},
      {{"-i", in, "--algo", "LocusCollector", "--pair_start_dist_thr", "-5", file("a.gz")},
       "LocusCollector: pair_start_dist_thr val -5 is out of range [0, 2147483647]\n"},
      {{"-i", in, "--algo", "Dedup", "--fun", "x", "--score_info", score, file("o.bam")},
       "Dedup: unknown function x\n"},
      {{"-i", in, "--algo", "Dedup", file("o.bam")}, "Dedup: missing score_info file\n"},
      {{"--algo", "Dedup", "--merge", file("m.txt")}, "Dedup: no partial files for merge\n"},
      {{"-i", in, "--algo", "Dedup", "--merge", file("m.txt"), file("p1")},
       "Dedup: --merge must not have input reference or bam files\n"},
      {{"-i", in, "--algo", "Dedup", "--score_info", score, "--dup_read_name", file("names.txt"),
        file("o.bam")},
       "Dedup: --score_info and --dup_read_name are exclusive\n"},
      {{"-i", in, "--algo", "Dedup", "--dup_read_name", file("none1"), "--dup_read_name",
        file("none2"), file("o.bam")},
       "Dedup: --dup_read_name " + file("none1") + ": No such file or directory\n"},
      {{"-i", in, "--algo", "Dedup", "--score_info", score}, "Dedup: missing output file\n"},
      {{"-i", in, "--algo", "Dedup", "--score_info", score, file("o.bam"), file("p.bam")},
       "Dedup: extra argument after output\n"},
      {{"-i", in, "--algo", "Dedup", "--score_info", score, "--rmdupp", file("o.bam")},
       "Dedup: unknown option (did you mean --rmdup?)\n"},
      {{"-i", in, "--algo", "Dedup", "--score_info", score, file("o.bam"), "--metrics"},
       "Dedup: option '--metrics' requires an argument\n"},
      {{"-i", in, "--algo", "Dedup", "--score_info", score, "--readahead", "6x", file("o.bam")},
       "Dedup: Invalid readahead value 6x\n"},
      {{"-i", in, "--algo", "Dedup", "--score_info", score, "--readahead", "500", file("o.bam")},
       "Dedup: readahead 500 is below pair_start_dist_thr 600\n"},
      {{"-i", in, "--algo", "Dedup", "--score_info", score, "--readbehind", "1000",
        file("o.bam")},
       "Dedup: readbehind 1000 is below readahead + pair_start_dist_thr\n"},
  };
  for (const Case& c : cases) {
    ProgramResult r = drive(c.args);
    std::string cmd;
    for (const std::string& a : c.args) cmd += " " + a;
    EXPECT_EQ(r.exit_code, 1) << cmd << "\n" << r.err;
    ASSERT_GE(r.err.size(), c.message.size()) << cmd << "\n" << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.message.size()), c.message) << cmd << "\n" << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(file("a.gz")));
  EXPECT_FALSE(std::filesystem::exists(file("o.bam")));

  for (const char* algo : {"LocusCollector", "Dedup"}) {
    ProgramResult r = drive({"--help", "--algo", algo});
    EXPECT_EQ(r.exit_code, 0) << algo;
    EXPECT_EQ(r.err.rfind(std::string("Usage for ") + algo + ":\n", 0), 0u) << r.err;
    ProgramResult usage = drive({});
    EXPECT_NE((usage.out + usage.err).find(std::string("  ") + algo + "\n"), std::string::npos)
        << algo;
  }
}

TEST_F(DedupRun, ScoreFileLineForLine) {
  const std::string score = file("golden.score.gz");
  ProgramResult r = drive({"-i", bam(), "--algo", "LocusCollector", score});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string text = run("bgzip -dc '" + score + "'");
  EXPECT_EQ(dataLines(text), expectedScoreLines());
  EXPECT_EQ(lines(text)[0], "##fileformat=VCFv4.2");
  EXPECT_NE(text.find("##contig=<ID=chr2,length=10000,assembly=unknown>\n"), std::string::npos);
  // The index answers as a scan of the file does.
  std::string viaIndex = run("tabix '" + score + "' chr1:1500-8001");
  std::string scanned;
  for (const std::string& l : dataLines(text)) {
    std::vector<std::string> f;
    size_t at = 0;
    for (int i = 0; i < 2; ++i) {
      size_t tab = l.find('\t', at);
      f.push_back(l.substr(at, tab - at));
      at = tab + 1;
    }
    int pos = std::stoi(f[1]);
    if (f[0] == "chr1" && pos >= 1500 && pos <= 8001) scanned += l + "\n";
  }
  EXPECT_EQ(viaIndex, scanned);
  EXPECT_FALSE(scanned.empty());

  // Mate fixing writes every distant mate (no reduction); both spellings agree.
  ASSERT_EQ(drive({"-i", bam(), "--algo", "LocusCollector", "--fixmate", file("fm1.txt")}).exit_code, 0);
  ASSERT_EQ(drive({"-i", bam(), "--algo", "LocusCollector", "--fun", "fixmate", file("fm2.txt")}).exit_code, 0);
  std::vector<std::string> fixLines = dataLines(test_support::readFile(file("fm1.txt")));
  EXPECT_EQ(fixLines, dataLines(test_support::readFile(file("fm2.txt"))));
  EXPECT_EQ(fixLines.size(), expectedScoreLines().size() + 8);  // the far unique pairs
  EXPECT_TRUE(std::filesystem::exists(file("fm1.txt.idx")));

  // Nothing qualifies (only the close pairs of chr2): a header-only file
  // with its index.
  const std::string sub = file("close.bam");
  run("samtools view -b -o '" + sub + "' '" + bam() + "' chr2:4001-8000 && samtools index '" + sub + "'");
  const std::string empty = file("empty.score.gz");
  ProgramResult e = drive({"-i", sub, "--algo", "LocusCollector", empty});
  ASSERT_EQ(e.exit_code, 0) << e.err;
  const std::string emptyText = run("bgzip -dc '" + empty + "'");
  EXPECT_TRUE(dataLines(emptyText).empty());
  EXPECT_NE(emptyText.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(empty + ".tbi"));
  EXPECT_EQ(run("tabix '" + empty + "' chr1"), "");
}

// The per-library report of a run's stderr.
std::string reportOf(const std::string& err) {
  size_t from = err.find("library ");
  size_t to = err.find("input file size", from);
  return from == std::string::npos ? "" : err.substr(from, to - from);
}

// Flags and names of the records, sorted.
std::string flagsByName(const std::string& bamPath, const std::string& filter = "") {
  return run("samtools view " + filter + " '" + bamPath + "' | cut -f1,2 | sort");
}

TEST_F(DedupRun, MarksTheDesignedDuplicatesAndWritesTheMetrics) {
  const std::string out = file("d.bam"), metrics = file("d.metrics");
  ProgramResult r = collectAndDedup("d", {"--metrics", metrics, out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> want;
  for (const std::string& n : {P2, P3, Q2, C2, std::string("T600b"), std::string("T599b")})
    for (int flag : {0, 1}) want.insert(n + "/" + std::to_string(flag));
  std::set<std::string> got;
  for (const std::string& l : lines(run("samtools view -f 0x400 '" + out + "' | cut -f1,2"))) {
    size_t tab = l.find('\t');
    int flag = std::stoi(l.substr(tab + 1));
    if (l.compare(0, 4, "frag") == 0) {
      got.insert(l.substr(0, tab));
      continue;
    }
    got.insert(l.substr(0, tab) + "/" + ((flag & 0x80) ? "1" : "0"));
  }
  want.insert("frag2");
  want.insert("frag3");
  EXPECT_EQ(got, want);
  // The output holds every input record.
  EXPECT_EQ(run("samtools view -c '" + out + "'"), run("samtools view -c '" + bam() + "'"));

  // libA: P = 17, D = 3, O = 2 (P1/P2 and C1/C2): N = 15, U = 14.
  // libB: P = 14, D = 3, O = 0. Unknown: 3 unpaired, 2 duplicates.
  EXPECT_EQ(test_support::readFile(metrics),
            "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
            "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\t"
            "READ_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n"
            "libA\t1\t17\t0\t1\t0\t3\t2\t0.171429\t107\n"
            "libB\t0\t14\t0\t2\t0\t3\t0\t0.214286\t28\n"
            "Unknown Library\t3\t5\t0\t0\t2\t0\t0\t0.153846\t0\n");
  EXPECT_NE(r.err.find("library :\nduped 2\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("optical dup clusters 2, maxdup 1, total optical dup pairs 2\n"),
            std::string::npos)
      << r.err;
  // samtools counts the same duplicates.
  std::string flagstat = run("samtools flagstat '" + out + "'");
  EXPECT_NE(flagstat.find("14 + 0 duplicates\n"), std::string::npos) << flagstat;

  // Without --metrics no optical duplicates are looked for.
  ProgramResult plain = collectAndDedup("p", {file("p.bam")});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_NE(plain.err.find("total optical dup pairs 0\n"), std::string::npos);
  EXPECT_EQ(plain.err.find("total optical dup pairs 2\n"), std::string::npos);
}

TEST_F(DedupRun, RemovedNamedAndFixedReads) {
  const std::string marked = file("m.bam"), removed = file("r.bam");
  ProgramResult m = collectAndDedup("m", {marked});
  ASSERT_EQ(m.exit_code, 0) << m.err;
  ProgramResult r = collectAndDedup("r", {"--rmdup", removed});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(flagsByName(removed), flagsByName(marked, "-F 0x400"));
  EXPECT_EQ(reportOf(r.err), reportOf(m.err));
  EXPECT_FALSE(reportOf(r.err).empty());
  EXPECT_NE(r.err.find("library libA:\nchimeric_paired 4\nduped 6\nduped_chimeric_paired 2\n"),
            std::string::npos)
      << r.err;

  // Names out in three forms, fed back: the same mapped reads are marked.
  const std::string want = flagsByName(marked, "-f 0x400");
  for (const char* ext : {".txt", ".gz", ".db"}) {
    const std::string names = file(std::string("names") + ext);
    ProgramResult n = collectAndDedup(std::string("n") + ext, {"--output_dup_read_name", names});
    ASSERT_EQ(n.exit_code, 0) << n.err;
    // Per shard in byte order, so C2 (on both contigs) comes twice.
    if (std::string(ext) == ".txt")
      EXPECT_EQ(test_support::readFile(names), "T599b\nT600b\nfrag2\nfrag3\n" + P2 + "\n" + P3 +
                                                   "\n" + Q2 + "\n" + C2 + "\n" + C2 + "\n");
    const std::string fed = file(std::string("fed") + ext + ".bam");
    ProgramResult f = drive({"-i", bam(), "--algo", "Dedup", "--dup_read_name", names, fed});
    ASSERT_EQ(f.exit_code, 0) << f.err;
    EXPECT_EQ(flagsByName(fed, "-f 0x400"), want) << ext;
    EXPECT_EQ(f.err.find("library "), std::string::npos);  // no report in this mode
  }
  // Listed unplaced reads are marked too, not dropped.
  test_support::writeFile(file("nc.txt"), "NC\n");
  ASSERT_EQ(drive({"-i", bam(), "--algo", "Dedup", "--dup_read_name", file("nc.txt"), file("nc.bam")}).exit_code, 0);
  EXPECT_EQ(run("samtools view -c -f 0x404 '" + file("nc.bam") + "'"), "2\n");

  // Mate fixing: only the inconsistent pair BADT changes (its first read
  // lacks the mate-reverse bit, both lack insert sizes).
  ProgramResult fm = collectAndDedup("fm", {"--fixmate", "--fixisize", file("fm.bam")});
  ASSERT_EQ(fm.exit_code, 0) << fm.err;
  EXPECT_NE(fm.err.find("library :\nR_errors 1\nduped 2\nduped_unpaired 2\nisize_errors 2\n"),
            std::string::npos)
      << fm.err;
  EXPECT_EQ(run("samtools view '" + file("fm.bam") + "' chr2:9001-9400 | grep BADT | cut -f2,9"),
            "99\t350\n147\t-350\n");
  const std::string unfixed = run("samtools view '" + marked + "' | grep -v BADT");
  EXPECT_EQ(run("samtools view '" + file("fm.bam") + "' | grep -v BADT"), unfixed);
  // Without --fixisize the flags are fixed and insert sizes kept.
  ASSERT_EQ(collectAndDedup("fm2", {"--fixmate", file("fm2.bam")}).exit_code, 0);
  EXPECT_EQ(run("samtools view '" + file("fm2.bam") + "' chr2:9001-9400 | grep BADT | cut -f2,9"),
            "99\t0\n147\t0\n");
}

// Everything Dedup and LocusCollector write, for comparing runs.
struct RunOutputs {
  std::string score, records, metrics;
  bool operator==(const RunOutputs& o) const {
    return score == o.score && records == o.records && metrics == o.metrics;
  }
};

TEST_F(DedupRun, SameOutputsForThreadsWindowsAndShards) {
  auto runWith = [&](const std::string& tag, std::vector<std::string> driverArgs) {
    ProgramResult r = collectAndDedup(tag, {"--metrics", file(tag + ".m"), file(tag + ".bam")},
                                      driverArgs);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return RunOutputs{run("bgzip -dc '" + file(tag + ".score.gz") + "'"),
                      run("samtools view '" + file(tag + ".bam") + "'"),
                      test_support::readFile(file(tag + ".m"))};
  };
  RunOutputs base = runWith("t1", {"-t", "1"});
  EXPECT_TRUE(base == runWith("t8", {"-t", "8"}));
  EXPECT_TRUE(base == runWith("tp", {"-t", "8", "--traverse_param", "20000/1000"}));
  EXPECT_TRUE(base == runWith("small", {"-t", "3", "--traverse_param", "7000/1000"}));
  EXPECT_TRUE(base == runWith("again", {"-t", "1"}));

  // Three sharded LocusCollector runs; Dedup reads all three score files.
  const std::vector<std::string> shards = {"chr1:1-14000", "chr1:14001-30000", "chr2"};
  std::vector<std::string> dedupArgs = {"-i", bam(), "--algo", "Dedup"};
  for (size_t i = 0; i < shards.size(); ++i) {
    const std::string part = file("lc" + std::to_string(i) + ".gz");
    ProgramResult r = drive({"-i", bam(), "--shard", shards[i], "--algo", "LocusCollector", part});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    dedupArgs.push_back("--score_info");
    dedupArgs.push_back(part);
  }
  dedupArgs.push_back("--metrics");
  dedupArgs.push_back(file("multi.m"));
  dedupArgs.push_back(file("multi.bam"));
  ASSERT_EQ(drive(dedupArgs).exit_code, 0);
  EXPECT_EQ(run("samtools view '" + file("multi.bam") + "'"), base.records);
  EXPECT_EQ(test_support::readFile(file("multi.m")), base.metrics);

  // Three sharded Dedup runs and the unplaced reads, merged.
  std::vector<std::string> mergeArgs = {"--algo", "Dedup", "--merge", file("merged.m")};
  std::string records;
  std::vector<std::string> dshards = shards;
  dshards.push_back("NO_COOR");
  for (size_t i = 0; i < dshards.size(); ++i) {
    const std::string tag = "sh" + std::to_string(i);
    ProgramResult r = drive({"-i", bam(), "--shard", dshards[i], "--algo", "Dedup", "--score_info",
                             file("t1.score.gz"), "--metrics", file(tag + ".m"), file(tag + ".bam")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The part records its shard first, then its libraries.
    const std::string part = test_support::readFile(file(tag + ".m"));
    EXPECT_EQ(part.rfind("##korvantaPart=algo=Dedup ", 0), 0u) << part;
    EXPECT_NE(part.find("\n#LIBRARY libA\n#LIBRARY libB\n#LIBRARY \n"), std::string::npos) << part;
    mergeArgs.push_back(file(tag + ".m"));
    records += run("samtools view '" + file(tag + ".bam") + "'");
  }
  ProgramResult m = drive(mergeArgs);
  ASSERT_EQ(m.exit_code, 0) << m.err;
  EXPECT_EQ(test_support::readFile(file("merged.m")), base.metrics);
  EXPECT_EQ(records, base.records);
}

// A score file is read once, in order, so a pipeline may hand it over as
// a stream: a process substitution, standard input, a plain-text stream,
// a descriptor holding the file, alone or beside regular files, with
// threads and small windows. Each marks the reads, fixes nothing else and
// counts the metrics as the indexed file does. A stream out of order, cut
// short or with no header is refused naming it before the run.
TEST_F(DedupRun, AScoreFileReadFromAStreamMarksAsTheFileDoes) {
  ProgramResult base = collectAndDedup("st", {"--metrics", file("st.m"), file("st.bam")});
  ASSERT_EQ(base.exit_code, 0) << base.err;
  const std::string score = file("st.score.gz");
  auto q = [](const std::string& word) { return "'" + word + "'"; };
  auto outputs = [&](const std::string& tag) {
    return run("samtools view " + q(file(tag + ".bam"))) + test_support::readFile(file(tag + ".m"));
  };
  const std::string expected = outputs("st");
  ASSERT_NE(run("samtools view -c -f 0x400 " + q(file("st.bam"))), "0\n");
  std::vector<std::string> parts;
  const std::vector<std::string> shards = {"chr1:1-14000", "chr1:14001-30000", "chr2"};
  for (size_t i = 0; i < shards.size(); ++i) {
    parts.push_back(file("sp" + std::to_string(i) + ".gz"));
    ProgramResult r = drive({"-i", bam(), "--shard", shards[i], "--algo", "LocusCollector", parts.back()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const std::string driver = "exec /usr/bin/timeout -s KILL 600 " + q(kDriver) + " ";
  auto dedup = [&](const std::string& tag, const std::string& driverWords, const std::string& scoreWords,
                   const std::string& redirect) {
    return driver + driverWords + " -i " + q(bam()) + " --algo Dedup " + scoreWords + " --metrics " +
           q(file(tag + ".m")) + " " + q(file(tag + ".bam")) + redirect;
  };
  struct Form {
    const char* tag;
    std::string command;
  } forms[] = {
      {"pipe", dedup("pipe", "", "--score_info <(cat " + q(score) + ")", "")},
      {"stdin", dedup("stdin", "", "--score_info /dev/stdin", " < " + q(score))},
      {"dash", dedup("dash", "", "--score_info -", " < " + q(score))},
      {"plain", dedup("plain", "", "--score_info <(bgzip -dc " + q(score) + ")", "")},
      {"windows", dedup("windows", "-t 4 --traverse_param 7000/1000", "--score_info <(cat " + q(score) + ")", "")},
      {"parts", dedup("parts", "-t 3", "--score_info " + q(parts[0]) + " --score_info <(cat " + q(parts[1]) +
                                           ") --score_info /dev/fd/3", " 3< " + q(parts[2]))},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.command);
    const ProgramResult r = runProgram("/bin/bash", {"-c", form.command});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(outputs(form.tag), expected);
  }

  struct Fault {
    std::string stream;  // a command writing the score file
    std::string refusal;
  } faults[] = {
      {"{ bgzip -dc " + q(score) + " | grep '^#'; bgzip -dc " + q(score) + " | grep -v '^#' | tac; }",
       "Dedup: Unsorted vcf file /dev/fd/"},
      {"head -c 200 " + q(score), "Dedup: Truncated vcf file /dev/fd/"},
      {"bgzip -dc " + q(score) + " | grep -v '^#'", "Dedup: Unrecognized format for vcf file /dev/fd/"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.stream);
    const ProgramResult r =
        runProgram("/bin/bash", {"-c", dedup("fault", "", "--score_info <(" + fault.stream + ")", "")});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(fault.refusal), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("sw version"), std::string::npos) << r.err;
  }
}

TEST_F(DedupRun, FailuresKeepEarlierOutputsAndNameTheFile) {
  // A score file from an earlier run stays when a later run fails halfway
  // (a damaged record block), and nothing half-written is left beside it.
  const std::string score = file("keep.score.gz");
  ASSERT_EQ(drive({"-i", bam(), "--algo", "LocusCollector", score}).exit_code, 0);
  const std::string before = test_support::readFile(score);
  const std::string cut = file("cut.bam");
  std::string bytes = test_support::readFile(bam());
  bytes[bytes.size() - 100] ^= 0x5a;  // inside the last block of records
  test_support::writeFile(cut, bytes);
  std::filesystem::copy_file(bam() + ".bai", cut + ".bai");
  ProgramResult r = drive({"-i", cut, "--algo", "LocusCollector", score});
  // The index's fit check reads the last block: the damage is found at the
  // open (1) or, where it reads other blocks, halfway (255). Either way the
  // earlier output stays.
  EXPECT_TRUE(r.exit_code == 1 || r.exit_code == 255) << r.exit_code << "\n" << r.err;
  EXPECT_EQ(test_support::readFile(score), before);
  for (const auto& entry : std::filesystem::directory_iterator(fx().dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".korv_"), std::string::npos) << entry.path();

  // The duplicate-name file is opened only once the run's files are
  // checked, under a temporary name: an input named as it stays whole, and
  // so does an earlier name file when the run is refused.
  const std::string victim = file("victim.bam");
  std::filesystem::copy_file(bam(), victim);
  std::filesystem::copy_file(bam() + ".bai", victim + ".bai");
  const std::string reads = test_support::readFile(victim);
  ProgramResult same = drive({"-i", victim, "--algo", "Dedup", "--score_info", score,
                              "--output_dup_read_name", victim});
  EXPECT_EQ(same.exit_code, 1) << same.err;
  EXPECT_TRUE(test_support::readFile(victim) == reads) << "the input was overwritten";
  const std::string names = file("earlier.names.txt");
  test_support::writeFile(names, "earlier\n");
  ProgramResult refused = drive({"-i", bam(), "--algo", "Dedup", "--score_info", score, "--metrics",
                                 file("no/dir/m.txt"), "--output_dup_read_name", names});
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_EQ(test_support::readFile(names), "earlier\n");
  ProgramResult written = drive({"-i", bam(), "--algo", "Dedup", "--score_info", score,
                                 "--output_dup_read_name", names});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  EXPECT_EQ(lines(test_support::readFile(names)).size(), 9u);  // the nine names above

  // A metrics file that cannot be written ends the run naming it.
  ProgramResult full = collectAndDedup("full", {"--metrics", "/dev/full", file("full.bam")});
  EXPECT_EQ(full.exit_code, 255);
  EXPECT_NE(full.err.find("Dedup: Failed to write to file /dev/full, No space left on device\n"),
            std::string::npos)
      << full.err;
}

TEST_F(DedupRun, ForeignAndDamagedInputsAreNamedForWhatTheyAre) {
  const std::string score = file("named.score.gz");
  ASSERT_EQ(drive({"-i", bam(), "--algo", "LocusCollector", score}).exit_code, 0);
  // One line's flag field is no number; the file is still well formed.
  const std::string damaged = file("damaged.score.gz");
  run("gzip -dc '" + score + "' | sed '0,/;147;/s//;1x7;/' | bgzip -c > '" + damaged +
      "' && tabix -f -p vcf '" + damaged + "'");
  ASSERT_NE(run("gzip -dc '" + damaged + "'").find(";1x7;"), std::string::npos);
  const std::string metrics = file("named.metrics");
  ASSERT_EQ(drive({"-i", bam(), "--algo", "Dedup", "--score_info", score, "--metrics", metrics,
                   file("named.bam")})
                .exit_code,
            0);
  const std::string text = file("notes.txt");
  test_support::writeFile(text, "reads\tof\tsome\tkind\n");
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string line;
  } cases[] = {
      {{"-i", bam(), "--algo", "Dedup", "--score_info", damaged, file("n1.bam")}, 255,
       "Dedup: score info file " + damaged + " is in incorrect format or corrupted"},
      {{"--algo", "Dedup", "--merge", file("n2.m"), metrics}, 1,
       "Dedup: " + metrics + " is a finished metrics file, not a part file of a --shard run"},
      {{"--algo", "Dedup", "--merge", file("n3.m"), text}, 1,
       "Dedup: " + text + " is not a part file of a --shard run"},
      {{"-i", text, "--algo", "Dedup", "--score_info", score, file("n4.bam")}, 1,
       text + ": not a BAM or CRAM file"},
  };
  for (const Case& c : cases) {
    ProgramResult r = drive(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << c.line << "\n" << r.err;
    EXPECT_NE(("\n" + r.err).find("\n" + c.line + "\n"), std::string::npos) << r.err;
  }
  for (const char* out : {"n1.bam", "n2.m", "n3.m", "n4.bam"})
    EXPECT_FALSE(std::filesystem::exists(file(out))) << out;
}

TEST_F(DedupRun, MatesMissingFromTheScoreFileAreReported) {
  // Made with a larger pair distance, the file lacks S2's lines: Dedup
  // cannot pair those four reads, says so once, and leaves Q2 unmarked.
  const std::string score = file("thr.score.gz");
  ASSERT_EQ(drive({"-i", bam(), "--algo", "LocusCollector", "--pair_start_dist_thr", "6000", score})
                .exit_code,
            0);
  ProgramResult r = drive({"-i", bam(), "--algo", "Dedup", "--score_info", score, file("thr.bam")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("4 reads have a distant mate without a score line"), std::string::npos)
      << r.err;
  EXPECT_EQ(run("samtools view -f 0x400 '" + file("thr.bam") + "' | grep -c " + Q2 + " || true"),
            "0\n");
  ProgramResult good = collectAndDedup("good", {file("good.bam")});
  EXPECT_EQ(good.err.find("without a score line"), std::string::npos) << good.err;
}

// Distant mates on a small input of their own: a duplicate pair 8000 apart
// (D2 the copy), two pairs that share their first end but whose mates start
// apart (X1, X2: no duplicates, so the reduced score file leaves out their
// mates' lines), and a unique distant pair.
std::string distantMatesSam(const std::string& prefix) {
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:60000\n@RG\tID:rg\tSM:s\tLB:lib\n";
  std::vector<std::pair<int, std::string>> recs;
  auto pairAt = [&](const std::string& name, int a, int b, char qual) {
    for (bool first : {true, false}) {
      const int pos = first ? a : b, mate = first ? b : a, tlen = b + 50 - a;
      recs.push_back({pos, prefix + name + "\t" + (first ? "99" : "147") + "\tchr1\t" + std::to_string(pos) +
                               "\t60\t50M\t=\t" + std::to_string(mate) + "\t" +
                               std::to_string(first ? tlen : -tlen) + "\t" + std::string(50, 'A') + "\t" +
                               std::string(50, qual) + "\tRG:Z:rg"});
    }
  };
  pairAt("D1", 1001, 9001, 'I');
  pairAt("D2", 1001, 9001, '?');
  pairAt("X1", 2001, 12001, 'I');
  pairAt("X2", 2001, 14001, '?');
  pairAt("U1", 20001, 30001, 'I');
  std::stable_sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [pos, line] : recs) sam += line + "\n";
  return sam;
}

TEST_F(DedupRun, TheDocumentedPipelineWarnsOnlyOfLinesThatCouldChangeTheMarking) {
  auto makeBam = [&](const std::string& tag, const std::string& prefix) {
    const std::string sam = file(tag + ".sam"), out = file(tag + ".bam");
    test_support::writeFile(sam, distantMatesSam(prefix));
    run("samtools view -b -o '" + out + "' '" + sam + "' && samtools index '" + out + "'");
    return out;
  };
  const std::string in = makeBam("far", ""), other = makeBam("far_other", "other:");
  auto collect = [&](const std::string& input, const std::string& score, std::vector<std::string> extra) {
    std::vector<std::string> args = {"-i", input, "--algo", "LocusCollector"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(score);
    ProgramResult r = drive(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  };
  auto dedup = [&](const std::string& score, const std::string& out) {
    ProgramResult r = drive({"-i", in, "--algo", "Dedup", "--score_info", score, out});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.err;
  };
  auto marked = [&](const std::string& bam) { return run("samtools view -f 0x400 '" + bam + "' | cut -f1,2"); };

  collect(in, file("far.score.gz"), {});
  collect(in, file("far.full.score.gz"), {"--score_info_reduce", "0"});
  collect(other, file("far.other.score.gz"), {});
  // The reduced file leaves out the lines of X1's and X2's mates.
  EXPECT_EQ(run("gzip -dc '" + file("far.score.gz") + "' | grep -c ';X[12]$' || true"), "2\n");

  const std::string reduced = dedup(file("far.score.gz"), file("far.dedup.bam"));
  EXPECT_EQ(reduced.find("without a score line"), std::string::npos) << reduced;
  const std::string full = dedup(file("far.full.score.gz"), file("far.full.bam"));
  EXPECT_EQ(full.find("without a score line"), std::string::npos) << full;
  EXPECT_EQ(marked(file("far.dedup.bam")), "D2\t1123\nD2\t1171\n");
  EXPECT_EQ(marked(file("far.full.bam")), marked(file("far.dedup.bam")));

  // Another input's file has no line for D1's and D2's mates, which would
  // make the duplicate set; only those four reads are named.
  const std::string foreign = dedup(file("far.other.score.gz"), file("far.other.bam"));
  EXPECT_NE(foreign.find("4 reads have a distant mate without a score line"), std::string::npos) << foreign;
  EXPECT_EQ(marked(file("far.other.bam")), "");
}

}  // namespace
