// LocusCollector + Dedup against the samtools pipeline
//   samtools collate -O | samtools fixmate -m | samtools sort |
//   samtools markdup -s -d 100
// on simulated pairs with injected PCR and optical duplicates
// (scripts/simulate-duplicates; no QC-fail and no 0x400 reads in it).
//
// Designed differences, accounted for read by read below where the input
// can show them:
//  - tie-breaks: of equally scored pairs this system keeps the one whose
//    first end starts earliest, then the smallest place in the window; in
//    sets with tied best scores only the numbers of marked reads must agree;
//  - QC-fail reads are candidates here;
//  - an existing 0x400 stays here;
//  - secondary and supplementary reads are never marked here;
//  - optical duplicates are counted here only with --metrics, as points
//    minus single-linkage clusters per read group and tile;
//  - each library is a duplicate space of its own;
//  - a pair whose distant mate is missing from the score file is never
//    marked here;
//  - the library-size estimate is rounded to the nearest integer here.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "readdata/bam/bam_test_support.h"
#include "test_support.h"

using bamtest::lines;
using bamtest::run;

namespace {

const std::string kDriver = KORV_DRIVER_BIN;

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream in(line);
  std::string x;
  while (std::getline(in, x, '\t')) f.push_back(x);
  return f;
}

// One primary mapped read as the duplicate rules see it.
struct ReadView {
  int flag = 0;
  std::string contig, mateContig;
  long fivePrime = 0;
  bool reverse = false;
  int score = 0;
};

ReadView viewOf(const std::vector<std::string>& f) {
  ReadView v;
  v.flag = std::stoi(f[1]);
  v.contig = f[2];
  v.mateContig = f[6] == "=" ? f[2] : f[6];
  v.reverse = v.flag & 0x10;
  long pos = std::stol(f[3]) - 1, ref = 0, lead = 0, trail = 0;
  bool seenAligned = false;
  long n = 0;
  for (char c : f[5]) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      n = n * 10 + (c - '0');
      continue;
    }
    if (c == 'S') (seenAligned ? trail : lead) += n;
    if (c == 'M' || c == 'D' || c == 'N' || c == '=' || c == 'X') {
      ref += n;
      seenAligned = true;
    }
    n = 0;
  }
  v.fivePrime = v.reverse ? pos + ref - 1 + trail : pos - lead;
  for (char q : f[10])
    if (q - 33 >= 15) v.score += q - 33;
  return v;
}

// name/1 or name/2 -> marked, for every primary read.
std::map<std::string, bool> marks(const std::string& bam) {
  std::map<std::string, bool> out;
  for (const std::string& l : lines(run("samtools view -F 0x900 '" + bam + "'"))) {
    std::vector<std::string> f = fields(l);
    int flag = std::stoi(f[1]);
    out[f[0] + ((flag & 0x40) ? "/1" : "/2")] = flag & 0x400;
  }
  return out;
}

long metric(const std::string& text, const std::string& key) {
  size_t at = text.find(key + ": ");
  return at == std::string::npos ? -1 : std::stol(text.substr(at + key.size() + 2));
}

TEST(DedupOracle, AgreesWithSamtoolsMarkdupUpToTheDesignedDifferences) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bwa", "wgsim");
  TempDir dir;
  const std::string sim = dir.file("sim");
  run(std::string(KORV_SOURCE_DIR) + "/scripts/simulate-duplicates --ref-size " +
      (kSanitizedBuild ? "300000" : "1000000") + " --coverage 8 --threads 2 '" + sim + "' >/dev/null");
  const std::string in = sim + "/reads.bam", score = dir.file("score.gz");
  const std::string ours = dir.file("ours.bam"), metrics = dir.file("ours.metrics");
  ProgramResult lc = runProgram(kDriver, {"-t", "4", "-i", in, "--algo", "LocusCollector", score});
  ASSERT_EQ(lc.exit_code, 0) << lc.err;
  ProgramResult dd = runProgram(kDriver, {"-t", "4", "-i", in, "--algo", "Dedup", "--score_info",
                                          score, "--metrics", metrics, ours});
  ASSERT_EQ(dd.exit_code, 0) << dd.err;
  const std::string theirs = dir.file("theirs.bam"), stats = dir.file("theirs.txt");
  run("samtools collate -O '" + in + "' " + dir.file("collate") + " | samtools fixmate -m - - | "
      "samtools sort - | samtools markdup -s -d 100 -f '" + stats + "' - '" + theirs + "' 2>/dev/null");
  const std::string st = test_support::readFile(stats);

  std::map<std::string, bool> a = marks(ours), b = marks(theirs);
  ASSERT_EQ(a.size(), b.size());
  long ourPaired = 0, theirPaired = 0;
  for (const auto& [name, marked] : a) ourPaired += marked;
  for (const auto& [name, marked] : b) theirPaired += marked;
  ASSERT_GT(theirPaired, 1000);
  EXPECT_LE(std::labs(ourPaired - theirPaired), theirPaired / 100);
  EXPECT_EQ(theirPaired, metric(st, "DUPLICATE PAIR"));
  EXPECT_EQ(metric(st, "DUPLICATE SINGLE"), 0);

  // Duplicate sets as both tools define them here (one library, every
  // read paired and primary): both 5' ends with their strands.
  std::map<std::string, std::vector<std::string>> readsOf;  // name -> its two lines
  for (const std::string& l : lines(run("samtools view -F 0x900 '" + in + "'")))
    readsOf[fields(l)[0]].push_back(l);
  std::map<std::string, std::string> setOf;  // name -> set key
  std::map<std::string, std::vector<int>> scores;
  for (const auto& [name, two] : readsOf) {
    ASSERT_EQ(two.size(), 2u) << name;
    ReadView r1 = viewOf(fields(two[0])), r2 = viewOf(fields(two[1]));
    if ((r1.flag & 0x4) || (r2.flag & 0x4)) continue;
    std::string e1 = r1.contig + ":" + std::to_string(r1.fivePrime) + (r1.reverse ? "-" : "+");
    std::string e2 = r2.contig + ":" + std::to_string(r2.fivePrime) + (r2.reverse ? "-" : "+");
    std::string key = std::min(e1, e2) + "|" + std::max(e1, e2);
    setOf[name] = key;
    scores[key].push_back(r1.score + r2.score);
  }
  auto tied = [&](const std::string& key) {
    std::vector<int> s = scores[key];
    std::sort(s.rbegin(), s.rend());
    return s.size() >= 2 && s[0] == s[1];
  };
  std::map<std::string, std::pair<int, int>> tieCounts;
  int explained = 0;
  for (const auto& [read, marked] : a) {
    const std::string name = read.substr(0, read.size() - 2);
    if (!setOf.count(name)) continue;
    const std::string& key = setOf[name];
    if (marked != b[read]) {
      ASSERT_TRUE(tied(key)) << read << " differs outside a tie (set " << key << ")";
      ++explained;
    }
    if (tied(key)) {
      tieCounts[key].first += marked;
      tieCounts[key].second += b[read];
    }
  }
  for (const auto& [key, counts] : tieCounts)
    EXPECT_EQ(counts.first, counts.second) << "tie set " << key;
  EXPECT_GT(explained, 0);  // the simulation has exact ties

  // The injected copies.
  int copies = 0, copiesMarked = 0;
  for (const std::string& l : lines(test_support::readFile(sim + "/copies.tsv"))) {
    const std::string name = fields(l)[0];
    ++copies;
    copiesMarked += a[name + "/1"] && a[name + "/2"];
  }
  ASSERT_GT(copies, 500);
  EXPECT_GE(copiesMarked * 100, copies * 99) << copiesMarked << " of " << copies;

  // Metrics where the definitions agree; the estimate up to its rounding.
  std::vector<std::string> row = fields(lines(test_support::readFile(metrics))[1]);
  EXPECT_EQ(std::stol(row[6]) * 2, ourPaired);
  EXPECT_EQ(std::stol(row[7]) * 2, metric(st, "DUPLICATE PAIR OPTICAL"));
  EXPECT_LE(std::labs(std::stol(row[9]) - metric(st, "ESTIMATED_LIBRARY_SIZE")), 1);
  // Shards of another size give the same score file (every distant mate
  // written, so lines lie at many shard edges) and the same marks.
  for (const char* reduce : {"0", "1"}) {
    std::vector<std::string> scores;
    for (const char* param : {"1000000/1000", "20000/1000"}) {
      const std::string path = dir.file(std::string("s") + reduce + "_" + (param[0] == '2' ? "small" : "big") + ".gz");
      ProgramResult r = runProgram(kDriver, {"-t", "4", "--traverse_param", param, "-i", in, "--algo",
                                             "LocusCollector", "--pair_start_dist_thr", "300",
                                             "--score_info_reduce", reduce, path});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      scores.push_back(run("bgzip -dc '" + path + "'"));
    }
    EXPECT_EQ(scores[0], scores[1]) << "reduce " << reduce;
    EXPECT_GT(scores[0].size(), 10000u);
  }
  ProgramResult small = runProgram(kDriver, {"-t", "4", "--traverse_param", "20000/1000", "-i", in,
                                             "--algo", "Dedup", "--score_info", score, "--metrics",
                                             dir.file("small.metrics"), dir.file("small.bam")});
  ASSERT_EQ(small.exit_code, 0) << small.err;
  EXPECT_EQ(run("samtools view '" + dir.file("small.bam") + "'"), run("samtools view '" + ours + "'"));
  EXPECT_EQ(test_support::readFile(dir.file("small.metrics")), test_support::readFile(metrics));

  // samtools flagstat counts the reads the metrics call duplicates.
  EXPECT_NE(run("samtools flagstat '" + ours + "'").find(std::to_string(ourPaired) + " + 0 duplicates\n"),
            std::string::npos);
}

// The documented pipeline (LocusCollector, then Dedup, both with defaults)
// on simulations with what makes score lines matter: mates far away on the
// same contig and on the other contig, unmapped mates, split reads
// (supplementary, or secondary with bwa mem -M), and PCR copies whose
// second read lost bases at its 5' end, so that where it maps reverse its
// start stays while its end moves. The reduced score file must give no
// warning and the marks of the full one; another input's file must warn.
TEST(DedupSimulation, TheReducedScoreFileServesDedupWithoutAWarning) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bwa", "wgsim", "bgzip");
  TempDir dir;
  struct Case {
    const char* seed;
    const char* coverage;
    bool secondary;
  } cases[] = {{"11", "10", false}, {"12", "25", true}};
  std::vector<std::string> inputs;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("seed ") + c.seed + ", coverage " + c.coverage);
    const std::string sim = dir.file(std::string("sim") + c.seed);
    run(std::string(KORV_SOURCE_DIR) + "/scripts/simulate-duplicates --ref-size 150000 --coverage " +
        c.coverage + " --seed " + c.seed + " --pcr-dups 0.2 --far-mates 0.3 --unmapped-mates 0.03 "
        "--split-reads 0.05 --trim5 0.5 " + (c.secondary ? "--split-secondary " : "") +
        "--threads 2 '" + sim + "' >/dev/null");
    const std::string in = sim + "/reads.bam";
    inputs.push_back(in);
    // What the case is made to hold.
    auto count = [&](const std::string& flags, const std::string& awk) {
      return lines(run("samtools view " + flags + " '" + in + "' | awk '" + awk + "'")).size();
    };
    EXPECT_GT(count("-f 0x1 -F 0x90C", "$7 != \"=\" && $7 != \"*\""), 100u) << "mates on the other contig";
    EXPECT_GT(count("-f 0x1 -F 0x90C", "$7 == \"=\" && ($8 - $4 >= 600 || $4 - $8 >= 600)"), 100u)
        << "far mates";
    EXPECT_GT(count("-f 0x8 -F 0x4", "1"), 50u) << "unmapped mates";
    EXPECT_GT(count(c.secondary ? "-f 0x100" : "-f 0x800", "1"), 50u) << "split parts";

    const std::string score = sim + "/score.gz", full = sim + "/full.gz";
    for (const auto& [path, reduce] : {std::pair{score, "1"}, std::pair{full, "0"}}) {
      ProgramResult r = runProgram(kDriver, {"-t", "2", "-i", in, "--algo", "LocusCollector",
                                             "--score_info_reduce", reduce, path});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    const size_t reducedLines = lines(run("bgzip -dc '" + score + "'")).size();
    EXPECT_LT(reducedLines, lines(run("bgzip -dc '" + full + "'")).size());
    ProgramResult documented = runProgram(kDriver, {"-t", "2", "-i", in, "--algo", "Dedup", "--score_info",
                                                    score, sim + "/dedup.bam"});
    ASSERT_EQ(documented.exit_code, 0) << documented.err;
    EXPECT_EQ(documented.err.find("without a score line"), std::string::npos) << documented.err;
    ProgramResult everyLine = runProgram(kDriver, {"-t", "2", "-i", in, "--algo", "Dedup", "--score_info",
                                                   full, sim + "/full.bam"});
    ASSERT_EQ(everyLine.exit_code, 0) << everyLine.err;
    EXPECT_EQ(everyLine.err.find("without a score line"), std::string::npos) << everyLine.err;
    const std::string marked = run("samtools view -f 0x400 '" + sim + "/dedup.bam' | cut -f1,2");
    EXPECT_GT(lines(marked).size(), 500u);
    EXPECT_TRUE(marked == run("samtools view -f 0x400 '" + sim + "/full.bam' | cut -f1,2"));
  }
  // The other simulation's score file (the same contig names) lacks lines
  // this input's duplicates need.
  ProgramResult foreign = runProgram(kDriver, {"-t", "2", "-i", inputs[0], "--algo", "Dedup", "--score_info",
                                               dir.file("sim12/score.gz"), dir.file("foreign.bam")});
  ASSERT_EQ(foreign.exit_code, 0) << foreign.err;
  EXPECT_NE(foreign.err.find(" reads have a distant mate without a score line"), std::string::npos)
      << foreign.err;
}

}  // namespace
