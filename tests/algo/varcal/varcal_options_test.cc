// VarCal's command line through the real driver: every refusal with its
// exact text and exit 1, the accepted spellings, help and the algo list.

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "algo/varcal/recal/varcal_fixture.h"

namespace {

using namespace varcaltest;

// Starts the real driver with good and bad command lines and judges it by exit code and standard
// error. The suite shares one set of one-record files, made once, and tests build their words with
// with() and start the driver through run(). Exit code 1 stands for a refused option, so a run
// that gets further and then fails to train still counts as accepted. If bgzip or tabix is
// missing, the files are not made and SetUp skips each test before it can use the null directory.
// The help test stands outside the fixture and needs neither tool.
class VarCalOptions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test_support::missingTool({"bgzip", "tabix"}).empty()) return;
    dir = new TempDir();
    ref = writeReference(*dir);
    // The single site lies at position 100, inside c1 even when the header gives that contig a
    // length of 999, so only the contig lines can cause a refusal.
    const std::string site = "c1\t100\t.\tA\tG\t50\tPASS\tQD=1\n";
    calls = writeVcf(*dir, "calls.vcf", site);
    truth = writeVcf(*dir, "truth.vcf", site);
    // A contig the reference lacks: refused for the input (strict), let
    // through for a resource.
    std::string header = kHeader;
    // The insertion works on a copy, so `header` is still the plain one when its c1 length is
    // changed below.
    extraContig = writeVcf(*dir, "extra.vcf", site,
                           std::string(header).insert(header.find("#CHROM"), "##contig=<ID=c3,length=10>\n"));
    // A contig of another length: refused for both.
    header.replace(header.find("length=2000"), 11, "length=999");
    otherLength = writeVcf(*dir, "other.vcf", site, header);
  }
  static void TearDownTestSuite() { delete dir; }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix"); }

  // The driver words, "--algo VarCal", then `algo`.
  static ProgramResult run(const std::vector<std::string>& driver, const std::vector<std::string>& algo) {
    // The reference is left to the caller's driver words, which lets a case drop it and meet the
    // "missing reference" refusal.
    std::vector<std::string> args = driver;
    args.insert(args.end(), {"--algo", "VarCal"});
    args.insert(args.end(), algo.begin(), algo.end());
    return runDriver(args);
  }
  // A complete command with `extra` words put before the output; an option
  // of the command that takes one value (-v, --tranches_file) given in
  // `extra` takes the place of the command's.
  static std::vector<std::string> with(const std::vector<std::string>& extra) {
    // The base already holds one complete resource pair and the annotation QD. A further
    // --resource therefore adds to the first, and a second QD is a duplicate.
    std::vector<std::string> w = test_support::wordsWith(
        {"-v", calls, "--resource", truth, "--resource_param", "t,training=true,truth=true,prior=12", "--annotation",
         "QD", "--tranches_file", dir->file("out.tranches")},
        extra, {"-v", "--tranches_file"});
    // The output is the one positional word and comes last, so a case that passes an output in
    // `extra` ends up with two and is refused.
    w.push_back(dir->file("recal.vcf.gz"));
    return w;
  }

  static TempDir* dir;
  static std::string ref, calls, truth, extraContig, otherLength;
};

TempDir* VarCalOptions::dir = nullptr;
std::string VarCalOptions::ref, VarCalOptions::calls, VarCalOptions::truth, VarCalOptions::extraContig,
    VarCalOptions::otherLength;

TEST_F(VarCalOptions, RefusalsAreExactAndExitOne) {
  const std::string out = dir->file("recal.vcf.gz"), tr = dir->file("out.tranches");
  // Shared by three cases: two resources in a row, parameters before any resource, and a last
  // resource left without parameters.
  const std::string pair = "VarCal: --resource_param need follow --resource";
  const std::vector<std::string> r = {"-r", ref};
  // Cases built by with() spoil one thing in a complete command. Those listing bare words leave
  // out several pieces and so pin the order of the checks: "-v calls out" lacks resources,
  // tranches file and annotation, yet only the resources are reported.
  struct Case {
    std::vector<std::string> driver, algo;
    // The offending value is repeated as typed, such as 100.5 or 3x. For min_iter, 3000000000 is
    // above INT_MAX (2147483647) and the text gives the bounds; the srand value of twenty nines
    // does not fit 64 bits and its text gives none.
    std::string message;
  } cases[] = {
      {r, with({"--no_such", "1"}), "VarCal: unknown option"},
      {r, with({"-x"}), "VarCal: unknown option"},
      {r, with({"--var_type", "MNP"}), "VarCal: Invalid var_type value MNP: --var_type takes SNP, INDEL or BOTH"},
      {r, with({"--resource", truth, "--resource", truth, "--resource_param", "a,known=true"}), pair},
      {r, {"--resource_param", "a,known=true", "-v", calls, "--annotation", "QD", "--tranches_file", tr, out}, pair},
      {r, with({"--resource", truth}), pair},
      {r, with({"--annotation", "QD"}), "VarCal: --annotation QD duplicated"},
      {r, with({"--tranche", "100.5"}), "VarCal: tranche val 100.5 is out of range [0.000000, 100.000000]"},
      {r, with({"--tranche", "-0.1"}), "VarCal: tranche val -0.1 is out of range [0.000000, 100.000000]"},
      {r, with({"--max_gaussians", "0"}), "VarCal: max_gaussians val 0 is out of range [1, INT_MAX]"},
      {r, with({"--max_neg_gaussians", "0"}), "VarCal: max_neg_gaussians val 0 is out of range [1, INT_MAX]"},
      {r, with({"--partsize", "0"}), "VarCal: partsize val 0 is out of range [1, INT_MAX]"},
      {r, with({"--max_mq", "-1"}), "VarCal: max_mq val -1 is out of range [0.000000, DOUBLE_MAX]"},
      {r, with({"--std_thresh", "-1"}), "VarCal: std_thresh val -1 is out of range [0.000000, DOUBLE_MAX]"},
      {r, with({"--max_iter", "0"}), "VarCal: max_iter val 0 is out of range [1, INT_MAX]"},
      {r, with({"--iter_for_marginal", "0"}), "VarCal: iter_for_marginal val 0 is out of range [1, INT_MAX]"},
      {r, with({"--plot_sample_size", "-1"}), "VarCal: plot_sample_size val -1 is out of range [0, INT_MAX]"},
      {r, with({"--plot_simu_steps", "-1"}), "VarCal: plot_simu_steps val -1 is out of range [0, INT_MAX]"},
      {r, with({"--plot_file", dir->file("p.txt"), "--plot_sample_size", "0"}),
       "VarCal: --plot_file needs a --plot_sample_size above 0"},
      {r, with({"--kmeans_iter", "3x"}), "VarCal: Invalid kmeans_iter value 3x"},
      {r, with({"--min_iter", "3000000000"}), "VarCal: min_iter val 3000000000 is out of range [0, INT_MAX]"},
      {r, with({"--srand", "99999999999999999999"}), "VarCal: srand val 99999999999999999999 is out of range"},
      {r, with({"--shrinkage", "abc"}), "VarCal: Invalid shrinkage value abc"},
      {r, with({"--all_poly", "yes"}), "VarCal: Invalid all_poly value yes"},
      // Resource parameters are checked as they are read.
      {r, with({"--resource", truth, "--resource_param", "hapmap"}),
       "VarCal: Failed to parse training data source hapmap"},
      {r, with({"--resource", truth, "--resource_param", "hapmap,training=yes"}),
       "VarCal: Invalid training value yes"},
      {r, with({"--resource", truth, "--resource_param", "hapmap,prior=high"}), "VarCal: Invalid prior value high"},
      // The missing pieces, in the order they are checked.
      {r, {"-v", calls, "--resource", truth, "--resource_param", "t,known=true"}, "VarCal: missing output file"},
      {r, with({out}), "VarCal: extra argument after output"},
      {{}, with({}), "VarCal: missing reference"},
      {r, {"--annotation", "QD", out}, "VarCal: missing input vcf file"},
      {r, {"-v", calls, out}, "VarCal: missing options --resource and --resource_param"},
      {r, {"-v", calls, "--resource", truth, "--resource_param", "t,known=true", out},
       "VarCal: missing option --tranches_file"},
      {r, {"-v", calls, "--resource", truth, "--resource_param", "t,known=true", "--tranches_file", tr, out},
       "VarCal: missing option --annotation"},
      {r, with({"-v", extraContig}), "VarCal: Contigs in vcf " + extraContig + " are not compatible with reference"},
      {r, with({"--resource", otherLength, "--resource_param", "o,known=true"}),
       "VarCal: Contigs in vcf " + otherLength + " are not compatible with reference"},
      {r, with({"--tranches_file", out}), "VarCal: output " + out + " is also written by VarCal"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after one fails; the expected message
  // identifies the case.
  for (const Case& c : cases) {
    const ProgramResult result = run(c.driver, c.algo);
    EXPECT_EQ(result.exit_code, 1) << c.message << "\n" << result.err;
    // Only the last non-empty line is compared, so the driver may print other lines first, but the
    // refusal must end the output.
    EXPECT_EQ(lastLine(result.err), c.message);
  }
}

// The cases cover values in any letter case, an explicit max_gaussians winning over the INDEL
// default of 4, annotation names that differ only in case and are not duplicates, a negative prior
// and seed, an empty filter item, and both tranche limits, 0 and 100, as allowed values.
TEST_F(VarCalOptions, AcceptedSpellings) {
  struct Case {
    // Needs at least two words, because the failure text prints the first two.
    std::vector<std::string> words;
    std::string expect;  // a line the run prints
  } cases[] = {
      {{"--var_type", "both"}, "maxGaussians = 8\n"},
      {{"--var_type", "InDel"}, "maxGaussians = 4\n"},
      {{"--var_type", "INDEL", "--max_gaussians", "3"}, "maxGaussians = 3\n"},
      {{"--annotation", "MQ", "--annotation", "mq"}, "data size = 1\n"},
      {{"--resource", extraContig, "--resource_param", "x,known=True,prior=-3"}, "known = 1"},
      {{"--ignore_input_filters", ".,,LowQual", "--tranche", "0", "--tranche", "100", "--srand", "-5"},
       "data size = 1\n"},
  };
  for (const Case& c : cases) {
    // Accepted: past the options (one record cannot train a model).
    const ProgramResult result = run({"-r", ref}, with(c.words));
    EXPECT_NE(result.exit_code, 1) << c.words[0] << " " << c.words[1] << "\n" << result.err;
    // The expected line shows that the option took effect, which the exit code alone would not:
    // "both" must lead to 8 gaussians and "InDel" to 4.
    EXPECT_NE(result.err.find(c.expect), std::string::npos) << c.expect << "\n" << result.err;
  }
}

TEST_F(VarCalOptions, SeedZeroPrintsTheSeedItDrew) {
  const ProgramResult result = run({"-r", ref}, with({"--srand", "0"}));
  ASSERT_NE(result.exit_code, 1) << result.err;
  const std::string head = "VarCal: --srand 0 drew the seed ";
  size_t at = result.err.find(head);
  ASSERT_NE(at, std::string::npos) << result.err;
  // Parsing as long long lets a seed beyond 32 bits reach the range checks below instead of
  // throwing on conversion.
  long long seed = std::stoll(result.err.substr(at + head.size()));
  EXPECT_GE(seed, INT32_MIN);
  EXPECT_LE(seed, INT32_MAX);
  // The same command without --srand must not print the line, so a drawn seed belongs to an
  // explicit 0 and not to the default.
  EXPECT_EQ(run({"-r", ref}, with({})).err.find(head), std::string::npos);
}

// With --passthru the input record is not collected, and the run must end with exit code 0 instead
// of failing in training for lack of data.
TEST_F(VarCalOptions, NonTraversalRunEndsWithoutData) {
  const ProgramResult result = run({"--passthru", "-r", ref}, with({}));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.err.find("data size = 0\n"), std::string::npos) << result.err;
}

// The usage is expected on standard error with exit code 0. Among the hidden names, "--tranche "
// carries a trailing space because the visible --tranches_file would otherwise match it.
TEST(VarCalHelp, UsageAndAlgoList) {
  const ProgramResult help = runDriver({"--help", "--algo", "VarCal"});
  EXPECT_EQ(help.exit_code, 0);
  // One unbroken string pins the line breaks, the indentation and the first option row together,
  // so a change to the usage layout must be made here too.
  EXPECT_NE(help.err.find("Usage for VarCal:\n  driver -r reference.fasta [driver_options] \\\n"
                          "         --algo VarCal --vcf input.vcf --var_type SNP \\\n"
                          "         --resource resource.vcf --resource_param resource_params \\\n"
                          "         --annotation AN1 --annotation AN2 --plot_file plot_data_output \\\n"
                          "         --tranches_file tranches_file [algo_options] recal.vcf\n\n"
                          "Options for VarCal:\n  -v, --vcf             VCF file\n"),
            std::string::npos)
      << help.err;
  EXPECT_NE(help.err.find("      --max_gaussians   Maximum of gaussians for the positive model\n"
                          "                        (default: 8/SNP, 4/INDEL)\n"),
            std::string::npos);
  EXPECT_NE(help.err.find("      --plot_file       Plot datat output file\n"), std::string::npos);
  // Hidden rows stay out of the usage.
  for (const char* hidden : {"--tranche ", "--consistent", "--partsize", "--target_titv"})
    EXPECT_EQ(help.err.find(hidden), std::string::npos) << hidden;

  // Without arguments the driver lists its algos. Either stream will do, but the name must fill a
  // whole line, so a longer name ending in VarCal does not count.
  const ProgramResult list = runDriver({});
  EXPECT_NE((list.out + list.err).find("\n  VarCal\n"), std::string::npos);
}

}  // namespace
