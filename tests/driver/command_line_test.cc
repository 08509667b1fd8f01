// End-to-end tests of the driver's command line: usage, version, listings,
// and the errors found before any stage runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "algo/algo_builder.h"
#include "base/error_format.h"
#include "driver/command_line.h"
#include "test_support.h"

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

// The "Available algos" lines the driver prints: the listed algos of the
// registry (this test program links every shipped algo, so its registry is
// the driver's), plus `extra` for the test driver's own, in name order.
std::string algoLines(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> names = extra;
  for (const auto& [name, builder] : algoRegistry())
    if (builder->listed()) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += "  " + name + "\n";
  return text;
}

// The test driver adds TestAlgo; TestHidden is registered but not listed.
std::string testDriverAlgos() { return algoLines({"TestAlgo"}); }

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
  EXPECT_EQ(shipped.err, usageText(kDriver, algoLines()));

  // Listed algos in name order; the '_'-tagged one stays out.
  ProgramResult test = runProgram(kTestDriver, {});
  EXPECT_EQ(test.exit_code, 0);
  EXPECT_EQ(test.err, usageText(kTestDriver, testDriverAlgos()));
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
      // Nor saturate into two billion threads.
      {{"-t", "4294967298", "--algo", "TestAlgo"},
       "Invalid thread count 4294967298: -t takes at most 1024 threads\n"},
      {{"-t", "1025", "--algo", "TestAlgo"}, "Invalid thread count 1025: -t takes at most 1024 threads\n"},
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
      {{"--traverse_param", "0/1000", "--algo", "TestAlgo"}, "Invalid traverse_param 0/1000: SIZE[/STEP] takes a shard size of 50 to 4294967295 bases and a step of 1 or more\n"},
      {{"--traverse_param", "1000/0", "--algo", "TestAlgo"}, "Invalid traverse_param 1000/0: SIZE[/STEP] takes a shard size of 50 to 4294967295 bases and a step of 1 or more\n"},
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
            "Please specify at least one algo.\n" + usageText(kTestDriver, testDriverAlgos()));

  ProgramResult unknown = runProgram(kTestDriver, {"--bogus", "--algo", "TestAlgo"});
  EXPECT_EQ(unknown.exit_code, 1);
  // getopt_long's own diagnostic comes first.
  EXPECT_NE(unknown.err.find("--bogus"), std::string::npos);
  EXPECT_NE(unknown.err.find("Unknown option\n" + usageText(kTestDriver, testDriverAlgos())),
            std::string::npos);

  // A known option without its value: one line says so, none calls it
  // unknown.
  ProgramResult missing = runProgram(kTestDriver, {"-t"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "driver: option '-t' requires an argument\n" + usageText(kTestDriver, testDriverAlgos()));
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
  EXPECT_EQ(driver_help.err, usageText(kTestDriver, testDriverAlgos()));
}

// The texts of the reporting places written in the sources: the string
// literal (adjacent literals joined, escapes resolved) after each
// KORV_ERROR_FORMAT( or KORV_ERROR_MESSAGE(, counted per place.
std::map<std::string, int> placesInSources() {
  std::map<std::string, int> places;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::string(KORV_SOURCE_DIR) + "/src")) {
    if (!entry.is_regular_file()) continue;
    const std::string code = test_support::readFile(entry.path().string());
    for (const std::string macro : {"KORV_ERROR_FORMAT(", "KORV_ERROR_MESSAGE("}) {
      for (size_t at = code.find(macro); at != std::string::npos; at = code.find(macro, at + 1)) {
        size_t i = at + macro.size();
        std::string text;
        bool literal = false;
        for (;;) {
          while (i < code.size() && std::isspace(static_cast<unsigned char>(code[i]))) ++i;
          if (i >= code.size() || code[i] != '"') break;
          literal = true;
          for (++i; i < code.size() && code[i] != '"'; ++i) {
            if (code[i] != '\\') {
              text += code[i];
              continue;
            }
            char e = code[++i];
            text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          }
          ++i;
        }
        if (literal) ++places[text];  // the macro definitions take no literal
      }
    }
  }
  return places;
}

TEST(DriverCommandLine, QueryErrorFormatListsThePlacesTheCodeHas) {
  const std::map<std::string, int> sources = placesInSources();
  ASSERT_FALSE(sources.empty());
  // Every place written in the sources is registered in the program, and
  // nothing else is.
  const error_catalog& catalog = error_format_catalog();
  int total = 0;
  for (const auto& [text, count] : sources) {
    EXPECT_EQ(catalog.places(text), count) << text;
    total += count;
  }
  EXPECT_EQ(catalog.total_places(), total);

  // The driver lists each text once, most places first.
  ProgramResult r = runProgram(kDriver, {"--query_error_format", "--algo", "Bogus"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err.find("???"), std::string::npos);
  std::vector<std::string> listed;
  for (size_t at = 0; at < r.err.size();) {
    ASSERT_EQ(r.err.compare(at, 3, "-1\t"), 0) << r.err.substr(at);
    // The text runs to the next listing line (it may end in its own '\n').
    size_t next = r.err.find("\n-1\t", at);
    next = next == std::string::npos ? r.err.size() : next + 1;
    listed.push_back(r.err.substr(at + 3, next - at - 4));
    at = next;
  }
  ASSERT_EQ(listed.size(), sources.size()) << r.err;
  for (size_t i = 0; i < listed.size(); ++i) {
    ASSERT_EQ(sources.count(listed[i]), 1u) << listed[i];
    if (i > 0) {
      EXPECT_LE(sources.at(listed[i]), sources.at(listed[i - 1])) << listed[i];
    }
  }
}

TEST(DriverCommandLine, ListReadFilterShowsVisibleFiltersOnly) {
  ProgramResult r = runProgram(kTestDriver, {"--list_read_filter", "--algo", "Bogus"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "Available read filters:\n  MapQualFilter\n  OverclippingFilter\n  QualCalFilter\n"
            "  TestFilter\n");
}

// Every driver option that takes one value, given twice, is refused before
// anything runs, naming both values: keeping one would silently lose the
// other (-r a.fa -r b.fa ran on b.fa). Options that take several (-i, -q,
// --interval, --shard, --read_filter) still take every one. The rows come
// from the driver's table.
TEST(DriverCommandLine, AnOptionThatTakesOneValueIsRefusedGivenTwice) {
  // Values each list option reads without a file (--version ends the run
  // once they are read).
  const std::map<std::string, std::pair<std::string, std::string>> lists = {
      {"input", {"a.bam", "b.bam"}},
      {"qual_cal", {"a.table", "b.table"}},
      {"interval", {"chr1:1-100", "chr2:1-100"}},
      {"shard", {"chr1:1-100", "chr2:1-100"}},
      {"read_filter", {"MapQualFilter,min_map_qual=20", "MapQualFilter"}},
      {"cram_read_options", {"decode_md=0", "required_fields=0x1ff"}},
  };
  int single = 0;
  for (const OptionEntry* row = kDriverOptions; row->name; ++row) {
    if (row->has_arg == 0) continue;
    const std::string opt = std::string("--") + row->name;
    SCOPED_TRACE(opt);
    if (row->repeats) {
      ASSERT_TRUE(lists.count(row->name)) << "a list option without values here";
      const auto& [first, second] = lists.at(row->name);
      const ProgramResult r = runProgram(kDriver, {opt, first, opt, second, "--version"});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      continue;
    }
    ++single;
    // The value is never read: the refusal comes first.
    const ProgramResult r = runProgram(kDriver, {opt, "one", "--version", opt, ""});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string named = row->short_letter ? opt + " (-" + row->short_letter + ")" : opt;
    EXPECT_EQ(r.err, "driver: " + named + " is given twice: one, then \"\"; it takes one value\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_GE(single, 10);
  // The short and the long form are one option.
  const ProgramResult r = runProgram(kDriver, {"-r", "a.fa", "--reference=b.fa", "--algo", "Genotyper", "out.vcf"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "driver: --reference (-r) is given twice: a.fa, then b.fa; it takes one value\n");
  // CRAM read options add up; one set twice to other values is refused.
  const ProgramResult cram = runProgram(kDriver, {"--cram_read_options", "decode_md=0", "--cram_read_options",
                                                  "decode_md=1", "--version"});
  EXPECT_EQ(cram.exit_code, 1);
  EXPECT_EQ(cram.err, "driver: --cram_read_options sets decode_md twice: 0, then 1; it takes one value\n");
}

}  // namespace
