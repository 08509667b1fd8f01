// The read metrics against samtools stats and against an independent count
// (tests/data/metrics/count_alignment_summary.py) on a seeded simulation:
// wgsim pairs from the reference and from a contig the reference lacks
// (unmapped reads), aligned with bwa mem and sorted; variant "plain" has
// no QC-failed, secondary or N bases, variant "marked" has them and
// adapter reads (tests/data/metrics/mark_reads.py).
//
// Designed differences, not compared: samtools counts QC-failed reads in
// "reads mapped" and "reads mapped and paired" (ours are PF only), and its
// "bases mapped (cigar)" counts inserted bases (compared on reads without
// insertions); a forward T over a reference C is no mismatch here.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include "readdata/bam/bam_test_support.h"
#include "support/random_fasta.h"
#include "test_support.h"

using bamtest::run;

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kScripts = KORV_TEST_DATA "/metrics/";

class MetricsOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test_support::missingTool({"samtools", "bwa", "wgsim"}).empty()) return;
    dir_ = std::make_unique<TempDir>();
    std::mt19937 rng(3);
    auto contig = [&](const char* name, int length) { return test_support::randomFastaRecord(rng, name, length); };
    const std::string ref = contig("s1", 200000) + contig("s2", 100000);
    dir_->write("ref.fa", ref);
    dir_->write("source.fa", ref + contig("s3", 20000));
    const std::string d = dir_->path() + "/";
    const int pairs = kSanitizedBuild ? 3000 : 20000;
    run("cd " + d + " && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null && wgsim -S 11 -N " +
        std::to_string(pairs) + " -1 100 -2 100 -e 0.01 -r 0.001 source.fa r1.fq r2.fq >/dev/null && "
        "bwa mem -t 2 -R '@RG\\tID:rg\\tSM:s' ref.fa r1.fq r2.fq 2>/dev/null > aligned.sam");
    for (const auto& [name, options] :
         std::map<std::string, std::string>{{"plain", "--quals-only"}, {"marked", ""}})
      run("cd " + d + " && python3 " + kScripts + "mark_reads.py " + options +
          " < aligned.sam | samtools sort -o " + name + ".bam - 2>/dev/null && samtools index " +
          name + ".bam");
    // The plain reads without insertions, for the aligned bases.
    run("cd " + d + " && samtools view -h plain.bam | awk '/^@/ || $6 !~ /I/' | "
        "samtools view -b -o noins.bam - && samtools index noins.bam");
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools", "bwa", "wgsim"); }

  static std::string path(const std::string& name) { return dir_->path(name); }

  // Runs the three algos on one variant; returns the report of `algo`.
  static std::string report(const std::string& variant, const std::string& algo) {
    const std::string out = path(variant + "." + algo);
    if (!std::ifstream(out)) {
      ProgramResult r = runProgram(kDriver, {"-t", "3", "-r", path("ref.fa"), "-i",
                                             path(variant + ".bam"), "--algo", algo, out});
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    return test_support::readFile(out);
  }

  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> MetricsOracle::dir_;

// Lines as tab-separated fields (a last empty field dropped).
std::vector<std::vector<std::string>> table(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : bamtest::lines(text)) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
    rows.push_back(f);
  }
  return rows;
}

// The alignment summary (or a table of the same shape): category ->
// column -> text.
std::map<std::string, std::map<std::string, std::string>> byCategory(const std::string& text) {
  const size_t blank = text.find("\n\n");
  auto rows = table(blank == std::string::npos ? text : text.substr(0, blank + 1));
  std::map<std::string, std::map<std::string, std::string>> out;
  for (size_t i = 1; i < rows.size(); ++i)
    for (size_t c = 1; c < rows[i].size() && c < rows[0].size(); ++c)
      out[rows[i][0]][rows[0][c]] = rows[i][c];
  return out;
}

// "SN" values of samtools stats by name, and its FFQ/LFQ rows.
struct Stats {
  std::map<std::string, std::string> sn;
  std::vector<std::vector<int64_t>> ffq, lfq;  // per cycle: count per quality
};

Stats samtoolsStats(const std::string& bam) {
  Stats s;
  for (const auto& f : table(run("samtools stats " + bam))) {
    if (f.size() >= 3 && f[0] == "SN") s.sn[f[1].substr(0, f[1].size() - 1)] = f[2];
    if (f.size() >= 2 && (f[0] == "FFQ" || f[0] == "LFQ")) {
      std::vector<int64_t> counts;
      for (size_t i = 2; i < f.size(); ++i) counts.push_back(std::stoll(f[i]));
      (f[0] == "FFQ" ? s.ffq : s.lfq).push_back(counts);
    }
  }
  return s;
}

int64_t number(const std::string& text) { return std::stoll(text); }

TEST_F(MetricsOracle, AlignmentSummaryAgainstSamtoolsStats) {
  for (const char* variant : {"plain", "marked"}) {
    SCOPED_TRACE(variant);
    Stats s = samtoolsStats(path(std::string(variant) + ".bam"));
    auto ours = byCategory(report(variant, "AlignmentStat"));
    ASSERT_TRUE(ours.count("PAIR"));
    const auto& pair = ours["PAIR"];
    EXPECT_EQ(ours.count("UNPAIRED"), 0u);
    EXPECT_EQ(number(pair.at("TOTAL_READS")), number(s.sn["raw total sequences"]));
    EXPECT_EQ(number(pair.at("PF_READS")),
              number(s.sn["raw total sequences"]) - number(s.sn["reads QC failed"]));
    char length[32];
    std::snprintf(length, sizeof length, "%f", std::stod(s.sn["average length"]));
    EXPECT_EQ(pair.at("MEAN_READ_LENGTH"), length);
    if (std::string(variant) == "plain") {
      EXPECT_EQ(number(pair.at("PF_READS_ALIGNED")), number(s.sn["reads mapped"]));
      EXPECT_EQ(number(pair.at("READS_ALIGNED_IN_PAIRS")), number(s.sn["reads mapped and paired"]));
    }
  }
  Stats noIns = samtoolsStats(path("noins.bam"));
  EXPECT_EQ(number(byCategory(report("noins", "AlignmentStat"))["PAIR"].at("PF_ALIGNED_BASES")),
            number(noIns.sn["bases mapped (cigar)"]));
}

TEST_F(MetricsOracle, AlignmentSummaryAgainstAnIndependentCount) {
  for (const char* variant : {"plain", "marked"}) {
    SCOPED_TRACE(variant);
    auto theirs = byCategory(run("samtools view " + path(std::string(variant) + ".bam") +
                                 " | python3 " + kScripts + "count_alignment_summary.py " +
                                 path("ref.fa")));
    auto ours = byCategory(report(variant, "AlignmentStat"));
    ASSERT_FALSE(theirs.empty());
    for (const auto& [category, columns] : theirs)
      for (const auto& [column, value] : columns)
        EXPECT_EQ(ours[category][column], value) << category << " " << column;
  }
  // The marked variant has adapter reads: the comparison is not of zeros.
  EXPECT_NE(byCategory(report("marked", "AlignmentStat"))["PAIR"]["PCT_ADAPTER"], "0.000000");
}

// Equal-length reads: cycle c of the first block is the mean of samtools'
// FFQ row c, cycle n + c that of LFQ row c; the quality counts are the
// column sums of both.
TEST_F(MetricsOracle, QualitiesAgainstSamtoolsStats) {
  Stats s = samtoolsStats(path("plain.bam"));
  ASSERT_FALSE(s.ffq.empty());
  std::vector<std::string> expected = {"CYCLE\tMEAN_QUALITY\t"};
  std::vector<int64_t> perQuality;
  const size_t n = s.ffq.size();
  for (const auto* block : {&s.ffq, &s.lfq}) {
    for (size_t c = 0; c < block->size(); ++c) {
      double sum = 0, count = 0;
      const std::vector<int64_t>& row = (*block)[c];
      if (perQuality.size() < row.size()) perQuality.resize(row.size(), 0);
      for (size_t q = 0; q < row.size(); ++q) {
        sum += static_cast<double>(q) * row[q];
        count += row[q];
        perQuality[q] += row[q];
      }
      char line[64];
      std::snprintf(line, sizeof line, "%zu\t%f\t", (block == &s.ffq ? 0 : n) + c + 1, sum / count);
      expected.push_back(line);
    }
  }
  std::vector<std::string> mq = bamtest::lines(report("plain", "MeanQualityByCycle"));
  mq.resize(std::min(mq.size(), expected.size()));
  EXPECT_EQ(mq, expected);

  std::vector<std::string> qd = {"QUALITY\tCOUNT_OF_Q\t"};
  for (size_t q = 0; q < perQuality.size(); ++q)
    if (perQuality[q]) qd.push_back(std::to_string(q) + "\t" + std::to_string(perQuality[q]) + "\t");
  std::vector<std::string> ours = bamtest::lines(report("plain", "QualDistribution"));
  ours.resize(std::min(ours.size(), qd.size()));
  EXPECT_EQ(ours, qd);
}

}  // namespace
