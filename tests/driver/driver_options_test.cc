// The driver options as stored in the settings, and the run mode they give.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/command_line.h"

namespace {

// Checks how driver words become DriverSettings values and a run mode, and where a command line
// splits into word groups. Words turns a word list into an argc/argv pair with a program name in
// front; parse runs it through a new OptionParser, while the last test hands it to
// splitWordGroups. Its argv points into its own strings, so a Words must outlive each use of those
// pointers. The settings are fresh per parse, but driverProgress is a global that all tests share.
struct Words {
  explicit Words(std::vector<std::string> w) : text(std::move(w)) {
    text.insert(text.begin(), "driver");
    // Pointers are taken only after the insert above, which moves the strings and would leave
    // earlier pointers dangling.
    for (std::string& t : text) argv.push_back(t.data());
    argv.push_back(nullptr);
  }
  // Leaves out the closing null pointer, which is in argv but not in text.
  int argc() const { return static_cast<int>(text.size()); }
  std::vector<std::string> text;
  std::vector<char*> argv;
};

// Parses `words` (all driver words) into fresh settings; returns the status.
int parse(std::vector<std::string> words, DriverSettings& s) {
  Words w(std::move(words));
  OptionParser parser;
  parser.add(kDriverOptions);
  // The last count excludes the program name, just as driver_words does in the split test.
  return parseDriverOptions(parser, w.argc(), w.argv.data(), w.argc() - 1, s);
}

TEST(DriverOptions, ValuesAreStoredAsGiven) {
  DriverSettings s;
  ASSERT_EQ(parse({"-r", "ref.fa", "-i", "a.bam", "--input", "b.bam", "-q", "t1", "-t", "+12",
                   "--interval", "old", "--interval", "c1:1-100", "--interval_padding", "50",
                   "--scheduler_memory_capacity", "512m", "--scheduler_capacity", "77",
                   "--traverse_param", "5000", "--traverse_group_ref_len", "1",
                   "--traverse_group_chr_num", "3", "--inter_traverse_group_steal_policy",
                   "LEAST", "--intra_traverse_group_steal_policy", "First", "--debug", "2",
                   "--cram_read_options", "a=1,b=2", "--cram_read_options", "c=3",
                   "--skip_no_coor", "--temp_dir", "/scratch"},
                  s),
            -1);
  EXPECT_EQ(s.reference_path, "ref.fa");
  EXPECT_EQ(s.input_paths, (std::vector<std::string>{"a.bam", "b.bam"}));
  EXPECT_EQ(s.table_paths, std::vector<std::string>{"t1"});
  EXPECT_EQ(s.thread_count, 12);
  // Each --interval adds its regions; the padding is applied after parsing.
  ASSERT_TRUE(s.interval_list);
  EXPECT_EQ(s.interval_map.count("old"), 1u);
  ASSERT_EQ(s.interval_map.at("c1").size(), 1u);
  // 1-100 is 1-based and inclusive, so it is stored as 0-100; padding by 50 moves the end to 150,
  // while the start stops at 0.
  EXPECT_EQ(s.interval_map.at("c1")[0].start, 0u);
  EXPECT_EQ(s.interval_map.at("c1")[0].end, 150u);
  EXPECT_EQ(s.interval_padding, 50);
  // 512 * 1024 * 1024.
  EXPECT_EQ(s.memory_capacity, 536870912);
  EXPECT_EQ(s.result_capacity, 77u);
  EXPECT_EQ(s.shard_size, 5000u);  // no "/": the window step stays
  EXPECT_EQ(s.window_step, 1000u);
  EXPECT_EQ(s.group_span_limit, 1);
  EXPECT_EQ(s.group_contig_limit, 3);
  EXPECT_EQ(s.inter_steal_policy, kStealLeast);
  EXPECT_EQ(s.intra_steal_policy, kStealFirst);
  EXPECT_EQ(s.debug, 2);
  EXPECT_EQ(s.format_options, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(s.skip_no_coor, 1);
  EXPECT_EQ(s.temp_dir, "/scratch");
  EXPECT_EQ(s.mode, kModeTraversal);
}

TEST(DriverOptions, DefaultsAndCapacitySuffixes) {
  DriverSettings s;
  ASSERT_EQ(parse({}, s), -1);
  // 6 * 2^30 does not fit in 32 bits, so the capacity needs a 64-bit field.
  EXPECT_EQ(s.memory_capacity, 6442450944);
  EXPECT_EQ(s.shard_size, 1000000u);
  EXPECT_EQ(s.inter_steal_policy, kStealRandom);
  EXPECT_EQ(s.intra_steal_policy, kStealLast);
  EXPECT_EQ(s.group_contig_limit, 10);

  const std::pair<const char*, int64_t> sizes[] = {
      {"100", 100}, {"2k", 2048}, {"2K", 2048}, {"3M", 3145728}, {"1g", 1073741824}, {"6G", 6442450944}};
  for (const auto& [text, bytes] : sizes) {
    DriverSettings sized;
    ASSERT_EQ(parse({"--scheduler_memory_capacity", text}, sized), -1) << text;
    EXPECT_EQ(sized.memory_capacity, bytes) << text;
  }
  DriverSettings step;
  ASSERT_EQ(parse({"--traverse_param", "200/50", "--progress", "0"}, step), -1);
  EXPECT_EQ(step.shard_size, 200u);
  EXPECT_EQ(step.window_step, 50u);
  EXPECT_EQ(driverProgress, 0);
  // Puts the global back to 1, so that later tests in this process don't inherit the 0.
  driverProgress = 1;
}

TEST(DriverOptions, RunModeFollowsInputsShardsAndSwitches) {
  struct Case {
    std::vector<std::string> words;
    int32_t mode;
  };
  // A reference or an input is enough for a traversal, a thread count is not. With an input,
  // --shard selects the sharded mode and --passthru turns traversal off; help wins over both an
  // input and --passthru.
  const std::vector<Case> cases = {
      {{}, kModeNonTraversal},
      {{"-t", "2"}, kModeNonTraversal},
      {{"-r", "ref.fa"}, kModeTraversal},
      {{"-i", "a.bam"}, kModeTraversal},
      {{"-i", "a.bam", "--shard", "c1:1-10", "--shard", "c2"}, kModeShardedTraversal},
      {{"-i", "a.bam", "--passthru"}, kModeNonTraversal},
      {{"-i", "a.bam", "-h"}, kModeHelp},
      {{"--passthru", "--help"}, kModeHelp},
  };
  for (const Case& c : cases) {
    DriverSettings s;
    // Help also returns -1, so only the mode tells it apart.
    ASSERT_EQ(parse(c.words, s), -1);
    EXPECT_EQ(s.mode, c.mode) << testing::PrintToString(c.words);
  }
}

TEST(DriverOptions, WordGroupsSplitAtEveryAlgo) {
  // Counting "driver" as word 0, the groups start at words 3, 6 and 7. Each count includes its
  // --algo, so an --algo directly followed by another forms a group of one.
  Words w({"-t", "2", "--algo", "A", "x", "--algo", "--algo", "B"});
  WordGroups g = splitWordGroups(w.argc(), w.argv.data());
  EXPECT_EQ(g.driver_words, 2);
  ASSERT_EQ(g.groups.size(), 3u);
  EXPECT_EQ(g.groups[0].first, 3);
  EXPECT_EQ(g.groups[0].wordCount(), 3);
  EXPECT_EQ(g.groups[1].wordCount(), 1);
  EXPECT_EQ(g.groups[2].wordCount(), 2);

  // Without --algo every word after the program name is a driver word, even a stray one.
  Words none({"-t", "2", "stray"});
  EXPECT_EQ(splitWordGroups(none.argc(), none.argv.data()).driver_words, 3);
  EXPECT_TRUE(splitWordGroups(none.argc(), none.argv.data()).groups.empty());
}

}  // namespace
