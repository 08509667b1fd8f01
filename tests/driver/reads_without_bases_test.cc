// Mapped reads stored without bases (SEQ "*") through every algo that reads
// bases, on reads that cross the seams of 1000-base shards: such a read
// has no base or quality at any offset of its CIGAR, so an algo's output
// never depends on the bytes beside its record. What each algo makes of
// them is checked against an invariant: the counting algos give what they
// give without those reads; the writers pass them through as they came;
// every algo gives one output whether or not a seam cuts the reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bam_test_support.h"
#include "test_support.h"

using bamtest::run;

namespace {

const std::string kDriver = KORV_DRIVER_BIN;

class ReadsWithoutBases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    run("cd " + dir_->path() + " && python3 " KORV_TEST_DATA "/unsequenced/make_fixture.py . && "
        "samtools faidx ref.fa && samtools sort -o reads.bam reads.sam 2>/dev/null && "
        "samtools index reads.bam && samtools view -h reads.bam | awk '/^@/ || $10 != \"*\"' | "
        "samtools view -b -o sequenced.bam - && samtools index sequenced.bam && "
        "for v in population genotypes known; do bgzip -f $v.vcf && tabix -p vcf $v.vcf.gz; "
        "done");
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools", "bgzip", "tabix"); }

  static std::string path(const std::string& name) { return dir_->path(name); }

  // The comparable text of an output: the records of a BAM or CRAM, the
  // data lines of a VCF or score file, the lines of a table.
  static std::string text(const std::string& file) {
    if (file.ends_with(".bam") || file.ends_with(".cram"))
      return run("samtools view -T " + path("ref.fa") + " '" + file + "'");
    if (file.ends_with(".gz")) return run("bgzip -dc '" + file + "' | grep -v '^#' || true");
    return run("grep -v '^#' '" + file + "' || true");
  }

  static std::unique_ptr<TempDir> dir_;
};

// "" when the outputs are equal, else the first line where they part.
std::string firstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t k = 0; k < std::max(a.size(), b.size()); ++k) {
    const std::vector<std::string> la = bamtest::lines(k < a.size() ? a[k] : ""),
                                   lb = bamtest::lines(k < b.size() ? b[k] : "");
    for (size_t i = 0; i < std::max(la.size(), lb.size()); ++i) {
      const std::string x = i < la.size() ? la[i] : "(none)", y = i < lb.size() ? lb[i] : "(none)";
      if (x != y)
        return "output " + std::to_string(k) + " line " + std::to_string(i + 1) + ":\n  " + x +
               "\n  " + y;
    }
  }
  return "";
}
std::unique_ptr<TempDir> ReadsWithoutBases::dir_;

TEST_F(ReadsWithoutBases, EveryAlgoThatReadsBases) {
  enum Invariant {
    kShardsOnly,    // the same output whole and cut at seams
    kAsWithout,     // and the output of the input without those reads
    kPassedThrough  // and those records come out as they went in
  };
  struct Case {
    std::string tag;
    std::vector<std::string> words;  // "@" stands for the output's folder
    std::vector<std::string> outputs;
    Invariant invariant;
  } cases[] = {
      {"cov", {"--algo", "CoverageMetrics", "--print_base_counts", "@cov"}, {"cov"}, kAsWithout},
      {"covonce", {"--algo", "CoverageMetrics", "--count_type", "1", "@covonce"}, {"covonce"},
       kAsWithout},
      {"covdel", {"--algo", "CoverageMetrics", "--include_del", "@covdel"}, {"covdel"},
       kShardsOnly},
      {"cont",
       {"--algo", "ContaminationAssessment", "--pop_vcf", path("population.vcf.gz"),
        "--genotype_vcf", path("genotypes.vcf.gz"), "--min_basecount", "1", "--min_bq", "0",
        "--base_report", "@contrep", "@cont"},
       {"cont", "contrep"},
       kAsWithout},
      {"qualcal", {"--algo", "QualCal", "-k", path("known.vcf.gz"), "@recal.table"},
       {"recal.table"}, kAsWithout},
      {"metrics",
       {"--algo", "AlignmentStat", "@as", "--algo", "MeanQualityByCycle", "@mq", "--algo",
        "QualDistribution", "@qd", "--algo", "GCBias", "--summary", "@gcs", "@gc", "--algo",
        "InsertSizeMetricAlgo", "@is", "--algo", "HsMetricAlgo", "--targets_list",
        path("targets.interval_list"), "--baits_list", path("targets.interval_list"), "@hs"},
       {"as", "mq", "qd", "gcs", "gc", "is", "hs"},
       kShardsOnly},
      {"score", {"--algo", "LocusCollector", "--fun", "score_info", "@score.txt.gz"},
       {"score.txt.gz"}, kShardsOnly},
      {"dedup", {"--algo", "Dedup", "--score_info", "@score.txt.gz", "@dedup.bam"}, {"dedup.bam"},
       kPassedThrough},
      {"bam", {"-q", "@recal.table", "--algo", "ReadWriter", "@recal.bam"}, {"recal.bam"},
       kPassedThrough},
      {"cram", {"--algo", "ReadWriter", "@out.cram"}, {"out.cram"}, kShardsOnly},
      {"realign", {"--algo", "Realigner", "-k", path("known.vcf.gz"), "@realigned.bam"},
       {"realigned.bam"}, kPassedThrough},
      {"rnasplit", {"--algo", "RNASplitReadsAtJunction", "--reassign_mapq", "255:60", "@split.bam"},
       {"split.bam"}, kPassedThrough},
      {"genotyper", {"--algo", "Genotyper", "--var_type", "both", "@gt.vcf"}, {"gt.vcf"},
       kAsWithout},
      {"vorodazivu", {"--algo", "Vorodazivu", "--emit_mode", "gvcf", "@vz.g.vcf"}, {"vz.g.vcf"},
       kAsWithout},
  };
  // Whole on one thread, then cut at c1:1000 and c1:2000, where the reads
  // without bases lie across the seam.
  const std::vector<std::vector<std::string>> layouts = {
      {"-t", "1"}, {"-t", "3", "--traverse_param", "1000/100"}};
  auto drive = [](const Case& c, const std::string& input, const std::vector<std::string>& layout,
                  const std::string& folder) {
    run("mkdir -p " + path(folder));
    std::vector<std::string> args = {"-r", path("ref.fa"), "-i", path(input)};
    args.insert(args.end(), layout.begin(), layout.end());
    for (const std::string& w : c.words)
      args.push_back(w[0] == '@' ? path(folder + "/" + w.substr(1)) : w);
    ProgramResult r = runProgram(kDriver, args);
    EXPECT_EQ(r.exit_code, 0) << c.tag << " " << folder << "\n" << r.err;
    std::vector<std::string> texts;
    for (const std::string& out : c.outputs) texts.push_back(text(path(folder + "/" + out)));
    return texts;
  };
  // The fields of the records without bases that a pass leaves alone:
  // name, position, CIGAR, SEQ and QUAL.
  auto unsequenced = [](const std::string& file) {
    return run("samtools view -T " + path("ref.fa") + " '" + file +
               "' | awk '$10 == \"*\"' | cut -f1,4,6,10,11 | sort");
  };
  for (const Case& c : cases) {
    const std::vector<std::string> whole = drive(c, "reads.bam", layouts[0], "whole");
    const std::vector<std::string> cut = drive(c, "reads.bam", layouts[1], "cut");
    EXPECT_EQ(firstDifference(whole, cut), "") << c.tag << ": whole, cut at seams";
    if (c.invariant == kAsWithout) {
      EXPECT_EQ(firstDifference(cut, drive(c, "sequenced.bam", layouts[1], "without")), "")
          << c.tag << ": with, without those reads";
    }
    if (c.invariant == kPassedThrough) {
      const std::string in = unsequenced(path("reads.bam"));
      EXPECT_EQ(std::count(in.begin(), in.end(), '\n'), 34) << in;
      EXPECT_EQ(unsequenced(path("cut/" + c.outputs[0])), in) << c.tag;
    }
  }
}

}  // namespace
