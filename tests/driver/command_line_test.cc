// End-to-end tests of the driver's command line: usage, version, listings,
// and the errors found before any stage runs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kTestDriver = KORV_DRIVER_TESTALGO_BIN;

std::string usageText(const std::string& program, const std::string& algos) {
  return "Usage: " + program + " [options] --algo <algo_name> [algo_options]\n"
         "\n"
         "Options:\n"
         "  -r, --reference       Reference file (FASTA)\n"
         "  -i, --input           Read sequence input file (BAM/CRAM)\n"
         "  -q, --qual_cal        Base quality calibration table\n"
         "  -t, --thread_count    Number of threads\n"
         "      --interval        Interval string or file (BED/Picard)\n"
         "      --interval_padding\n"
         "                        Amount to pad all intervals\n"
         "      --skip_no_coor    Skip unmapped reads\n"
         "      --temp_dir        Directory for temporary files\n"
         "      --cram_read_options\n"
         "                        CRAM read options\n"
         "      --version         Display version string\n"
         "  -h, --help            Display help information\n"
         "      --read_filter     Read filter name and params\n"
         "      --list_read_filter\n"
         "                        List read filters\n"
         "\n"
         "For algo specific help information, type\n"
         "    " + program + " --help --algo <algo_name>\n"
         "\n"
         "Available algos:\n" + algos;
}

TEST(DriverCommandLine, VersionPrintsExactlyOnStdout) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"--version", "-t", "0", "--bogus"}}) {
    ProgramResult r = runProgram(kDriver, args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "korvanta-genomics-201704.03\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(DriverCommandLine, NoArgumentsPrintsUsage) {
  ProgramResult shipped = runProgram(kDriver, {});
  EXPECT_EQ(shipped.exit_code, 0);
  EXPECT_EQ(shipped.err, usageText(kDriver, "  DEREdudid\n  ReadWriter\n"));

  // Listed algos in name order; the '_'-tagged one stays out.
  ProgramResult test = runProgram(kTestDriver, {});
  EXPECT_EQ(test.exit_code, 0);
  EXPECT_EQ(test.err, usageText(kTestDriver, "  DEREdudid\n  ReadWriter\n  TestAlgo\n"));
}

TEST(DriverCommandLine, ErrorsBeforeTheStagesExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-t", "0", "--algo", "TestAlgo"}, "Invalid thread count 0\n"},
      {{"--thread_count=-3", "--algo", "TestAlgo"}, "Invalid thread count -3\n"},
      // Beyond 32 bits: must not wrap to a positive count.
      {{"-t", "-4294967295", "--algo", "TestAlgo"}, "Invalid thread count -4294967295\n"},
      {{"--inter_traverse_group_steal_policy", "biggest", "--algo", "TestAlgo"},
       "Invalid --inter_traverse_group_steal_policy biggest, least/most/random expected\n"},
      {{"--intra_traverse_group_steal_policy", "middle", "--algo", "TestAlgo"},
       "Invalid --intra_traverse_group_steal_policy middle, first/last/random expected\n"},
      {{"--scheduler_memory_capacity", "2T", "--algo", "TestAlgo"},
       "Invalid scheduler_memory_capacity 2T\n"},
      {{"--scheduler_memory_capacity", "5mb", "--algo", "TestAlgo"},
       "Invalid scheduler_memory_capacity 5mb\n"},
      // A negative size would hold every walker ahead of the merge forever.
      {{"--scheduler_memory_capacity", "-1G", "--algo", "TestAlgo"},
       "Invalid scheduler_memory_capacity -1G\n"},
      {{"--scheduler_memory_capacity", "9999999999G", "--algo", "TestAlgo"},
       "Invalid scheduler_memory_capacity 9999999999G\n"},
      {{"--traverse_param", "0/1000", "--algo", "TestAlgo"}, "Invalid traverse_param 0/1000\n"},
      {{"--traverse_param", "1000/0", "--algo", "TestAlgo"}, "Invalid traverse_param 1000/0\n"},
      {{"--passthru", "stray", "-t", "2", "--algo", "TestAlgo"},
       "driver: extra argument \"stray\"\n"},
      {{"-i", "in.bam", "--passthru", "--shard", "c1:1-100", "--algo", "TestAlgo"},
       "Non-sharded mode with --shard options\n"},
      {{"--shard", "c1:1-100", "--algo", "TestAlgo"}, "Non-sharded mode with --shard options\n"},
      {{"-h", "-r", "ref.fa", "--shard", "c1:1-100"}, "Non-sharded mode with --shard options\n"},
      {{"--algo"}, "Missing algo name\n"},
      {{"--algo", "TestAlgo", "--algo"}, "TestAlgo: ctor on main thread\nMissing algo name\n"},
      {{"--algo", "Bogus"}, "Unknown algo Bogus\n"},
      {{"--read_filter", "NoSuchFilter,x=1", "--algo", "TestAlgo"},
       "Unknown ReadFilter name NoSuchFilter\n"},
      {{"--read_filter", "TestFilter,reject", "--algo", "TestAlgo"},
       "Invalid read filter string \"TestFilter,reject\"\n"},
      {{"--algo", "TestAlgo", "--fail", "ctor"},
       "TestAlgo: ctor on main thread\nTestAlgo: failure in ctor\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    ProgramResult r = runProgram(kTestDriver, c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(DriverCommandLine, UsageErrorsRepeatTheUsage) {
  ProgramResult no_algo = runProgram(kTestDriver, {"-r", "ref.fa"});
  EXPECT_EQ(no_algo.exit_code, 1);
  EXPECT_EQ(no_algo.err,
            "Please specify at least one algo.\n" + usageText(kTestDriver, "  DEREdudid\n  ReadWriter\n  TestAlgo\n"));

  ProgramResult unknown = runProgram(kTestDriver, {"--bogus", "--algo", "TestAlgo"});
  EXPECT_EQ(unknown.exit_code, 1);
  // getopt_long's own diagnostic comes first.
  EXPECT_NE(unknown.err.find("--bogus"), std::string::npos);
  EXPECT_NE(unknown.err.find("Unknown option\n" + usageText(kTestDriver, "  DEREdudid\n  ReadWriter\n  TestAlgo\n")),
            std::string::npos);

  ProgramResult missing = runProgram(kTestDriver, {"-t"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Unknown option\nUsage: "), std::string::npos);
}

TEST(DriverCommandLine, HelpModePrintsEachGroupAndReportsBadOnes) {
  ProgramResult r = runProgram(kTestDriver, {"--help", "--algo", "Bogus", "--algo"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "Unknown algo Bogus\n\nMissing algo name\n");

  ProgramResult algo_help =
      runProgram(kTestDriver, {"-h", "--algo", "TestHidden", "--algo", "TestAlgo"});
  EXPECT_EQ(algo_help.exit_code, 0);
  EXPECT_EQ(algo_help.err.find("Usage for TestHidden:\nOptions for TestHidden:\n"
                               "      --modes           Supported run modes, as a bit mask\n"),
            0u);
  EXPECT_NE(algo_help.err.find("\n\nUsage for TestAlgo:\n"), std::string::npos);
  // Help mode never reaches the stages.
  EXPECT_EQ(algo_help.err.find("sw version"), std::string::npos);

  ProgramResult driver_help = runProgram(kTestDriver, {"--help"});
  EXPECT_EQ(driver_help.exit_code, 0);
  EXPECT_EQ(driver_help.err, usageText(kTestDriver, "  DEREdudid\n  ReadWriter\n  TestAlgo\n"));
}

TEST(DriverCommandLine, QueryErrorFormatListsTheCatalogue) {
  ProgramResult r = runProgram(kDriver, {"--query_error_format", "--algo", "Bogus"});
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> formats;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;  // formats ending in '\n' leave an empty line
    ASSERT_EQ(line.rfind("-1\t", 0), 0u) << line;
    formats.push_back(line.substr(3));
  }
  EXPECT_EQ(formats.size(), 14u);
  EXPECT_EQ(formats.front(), "%s: Invalid %s value %s");
  EXPECT_EQ(r.err.find("???"), std::string::npos);
}

TEST(DriverCommandLine, ListReadFilterShowsVisibleFiltersOnly) {
  ProgramResult r = runProgram(kTestDriver, {"--list_read_filter", "--algo", "Bogus"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "Available read filters:\n  MapQualFilter\n  OverclippingFilter\n  TestFilter\n");
}

}  // namespace
