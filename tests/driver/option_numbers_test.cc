// Every number a user types on the command line is read whole: a text the
// number does not fill ("2O", "0.3x") is refused, naming the option and the
// text, while a look-alike that is the same number ("+30", "3e1") reads as
// the number does. The catalogue comes from the code: the driver's option
// table, every algo's option rows (built in help mode, as the help check
// does) and every registered read filter.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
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
  TempDir files;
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
        // C hex and digits grouped by commas are no decimal numbers.
        for (const std::string& bad : {base + "O", base + "x", std::string(row.kind == "real" ? "0.3x" : "2O"),
                                       std::string(""), std::string("0x10"), std::string("0X1p4"),
                                       std::string("1,000")}) {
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
        // A file a row names must be there: the input check refuses it
        // before any value is read.
        for (std::string& w : words)
          if (w == "db.vcf.gz") w = files.write(w, "x");
        const std::vector<std::string> before = words;
        words.insert(words.end(), {opt, it->second.bad, "out"});
        const std::string fault = algoFault(algo, words);
        EXPECT_NE(fault.find(it->second.named), std::string::npos) << fault;
        words = before;
        words.insert(words.end(), {opt, it->second.good, "out"});
        const std::string good = algoFault(algo, words);
        EXPECT_EQ(good.find(it->second.good), std::string::npos) << good;
      }
    }
  }
  EXPECT_GT(numeric, 100u);
}

// The numeric rows judged to mean something over their type's whole range
// (both sides), by option name: every other numeric row declares a range
// and refuses a number outside it.
const std::set<std::string> kUnboundedRows = {
    // Any number is a seed.
    "srand",
    // LOD thresholds of the models, negative by default.
    "min_accept_lod", "bad_lod_thresh", "min_noramlLOD_active",
    // Signed distances and thresholds whose defaults lie on both sides of 0.
    "min_isize", "fg_extend_softclip_thresh",
    // Checked, in their own words, once every row is read (their own tests
    // hold them to their ranges).
    "histogram_low", "histogram_high", "histogram_bin_count", "cycle_val_max",
};

// A number just outside `bound` on the side `above`, as text.
std::string beyond(const std::string& bound, bool above, bool integer) {
  if (integer) return std::to_string(std::stoll(bound) + (above ? 1 : -1));
  const double b = std::stod(bound);
  const double step = std::max(1.0, std::fabs(b) * 1e-6);
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", above ? b + step : b - step);
  return text;
}

// Every numeric row declares the range in which its value means something
// (or is listed as meaning something over its type's whole range), and a
// number outside the range, or beyond the type (a real beyond a float
// target's range included), is refused naming the option and the text
// before the run: never wrapped, clamped or converted out of range.
TEST(OptionNumbers, EveryAlgoRowRefusesNumbersOutsideItsRange) {
  const auto tables = optionTables();
  std::set<std::string> unboundedSeen;
  for (const auto& [algo, rows] : tables) {
    for (const HelpRow& row : rows) {
      if (row.kind != "integer" && row.kind != "real") continue;
      SCOPED_TRACE(algo + " --" + row.option + " [" + row.low + ", " + row.high + "]");
      const bool integer = row.kind == "integer";
      const std::string opt = "--" + row.option;
      auto refused = [&](const std::string& text) {
        const std::string fault = algoFault(algo, {opt, text, "out"});
        EXPECT_NE(fault.find(row.option), std::string::npos) << "<" << text << ">: " << fault;
        EXPECT_NE(fault.find(" " + text), std::string::npos) << "<" << text << ">: " << fault;
      };
      const bool floatLimitsOnly = !integer && (row.low.empty() || std::stod(row.low) <= -FLT_MAX) &&
                                   (row.high.empty() || std::stod(row.high) >= FLT_MAX);
      if ((row.low.empty() && row.high.empty()) || floatLimitsOnly) {
        unboundedSeen.insert(row.option);
        EXPECT_TRUE(kUnboundedRows.count(row.option)) << "a numeric row without a range: give it one or list it";
      }
      if (!row.low.empty()) refused(beyond(row.low, false, integer));
      if (!row.high.empty()) refused(beyond(row.high, true, integer));
      for (const std::string& text : integer ? std::vector<std::string>{"99999999999999999999", "-99999999999999999999"}
                                             : std::vector<std::string>{"1e400", "-1e400", "inf", "nan"})
        refused(text);
    }
  }
  for (const std::string& name : kUnboundedRows) EXPECT_TRUE(unboundedSeen.count(name)) << name << " is listed in vain";
}

// Each parameter a read filter takes as a number, by filter, with the
// words a filter needs first; every registered filter is listed, so a new
// one must say what it takes.
TEST(OptionNumbers, EveryReadFilterParameterReadsWholeNumbers) {
  struct Param {
    const char* name;
    bool real;
    const char* range;                 // as the out-of-range refusal shows it
    std::vector<std::string> outside;  // numbers outside the range
  };
  struct Filter {
    std::string before;
    std::vector<Param> params;
  };
  const std::map<std::string, Filter> kFilters = {
      {"MapQualFilter", {"", {{"min_map_qual", false, "[0, 255]", {"-1", "256", "99999999999999999999"}}}}},
      {"OverclippingFilter", {"", {{"min_align_len", false, "[-2147483648, 2147483647]",
                                    {"2147483648", "99999999999999999999"}}}}},
      {"QualCalFilter",
       {"table=t.txt,",
        {{"min_qual", false, "[0, 93]", {"-1", "94", "99999999999999999999"}},
         {"prior", true, "[0, 93]", {"-0.5", "93.5", "1e400"}}}}},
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
      // (A comma would start the filter's next parameter.)
      std::vector<std::string> bad = {"2O", "3x", "", "0.3x", "0x10", "inf"};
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
      for (const std::string& text : param.outside) {
        const std::string options = filter.before + param.name + "=" + text;
        ReadFilter* made = nullptr;
        const std::string err = stderrOf([&] { made = builder->create(options.c_str()); });
        EXPECT_EQ(made, nullptr) << options;
        delete made;
        EXPECT_EQ(err, name + ": " + param.name + " val " + text + " is out of range " + param.range + "\n");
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
    // Each refused text with the line printed for it: no number, C hex,
    // digits grouped by commas, and numbers outside the option's range.
    std::vector<std::pair<std::string, std::string>> bad;
  };
  auto invalid = [](const char* option, std::vector<std::string> texts) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const std::string& t : texts) lines.push_back({t, std::string("driver: Invalid ") + option + " value " + t});
    return lines;
  };
  auto outside = [](const char* option, const char* range, std::vector<std::string> texts) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const std::string& t : texts)
      lines.push_back({t, std::string("driver: ") + option + " val " + t + " is out of range " + range});
    return lines;
  };
  auto both = [](std::vector<std::pair<std::string, std::string>> a,
                 const std::vector<std::pair<std::string, std::string>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string kThreads = "Invalid thread count ";
  const std::string kParam =
      ": SIZE[/STEP] takes a shard size of 50 to 4294967295 bases and a step of 1 or more";
  const std::map<std::string, Case> kNumbers = {
      {"thread_count",
       {"2", {"+2", "02"},
        {{"2O", kThreads + "2O"}, {"0x2", kThreads + "0x2"}, {"1,0", kThreads + "1,0"}, {"0", kThreads + "0"},
         {"-1", kThreads + "-1"}}}},
      {"interval_padding",
       {"100", {"+100"},
        both(invalid("interval_padding", {"1O0", "0x10", "1,000"}),
             outside("interval_padding", "[0, 2147483647]", {"-1", "2147483648", "99999999999999999999"}))}},
      {"scheduler_capacity",
       {"1000", {"+1000", "0", "4294967295"},
        both(invalid("scheduler_capacity", {"1OOO", "0x10", "1,000"}),
             outside("scheduler_capacity", "[0, 4294967295]", {"-1", "4294967296", "99999999999999999999"}))}},
      {"traverse_group_ref_len",
       {"1000", {"+1000", "1"},
        both(invalid("traverse_group_ref_len", {"1OOO", "0x10"}),
             outside("traverse_group_ref_len", "[1, 2147483647]", {"0", "-1", "2147483648"}))}},
      {"traverse_group_chr_num",
       {"3", {"+3", "1"},
        both(invalid("traverse_group_chr_num", {"3x", "0x3"}),
             outside("traverse_group_chr_num", "[1, 2147483647]", {"0", "-1", "99999999999999999999"}))}},
      {"scheduler_memory_capacity",
       {"2G", {"2048M", "+2g"},
        {{"2OG", "Invalid scheduler_memory_capacity 2OG"},
         {"0x10", "Invalid scheduler_memory_capacity 0x10"},
         {"2,048M", "Invalid scheduler_memory_capacity 2,048M"},
         {"-1", "Invalid scheduler_memory_capacity -1"},
         {"99999999999G", "Invalid scheduler_memory_capacity 99999999999G"}}}},
      {"traverse_param",
       {"1000000/1000", {"+1000000/+1000", "1000000"},
        {{"1000000/1O00", "Invalid traverse_param 1000000/1O00" + kParam},
         {"0x100000", "Invalid traverse_param 0x100000" + kParam},
         {"1,000,000", "Invalid traverse_param 1,000,000" + kParam},
         {"49", "Invalid traverse_param 49" + kParam},
         {"1000/0", "Invalid traverse_param 1000/0" + kParam},
         {"4294967296", "Invalid traverse_param 4294967296" + kParam}}}},
      {"debug",
       {"0", {"+0", "11", "2147483647"},
        both(invalid("debug", {"1x", "0x1"}), outside("debug", "[0, 2147483647]", {"-1", "2147483648"}))}},
      {"progress",
       {"0", {"+0", "1"},
        both(invalid("progress", {"O", "0x1"}), outside("progress", "[0, 1]", {"-1", "2", "99999999999999999999"}))}},
      {"interval",
       {"chr1:1-200", {"chr1:+1-+200", "chr1:1-200 ", "chr1:1,000-2,000", "chr1:1-2,000,chr2:1,000,000"},
        {{"chr1:1-2O0", "Failed to parse interval string chr1:1-2O0\ndriver: Invalid interval value chr1:1-2O0"},
         {"chr1:0x10", "Failed to parse interval string chr1:0x10\ndriver: Invalid interval value chr1:0x10"},
         {"chr1:1,00-2,000",
          "Failed to parse interval string chr1:1,00-2,000\ndriver: Invalid interval value chr1:1,00-2,000"},
         {"chr1:1-4,294,967,296",
          "Failed to parse interval string chr1:1-4,294,967,296\n"
          "driver: Invalid interval value chr1:1-4,294,967,296"},
         // Texts that cover nothing, refused as --shard's are.
         {"chr1:1500000-1499999",
          "Empty input intervals: --interval chr1:1500000-1499999 covers nothing: chr1:1500000-1499999 ends before "
          "it starts"},
         {"", "Empty input intervals: --interval \"\" names no region"},
         {",", "Empty input intervals: --interval , names no region"}}}},
      {"shard",
       {"chr1:1-200", {"chr1:1-200,chr2:5-", "chr1:1,000-2,000,chr2:5-"},
        {{"chr1:1O-200", "Failed to parse interval string chr1:1O-200\ndriver: Invalid shard value chr1:1O-200"},
         {"chr1:1,0-200", "Failed to parse interval string chr1:1,0-200\ndriver: Invalid shard value chr1:1,0-200"},
         {"chr1:-1", "Failed to parse interval string chr1:-1\ndriver: Invalid shard value chr1:-1"},
         // Texts that cover nothing, as --interval refuses them.
         {"chr1:1500000-1499999",
          "Empty input intervals: --shard chr1:1500000-1499999 covers nothing: chr1:1500000-1499999 ends before it "
          "starts"},
         {"chr1:1-200,chr2:50-49", "Empty input intervals: --shard chr1:1-200,chr2:50-49 covers nothing: chr2:50-49 "
                                   "ends before it starts"},
         {"", "Empty input intervals: --shard \"\" names no region"},
         {",", "Empty input intervals: --shard , names no region"}}}},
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
    for (const auto& [text, refusal] : c.bad) {
      ProgramResult bad = runProgram(kDriver, {opt, text, "--version"});
      EXPECT_EQ(bad.exit_code, 1) << text << ": " << bad.err;
      EXPECT_NE(bad.err.find(refusal + "\n"), std::string::npos) << text << ": " << bad.err;
    }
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
