// Every number a user types on the command line is read whole: a text the
// number does not fill ("2O", "0.3x") is refused, naming the option and the
// text, while a look-alike that is the same number ("+30", "3e1") reads as
// the number does. The catalogue comes from the code: the driver's option
// table, every algo's option rows (built in help mode, as the help check
// does) and every registered read filter.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/algo_builder.h"
#include "algo/options.h"
#include "driver/command_line.h"
#include "readdata/reads/read_filter.h"
#include "test_support.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;

// Every algo's rows, from the algos built in help mode.
std::map<std::string, std::vector<HelpRow>> optionTables() {
  std::map<std::string, std::vector<HelpRow>> tables;
  for (const auto& [name, builder] : algoRegistry()) {
    std::vector<HelpRow> rows;
    AlgoContext context;
    context.mode = kModeHelp;
    context.help_rows = &rows;
    char* words[] = {const_cast<char*>(name.c_str())};
    stderrOf([&] { delete builder->create(&context, 1, words); });
    for (const HelpRow& row : rows) tables[row.algo].push_back(row);
  }
  return tables;
}

// What building `algo` from `words` (after its name) throws; "" when it
// builds.
std::string algoFault(const std::string& algo, std::vector<std::string> words) {
  words.insert(words.begin(), algo);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  AlgoContext context;
  context.mode = kModeTraversal;
  std::string fault;
  stderrOf([&] {
    try {
      delete algoRegistry().at(algo)->create(&context, int32_t(words.size()), argv.data());
    } catch (const std::exception& e) {
      fault = e.what();
    }
  });
  return fault;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The rows an algo reads with code of its own ("custom" rows): those that
// take numbers, with a good value and a bad look-alike, and words that
// must come first; every other custom row takes no number.
struct CustomNumber {
  const char* good;
  const char* bad;
  const char* named;  // what the refusal of `bad` holds
  std::vector<std::string> before;
};
const std::map<std::string, CustomNumber> kCustomNumbers = {
    {"max_alt_alleles", {"3", "3O", "max_alt_alleles value 3O", {}}},
    {"sensitivity", {"99.5", "99.5x", "sensitivity value 99.5x", {}}},
    {"vqslod_cutoff", {"1.5", "1.5x", "vqslod_cutoff value 1.5x", {}}},
    {"kmer_sizes", {"25,35", "25,3O", "kmer size list 25,3O", {}}},
    {"gq_bands", {"1-60,60-99/10,99", "1-6O", "GQ bands 1-6O", {}}},
    {"reassign_mapq", {"255:60", "255:6O", "reassign_mapq value 255:6O", {}}},
    {"resource_param",
     {"db,known=false,training=true,truth=true,prior=12.0", "db,known=false,training=true,truth=true,prior=12.Ox",
      "prior value 12.Ox", {"--resource", "db.vcf.gz"}}},
};
const std::set<std::string> kCustomTexts = {
    "accum_level", "adapter_seq", "dbsnp", "vcf", "clip_overlapping_reads", "gene_list", "partition",
    "target", "undo_splits", "disable_detector", "enable_detector", "var_type", "ignore_input_filters",
    "known", "comp", "eval", "name", "resource", "annotation", "all_poly", "emit_mode", "split_by_sample",
    "known_sites", "cram_write_options",
    // Read and write options checked once every row is read, when the
    // algo opens its output (their own tests hold them to whole numbers).
    "bam_compression",
    // Accepted for old command lines and not read.
    "trim_interval", "min_genotype_depth", "min_genotype_ratio", "min_ug_likelihood", "MinSVSize",
    "MaxSVSize", "MinMutLen", "MinReadSupport", "InitMinMutLen", "InitMinReadSupport", "gaptolinit",
    "svtype", "MinSVMatchedLen", "isize_margin", "MinReadPairSupport",
};

// A number a row takes is read whole: the number with a letter after it
// is refused naming the option and the text; the number with a '+' before
// it, and a real in exponent form, read as the number does.
TEST(OptionNumbers, EveryAlgoRowReadsWholeNumbers) {
  const auto tables = optionTables();
  ASSERT_FALSE(tables.empty());
  size_t numeric = 0;
  for (const auto& [algo, rows] : tables) {
    for (const HelpRow& row : rows) {
      SCOPED_TRACE(algo + " --" + row.option + " (" + row.kind + ")");
      const std::string opt = "--" + row.option;
      if (row.kind == "integer" || row.kind == "real") {
        ++numeric;
        const std::string base = row.initial.size() == 1 ? row.initial[0] : "1";
        for (const std::string& bad : {base + "O", base + "x", std::string(row.kind == "real" ? "0.3x" : "2O"),
                                       std::string("")}) {
          const std::string fault = algoFault(algo, {opt, bad, "out"});
          EXPECT_NE(fault.find(row.option), std::string::npos) << "<" << bad << ">: " << fault;
          if (!bad.empty()) {
            EXPECT_NE(fault.find(" " + bad), std::string::npos) << "<" << bad << ">: " << fault;
          }
        }
        const std::string fault = algoFault(algo, {opt, base, "out"});
        EXPECT_EQ(fault.find("Invalid " + row.option), std::string::npos) << "<" << base << ">: " << fault;
        std::vector<std::string> alike;
        if (base[0] != '-' && base[0] != '+') alike.push_back("+" + base);
        if (row.kind == "real" && base.find_first_of("eEin") == std::string::npos) alike.push_back(base + "e0");
        for (const std::string& text : alike)
          EXPECT_EQ(replaced(algoFault(algo, {opt, text, "out"}), text, base), fault) << "<" << text << ">";
      } else if (row.kind == "custom") {
        auto it = kCustomNumbers.find(row.option);
        if (it == kCustomNumbers.end()) {
          EXPECT_TRUE(kCustomTexts.count(row.option))
              << "a custom row neither known to take a number nor to take none: list it here";
          continue;
        }
        ++numeric;
        std::vector<std::string> words = it->second.before;
        words.insert(words.end(), {opt, it->second.bad, "out"});
        const std::string fault = algoFault(algo, words);
        EXPECT_NE(fault.find(it->second.named), std::string::npos) << fault;
        words = it->second.before;
        words.insert(words.end(), {opt, it->second.good, "out"});
        const std::string good = algoFault(algo, words);
        EXPECT_EQ(good.find(it->second.good), std::string::npos) << good;
      }
    }
  }
  EXPECT_GT(numeric, 100u);
}

// Each parameter a read filter takes as a number, by filter, with the
// words a filter needs first; every registered filter is listed, so a new
// one must say what it takes.
TEST(OptionNumbers, EveryReadFilterParameterReadsWholeNumbers) {
  struct Param {
    const char* name;
    bool real;
  };
  struct Filter {
    std::string before;
    std::vector<Param> params;
  };
  const std::map<std::string, Filter> kFilters = {
      {"MapQualFilter", {"", {{"min_map_qual", false}}}},
      {"OverclippingFilter", {"", {{"min_align_len", false}}}},
      {"QualCalFilter", {"table=t.txt,", {{"min_qual", false}, {"prior", true}}}},
  };
  std::set<std::string> registered;
  for (const auto& [name, builder] : readFilterRegistry()) registered.insert(name);
  std::set<std::string> listed;
  for (const auto& [name, filter] : kFilters) listed.insert(name);
  EXPECT_EQ(registered, listed);
  for (const auto& [name, filter] : kFilters) {
    ReadFilterBuilder* builder = readFilterRegistry().at(name);
    for (const Param& param : filter.params) {
      SCOPED_TRACE(name + " " + param.name);
      std::vector<std::string> bad = {"2O", "3x", "", "0.3x"};
      std::vector<std::string> good = {"20", "+20", "0"};
      (param.real ? good : bad).push_back("1e1");
      for (const std::string& text : bad) {
        const std::string options = filter.before + param.name + "=" + text;
        ReadFilter* made = nullptr;
        const std::string err = stderrOf([&] { made = builder->create(options.c_str()); });
        EXPECT_EQ(made, nullptr) << options;
        delete made;
        EXPECT_EQ(err, name + ": Invalid " + param.name + " value " + text + "\n");
      }
      for (const std::string& text : good) {
        const std::string options = filter.before + param.name + "=" + text;
        ReadFilter* made = nullptr;
        const std::string err = stderrOf([&] { made = builder->create(options.c_str()); });
        EXPECT_NE(made, nullptr) << options << ": " << err;
        delete made;
      }
    }
  }
  // Through the driver: refused before anything runs, naming the filter
  // string too.
  ProgramResult r = runProgram(kDriver, {"--read_filter", "MapQualFilter,min_map_qual=2O", "--version"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "MapQualFilter: Invalid min_map_qual value 2O\nInvalid read filter string \"MapQualFilter,min_map_qual=2O\"\n");
}

// Every driver option that takes a value: the numeric ones refuse a text
// the number does not fill and accept its look-alikes; region strings
// (--interval, --shard) are held to whole coordinates too. A run that
// parses its options ends at --version.
TEST(OptionNumbers, EveryDriverOptionReadsWholeNumbers) {
  struct Case {
    const char* good;
    std::vector<const char*> alike;  // read as `good` is
    const char* bad;
    std::string refusal;  // the line printed for `bad`
  };
  const std::map<std::string, Case> kNumbers = {
      {"thread_count", {"2", {"+2", "02"}, "2O", "Invalid thread count 2O"}},
      {"interval_padding", {"100", {"+100"}, "1O0", "driver: Invalid interval_padding value 1O0"}},
      {"scheduler_capacity", {"1000", {"+1000"}, "1OOO", "driver: Invalid scheduler_capacity value 1OOO"}},
      {"traverse_group_ref_len", {"1000", {"+1000"}, "1OOO", "driver: Invalid traverse_group_ref_len value 1OOO"}},
      {"traverse_group_chr_num", {"3", {"+3"}, "3x", "driver: Invalid traverse_group_chr_num value 3x"}},
      {"scheduler_memory_capacity", {"2G", {"2048M", "+2g"}, "2OG", "Invalid scheduler_memory_capacity 2OG"}},
      {"traverse_param",
       {"1000000/1000", {"+1000000/+1000", "1000000"}, "1000000/1O00",
        "Invalid traverse_param 1000000/1O00: SIZE[/STEP] takes a shard size of 50 to 4294967295 bases and a "
        "step of 1 or more"}},
      {"debug", {"0", {"+0"}, "1x", "driver: Invalid debug value 1x"}},
      {"progress", {"0", {"+0"}, "O", "driver: Invalid progress value O"}},
      {"interval", {"chr1:1-200", {"chr1:+1-+200", "chr1:1-200 "}, "chr1:1-2O0",
                    "Failed to parse interval string chr1:1-2O0"}},
      {"shard", {"chr1:1-200", {"chr1:1-200,chr2:5-"}, "chr1:1O-200", "Failed to parse interval string chr1:1O-200"}},
  };
  const std::set<std::string> kTexts = {"reference", "input", "qual_cal", "temp_dir", "cram_read_options",
                                        "read_filter", "inter_traverse_group_steal_policy",
                                        "intra_traverse_group_steal_policy"};
  TempDir dir;
  for (const OptionEntry* row = kDriverOptions; row->name; ++row) {
    if (row->has_arg == 0) continue;
    SCOPED_TRACE(row->name);
    auto it = kNumbers.find(row->name);
    if (it == kNumbers.end()) {
      EXPECT_TRUE(kTexts.count(row->name)) << "a driver option neither known to take a number nor to take none";
      continue;
    }
    const Case& c = it->second;
    const std::string opt = std::string("--") + row->name;
    // --shard is only read in a sharded run; the text is read as it is given.
    ProgramResult bad = runProgram(kDriver, {opt, c.bad, "--version"});
    EXPECT_EQ(bad.exit_code, 1) << bad.err;
    EXPECT_NE(bad.err.find(c.refusal + "\n"), std::string::npos) << bad.err;
    for (const char* good : [&] {
           std::vector<const char*> all = c.alike;
           all.push_back(c.good);
           return all;
         }()) {
      ProgramResult r = runProgram(kDriver, {opt, good, "--version"});
      EXPECT_EQ(r.exit_code, 0) << good << ": " << r.err;
      EXPECT_EQ(r.err, "") << good;
    }
  }
  // A value missing at the end: one line naming the option, none calling it
  // unknown.
  ProgramResult r = runProgram(kDriver, {"-i", "x.bam", "--thread_count"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("driver: option '--thread_count' requires an argument\nUsage: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("Unknown option"), std::string::npos) << r.err;
}

}  // namespace
