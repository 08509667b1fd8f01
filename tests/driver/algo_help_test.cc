// Every option of every algo is either printed by `driver --help --algo
// NAME` or named on a page of the manual, in its "Options help does not
// show" list. The rows come from the algos themselves (built in help mode
// in this program, which links every shipped algo), the printed help from
// the driver program, the lists from docs/*.md.

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/output/run_declarations.h"
#include "algo/vcall/core/annotator_registry.h"
#include "readdata/reference/fasta_handle.h"
#include "test_support.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;

// Algo name -> the option patterns its bullet names ("--nperm",
// "--snv:syn_*"), with the page it stands on.
struct HiddenList {
  std::string page;
  std::vector<std::string> patterns;
};

std::map<std::string, HiddenList> hiddenLists() {
  std::map<std::string, HiddenList> lists;
  const std::regex bullet(R"(^- `(\w+)`:)");
  const std::regex option(R"(`(--[A-Za-z0-9_:*]+)`)");
  for (const auto& entry : std::filesystem::directory_iterator(std::string(KORV_SOURCE_DIR) + "/docs")) {
    if (entry.path().extension() != ".md") continue;
    std::ifstream in(entry.path());
    std::string line, algo;
    bool inSection = false;
    while (std::getline(in, line)) {
      if (line.rfind("## ", 0) == 0) {
        inSection = line == "## Options help does not show";
        algo.clear();
        continue;
      }
      if (!inSection) continue;
      std::smatch m;
      if (std::regex_search(line, m, bullet)) {
        algo = m[1];
        EXPECT_EQ(lists.count(algo), 0u) << algo << " has two lists, the second in " << entry.path();
        lists[algo].page = entry.path().filename().string();
      } else if (line.rfind("  ", 0) != 0) {
        algo.clear();  // a bullet's continuation lines are indented
      }
      if (algo.empty()) continue;
      for (std::sregex_iterator it(line.begin(), line.end(), option), end; it != end; ++it)
        lists[algo].patterns.push_back((*it)[1]);
    }
  }
  return lists;
}

bool matches(const std::string& pattern, const std::string& option) {
  return fnmatch(pattern.c_str(), option.c_str(), 0) == 0;
}

// Every algo's option rows, from the algos built in help mode.
std::map<std::string, std::vector<HelpRow>> optionTables() {
  std::map<std::string, std::vector<HelpRow>> tables;
  for (const auto& [name, builder] : algoRegistry()) {
    std::vector<HelpRow> rows;
    AlgoContext context;
    context.mode = kModeHelp;
    context.help_rows = &rows;
    char* words[] = {const_cast<char*>(name.c_str())};
    try {
      delete builder->create(&context, 1, words);
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << " --help: " << e.what();
    }
    for (const HelpRow& row : rows) tables[row.algo].push_back(row);
  }
  return tables;
}

TEST(AlgoHelp, EveryOptionIsShownByHelpOrNamedOnAPageAsHidden) {
  const std::map<std::string, std::vector<HelpRow>> tables = optionTables();
  // The shipped algos, unlisted ones included.
  for (const char* name : {"CNV", "Dedup", "LocusCollector", "Mutaris", "TNsv", "VUvizedaduve", "VarCal",
                           "VariantEvaluator", "Vorodazivu"})
    EXPECT_TRUE(tables.count(name)) << name << " has no option table in help mode";

  const std::map<std::string, HiddenList> lists = hiddenLists();
  for (const auto& [algo, list] : lists)
    EXPECT_TRUE(tables.count(algo)) << list.page << ": " << algo << " is no algo with options";
  for (const auto& [algo, rows] : tables) {
    const ProgramResult help = runProgram(kDriver, {"--help", "--algo", algo});
    ASSERT_EQ(help.exit_code, 0) << algo << "\n" << help.err;
    const auto found = lists.find(algo);
    const std::vector<std::string> patterns =
        found == lists.end() ? std::vector<std::string>{} : found->second.patterns;
    std::set<std::string> usedPatterns;
    for (const HelpRow& row : rows) {
      const std::string option = "--" + row.option;
      bool listed = false;
      for (const std::string& p : patterns)
        if (matches(p, option)) {
          listed = true;
          usedPatterns.insert(p);
        }
      if (row.shown) {
        const bool printed = help.err.find(" " + option + " ") != std::string::npos ||
                             help.err.find(" " + option + "\n") != std::string::npos;
        EXPECT_TRUE(printed) << algo << ": " << option << " has help but the usage text does not show it\n"
                             << help.err;
        EXPECT_FALSE(listed) << algo << ": " << option << " is shown by help, yet listed as hidden";
      } else {
        EXPECT_EQ(help.err.find(" " + option + " "), std::string::npos)
            << algo << ": hidden " << option << " is shown";
        EXPECT_TRUE(listed) << algo << ": " << option
                            << " is not shown by help and not named on a page under"
                            << " \"Options help does not show\"";
      }
    }
    for (const std::string& p : patterns)
      EXPECT_TRUE(usedPatterns.count(p))
          << found->second.page << ": " << algo << " has no hidden option " << p;
  }
}

// docs/somatic.md's table of the options a user sets says per caller
// whether help shows the option ("shown"), the caller takes it unshown
// ("hidden") or refuses it ("no"). Each cell is held to the caller's option
// table, and a refusal to what the driver says.
TEST(AlgoHelp, TheSomaticOptionTableSaysWhichCallerTakesWhich) {
  const std::map<std::string, std::vector<HelpRow>> tables = optionTables();
  std::ifstream page(std::string(KORV_SOURCE_DIR) + "/docs/somatic.md");
  std::string line;
  std::vector<std::string> callers;
  const std::regex option(R"(`--([A-Za-z0-9_:]+)`)");
  int rows = 0;
  TempDir dir;
  while (std::getline(page, line)) {
    if (line.rfind("| option |", 0) == 0) {
      std::stringstream head(line);
      std::string cell;
      std::getline(head, cell, '|');
      std::getline(head, cell, '|');
      while (std::getline(head, cell, '|')) {
        cell = std::regex_replace(cell, std::regex("^ +| +$"), "");
        if (!cell.empty()) callers.push_back(cell);
      }
      continue;
    }
    if (callers.empty()) continue;
    if (line.rfind("|---", 0) == 0) continue;
    if (line.rfind("| `--", 0) != 0) break;  // the table's end
    std::vector<std::string> cells;
    std::stringstream in(line.substr(1));
    for (std::string cell; std::getline(in, cell, '|');)
      cells.push_back(std::regex_replace(cell, std::regex("^ +| +$"), ""));
    ASSERT_EQ(cells.size(), callers.size() + 1) << line;
    ++rows;
    for (std::sregex_iterator it(cells[0].begin(), cells[0].end(), option), end; it != end; ++it) {
      const std::string name = (*it)[1];
      for (size_t c = 0; c < callers.size(); ++c) {
        const std::string& caller = callers[c];
        const std::string& said = cells[c + 1];
        ASSERT_TRUE(said == "shown" || said == "hidden" || said == "no") << line;
        ASSERT_TRUE(tables.count(caller)) << caller;
        std::string has = "no";
        for (const HelpRow& row : tables.at(caller))
          if (row.option == name) has = row.shown ? "shown" : "hidden";
        EXPECT_EQ(said, has) << caller << " --" << name;
        // The options are read before any input is looked at.
        const ProgramResult r = runProgram(kDriver, {"--algo", caller, "--" + name, "1", dir.file("o.vcf.gz")});
        const bool refused = r.err.find(caller + ": unrecognized option '--" + name + "'\n") != std::string::npos;
        EXPECT_EQ(refused, said == "no") << caller << " --" << name << "\n" << r.err;
        if (said == "no") {
          EXPECT_EQ(r.exit_code, 1) << caller << " --" << name;
        }
      }
    }
  }
  EXPECT_EQ(callers, (std::vector<std::string>{"TNsnv", "VUvizedaduve", "Mutaris"}));
  EXPECT_GE(rows, 10);
}

// What a --shard part of `algo` records of its options given `words` (and
// an output): the algo is built in a sharded traversal whose context takes
// the record, so it stops after its options, before it looks for inputs.
std::vector<PartSetting> partRecord(const std::string& algo, std::vector<std::string> words,
                                    std::string* fault = nullptr) {
  AlgoContext context;
  context.mode = kModeShardedTraversal;
  std::vector<PartSetting> recorded;
  context.recorded_settings = &recorded;
  words.insert(words.begin(), algo);
  words.push_back("part.out");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  try {
    delete algoRegistry().at(algo)->create(&context, int32_t(words.size()), argv.data());
  } catch (const std::exception& e) {
    if (fault) *fault = e.what();
  }
  return recorded;
}

std::string recordText(const std::vector<PartSetting>& settings) {
  std::string text;
  for (const PartSetting& s : settings) {
    text += s.name + (s.file ? "@" : ":");
    for (const std::string& v : s.values) text += v + ";";
    text += " ";
  }
  return text;
}

// A default as help shows it and a user types it: a real that holds a
// float's value in its shortest float text ("2.2", not 2.200000047683716).
std::string typedDefault(const std::string& value) {
  double d = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), d);
  if (ec != std::errc() || end != value.data() + value.size() || value.find_first_of(".eE") == std::string::npos)
    return value;
  const float f = float(d);
  if (double(f) != d) return value;
  char text[64];
  return std::string(text, std::to_chars(text, text + sizeof text, f).ptr);
}

// The settings whose record differs between two records, each as
// "--name:a vs b" (a value list joined by ';'), joined by ", ".
std::string recordDifference(const std::vector<PartSetting>& a, const std::vector<PartSetting>& b) {
  auto values = [](const PartSetting* s) {
    std::string text;
    if (s)
      for (const std::string& v : s->values) text += (text.empty() ? "" : ";") + v;
    return text;
  };
  auto find = [](const std::vector<PartSetting>& list, const std::string& name) -> const PartSetting* {
    for (const PartSetting& s : list)
      if (s.name == name) return &s;
    return nullptr;
  };
  std::string text;
  for (const PartSetting& s : a) {
    const PartSetting* other = find(b, s.name);
    if (other && *other == s) continue;
    text += (text.empty() ? "" : ", ") + s.name + ":" + values(&s) + " vs " + values(other);
  }
  return text;
}

// Settings an algo settles once its options are read, from whether an
// option was given, from a mode or from another option. A part records
// the setting in effect, which is what a merge compares: a part with the
// setting stated at its value in effect records what a part without it
// records, and one whose options change the run records the setting that
// differs (the merge refuses it naming that setting and both values).
TEST(PartRecord, SettledSettingsRecordTheValueInEffect) {
  struct Row {
    const char* algo;
    const char* rule;
    std::vector<std::string> base;     // every part's options
    std::vector<std::string> stated;   // the settled setting at its value in effect
    std::vector<std::string> changed;  // options that change the run; empty: none to try
    const char* differs;               // what the changed part's record shows otherwise
  };
  const std::vector<std::string> syn{"--syn_mode"};
  const std::vector<Row> rows = {
      {"Mutaris", "--min_maq_sv given sets the SV evidence threshold (6 otherwise)", {}, {"--min_maq_sv", "6"},
       {"--min_maq_sv", "0"}, "--min_maq_sv:6 vs 0"},
      {"Mutaris", "--min_map_qual given (at its default too) also sets the SV evidence threshold", {},
       {"--min_map_qual", "20", "--min_maq_sv", "6"}, {"--min_map_qual", "20"}, "--min_maq_sv:6 vs 20"},
      {"Mutaris", "--min_map_qual given with --min_maq_sv: the latter sets the threshold", {},
       {"--min_maq_sv", "6", "--min_map_qual", "20"}, {"--min_maq_sv", "30", "--min_map_qual", "20"},
       "--min_maq_sv:6 vs 30"},
      {"Mutaris", "--min_base_qual given also sets the assembly's base quality", {},
       {"--min_base_qual", "10", "--fg_min_base_qual", "15"}, {"--min_base_qual", "10"}, "--fg_min_base_qual:15 vs 10"},
      {"Mutaris", "--syn_mode presets the PCR indel model", syn, {"--pcr_indel_model", "NONE"},
       {"--pcr_indel_model", "conservative"}, "--pcr_indel_model:none vs conservative"},
      {"Mutaris", "--syn_mode presets the read filters, the assembly and the mapping-quality floors", syn,
       {"--max_error_per_read", "3", "--assemble_mode", "4", "--no_mapq_cap", "1", "--ignore_normal_lod_loc", "1",
        "--min_map_qual", "6"},
       {"--assemble_mode", "1"}, "--assemble_mode:4 vs 1"},
      {"Mutaris", "--syn_mode's own threshold: --min_map_qual given keeps the floors", syn, {"--min_map_qual", "6"},
       {"--min_map_qual", "20"}, "--min_maq_sv:6 vs 20, --min_map_qual:6 vs 20"},
      // Among the presets it brings.
      {"Mutaris", "--syn_mode is a level: 4", {}, {"--syn_mode"}, {}, "--syn_mode:0 vs 4"},
      {"Mutaris", "the synthetic thresholds count only in synthetic mode", {}, {"--snv:syn_min_tlod_lowmq", "99"}, {},
       ""},
      {"Mutaris", "the synthetic thresholds in synthetic mode", syn, {"--snv:syn_min_tlod_lowmq", "16.8"},
       {"--snv:syn_min_tlod_lowmq", "99"}, "--snv:syn_min_tlod_lowmq:16.8 vs 99"},
      {"Mutaris", "--sv_mask_ext is read only by the output merge, which no part makes", {},
       {"--sv_mask_ext", "1000"}, {}, ""},
      {"Vorodazivu", "a GVCF calls every site: the confidence levels are 0", {"--emit_mode", "gvcf"},
       {"--call_conf", "0", "--emit_conf", "0"}, {}, ""},
      {"Vorodazivu", "a GVCF calls every site: any confidence level is 0", {"--emit_mode", "gvcf"},
       {"--call_conf", "10", "--emit_conf", "50"}, {}, ""},
      {"Vorodazivu", "outside a GVCF the confidence levels count", {}, {"--call_conf", "30"}, {"--call_conf", "10"},
       "--call_conf:30 vs 10"},
      {"Vorodazivu", "phasing runs only in a diploid GVCF", {}, {"--phasing", "1"}, {}, ""},
      {"Vorodazivu", "phasing in a GVCF", {"--emit_mode", "gvcf"}, {"--phasing", "1"}, {"--phasing", "0"},
       "--phasing:1 vs 0"},
      {"Dedup", "marking by scores: read-ahead 0 is 600, read-behind 0 twice the read-ahead",
       {"--score_info", "s.gz"}, {"--readahead", "600", "--readbehind", "1200"}, {"--readbehind", "1300"},
       "--readbehind:1200 vs 1300"},
      {"Dedup", "the read-behind follows the read-ahead", {"--score_info", "s.gz"}, {"--readbehind", "1200"},
       {"--readahead", "700"}, "--readahead:600 vs 700, --readbehind:1200 vs 1400"},
      {"LocusCollector", "read-ahead 0 is 600, read-behind 0 twice the read-ahead", {},
       {"--readahead", "0", "--readbehind", "1200"}, {"--readahead", "700"},
       "--readahead:600 vs 700, --readbehind:1200 vs 1400"},
  };
  for (const Row& row : rows) {
    std::string fault;
    const std::vector<PartSetting> plain = partRecord(row.algo, row.base, &fault);
    ASSERT_FALSE(plain.empty()) << row.algo << " " << row.rule << ": " << fault;
    std::vector<std::string> words = row.base;
    words.insert(words.end(), row.stated.begin(), row.stated.end());
    const std::vector<PartSetting> stated = partRecord(row.algo, words, &fault);
    if (row.changed.empty() && std::string(row.differs) != "") {
      // The stated option is itself the change.
      EXPECT_NE(recordDifference(plain, stated).find(row.differs), std::string::npos)
          << row.algo << ": " << row.rule << ": " << recordDifference(plain, stated) << fault;
      continue;
    }
    EXPECT_EQ(recordDifference(plain, stated), "") << row.algo << ": " << row.rule << fault;
    if (row.changed.empty()) continue;
    words = row.base;
    words.insert(words.end(), row.changed.begin(), row.changed.end());
    EXPECT_EQ(recordDifference(plain, partRecord(row.algo, words, &fault)), row.differs)
        << row.algo << ": " << row.rule << fault;
  }
}

// Every option of every algo that has a default: a part run with the
// default stated, as help shows it, records what a part run without it
// records, so that the two merge. The rows come from help mode, which
// refuses a row that does not say how a part records it.
TEST(PartRecord, EveryDefaultStatedRecordsAsTheDefault) {
  const std::map<std::string, std::vector<HelpRow>> tables = optionTables();
  const std::set<std::string> setsAnother = {"Mutaris --min_map_qual", "Mutaris --min_base_qual"};
  int checked = 0;
  for (const auto& [algo, rows] : tables) {
    std::string fault;
    const std::vector<PartSetting> plain = partRecord(algo, {}, &fault);
    const bool recordsAny =
        std::any_of(rows.begin(), rows.end(), [](const HelpRow& row) { return row.stamp != "none"; });
    EXPECT_EQ(plain.empty(), !recordsAny) << algo << " records nothing: " << fault;
    for (const HelpRow& row : rows) {
      if (row.stamp != "value" || row.has_arg == 0 || row.defaults.size() != 1 || row.defaults[0].empty()) continue;
      const std::string typed = typedDefault(row.defaults[0]);
      const std::vector<std::string> words = row.has_arg == 1 ? std::vector<std::string>{"--" + row.option, typed}
                                                              : std::vector<std::string>{"--" + row.option + "=" + typed};
      fault.clear();
      const std::vector<PartSetting> stated = partRecord(algo, words, &fault);
      // Given at all, these set another setting too (the settled settings'
      // table has them): the part runs otherwise and records so.
      if (setsAnother.count(algo + " --" + row.option)) {
        EXPECT_NE(recordText(stated), recordText(plain)) << algo << " --" << row.option << " " << typed;
        ++checked;
        continue;
      }
      EXPECT_EQ(recordText(stated), recordText(plain))
          << algo << " --" << row.option << " " << typed << " (the default) records otherwise" << fault;
      ++checked;
    }
  }
  // Every caller, QualCal and Dedup have defaulted rows; the table is not empty.
  EXPECT_GE(checked, 300);
}

// The order of the values of a repeated file option: a row that takes its
// files in any order (known sites, panels, COSMIC) records them so, one
// whose order counts (DEREdudid's GVCFs: the sample columns) does not; a
// row that cannot change records (output paths, compression, batch sizes,
// a command a --shard run never starts) is left out of the record, and
// every other row is in it. Every algo's rows, from help mode.
TEST(PartRecord, FileOrderAndUnrecordedRowsFollowTheirDeclaration) {
  TempDir dir;
  const std::string a = dir.write("a.vcf", "##fileformat=VCFv4.2\n#one\n");
  const std::string b = dir.write("b.vcf", "##fileformat=VCFv4.2\n#two\n");
  const std::string linkToA = dir.path("link.vcf");
  std::filesystem::create_symlink(a, linkToA);
  const std::map<std::string, std::vector<HelpRow>> tables = optionTables();
  std::set<std::string> unordered, ordered, unrecorded, byContent;
  for (const auto& [algo, rows] : tables) {
    const std::vector<PartSetting> plain = partRecord(algo, {});
    for (const HelpRow& row : rows) {
      const std::string option = "--" + row.option;
      bool recorded = false;
      for (const PartSetting& s : plain) recorded = recorded || s.name == option;
      EXPECT_EQ(recorded, row.stamp != "none") << algo << " " << option << " (" << row.stamp << ")";
      if (row.stamp == "none") unrecorded.insert(algo + " " + option);
      if (row.stamp == "file") byContent.insert(algo + " " + option);
      if (row.stamp != "file" || row.has_arg != 1) continue;
      const std::string ab = " " + recordText(partRecord(algo, {option, a, option, b}));
      const std::string ba = " " + recordText(partRecord(algo, {option, b, option, a}));
      // A row that keeps one file (or refuses these) has no order to test.
      const size_t at = ab.find(" " + option + "@");
      if (at == std::string::npos ||
          std::count(ab.begin() + at + 1, ab.begin() + ab.find(' ', at + 1), ';') != 2)
        continue;
      if (row.any_order) {
        EXPECT_EQ(ab, ba) << algo << " " << option << " records the order of files it takes in any order";
        // A set: a file given again, also through a link, is given once.
        const std::string once = recordText(partRecord(algo, {option, a, option, b}));
        EXPECT_EQ(recordText(partRecord(algo, {option, a, option, b, option, a, option, linkToA})), once)
            << algo << " " << option << " records a file given twice twice";
        unordered.insert(algo + " " + option);
      } else {
        EXPECT_NE(ab, ba) << algo << " " << option << " loses the order of its files";
        ordered.insert(algo + " " + option);
      }
    }
  }
  for (const char* row : {"TNsnv --pon", "TNsnv --cosmic", "VUvizedaduve --pon", "Mutaris --pon", "QualCal --known_sites",
                          "Dedup --score_info", "Realigner --known_sites"})
    EXPECT_TRUE(unordered.count(row)) << row << " is not compared as a set";
  EXPECT_TRUE(ordered.count("DEREdudid --vcf"));
  // Inputs whose content the records depend on, staged under any name.
  for (const char* row : {"ApplyVarCal --recal", "ApplyVarCal --tranches_file", "ApplyVarCal --vcf", "Dedup --score_info",
                          "Genotyper --dbsnp", "Vorodazivu --given", "HsMetricAlgo --targets_list",
                          "HsMetricAlgo --baits_list", "CoverageMetrics --gene_list", "DEREdudid --split_by_sample",
                          "Realigner --interval_list", "VarCal --aggregate_data", "CNV --pon", "CNV --coverage",
                          "ContaminationAssessment --pop_vcf", "ContaminationAssessment --genotype_vcf"})
    EXPECT_TRUE(byContent.count(row)) << row << " is recorded by its path";
  for (const char* row : {"Mutaris --sv_map_cmd", "Mutaris --sv_mask_ext", "Mutaris --phmm_chunk_size",
                          "VUvizedaduve --phmm_chunk_size", "Vorodazivu --phmm_chunk_size", "Dedup --bam_compression",
                          "Dedup --output_format"})
    EXPECT_TRUE(unrecorded.count(row)) << row << " is recorded";
}

}  // namespace

// Every recorded row of every algo that holds a list (a row given
// again adds a value, or one value the row splits at commas): the order of
// its values is no difference where it changes no record, and is kept
// where it does. The rows come from the algos' tables; each must have its
// case here, so that a list row added later is judged too. File rows are
// held to their order by FileOrderAndUnrecordedRowsFollowTheirDeclaration.
TEST(PartRecord, EveryListRowRecordsItsOrderOnlyWhereTheOrderCounts) {
  struct Case {
    const char* algo;
    const char* option;
    std::vector<std::string> first, second;  // one list given two ways
    bool anyOrder;                           // the two record alike
    const char* why;
  };
  const std::vector<Case> cases = {
      {"Genotyper", "annotation", {"--annotation", "!QD,!MQ"}, {"--annotation", "!MQ", "--annotation", "!QD"}, true,
       "the annotations are a set"},
      {"Vorodazivu", "annotation", {"--annotation", "!FS,!SOR"}, {"--annotation", "!SOR,!FS"}, true,
       "the annotations are a set"},
      {"DEREdudid", "annotation", {"--annotation", "!FS,!SOR"}, {"--annotation", "!SOR", "--annotation", "!FS"}, true,
       "the annotations are a set"},
      {"Vorodazivu", "kmer_sizes", {"--kmer_sizes", "15,30"}, {"--kmer_sizes", "30,15"}, false,
       "the assembly tries the sizes in order and keeps the haplotypes in the order found"},
      {"VUvizedaduve", "kmer_sizes", {"--kmer_sizes", "15,30"}, {"--kmer_sizes", "30,15"}, false,
       "the assembly tries the sizes in order"},
      {"Mutaris", "kmer_sizes", {"--kmer_sizes", "15,30"}, {"--kmer_sizes", "30,15"}, false,
       "the assembly tries the sizes in order"},
      {"Vorodazivu", "gq_bands", {"--gq_bands", "1-50,50-99/10,99"}, {"--gq_bands", "1-50,50,60,70,80,90,99"}, true,
       "ascending bands, recorded as the bands they set"},
      {"Mutaris", "enable_detector", {"--disable_detector", "snv_indel", "--enable_detector", "sv,sv"},
       {"--enable_detector", "SV", "--disable_detector", "snv_indel"}, true,
       "recorded as the detectors on"},
      {"Mutaris", "disable_detector", {"--disable_detector", "sv,sv"}, {"--disable_detector", "SV"}, true,
       "recorded as the detectors off"},
      {"ApplyVarCal", "ignore_input_filters", {"--ignore_input_filters", "LowQual,VQSRTrancheSNP"},
       {"--ignore_input_filters", "VQSRTrancheSNP", "--ignore_input_filters", "LowQual,LowQual"}, true,
       "a record passes when each of its filters is in the set"},
  };
  // Algos that refuse --shard write no part, so their lists meet no merge.
  const std::set<std::string> noParts = {"AlignmentStat", "CoverageMetrics", "GCBias", "VarCal"};
  for (const std::string& algo : noParts) {
    AlgoContext context;
    context.mode = kModeShardedTraversal;
    std::vector<PartSetting> recorded;
    context.recorded_settings = &recorded;
    std::vector<std::string> words = {algo, "part.out"};
    char* argv[] = {words[0].data(), words[1].data(), nullptr};
    std::unique_ptr<Algo> built;
    try {
      built.reset(algoRegistry().at(algo)->create(&context, 2, argv));
    } catch (const std::exception&) {
    }
    ASSERT_TRUE(built) << algo;
    EXPECT_FALSE(built->modes & (1u << kModeShardedTraversal)) << algo << " writes parts";
  }
  const std::map<std::string, std::vector<HelpRow>> tables = optionTables();
  std::set<std::string> covered;
  for (const Case& c : cases) {
    covered.insert(std::string(c.algo) + " --" + c.option);
    std::string fault;
    const std::string first = recordText(partRecord(c.algo, c.first, &fault));
    ASSERT_FALSE(first.empty()) << c.algo << " --" << c.option << ": " << fault;
    const std::string second = recordText(partRecord(c.algo, c.second, &fault));
    EXPECT_EQ(first == second, c.anyOrder) << c.algo << " --" << c.option << " (" << c.why << ")\n"
                                           << first << "\n" << second << "\n" << fault;
    EXPECT_NE(first, recordText(partRecord(c.algo, {}))) << c.algo << " --" << c.option << " records nothing";
  }
  int lists = 0;
  for (const auto& [algo, rows] : tables) {
    for (const HelpRow& row : rows) {
      if (row.stamp != "value") continue;
      const bool commaList = row.defaults.size() == 1 && row.defaults[0].find(',') != std::string::npos;
      if (!row.list && !commaList) continue;
      ++lists;
      if (noParts.count(algo)) continue;
      EXPECT_TRUE(covered.count(algo + " --" + row.option))
          << algo << " --" << row.option << " holds a list: say whether its order counts";
    }
  }
  EXPECT_GE(lists, int(cases.size()));
}

// --annotation is recorded by what it does: each name's last word counts,
// "none" drops what came before, a name the caller writes anyway or drops
// whatever the words say is no difference. Spellings of one effect record
// alike, other effects otherwise, for each caller that takes the option.
TEST(PartRecord, AnnotationsAreRecordedByTheirEffect) {
  // The default INFO annotations of the read callers, and a FORMAT one
  // they do not write.
  const std::string defaults =
      "AC,AF,AN,DP,MLEAC,MLEAF,MQ,MQ0,QD,FS,SOR,BaseQRankSum,ClippingRankSum,MQRankSum,ReadPosRankSum,"
      "InbreedingCoeff,ExcessHet";
  std::string extra;
  for (const auto& [name, builder] : formatAnnotatorRegistry)
    if (!infoAnnotatorRegistry.count(name) && defaults.find(name) == std::string::npos) extra = name;
  ASSERT_FALSE(extra.empty());
  using Words = std::vector<std::string>;
  struct Case {
    const char* algo;
    Words base;                 // every spelling's options
    std::vector<std::vector<Words>> groups;  // each group one effect
  };
  const Words a = {"--annotation"};
  auto ann = [](const std::string& v) { return Words{"--annotation", v}; };
  const std::vector<Case> cases = {
      {"Genotyper",
       {},
       {{{}, ann("QD"), ann("QD,MQ"), ann("MQ,QD"), ann("!QD,QD"), ann(""), ann("none," + defaults)},
        {ann("!QD"), ann("QD,!QD"), ann("!QD,!QD"), ann("none,AC,AF,AN,DP,MLEAC,MLEAF,MQ,MQ0,FS,SOR,BaseQRankSum,"
                                                      "ClippingRankSum,MQRankSum,ReadPosRankSum,InbreedingCoeff,ExcessHet")},
        {ann("!QD,!MQ"), {"--annotation", "!MQ", "--annotation", "!QD"}},
        {ann("none"), ann("!DP,none"), ann("QD,none,!QD")},
        {ann(extra), ann(extra + "," + extra), ann("!" + extra + "," + extra)},
        {ann("none," + extra)}}},
      {"Vorodazivu",
       {},
       {{{}, ann("QD"), ann("MQ0"), ann("!MQ0")}, {ann("!QD"), ann("QD,!QD")}}},
      // A GVCF drops its site-level counts whatever the words say.
      {"Vorodazivu",
       {"--emit_mode", "gvcf"},
       {{{}, ann("QD"), ann("!QD"), ann("!AC,!AF,AN"), ann("MQ0")}, {ann("!FS")}}},
      // Its annotations come from its inputs: the words are kept as they act.
      {"DEREdudid",
       {},
       {{{}, ann("")},
        {ann("QD,MQ"), ann("MQ,QD"), ann("!QD,QD,MQ")},
        {ann("!QD"), ann("QD,!QD")},
        {ann("none"), ann("QD,none"), ann("none,!QD")},
        {ann("none,QD"), ann("!QD,none,QD")}}},
  };
  for (const Case& c : cases) {
    std::set<std::string> effects;
    for (const std::vector<Words>& group : c.groups) {
      std::set<std::string> recorded;
      for (const Words& words : group) {
        Words all = c.base;
        all.insert(all.end(), words.begin(), words.end());
        std::string fault;
        const std::vector<PartSetting> record = partRecord(c.algo, all, &fault);
        ASSERT_FALSE(record.empty()) << c.algo << ": " << fault;
        std::string text;
        for (const PartSetting& s : record)
          if (s.name == "--annotation")
            for (const std::string& v : s.values) text += v + ";";
        recorded.insert(text);
      }
      const std::string first = group.front().empty() ? "(none)" : group.front().back();
      EXPECT_EQ(recorded.size(), 1u) << c.algo << " " << first << ": one effect recorded " << recorded.size()
                                     << " ways, first " << *recorded.begin();
      EXPECT_TRUE(effects.insert(*recorded.begin()).second)
          << c.algo << " " << first << " records " << *recorded.begin() << " as another effect does";
    }
  }
}

// With its structural-variant detector off, Mutaris records the detector's
// settings at their defaults, whatever was given: they change no record.
// With it on, each is recorded as given. The rows are those its table
// marks as counting only while the detector is on.
TEST(PartRecord, MutarisRecordsTheSvSettingsOnlyWithTheDetectorOn) {
  std::vector<std::pair<std::string, std::vector<std::string>>> svRows;
  const std::map<std::string, std::vector<HelpRow>> tables = optionTables();
  for (const HelpRow& row : tables.at("Mutaris")) {
    if (!row.conditional) continue;
    if (row.has_arg == 0) {
      svRows.push_back({row.option, {"--" + row.option}});
      continue;
    }
    ASSERT_EQ(row.kind, "integer") << row.option;
    ASSERT_EQ(row.defaults.size(), 1u) << row.option;
    const long other = std::stol(row.defaults[0]) + 1;
    svRows.push_back({row.option, {"--" + row.option, std::to_string(other)}});
  }
  std::set<std::string> names;
  for (const auto& [row, words] : svRows) names.insert(row);
  for (const char* row : {"min_maq_sv", "min_mut_len", "max_isize", "min_isize", "min_read_support"})
    EXPECT_TRUE(names.count(row)) << "--" << row << " is not marked as a setting of the SV detector";
  for (const std::vector<std::string>& off : {std::vector<std::string>{"--disable_detector", "sv"},
                                               std::vector<std::string>{"--disable_detector", "SV,sv"}}) {
    const std::string plain = recordText(partRecord("Mutaris", off));
    for (const auto& [row, words] : svRows) {
      std::vector<std::string> given = off;
      given.insert(given.end(), words.begin(), words.end());
      std::string fault;
      EXPECT_EQ(recordText(partRecord("Mutaris", given, &fault)), plain) << "--" << row << " with sv off " << fault;
      EXPECT_NE(recordText(partRecord("Mutaris", words, &fault)), recordText(partRecord("Mutaris", {})))
          << "--" << row << " with sv on " << fault;
    }
    // The small-variant settings count still, --min_map_qual's too (with
    // the detector on it also sets the SV threshold).
    EXPECT_EQ(recordDifference(partRecord("Mutaris", off),
                               partRecord("Mutaris", {"--disable_detector", "sv", "--min_map_qual", "30"})),
              "--min_map_qual:20 vs 30");
  }
}

namespace {

// Every file an option row names (a row that records its file by content)
// is an input of the run as soon as the row is read, whatever the algo
// makes of the file afterwards: the same file given again as an output is
// refused by the run's check of its files, which the driver makes before
// any algo writes. Every algo's rows, from help mode: a file row added
// later is held to it too. A look-alike, another file of the same content
// as the output, passes.
TEST(RunInputs, EveryFileAnOptionRowNamesIsARunInput) {
  TempDir dir;
  const std::string ref = dir.write("ref.fa", ">c1\nACGTACGTAC\n");
  dir.write("ref.fa.fai", "c1\t10\t4\t10\t11\n");
  FASTAHandle fasta(ref.c_str());
  std::set<std::string> checked;
  for (const auto& [algo, rows] : optionTables()) {
    for (const HelpRow& row : rows) {
      if (row.stamp != "file" || row.has_arg != 1) continue;
      const std::string what = algo + " --" + row.option;
      const std::string file = dir.write(algo + "." + row.option + ".in", "##fileformat=VCFv4.2\n");
      const std::string copy = dir.write(algo + "." + row.option + ".copy", "##fileformat=VCFv4.2\n");
      for (const bool same : {true, false}) {
        clearRunFiles();
        AlgoContext context;
        context.mode = kModeTraversal;
        context.reference = &fasta;
        std::vector<std::string> words = {algo, "--" + row.option, file, dir.path(algo + ".out")};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        // The algo may refuse the file's content or miss its reads: the
        // row was read first.
        testing::internal::CaptureStderr();
        try {
          delete algoRegistry().at(algo)->create(&context, int32_t(words.size()), argv.data());
        } catch (const std::exception&) {
        }
        testing::internal::GetCapturedStderr();
        const int owner = 0;
        declareRunOutput(&owner, "Check", same ? file : copy);
        std::string refusal;
        try {
          checkRunFiles();
        } catch (const std::exception& e) {
          refusal = e.what();
        }
        if (same)
          EXPECT_EQ(refusal, "Check: output " + file + " is the same file as input " + file) << what;
        else
          EXPECT_EQ(refusal.find("Check: output"), std::string::npos) << what << ": " << refusal;
      }
      checked.insert(what);
    }
  }
  clearRunFiles();
  // The rows a run once replaced with its output.
  for (const char* row : {"Mutaris --pon", "Mutaris --cosmic", "Mutaris --dbsnp", "Mutaris --given",
                          "HsMetricAlgo --targets_list", "HsMetricAlgo --baits_list", "CoverageMetrics --gene_list",
                          "DEREdudid --split_by_sample"})
    EXPECT_TRUE(checked.count(row)) << row << " is not a file row";
}

}  // namespace

namespace {

// What `algo` records of its options given `words` in a sharded traversal
// over `reference`, and what it refused ("" when nothing).
std::string recordOrFault(const std::string& algo, std::vector<std::string> words, FASTAHandle* reference,
                          std::vector<PartSetting>& recorded) {
  clearRunFiles();
  AlgoContext context;
  context.mode = kModeShardedTraversal;
  context.reference = reference;
  recorded.clear();
  context.recorded_settings = &recorded;
  words.insert(words.begin(), algo);
  words.push_back("part.out");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string fault;
  testing::internal::CaptureStderr();
  try {
    delete algoRegistry().at(algo)->create(&context, int32_t(words.size()), argv.data());
  } catch (const std::exception& e) {
    fault = e.what();
  }
  testing::internal::GetCapturedStderr();
  clearRunFiles();
  return fault;
}

}  // namespace

// Every option of every algo that takes one value, given twice, is refused
// before the run, naming both values, whatever the value (it is not read):
// keeping the last silently lost the first. An option that takes several
// (files of known sites, panels, annotations) takes both, and both count.
// The rows come from the algos' tables.
TEST(AlgoOptions, AnOptionThatTakesOneValueIsRefusedGivenTwice) {
  TempDir dir;
  const std::string ref = dir.write("ref.fa", ">c1\nACGTACGTAC\n");
  dir.write("ref.fa.fai", "c1\t10\t4\t10\t11\n");
  FASTAHandle fasta(ref.c_str());
  const std::string head =
      "##fileformat=VCFv4.2\n##contig=<ID=c1,length=10>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  // Indexed, as readers of known sites take them.
  auto indexed = [&](const std::string& name, const std::string& record) {
    const std::string path = dir.write(name, head + record);
    EXPECT_EQ(std::system(("bgzip -f '" + path + "' && tabix -f -p vcf '" + path + ".gz'").c_str()), 0);
    return path + ".gz";
  };
  const std::string a = indexed("a.vcf", "c1\t2\t.\tC\tA\t.\t.\t.\n");
  const std::string b = indexed("b.vcf", "c1\t4\t.\tT\tG\t.\t.\t.\n");
  // Two values each list row takes (a file row's are a.vcf and b.vcf), as
  // words after the option or whole word lists.
  const std::map<std::string, std::vector<std::string>> words = {
      {"annotation", {"--annotation", "QD", "--annotation", "!MQ"}},
      {"VarCal annotation", {"--annotation", "QD", "--annotation", "MQ"}},
      {"ignore_input_filters", {"--ignore_input_filters", "LowQual", "--ignore_input_filters", "Tranche1"}},
      {"partition", {"--partition", "sample", "--partition", "library"}},
      {"cov_thresh", {"--cov_thresh", "10", "--cov_thresh", "20"}},
      {"tranche", {"--tranche", "90", "--tranche", "99"}},
      // Each file of a track option under a name of its own.
      {"name", {"--name", "x", "--comp", a, "--name", "y", "--comp", b}},
      {"comp", {"--name", "x", "--comp", a, "--name", "y", "--comp", b}},
      {"eval", {"--name", "x", "--eval", a, "--name", "y", "--eval", b}},
      {"resource_param", {"--resource", a, "--resource_param", "known=true", "--resource", b, "--resource_param",
                          "known=false"}},
      {"resource", {"--resource", a, "--resource_param", "known=true", "--resource", b, "--resource_param",
                    "known=false"}},
      // Both on by default, and one must stay on: the record cannot tell.
      {"enable_detector", {"--enable_detector", "sv", "--enable_detector", "snv_indel"}},
      {"disable_detector", {"--disable_detector", "sv", "--disable_detector", "SV"}},
  };
  const std::set<std::string> sameRecord = {"enable_detector", "disable_detector"};
  int single = 0, lists = 0;
  for (const auto& [algo, rows] : optionTables()) {
    for (const HelpRow& row : rows) {
      if (row.has_arg == 0) continue;
      const std::string opt = "--" + row.option;
      SCOPED_TRACE(algo + " " + opt);
      std::vector<PartSetting> recorded;
      if (!row.repeats) {
        ++single;
        const std::string fault = recordOrFault(algo, {opt, "one", opt, "two"}, &fasta, recorded);
        EXPECT_EQ(fault.rfind(algo + ": " + opt, 0), 0u) << fault;
        const std::string tail = " is given twice: one, then two; it takes one value";
        EXPECT_TRUE(fault.size() > tail.size() && fault.ends_with(tail)) << fault;
        continue;
      }
      ++lists;
      std::vector<std::string> given = {opt, a, opt, b};
      if (auto it = words.find(algo + " " + row.option); it != words.end()) given = it->second;
      else if (auto any = words.find(row.option); any != words.end()) given = any->second;
      else ASSERT_EQ(row.stamp, "file") << "a list row without two values here";
      // Given twice as given once: an algo that refuses a sharded run
      // does so either way.
      std::vector<PartSetting> once;
      const size_t half = given.size() / 2;
      const std::string onceFault = recordOrFault(algo, {given.begin(), given.begin() + long(half)}, &fasta, once);
      const std::string fault = recordOrFault(algo, given, &fasta, recorded);
      EXPECT_EQ(fault, onceFault);
      EXPECT_EQ(fault.find("given twice"), std::string::npos) << fault;
      // Both values count: the record differs from the first's alone.
      if (row.stamp == "none" || !fault.empty() || sameRecord.count(row.option)) continue;
      EXPECT_NE(recordText(recorded), recordText(once)) << "the second value changed nothing";
    }
  }
  EXPECT_GE(single, 300);
  EXPECT_GE(lists, 15);
}
