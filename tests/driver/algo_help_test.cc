// Every option of every algo is either printed by `driver --help --algo
// NAME` or named on a page of the manual, in its "Options help does not
// show" list. The rows come from the algos themselves (built in help mode
// in this program, which links every shipped algo), the printed help from
// the driver program, the lists from docs/*.md.

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/algo_builder.h"
#include "algo/options.h"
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

}  // namespace
