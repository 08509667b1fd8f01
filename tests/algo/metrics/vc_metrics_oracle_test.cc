// CollectVCMetrics against bcftools on a simulated call set: three samples
// that share a reference, each called with Vorodazivu, merged with
// bcftools merge and given LowQual filters; dbSNP is part of the truth
// plus decoys (tests/data/metrics/make_vcm_dbsnp.py). Compared where the
// two definitions agree: counts of passing biallelic SNPs and indels, dbSNP
// SNP membership and Ti/Tv split by it (bcftools isec -c snps), per-sample
// het/hom-var ratios and allele-depth bias.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "readdata/bam/bam_test_support.h"
#include "test_support.h"

using bamtest::run;

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
    out.push_back(line.substr(at, tab - at));
  out.push_back(line.substr(at));
  return out;
}

// Rows of one metrics table by their first column ("" for the summary's
// one row), each a map from column name to value.
std::map<std::string, std::map<std::string, std::string>> table(const std::string& text,
                                                                bool keyed) {
  std::map<std::string, std::map<std::string, std::string>> rows;
  std::vector<std::string> lines = bamtest::lines(text);
  if (lines.empty()) return rows;
  const std::vector<std::string> header = splitTabs(lines[0]);
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    const std::vector<std::string> f = splitTabs(lines[i]);
    auto& row = rows[keyed ? f[0] : ""];
    for (size_t c = 0; c < header.size() && c < f.size(); ++c) row[header[c]] = f[c];
  }
  return rows;
}

std::string ratioText(double numerator, double denominator) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", denominator > 0 ? numerator / denominator : 0.0);
  return buf;
}

int64_t number(const std::string& text) { return std::stoll(text); }

class VcMetricsOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    const std::string d = dir_->path("");
    std::string cmd = "set -e; cd " + d + "; ";
    for (int s = 1; s <= 3; ++s) {
      const std::string n = std::to_string(s);
      cmd += std::string(KORV_SOURCE_DIR) + "/scripts/simulate-reads --ref-size " +
             (kSanitizedBuild ? "80000" : "300000") + " --coverage 12 --ref-seed 11 --seed " + n +
             " --sample S" + n + " --threads 2 sim" + n + " >/dev/null 2>&1; " + kDriver +
             " -t 2 -r sim1/ref.fa -i sim" + n + "/reads.bam --algo Vorodazivu s" + n +
             ".vcf.gz 2>/dev/null; ";
    }
    cmd += "bcftools merge s1.vcf.gz s2.vcf.gz s3.vcf.gz | bcftools filter -s LowQual -e "
           "'QUAL<60' -Oz -o calls.vcf.gz; tabix -p vcf calls.vcf.gz; "
           "python3 " + kData + "/metrics/make_vcm_dbsnp.py sim1/ref.fa db.vcf "
           "sim1/truth.vcf.gz sim2/truth.vcf.gz sim3/truth.vcf.gz; "
           "bgzip db.vcf; tabix -p vcf db.vcf.gz; "
           // The passing biallelic records, their SNPs, and those SNPs at /
           // not at a dbSNP SNP.
           "bcftools view -f PASS,. -m2 -M2 -Oz -o bi.vcf.gz calls.vcf.gz; tabix -p vcf bi.vcf.gz; "
           "bcftools view -v snps -Oz -o snps.vcf.gz bi.vcf.gz; tabix -p vcf snps.vcf.gz; "
           "bcftools isec -c snps -p isec snps.vcf.gz db.vcf.gz";
    run(cmd);
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools", "tabix", "bgzip", "bwa", "wgsim"); }

  static std::string path(const std::string& name) { return dir_->path(name); }

  // Our tables for `vcf` against the dbSNP file: the summary row and the
  // detail rows by sample.
  static void metrics(const std::string& vcf, std::map<std::string, std::string>& summary,
                      std::map<std::string, std::map<std::string, std::string>>& detail) {
    const std::string prefix = path(vcf + ".m");
    tables(vcf, prefix, {"-t", "4"});
    summary = table(test_support::readFile(prefix + ".variant_calling_summary_metrics"), false)[""];
    detail = table(test_support::readFile(prefix + ".variant_calling_detail_metrics"), true);
  }

  // Both tables of one run, one after the other.
  static std::string tables(const std::string& vcf, const std::string& prefix,
                            const std::vector<std::string>& driver) {
    std::vector<std::string> args = driver;
    args.insert(args.end(), {"-r", path("sim1/ref.fa"), "--algo", "CollectVCMetrics", "-v",
                             path(vcf), "-d", path("db.vcf.gz"), prefix});
    ProgramResult r = runProgram(kDriver, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return test_support::readFile(prefix + ".variant_calling_summary_metrics") +
           test_support::readFile(prefix + ".variant_calling_detail_metrics");
  }

  // A number bcftools prints: `awk` selects it from `command`'s output.
  static int64_t oracle(const std::string& command, const std::string& awk) {
    return std::stoll(run("cd " + path("") + " && " + command + " | awk -F'\\t' '" + awk + "'"));
  }

  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> VcMetricsOracle::dir_;

TEST_F(VcMetricsOracle, CallSetCountsAndTiTvMatchBcftools) {
  std::map<std::string, std::string> summary;
  std::map<std::string, std::map<std::string, std::string>> detail;
  metrics("calls.vcf.gz", summary, detail);
  ASSERT_FALSE(summary.empty());

  const std::string stats = "bcftools stats bi.vcf.gz";
  const int64_t snps = oracle(stats, "$1==\"SN\" && $3==\"number of SNPs:\" {print $4}");
  const int64_t indels = oracle(stats, "$1==\"SN\" && $3==\"number of indels:\" {print $4}");
  ASSERT_GT(snps, 300);
  ASSERT_GT(indels, 50);
  EXPECT_EQ(number(summary["TOTAL_SNPS"]), snps);
  EXPECT_EQ(number(summary["TOTAL_INDELS"]), indels);
  // The filter and the merge gave the set something to leave out.
  EXPECT_GT(number(summary["FILTERED_SNPS"]) + number(summary["FILTERED_INDELS"]), 0);

  // isec: 0002 holds the SNPs at a dbSNP SNP, 0000 the others.
  const int64_t inDb = oracle("grep -vc '^#' isec/0002.vcf", "{print $1}");
  EXPECT_EQ(number(summary["NUM_IN_DB_SNP"]), inDb);
  ASSERT_GT(inDb, 100);
  ASSERT_LT(inDb, snps);
  for (const auto& [part, column] : {std::pair<std::string, std::string>{"0002", "DBSNP_TITV"},
                                     {"0000", "NOVEL_TITV"}}) {
    const std::string s = "bcftools stats isec/" + part + ".vcf";
    const int64_t ts = oracle(s, "$1==\"TSTV\" {print $3}");
    const int64_t tv = oracle(s, "$1==\"TSTV\" {print $4}");
    EXPECT_EQ(summary[column], ratioText(ts, tv)) << column;
  }
}

TEST_F(VcMetricsOracle, PerSampleGenotypesAndDepthBiasMatchBcftools) {
  // Het and hom-var counts over passing biallelic records: SNPs (PSC) and
  // indels (PSI) together, as our counts take every variant type.
  std::map<std::string, std::string> summary;
  std::map<std::string, std::map<std::string, std::string>> detail;
  metrics("bi.vcf.gz", summary, detail);
  ASSERT_EQ(detail.size(), 3u);
  const std::string stats = "bcftools stats -s - bi.vcf.gz";
  int64_t refAll = 0, altAll = 0;
  for (const char* sample : {"S1", "S2", "S3"}) {
    SCOPED_TRACE(sample);
    const std::string s = std::string("$3==\"") + sample + "\"";
    const int64_t hets = oracle(stats, "$1==\"PSC\" && " + s + " {print $6}") +
                         oracle(stats, "$1==\"PSI\" && " + s + " {print $8 + $9}");
    const int64_t homs = oracle(stats, "$1==\"PSC\" && " + s + " {print $5}") +
                         oracle(stats, "$1==\"PSI\" && " + s + " {print $10 + $11}");
    ASSERT_GT(hets, 50);
    ASSERT_GT(homs, 20);
    EXPECT_EQ(detail[sample]["HET_HOMVAR_RATIO"], ratioText(hets, homs));

    // Depths of the heterozygous calls at passing biallelic SNPs.
    const std::string query = "bcftools query -s " + std::string(sample) +
                              " -f '[%GT\\t%AD\\n]' snps.vcf.gz";
    const std::string het = "$1==\"0/1\" || $1==\"0|1\" || $1==\"1|0\"";
    const int64_t ref = oracle(query, het + " {split($2, a, \",\"); r += a[1]} END {print r + 0}");
    const int64_t alt = oracle(query, het + " {split($2, a, \",\"); t += a[2]} END {print t + 0}");
    ASSERT_GT(ref + alt, 500);
    EXPECT_EQ(detail[sample]["SNP_REFERENCE_BIAS"], ratioText(ref, ref + alt));
    refAll += ref;
    altAll += alt;
  }
  EXPECT_EQ(summary["SNP_REFERENCE_BIAS"], ratioText(refAll, refAll + altAll));
}

// Shards of 20000 bases cut the contigs eight ways and windows of 1000
// put seams inside some records: the tables stay the same bytes.
TEST_F(VcMetricsOracle, SameTablesForAnyThreadsAndShards) {
  const std::string base = tables("calls.vcf.gz", path("t1"), {"-t", "1"});
  ASSERT_NE(base.find("S3\t"), std::string::npos);
  EXPECT_EQ(tables("calls.vcf.gz", path("t8"), {"-t", "8"}), base);
  EXPECT_EQ(tables("calls.vcf.gz", path("p20k"), {"-t", "8", "--traverse_param", "20000/1000"}),
            base);
}

}  // namespace
