#include "algo/options.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::string usageOf(const OptionEntry* table, const char* header) {
  OptionParser parser;
  parser.add(table);
  return test_support::outputOf([&](FILE* out) { parser.usage(out, header); });
}

const std::string kIndent(24, ' ');

TEST(OptionUsage, HelpStartsAtColumn24AndLongLabelsWrap) {
  const OptionEntry table[] = {
      {"thread_count", 1, 't', "Number of threads"},
      {"hidden", 0, 0, nullptr},
      {"abcdefghijklmnop", 1, 0, "23 wide"},      // "      --" + 16 = 24
      {"abcdefghijklmno", 1, 0, "22 wide"},       // 23 characters
      {"abcdefghijklmn", 1, 'x', "two\nlines"},   // "  -x, --" + 14 = 22
      {"trailing", 0, 0, "ends\n"},
      {nullptr, 0, 0, nullptr},
  };
  EXPECT_EQ(usageOf(table, "\nOptions:"),
            "\nOptions:\n"
            "  -t, --thread_count    Number of threads\n"
            "      --abcdefghijklmnop\n" + kIndent + "23 wide\n"
            "      --abcdefghijklmno 22 wide\n"
            "  -x, --abcdefghijklmn  two\n" + kIndent + "lines\n"
            "      --trailing        ends\n" + kIndent + "\n");
  EXPECT_EQ(usageOf(table + 1, nullptr).rfind("      --abcdefghijklmnop\n", 0), 0u);
}

struct Parsed {
  int result;
  int index;
  std::string arg;
};

std::vector<Parsed> parseAll(OptionParser& parser, std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<Parsed> out;
  opterr = 0;
  for (;;) {
    int index = -1;
    int c = parser.parse(static_cast<int>(words.size()), argv.data(), &index);
    out.push_back({c, index, optarg ? optarg : ""});
    if (c == -1) break;
  }
  opterr = 1;
  return out;
}

const OptionEntry kTable[] = {
    {"reference", 1, 'r', "Reference"},
    {"alpha", 0, 0, nullptr},
    {"beta", 1, 0, "Beta"},
    {"level", 2, 'l', "Level"},
    {nullptr, 0, 0, nullptr},
};

TEST(OptionParse, ReturnsLettersOrRowIndexes) {
  OptionParser parser;
  parser.add(kTable);
  std::vector<Parsed> got =
      parseAll(parser, {"prog", "-r", "ref.fa", "--alpha", "--beta=7", "--level", "-l3",
                        "--reference", "x", "--nope", "-q", "--beta"});
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0].result, 'r');
  EXPECT_EQ(got[0].arg, "ref.fa");
  // Rows without a letter return 0 and differ only in the stored index.
  EXPECT_EQ(got[1].result, 0);
  EXPECT_EQ(got[1].index, 1);
  EXPECT_EQ(got[2].result, 0);
  EXPECT_EQ(got[2].index, 2);
  EXPECT_EQ(got[2].arg, "7");
  EXPECT_EQ(got[3].result, 'l');  // optional argument left out
  EXPECT_EQ(got[3].arg, "");
  EXPECT_EQ(got[4].result, 'l');
  EXPECT_EQ(got[4].arg, "3");
  EXPECT_EQ(got[5].result, 'r');
  EXPECT_EQ(got[5].arg, "x");
  EXPECT_EQ(got[6].result, '?');  // unknown long option
  EXPECT_EQ(got[7].result, '?');  // unknown letter
  EXPECT_EQ(got[8].result, '?');  // missing required argument
  EXPECT_EQ(got[9].result, -1);
}

TEST(OptionParse, NonOptionWordsArePermutedToTheEnd) {
  OptionParser parser;
  parser.add(kTable);
  std::vector<std::string> words = {"prog", "stray", "-r", "a"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  int index;
  EXPECT_EQ(parser.parse(4, argv.data(), &index), 'r');
  EXPECT_EQ(parser.parse(4, argv.data(), &index), -1);
  ASSERT_EQ(optind, 3);
  EXPECT_STREQ(argv[optind], "stray");
}

TEST(OptionParse, AddingATableRebuildsAndRestartsTheScan) {
  OptionParser parser;
  parser.add(kTable);
  std::vector<Parsed> first = parseAll(parser, {"prog", "--alpha"});
  EXPECT_EQ(first[0].index, 1);

  const OptionEntry more[] = {{"gamma", 0, 'g', "Gamma"}, {nullptr, 0, 0, nullptr}};
  parser.add(more);
  EXPECT_EQ(parser.rows().size(), 5u);
  std::vector<Parsed> second = parseAll(parser, {"prog", "-g", "--gamma", "--alpha"});
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0].result, 'g');
  EXPECT_EQ(second[1].result, 'g');
  EXPECT_EQ(second[2].index, 1);
  EXPECT_EQ(second[3].result, -1);
}

TEST(OptionWords, YieldNamesValuesOperandsAndUnknownsThenLeaveGetoptReset) {
  const OptionEntry table[] = {
      {"level", 1, 0, "Level"},
      {"fast", 0, 'f', "Fast"},
      {"maybe", 2, 0, "Optional value"},
      {nullptr, 0, 0, nullptr},
  };
  std::vector<std::string> words = {"Algo", "--level", "3", "out.bam", "-f", "--maybe=x",
                                    "--maybe", "--nope", "--level", "second.bam"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  OptionParser parser;
  parser.add(table);
  testing::internal::CaptureStderr();
  OptionWords got = parseOptionWords(parser, static_cast<int>(argv.size()), argv.data());
  std::string diagnostics = testing::internal::GetCapturedStderr();

  std::vector<std::pair<std::string, std::string>> pairs;
  for (const OptionValue& o : got.options) pairs.emplace_back(o.name, o.value ? o.value : "<none>");
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                       {"level", "3"}, {"fast", "<none>"}, {"maybe", "x"}, {"maybe", "<none>"},
                       {"level", "second.bam"}}));
  ASSERT_EQ(got.operands.size(), 1u);
  EXPECT_STREQ(got.operands[0], "out.bam");
  EXPECT_EQ(got.unknown, 1);
  EXPECT_NE(diagnostics.find("nope"), std::string::npos);

  // A second algo's parser starts from its own first word.
  const OptionEntry other[] = {{"x", 0, 0, "X"}, {nullptr, 0, 0, nullptr}};
  std::vector<std::string> words2 = {"Other", "--x", "a", "b"};
  std::vector<char*> argv2;
  for (std::string& w : words2) argv2.push_back(w.data());
  OptionParser parser2;
  parser2.add(other);
  OptionWords got2 = parseOptionWords(parser2, 4, argv2.data());
  ASSERT_EQ(got2.options.size(), 1u);
  EXPECT_STREQ(got2.options[0].name, "x");
  ASSERT_EQ(got2.operands.size(), 2u);
  EXPECT_STREQ(got2.operands[1], "b");
}

}  // namespace
