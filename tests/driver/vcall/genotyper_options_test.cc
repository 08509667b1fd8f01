// The Genotyper's command line through the real driver: option errors,
// help, the algo list and a dbSNP file that does not fit the reference.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/vcall/caller_fixture.h"

namespace {

using callertest::genome;

// Each test starts the real driver binary as its own process and judges it by exit code, standard
// error and, in one case, the files left behind. runGenotyper builds the command line and lastLine
// cuts the captured error text down to the one line that holds the verdict. Most inputs come from
// the shared genome() fixture; the dbSNP and truncated-reference tests first write their own files
// with shell tools.
const std::string kDriver = KORV_DRIVER_BIN;

// The order carries meaning: words before --algo belong to the driver, words after it to the
// Genotyper. The output path is not added here but is part of algoWords, so a case can leave it
// out or give it twice.
ProgramResult runGenotyper(const std::vector<std::string>& driverWords,
                           const std::vector<std::string>& algoWords) {
  std::vector<std::string> args = driverWords;
  args.push_back("--algo");
  args.push_back("Genotyper");
  args.insert(args.end(), algoWords.begin(), algoWords.end());
  return runProgram(kDriver, args);
}

// Text without lines gives an empty string, so a run that prints nothing fails the comparison
// instead of calling back() on an empty vector.
std::string lastLine(const std::string& text) {
  const auto all = callertest::lines(text);
  return all.empty() ? "" : all.back();
}

TEST(GenotyperOptions, ErrorsAreExactAndExitOne) {
  const std::string out = genome().file("opt_out.vcf");
  // The reference and reads a valid run needs, so that a case using them has the tested fault as
  // its only one.
  const std::vector<std::string> both = {"-r", genome().ref, "-i", genome().bam};
  // The words a refused variant type is told.
  const std::string takes = ": --var_type takes snp, indel or both (or 1, 2, 3)";
  // Each message is the whole last line of standard error, not a part of it. An empty --var_type
  // value leaves the blank before the colon: "invalid variant type : --var_type takes ...". With
  // --merge and a single path, that path counts as the output, so no partial file is left.
  struct Case {
    std::vector<std::string> driver, algo;
    std::string message;
  } cases[] = {
      {both, {"--var_type", "4", out}, "Genotyper: invalid variant type 4" + takes},
      {both, {"--var_type", "0", out}, "Genotyper: invalid variant type 0" + takes},
      {both, {"--var_type", "1x", out}, "Genotyper: invalid variant type 1x" + takes},
      {both, {"--var_type", "", out}, "Genotyper: invalid variant type " + takes},
      {both, {"--emit_mode", "gvcf", out}, "Genotyper: unknown emit mode gvcf"},
      {both, {"--min_base_qual", "256", out}, "Genotyper: invalid min_base_qual 256"},
      {both, {"--min_base_qual", "-1", out}, "Genotyper: invalid min_base_qual -1"},
      {both, {"--ploidy", "0", out}, "Genotyper: invalid ploidy 0"},
      {both, {"--ploidy", "100000", out}, "Genotyper: invalid ploidy 100000"},
      {both, {"--call_conf", "high", out}, "Genotyper: invalid call_conf high"},
      {both, {"--emit_conf", "30x", out}, "Genotyper: invalid emit_conf 30x"},
      {both, {"--no_such_option", "1", out}, "Genotyper: unknown option"},
      {both, {}, "Genotyper: missing output file"},
      {both, {out, out}, "Genotyper: extra argument after output"},
      {{"-r", genome().ref}, {out}, "Genotyper: missing bam input"},
      {{"-i", genome().bam}, {out}, "Genotyper: missing reference"},
      {both, {"--merge", out, out}, "Genotyper: --merge must not have input reference or bam files"},
      {{}, {"--merge", out}, "Genotyper: no partial files for merge"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after one fails; the expected message
  // identifies the failing one.
  for (const Case& c : cases) {
    const ProgramResult r = runGenotyper(c.driver, c.algo);
    EXPECT_EQ(r.exit_code, 1) << c.message << "\n" << r.err;
    EXPECT_EQ(lastLine(r.err), c.message);
  }
  // Accepted spellings.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--var_type", "BOTH"}, {"--var_type", "3"}, {"--emit_mode", "ALL"},
        {"--call_conf", "10.5"}}) {
    // Elements of an initializer list are const, so the words are copied before the output path is
    // added at the end.
    std::vector<std::string> algo = words;
    algo.push_back(out);
    // The short interval on c2 keeps these four runs small, since only the acceptance of the words
    // is tested.
    const ProgramResult r = runGenotyper({"-r", genome().ref, "-i", genome().bam, "--interval", "c2:1-200"}, algo);
    EXPECT_EQ(r.exit_code, 0) << words[0] << " " << words[1] << "\n" << r.err;
  }
}

TEST(GenotyperOptions, HelpAndAlgoList) {
  const ProgramResult help = runProgram(kDriver, {"--help", "--algo", "Genotyper"});
  EXPECT_EQ(help.exit_code, 0);
  // The usage text is expected on standard error although the exit code is 0, and it is matched
  // with its line breaks and indentation.
  EXPECT_NE(help.err.find("Usage for Genotyper:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo Genotyper [algo_options] output.vcf[.gz]\n\nOptions for Genotyper:\n"),
            std::string::npos)
      << help.err;
  EXPECT_NE(help.err.find("--min_base_qual"), std::string::npos);
  // The parser knows --merge, as the error cases show, but the help must not list it.
  EXPECT_EQ(help.err.find("--merge"), std::string::npos);
  const ProgramResult list = runProgram(kDriver, {});
  // The two streams are joined because the test does not fix which of them carries the list.
  const std::string text = list.out + list.err;
  const size_t algos = text.find("Available algos:\n");
  ASSERT_NE(algos, std::string::npos) << text;
  // The search starts at the heading, so a mention further up cannot satisfy it, and the newlines
  // on both sides demand a line holding just this name.
  EXPECT_NE(text.find("\n  Genotyper\n", algos), std::string::npos) << text;
}

TEST(GenotyperOptions, DbsnpWithOtherContigsFails) {
  // The header gives c1 only 5 bases and does not declare c2, which the reference also has.
  const std::string vcf = genome().dir.write(
      "dbsnp_bad.vcf", "##fileformat=VCFv4.2\n##contig=<ID=c1,length=5>\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t1\trs1\tA\tC\t.\tPASS\t.\n");
  // bgzip replaces the plain file with one ending in .gz, which is why the runs and messages below
  // add that suffix.
  callertest::shell("bgzip -f '" + vcf + "' && tabix -p vcf '" + vcf + ".gz'");
  const ProgramResult r = runGenotyper({"-r", genome().ref, "-i", genome().bam},
                                       {"-d", vcf + ".gz", genome().file("dbsnp_out.vcf")});
  // Through -d any nonzero exit code will do, while --given below must end with exactly 1.
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(lastLine(r.err), "Genotyper: contigs in vcf " + vcf + ".gz are not compatible with the reference");
  // The same through --given is an option error.
  const ProgramResult g = runGenotyper({"-r", genome().ref, "-i", genome().bam},
                                       {"--given", vcf + ".gz", genome().file("given_out.vcf")});
  EXPECT_EQ(g.exit_code, 1);
  EXPECT_EQ(lastLine(g.err), "Genotyper: contigs in vcf " + vcf + ".gz are not compatible with the reference");
}

}  // namespace

namespace {

// A reference that cannot be read where the index says ends the run with
// an error instead of silently calling nothing there: its index does not
// fit it, which the open says before the run, whatever the dates.
TEST(GenotyperRunFailure, UnreadableReferenceEndsTheRun) {
  TempDir dir;
  const std::string ref = dir.path("cut.fa");
  // The copied index still describes the full file, so its last contig ends beyond the 10000 bytes
  // that remain. This needs a fixture reference longer than that. Giving the index the cut file's
  // time rules out its age as the reason for the error.
  callertest::shell("cp '" + genome().ref + "' '" + ref + "' && cp '" + genome().ref + ".fai' '" + ref +
                    ".fai' && truncate -s 10000 '" + ref + "' && touch -r '" + ref + "' '" + ref +
                    ".fai'");  // not older than the cut file
  const ProgramResult r = runGenotyper({"-t", "2", "-r", ref, "-i", genome().bam}, {dir.path("out.vcf")});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The match stops before the byte number, which depends on the fixture's size.
  EXPECT_NE(r.err.find("Stale index for FASTA file " + ref + ": " + ref + ".fai does not fit the file (its last "
                       "contig ends at byte "),
            std::string::npos)
      << r.err;
  // Only the two input files may remain, so neither out.vcf nor a temporary file may survive the
  // failed run.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path("")))
    if (e.path().filename() != "cut.fa" && e.path().filename() != "cut.fa.fai")
      left.push_back(e.path().filename().string());
  // The streamed front() is evaluated only when the check fails, and then the list has at least
  // one entry.
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
