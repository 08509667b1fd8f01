// Every header that records the run's command line stays readable when a
// word of it holds a tab or a newline: the input and output names below
// hold both (the reference's too, which a VCF header also names). The
// header reads back in samtools or bcftools with its records, and records
// the names with a blank for each control character.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/onco/somatic_fixture.h"

namespace somatictest {
namespace {

namespace fs = std::filesystem;

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kOdd = "a\tb\nc";     // in every name below
const std::string kRecorded = "a b c";  // as a header records it

std::string shq(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

TEST(RecordedCommandLine, TabsAndNewlinesInNamesKeepEveryHeaderReadable) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const SomaticGenome& g = genome();
  TempDir d;
  // The inputs under names holding the odd characters, with their indexes.
  const std::string ref = d.path("ref" + kOdd + ".fa"), tumour = d.path("t" + kOdd + ".bam"),
                    normal = d.path("n" + kOdd + ".bam");
  for (const auto& [link, to] : std::vector<std::pair<std::string, std::string>>{
           {ref, g.ref}, {ref + ".fai", g.ref + ".fai"}, {tumour, g.tumorBam}, {tumour + ".bai", g.tumorBam + ".bai"},
           {normal, g.normalBam}, {normal + ".bai", g.normalBam + ".bai"}})
    fs::create_symlink(to, link);
  const std::string score = d.path("score.gz");
  ASSERT_EQ(runProgram(kDriver, {"-i", g.tumorBam, "--algo", "LocusCollector", score}).exit_code, 0);
  const std::string gvcf = d.path("t.g.vcf.gz");
  ASSERT_EQ(runProgram(kDriver, {"-r", g.ref, "-i", g.tumorBam, "--algo", "Vorodazivu", "--emit_mode", "gvcf", gvcf})
                .exit_code,
            0);
  const std::vector<std::string> samples = {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
  struct Case {
    const char* what;
    std::vector<std::string> algo;  // after --algo; the output last
    std::string file;               // the file whose header is read
    // Reads or variants: the command line is in the header's @PG line of
    // the algo, or its KorvantaCommandLine line; with the algo's words (the
    // output's name) or the driver's only.
    bool alignments;
    bool algoWords = true;
    int reads = 1;  // 0: none, 1: the tumour's, 2: the normal's too
  };
  const std::string out = d.path("o" + kOdd);
  const std::vector<Case> cases = {
      {"BAM", {"ReadWriter", out + ".bam"}, out + ".bam", true},
      {"CRAM", {"ReadWriter", out + ".cram"}, out + ".cram", true},
      {"deduplicated BAM", {"Dedup", "--score_info", score, out + ".d.bam"}, out + ".d.bam", true},
      {"realigned BAM", {"Realigner", out + ".r.bam"}, out + ".r.bam", true},
      {"split BAM", {"RNASplitReadsAtJunction", out + ".s.bam"}, out + ".s.bam", true},
      {"evidence BAM", {"TNsv", samples[0], samples[1], samples[2], samples[3], out}, out + ".bam", true, false, 2},
      {"VCF", {"Genotyper", out + ".vcf"}, out + ".vcf", false},
      {"GVCF", {"Vorodazivu", "--emit_mode", "gvcf", out + ".g.vcf.gz"}, out + ".g.vcf.gz", false},
      {"joint VCF", {"DEREdudid", "-v", gvcf, out + ".j.vcf.gz"}, out + ".j.vcf.gz", false, true, 0},
      {"somatic VCF", {"TNsnv", samples[0], samples[1], samples[2], samples[3], out + ".tn.vcf.gz"},
       out + ".tn.vcf.gz", false, true, 2},
      {"somatic assembly VCF",
       {"VUvizedaduve", samples[0], samples[1], samples[2], samples[3], out + ".vu.vcf.gz"}, out + ".vu.vcf.gz",
       false, true, 2},
      {"combined somatic VCF",
       {"Mutaris", samples[0], samples[1], samples[2], samples[3], "--disable_detector", "sv", out + ".mu.vcf.gz"},
       out + ".mu.vcf.gz", false, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> words = {"-t", "2", "-r", ref};
    if (c.reads > 0) words.insert(words.end(), {"-i", tumour});
    if (c.reads > 1) words.insert(words.end(), {"-i", normal});
    words.push_back("--algo");
    words.insert(words.end(), c.algo.begin(), c.algo.end());
    const ProgramResult r = runProgram(kDriver, words);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (r.exit_code != 0) continue;
    const bool reads = c.alignments;
    const std::string reader =
        reads ? "samtools view -H --no-PG -T " + shq(g.ref) + " " : "bcftools view -h --no-version ";
    const std::string recordedIn =
        reads ? "@PG\tID:korvanta-" + c.algo[0] + "\t" : "##KorvantaCommandLine." + c.algo[0] + "=";
    int code = -1;
    const std::string header = test_support::runCommand(reader + shq(c.file), &code);
    EXPECT_EQ(code, 0) << "the header of " << c.file << " does not read back:\n" << header;
    std::vector<std::string> recorded;
    for (const std::string& line : callertest::lines(header))
      if (line.starts_with(recordedIn)) recorded.push_back(line);
    EXPECT_EQ(recorded.size(), 1u) << header;
    if (recorded.size() != 1) continue;
    // The driver's words, and the algo's.
    EXPECT_NE(recorded[0].find(" -r " + d.path("ref" + kRecorded + ".fa") +
                               (c.reads > 0 ? " -i " + d.path("t" + kRecorded + ".bam") : "")),
              std::string::npos)
        << recorded[0];
    if (c.algoWords) {
      EXPECT_NE(recorded[0].find(" " + d.path("o" + kRecorded)), std::string::npos) << recorded[0];
    }
    if (!reads) {
      EXPECT_NE(header.find("\n##reference=file://" + d.path("ref" + kRecorded + ".fa") + "\n"), std::string::npos)
          << header;
    }
    // The records read as well.
    test_support::runCommand((reads ? "samtools view -c -T " + shq(g.ref) + " " : "bcftools view -H ") + shq(c.file) +
                                 " >/dev/null",
                             &code);
    EXPECT_EQ(code, 0) << "the records of " << c.file << " do not read back";
  }
}

}  // namespace
}  // namespace somatictest
