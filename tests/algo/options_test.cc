/*
 * Checks command-line handling from the getopt-style scanner up to typed option rows and the
 * settings a shard part records. The first tests hand OptionEntry tables to an OptionParser; most
 * later ones declare rows on an AlgoOptions over a bare algo, bind them to local targets and parse
 * a list of words. Rows have to be declared before parse runs, and their targets have to outlive
 * it, because parsing writes through the pointers and callbacks the rows hold. parseFault turns a
 * refusal into a string for comparison, while partRecord and recordText turn a recorded table into
 * one line of text. getopt keeps its state in globals (optarg, optind, opterr), so the tests also
 * check that a new scan starts afresh after an earlier one.
 */
#include "algo/options.h"

#include <getopt.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "base/error.h"

#include "test_support.h"

namespace {

// Renders the table by letting usage() write to the stream outputOf supplies and returning what
// arrived there.
std::string usageOf(const OptionEntry* table, const char* header) {
  OptionParser parser;
  parser.add(table);
  return test_support::outputOf([&](FILE* out) { parser.usage(out, header); });
}

// Twenty-four spaces, the column where help text starts; wrapped and continued help lines begin
// with it.
const std::string kIndent(24, ' ');

// A label of up to 23 characters leaves at least one space before column 24, so its help stays on
// the same line. At 24 characters no gap is left and the help moves to a line of its own.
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
  // Each newline inside a help text is followed by the indent, so "ends\n" yields an extra line of
  // 24 spaces. The row with null help is left out of the listing altogether.
  EXPECT_EQ(usageOf(table, "\nOptions:"),
            "\nOptions:\n"
            "  -t, --thread_count    Number of threads\n"
            "      --abcdefghijklmnop\n" + kIndent + "23 wide\n"
            "      --abcdefghijklmno 22 wide\n"
            "  -x, --abcdefghijklmn  two\n" + kIndent + "lines\n"
            "      --trailing        ends\n" + kIndent + "\n");
  // Searching backwards from position 0 makes rfind a prefix test. The table now starts at the
  // hidden row, so the first visible row must open the output, with no header line before it when
  // the header is null.
  EXPECT_EQ(usageOf(table + 1, nullptr).rfind("      --abcdefghijklmnop\n", 0), 0u);
}

// One return of parse() with what it left behind. The argument is copied because optarg is a
// global that the next call overwrites; an absent argument and an empty one both end up as "".
struct Parsed {
  int result;
  int index;
  std::string arg;
};

// Scans until parse() returns -1 and keeps that last return too, so the result holds one entry
// more than the options read. The words are taken by value because argv needs writable characters.
std::vector<Parsed> parseAll(OptionParser& parser, std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<Parsed> out;
  // Mutes the lines getopt prints itself for bad words. The switch is global, so it is set back to
  // 1 before returning or later scans would stay silent.
  opterr = 0;
  for (;;) {
    // Reset for each call, so an index stored for an earlier long option cannot be mistaken for
    // one belonging to this option.
    int index = -1;
    int c = parser.parse(static_cast<int>(words.size()), argv.data(), &index);
    // optarg is null for an option without an argument, and building a std::string from null is
    // undefined, hence the test.
    out.push_back({c, index, optarg ? optarg : ""});
    if (c == -1) break;
  }
  opterr = 1;
  return out;
}

// The second column follows getopt's has_arg: 0 takes no argument, 1 requires one, 2 takes an
// optional one. The order of the rows matters to the tests: alpha is expected at index 1 and beta
// at index 2.
const OptionEntry kTable[] = {
    {"reference", 1, 'r', "Reference"},
    {"alpha", 0, 0, nullptr},
    {"beta", 1, 0, "Beta"},
    {"level", 2, 'l', "Level"},
    {nullptr, 0, 0, nullptr},
};

// The words hold nine options, since "-r ref.fa" and "--reference x" use two words each. With the
// closing -1 that makes ten results.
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
  // An optional argument counts only when joined to its option, as in -l3 or --level=3. The word
  // after a bare --level is therefore read as an option of its own, which gives the next result.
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

// Operands may stand between options: the scanner moves them behind the options, so callers can
// read them from optind onwards once it returns -1.
TEST(OptionParse, NonOptionWordsArePermutedToTheEnd) {
  OptionParser parser;
  parser.add(kTable);
  std::vector<std::string> words = {"prog", "stray", "-r", "a"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  int index;
  EXPECT_EQ(parser.parse(4, argv.data(), &index), 'r');
  EXPECT_EQ(parser.parse(4, argv.data(), &index), -1);
  // By now argv reads prog, -r, a, stray, so the first operand sits at index 3 although it was
  // typed at index 1.
  ASSERT_EQ(optind, 3);
  EXPECT_STREQ(argv[optind], "stray");
}

// Tables add up, with new rows placed after the old ones, so indexes handed out earlier stay
// valid: alpha is still 1 after the second add(). The second scan has to start at its first option
// even though the first one ran to the end of its words.
TEST(OptionParse, AddingATableRebuildsAndRestartsTheScan) {
  OptionParser parser;
  parser.add(kTable);
  std::vector<Parsed> first = parseAll(parser, {"prog", "--alpha"});
  EXPECT_EQ(first[0].index, 1);

  const OptionEntry more[] = {{"gamma", 0, 'g', "Gamma"}, {nullptr, 0, 0, nullptr}};
  parser.add(more);
  // Four rows from the first table and one from the second; the null rows that end the tables are
  // not counted.
  EXPECT_EQ(parser.rows().size(), 5u);
  std::vector<Parsed> second = parseAll(parser, {"prog", "-g", "--gamma", "--alpha"});
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0].result, 'g');
  EXPECT_EQ(second[1].result, 'g');
  EXPECT_EQ(second[2].index, 1);
  EXPECT_EQ(second[3].result, -1);
}

// ------------------------------------------------------------ AlgoOptions

class BareAlgo : public Algo {
 public:
  // The smallest Algo that can be constructed. Its name matters, because the fault texts and usage
  // titles below start from "Bare".
  explicit BareAlgo(AlgoContext* context) : Algo(context, "Bare") {}
  // Takes ownership of the result and frees it, since nothing is merged here.
  void merge(const Shard&, Result* result) override { delete result; }
  // Gives no engine: the tests parse options and never run a traversal.
  Engine* newEngine(EngineContext*, int32_t) override { return nullptr; }
};

// argv for AlgoOptions::parse: "Bare" then `words`.
struct Words {
  explicit Words(std::vector<std::string> words) : text(std::move(words)) {
    // The name goes in before any pointer is taken. Inserting at the front shifts the strings, and
    // a short string keeps its characters inside the object, so pointers taken earlier would end
    // up at the wrong text.
    text.insert(text.begin(), "Bare");
    for (std::string& w : text) argv.push_back(w.data());
    argv.push_back(nullptr);
  }
  // Leaves out the closing null of argv, as main's argc does.
  int argc() const { return static_cast<int>(text.size()); }
  std::vector<std::string> text;
  std::vector<char*> argv;
};

// What parse() threw ("" when it did not), with getopt's own lines muted.
// The words stay alive until the program ends: parsed operands point into
// argv, as they point into the driver's own argv.
std::string parseFault(AlgoOptions& options, std::vector<std::string> words) {
  // Adding to the end of a deque leaves its earlier elements in place, so the reference below and
  // the pointers in older argv arrays stay valid as more word lists are kept.
  static std::deque<Words> kept;
  Words& w = kept.emplace_back(std::move(words));
  opterr = 0;
  std::string fault;
  try {
    // Only std::invalid_argument counts as a refusal of the command line. An exception of another
    // type, such as a plain std::logic_error, passes through and fails the calling test.
    options.parse(w.argc(), w.argv.data());
  } catch (const std::invalid_argument& e) {
    fault = e.what();
  }
  opterr = 1;
  return fault;
}

// One value for --n and its outcome. The fault is compared as a whole string, and the value column
// is ignored when a fault is expected.
struct NumberCase {
  const char* kind;  // which row, see numberRow
  const char* text;
  const char* fault;  // "" when the value is taken
  double value;       // the target afterwards when taken
};

// One numeric row named "n" of `kind`, bound to *out.
void numberRow(AlgoOptions& options, const std::string& kind, double* out) {
  using Fault = AlgoOptions::RangeFault;
  // Rows bound to an address keep it after this function has returned, and parse() writes through
  // it later. Locals would be gone by then, so these targets are static.
  static int32_t i32;
  static int64_t i64;
  if (kind == "int[0,255]") {
    // The callback writes straight to the caller's double, so this row needs no target that
    // outlives the function.
    options.integer("n", [out](int32_t v) { *out = v; }, 0, 255);
  } else if (kind == "int") {
    options.integer("n", [out](int32_t v) { *out = v; });
  } else if (kind == "int[0,255] overflowInvalid") {
    // Splits two faults that otherwise share a wording: 256 fits an int32_t and is reported
    // against [0, 255], while 2147483648 does not fit one and is called invalid.
    options.integer("n", [out](int32_t v) { *out = v; }, 0, 255).fault(Fault::overflowInvalid);
  } else if (kind == "int unbounded") {
    // Drops the bracketed range from the message, leaving "is out of range" alone.
    options.integer("n", [out](int32_t v) { *out = v; }).fault(Fault::outOfRangeUnbounded);
  } else if (kind == "int>=1 shown") {
    // Default 5 with a floor of 1. bounds() changes how the limits are worded, so 0 is refused
    // against "[1, INT_MAX]" instead of the number.
    options.integer("n", &i32, 5, 1).bounds("1", "INT_MAX");
    // A row without an argument that copies the typed target out. --show follows --n both in the
    // table and on the command line, so the target already holds the parsed value when this runs.
    options.custom("show", 0, [out](const char*) { *out = i32; });
  } else if (kind == "int64") {
    options.integer64("n", &i64, 7);
    // The largest int64_t rounds to 2^63 as a double. The expected literal 9223372036854775807.0
    // rounds the same way, so the exact comparison holds.
    options.custom("show", 0, [out](const char*) { *out = static_cast<double>(i64); });
  } else if (kind == "real[0.001,100]") {
    options.real("n", [out](double v) { *out = v; }, 0.001, 100);
  } else if (kind == "real") {
    options.real("n", [out](double v) { *out = v; });
  }
}

// A leading blank is accepted, but text left over after the number makes it invalid: " 17" gives
// 17 while "12 " and "3O" are refused. A number too large for its type is still a range fault, not
// an invalid one, whereas nan is invalid because it lies in no range.
TEST(AlgoOptionRows, NumbersAreReadWholeAndHeldToTheirRange) {
  const NumberCase cases[] = {
      {"int[0,255]", "0", "", 0},
      {"int[0,255]", "255", "", 255},
      {"int[0,255]", " 17", "", 17},
      {"int[0,255]", "-1", "Bare: n val -1 is out of range [0, 255]", 0},
      {"int[0,255]", "256", "Bare: n val 256 is out of range [0, 255]", 0},
      {"int[0,255]", "99999999999", "Bare: n val 99999999999 is out of range [0, 255]", 0},
      {"int[0,255]", "3O", "Bare: Invalid n value 3O", 0},
      {"int[0,255]", "12 ", "Bare: Invalid n value 12 ", 0},
      {"int[0,255]", "", "Bare: Invalid n value ", 0},
      {"int", "2147483647", "", 2147483647.0},
      {"int", "-2147483648", "", -2147483648.0},
      {"int", "2147483648",
       "Bare: n val 2147483648 is out of range [-2147483648, 2147483647]", 0},
      {"int[0,255] overflowInvalid", "255", "", 255},
      {"int[0,255] overflowInvalid", "256", "Bare: n val 256 is out of range [0, 255]", 0},
      {"int[0,255] overflowInvalid", "2147483648", "Bare: Invalid n value 2147483648", 0},
      {"int unbounded", "-2147483649", "Bare: n val -2147483649 is out of range", 0},
      {"int unbounded", "x", "Bare: Invalid n value x", 0},
      {"int>=1 shown", "1", "", 1},
      {"int>=1 shown", "0", "Bare: n val 0 is out of range [1, INT_MAX]", 0},
      {"int64", "9223372036854775807", "", 9223372036854775807.0},
      {"int64", "9223372036854775808",
       "Bare: n val 9223372036854775808 is out of range [-9223372036854775808, "
       "9223372036854775807]",
       0},
      {"real[0.001,100]", "0.001", "", 0.001},
      {"real[0.001,100]", "100", "", 100},
      {"real[0.001,100]", "0.0009", "Bare: n val 0.0009 is out of range [0.001, 100]", 0},
      {"real[0.001,100]", "100.0001", "Bare: n val 100.0001 is out of range [0.001, 100]", 0},
      {"real[0.001,100]", "nan", "Bare: Invalid n value nan", 0},
      {"real", "1e400", "Bare: n val 1e400 is out of range [-1.79769e+308, 1.79769e+308]", 0},
      {"real", "-2.5", "", -2.5},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " <" + c.text + ">");
    AlgoContext context;
    BareAlgo algo(&context);
    AlgoOptions options(algo);
    // A start value that no case expects, so a callback that never ran shows up as a mismatch.
    double got = -12345;
    numberRow(options, c.kind, &got);
    std::vector<std::string> words = {"--n", c.text};
    // These two kinds store into the statics of numberRow and reach the local only through the
    // --show row.
    if (std::string(c.kind) == "int>=1 shown" || std::string(c.kind) == "int64")
      words.push_back("--show");
    EXPECT_EQ(parseFault(options, words), c.fault);
    if (!*c.fault) {
      EXPECT_EQ(got, c.value);
    }
  }
}

// The typed rows: each keeps its target's value as the default, holds its
// range, and shows that range the way its table words it.
TEST(AlgoOptionRows, TypedRows) {
  // The fixed form of the largest double has 309 digits before the point, so the text is computed
  // rather than written out.
  const std::string dblMax = format_text("%f", DBL_MAX);
  // Unlike the numeric cases above, the value is checked after a fault too: it is then the start
  // value the row must have left alone, 7 for integers, 0.25 for reals and 1 for the switch.
  struct Case {
    const char* row;
    const char* text;
    std::string fault;  // "" when the value is taken
    double value;       // the target afterwards
  } cases[] = {
      {"count", "0", "", 0},
      {"count", "-1", "Bare: n val -1 is out of range [0, 2147483647]", 7},
      {"count>=1", "0", "Bare: n val 0 is out of range [1, 2147483647]", 7},
      {"quality", "255", "", 255},
      {"quality", "256", "Bare: n val 256 is out of range [0, 255]", 7},
      {"onOff", "1", "", 1},
      {"onOff", "0", "", 0},
      {"onOff", "2", "Bare: n val 2 is out of range [0, 1]", 1},
      {"fraction", "1", "", 1},
      {"fraction", "1.5", "Bare: n val 1.5 is out of range [0.000000, 1.000000]", 0.25},
      {"fraction float", "0.1", "", double(0.1f)},
      {"fraction float", "-0.1", "Bare: n val -0.1 is out of range [0.000000, 1.000000]", 0.25},
      {"bounded", "-1", "Bare: n val -1 is out of range [0, 1.79769e+308]", 0.25},
      // The whole bound, not a cut one, also for the largest double.
      {"bounded fixed", "-1", "Bare: n val -1 is out of range [0.000000, " + dblMax + "]", 0.25},
      {"bounded fixed", "1e308", "", 1e308},
      {"bounded float", "1e39", "Bare: n val 1e39 is out of range [0, 3.40282e+38]", 0.25},
      // A floor alone: the text names it, never the largest number.
      {"atLeast", "0", "", 0},
      {"atLeast", "1e308", "", 1e308},
      {"atLeast", "-1", "Bare: n val -1 is out of range: must be at least 0", 0.25},
      {"atLeast", "-1e400", "Bare: n val -1e400 is out of range: must be at least 0", 0.25},
      {"atLeast", "1e400", "Bare: n val 1e400 is out of range", 0.25},
      {"atLeast fixed", "-0.5", "Bare: n val -0.5 is out of range: must be at least 0", 0.25},
      {"atLeast 2.5", "2", "Bare: n val 2 is out of range: must be at least 2.5", 0.25},
      {"atLeast 2.5", "x", "Bare: Invalid n value x", 0.25},
      // The float's limit is no bound of the setting.
      {"atLeast float", "3e38", "", double(3e38f)},
      {"atLeast float", "1e39", "Bare: n val 1e39 is out of range", 0.25},
      {"atLeast float", "-1", "Bare: n val -1 is out of range: must be at least 0", 0.25},
      {"unbounded int", "2147483648", "Bare: n val 2147483648 is out of range", 7},
      {"unbounded real", "1e999", "Bare: n val 1e999 is out of range", 0.25},
      {"unbounded real", "x", "Bare: Invalid n value x", 0.25},
      {"integer", "-2147483648", "", -2147483648.0},
      {"refusal", "256", "Bare: invalid n 256", 7},
      {"refusal", "q", "Bare: invalid n q", 7},
  };
  for (const Case& c : cases) {
    const std::string row = c.row;
    SCOPED_TRACE(row + " <" + c.text + ">");
    AlgoContext context;
    BareAlgo algo(&context);
    AlgoOptions options(algo);
    // These start values double as the defaults, since the typed rows take no separate default
    // argument.
    int32_t i = 7;
    bool on = true;
    double d = 0.25;
    float f = 0.25f;
    double got = 0;
    if (row == "count") options.count("n", &i);
    if (row == "count>=1") options.count("n", &i, 1);
    if (row == "quality") options.quality("n", &i);
    // One wording replaces both numeric faults, so the out-of-range 256 and the unreadable q read
    // alike.
    if (row == "refusal") options.quality("n", &i).refusal("invalid n ");
    if (row == "onOff") options.onOff("n", &on);
    if (row == "fraction") options.fraction("n", &d);
    if (row == "fraction float") options.fraction("n", &f);
    if (row == "bounded" || row == "bounded fixed") options.bounded("n", &d, 0, DBL_MAX);
    // Shows the bounds with %f, so 0 becomes 0.000000. It is called after the row here and before
    // the rows in the family test, and works either way round.
    if (row == "bounded fixed") options.fixedBounds();
    if (row == "bounded float") options.bounded("n", &f, 0, FLT_MAX);
    if (row == "atLeast" || row == "atLeast fixed") options.atLeast("n", &d, 0);
    // A floor keeps its short form even under fixed bounds: the message says "must be at least 0",
    // not 0.000000.
    if (row == "atLeast fixed") options.fixedBounds();
    if (row == "atLeast 2.5") options.atLeast("n", &d, 2.5);
    // The last argument is the limit of the float type, not of the setting. 1e39 is therefore
    // refused without naming a bound, while -1 names the floor.
    if (row == "atLeast float") options.atLeast("n", &f, 0, FLT_MAX);
    if (row == "unbounded int") options.unbounded("n", &i);
    if (row == "unbounded real") options.unbounded("n", &d);
    if (row == "integer") options.integer("n", &i);
    EXPECT_EQ(parseFault(options, {"--n", c.text}), c.fault);
    // The float rows have to be picked out first. "fraction float" and "bounded float" also match
    // the prefixes tested below, which would read the double that these rows never touch.
    if (row.find("float") != std::string::npos) got = f;
    else if (row == "onOff") got = on;
    else if (row.find("fraction") == 0 || row.find("bounded") == 0 || row.find("atLeast") == 0 ||
             row == "unbounded real")
      got = d;
    else got = i;
    EXPECT_EQ(got, c.value);
  }
}

// A family words the faults itself; given() tells which rows the command
// line set; a help text may be built at run time.
TEST(AlgoOptionRows, FamilyWordingGivenRowsAndBuiltHelp) {
  AlgoContext context;
  BareAlgo algo(&context);
  std::vector<std::string> seen;
  // The wording throws std::runtime_error, which parseFault does not catch, so the cases below
  // call parse() themselves and expect that type to come through unchanged.
  auto wording = [&seen](const AlgoOptions::ValueFault& f) {
    using Kind = AlgoOptions::ValueFault::Kind;
    const char* kind = f.kind == Kind::invalid      ? "invalid"
                       : f.kind == Kind::unbounded  ? "overflow"
                       : f.kind == Kind::belowFloor ? "floor"
                                                    : "range";
    // The limits arrive as text already formatted for display. A floor has no upper one, which is
    // why the expected strings for lod end in a space.
    seen.push_back(std::string(kind) + " " + f.option + " " + f.text + " " + f.low + " " + f.high);
    throw std::runtime_error("worded");
  };
  const struct {
    const char* word;
    const char* text;
    const char* seen;
  } cases[] = {
      {"--q", "x", "invalid q x 0 255"},
      {"--q", "256", "range q 256 0 255"},
      {"--max", "-1", "range max -1 0 INT_MAX"},
      {"--r", "2", "range r 2 0.000000 1.000000"},
      {"--u", "3000000000", "overflow u 3000000000 -2147483648 2147483647"},
      // a floor is shown with %g even under fixedBounds(), with no ceiling
      {"--lod", "-1", "floor lod -1 0 "},
      {"--lod", "1e999", "overflow lod 1e999 0 "},
  };
  for (const auto& c : cases) {
    seen.clear();
    int32_t q = 0, max = 0, u = 0;
    double r = 0, lod = 0;
    AlgoOptions options(algo);
    // Both settings are made once, before the rows, and hold for the whole table; no row names the
    // handler itself.
    options.valueFaults(wording).fixedBounds();
    options.atLeast("lod", &lod, 0);
    options.quality("q", &q);
    // A null leaves that side as it is, so the lower limit still shows as 0 while the upper one
    // reads INT_MAX.
    options.count("max", &max).bounds(nullptr, "INT_MAX");
    options.bounded("r", &r, 0, 1);
    options.unbounded("u", &u);
    Words w({c.word, c.text});
    EXPECT_THROW(options.parse(w.argc(), w.argv.data()), std::runtime_error) << c.word;
    // Exactly one entry: the handler runs once per refused value, and its throw ends the parse.
    EXPECT_EQ(seen, std::vector<std::string>{c.seen});
  }

  int32_t level = 3, other = 4;
  AlgoOptions options(algo);
  options.count("level", &level).help(format_text("Level (default: %d)", level));
  options.count("other", &other);
  EXPECT_EQ(parseFault(options, {"--level", "3"}), "");
  EXPECT_TRUE(options.given("level"));  // given, though to its default
  EXPECT_FALSE(options.given("other"));
  // Asking about a name that has no row answers false instead of throwing.
  EXPECT_FALSE(options.given("none"));
  // Applies the row checks to a text that did not come from the command line; "env" only names it
  // and is not a declared row. With limits 0 to 4, 3 is returned and 9 is refused.
  EXPECT_EQ(options.readInteger("env", "3", 0, 4), 3);
  EXPECT_THROW(options.readInteger("env", "9", 0, 4), std::invalid_argument);
  // The built text outlives the code that built it.
  EXPECT_EQ(test_support::outputOf([&](FILE* out) { options.printUsage(out); }),
            "Usage for Bare:\nOptions for Bare:\n      --level           Level (default: 3)\n");
}

TEST(AlgoOptionRows, DefaultsRepeatsAndEveryKind) {
  AlgoContext context;
  BareAlgo algo(&context);
  // The start values differ from the defaults given to the rows, so the checks after the
  // declarations prove that the rows wrote them.
  int32_t level = -1, untouched = -1, count = 0, mode = -1;
  int64_t big = 0;
  double ratio = 0;
  bool fast = false;
  std::string name = "keep", last;
  std::vector<std::string> files;
  std::vector<int32_t> thresholds;
  std::vector<std::string> seen;
  AlgoOptions options(algo);
  options.integer("level", &level, 3, 0, 9);
  options.integer("untouched", &untouched, 42);
  options.integer64("big", &big, 5);
  options.real("ratio", &ratio, 0.25);
  // Defaults are in place as soon as the rows are.
  EXPECT_EQ(level, 3);
  EXPECT_EQ(untouched, 42);
  EXPECT_EQ(big, 5);
  EXPECT_EQ(ratio, 0.25);
  options.flag("fast", &fast).letter('f');
  // A flag on an integer stores the given constant, here 7, rather than counting how often it
  // appears.
  options.flag("count", &count, 7);
  options.text("name", &name);
  options.text("last", &last);
  options.texts("file", &files).letter('F');
  // Each value is checked against 1 to 100 and then appended. The words below use both ends, since
  // the limits are inclusive.
  options.integers("thresh", &thresholds, 1, 100);
  // Stores the position of the word in the list. The true makes the match ignore case, so LOG
  // gives 1; the last argument begins the message for a word not in the list.
  options.choice("mode", &mode, {"linear", "log"}, true, "unknown mode ");
  options.custom("trace", 1, [&](const char* v) { seen.push_back(v); }).repeats();
  // The operand out.txt stands among the options on purpose: it must not end the scan, and it must
  // not be taken as the value of a neighbour.
  EXPECT_EQ(parseFault(options, {"--level", "0", "out.txt", "-f", "--count", "--last", "b", "-F", "x", "--file",
                                 "y", "--thresh", "1", "--thresh", "100", "--mode", "LOG", "--trace", "p",
                                 "--trace", "q", "-f"}),
            "");
  EXPECT_EQ(level, 0);
  EXPECT_EQ(untouched, 42);
  EXPECT_TRUE(fast);
  EXPECT_EQ(count, 7);
  // text() without a default leaves the target's own value in place when the option is not given.
  EXPECT_EQ(name, "keep");
  EXPECT_EQ(last, "b");
  EXPECT_EQ(files, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(thresholds, (std::vector<int32_t>{1, 100}));
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"p", "q"}));
  ASSERT_EQ(options.operands().size(), 1u);
  EXPECT_STREQ(options.operands()[0], "out.txt");
}

TEST(AlgoOptionRows, ChoiceAndRepeatedRowFaults) {
  AlgoContext context;
  BareAlgo algo(&context);
  int32_t mode = 0;
  std::vector<int32_t> thresholds;
  AlgoOptions options(algo);
  options.choice("mode", &mode, {"linear", "log"}, false, "unknown mode ");
  options.integers("thresh", &thresholds, 1, 100);
  // The same word was accepted above; with the case flag false it matches nothing in the list.
  EXPECT_EQ(parseFault(options, {"--mode", "LOG"}), "Bare: unknown mode LOG");
  AlgoOptions again(algo);
  again.integers("thresh", &thresholds, 1, 100);
  EXPECT_EQ(parseFault(again, {"--thresh", "5", "--thresh", "101"}),
            "Bare: thresh val 101 is out of range [1, 100]");
  // Values are applied in the order given, with no way back: 5 is already stored when 101 is
  // refused.
  EXPECT_EQ(thresholds, (std::vector<int32_t>{5}));
}

// A row that takes one value, given twice, is refused before any value is
// applied (even by a parser that applies each as read), naming both values
// and the row's letter; a row that repeats takes both, and a switch given
// twice is still on.
TEST(AlgoOptionRows, ARowThatTakesOneValueGivenTwiceIsRefused) {
  AlgoContext context;
  BareAlgo algo(&context);
  int32_t level = 3;
  std::string name;
  bool fast = false;
  std::vector<std::string> seen, kept;
  // Declares the same rows on whichever AlgoOptions it is given, so each case starts with a table
  // that has seen no words while the targets stay shared.
  auto table = [&](AlgoOptions& options) {
    options.integer("level", &level, 3, 0, 9);
    options.text("name", &name).letter('n');
    options.flag("fast", &fast);
    options.custom("once", 1, [&](const char* v) { seen.push_back(v); });
    options.custom("trace", 1, [&](const char* v) { kept.push_back(v); }).repeats();
  };
  // An abbreviation counts as the row it stands for, so --lev and --level clash and the message
  // gives the full name. The 9x there is not called invalid, because the repeat is found before
  // values are read as numbers. An empty value is shown as a pair of quotes.
  struct Case {
    std::vector<std::string> words;
    std::string fault;
  } cases[] = {
      {{"--level", "1", "--level", "1"}, "Bare: --level is given twice: 1, then 1; it takes one value"},
      {{"-n", "a", "--name=b"}, "Bare: --name (-n) is given twice: a, then b; it takes one value"},
      {{"--lev", "9x", "--level", ""}, "Bare: --level is given twice: 9x, then \"\"; it takes one value"},
      {{"--once", "p", "--once", "q"}, "Bare: --once is given twice: p, then q; it takes one value"},
      {{"--trace", "p", "--trace", "q", "--fast", "--fast"}, ""},
  };
  // Runs the cases under both ways of parsing, because a parser that applies values as it reads
  // them could set the first one before meeting the second.
  for (const bool stop : {false, true}) {
    for (const Case& c : cases) {
      AlgoOptions options(algo);
      table(options);
      if (stop) options.stopAtFirstFault();
      level = 3;
      // Both lists outlive a case. Without clearing, the values kept in the first pass would still
      // be there in the second and break the comparison with p and q.
      seen.clear();
      kept.clear();
      EXPECT_EQ(parseFault(options, c.words), c.fault) << c.words[0];
      if (c.fault.empty()) {
        EXPECT_EQ(kept, (std::vector<std::string>{"p", "q"}));
        EXPECT_TRUE(fast);
        continue;
      }
      EXPECT_EQ(level, 3) << "a value was applied";
      EXPECT_TRUE(seen.empty()) << "a value was applied";
    }
  }
}

TEST(AlgoOptionParse, UnknownOptionsAndValueOrder) {
  AlgoContext context;
  BareAlgo algo(&context);
  int32_t n = 0;
  // Every word is read first: an unknown option anywhere is refused
  // before any value, even a bad one before it.
  AlgoOptions collect(algo);
  collect.integer("n", &n, 0, 0, 9);
  EXPECT_EQ(parseFault(collect, {"--n", "10", "--nope"}), "Bare: unknown option");
  // The 10 was never judged: the unknown option further on won, and the target still holds its
  // default.
  EXPECT_EQ(n, 0);
  AlgoOptions worded(algo);
  worded.integer("n", &n, 0, 0, 9).help("N");
  // Replaces only the message for an unknown option; a known option without its value keeps its
  // own wording, as the next check shows.
  worded.unknownText(": invalid option ?");
  EXPECT_EQ(parseFault(worded, {"--n"}), "Bare: option '--n' requires an argument");
  // Stopping at the first fault: values before it are applied.
  AlgoOptions stop(algo);
  stop.integer("n", &n, 0, 0, 9);
  stop.stopAtFirstFault();
  EXPECT_EQ(parseFault(stop, {"--n", "4", "-Z", "10"}), "Bare: unknown option");
  EXPECT_EQ(n, 4);
  AlgoOptions stopValue(algo);
  stopValue.integer("n", &n, 0, 0, 9);
  stopValue.stopAtFirstFault();
  // The same mix of faults as in the first parse, but the bad value comes first and is reported
  // first, since -Z has not been read yet.
  EXPECT_EQ(parseFault(stopValue, {"--n", "10", "-Z"}), "Bare: n val 10 is out of range [0, 9]");
  // A handler words every numeric fault itself.
  AlgoOptions handled(algo);
  handled.real("conf", [](double) {});
  // The handler gets the option name without dashes and the text as typed. Its message is used as
  // it stands, without the "Bare: " in front.
  handled.badValue([](const char* option, const char* text) {
    throw std::invalid_argument(std::string("bad ") + option + " " + text);
  });
  EXPECT_EQ(parseFault(handled, {"--conf", "1e999"}), "bad conf 1e999");
  // The scanner starts afresh for the next parser, also after a throw.
  AlgoOptions next(algo);
  next.integer("n", &n, 0, 0, 9);
  EXPECT_EQ(parseFault(next, {"--n", "2"}), "");
  EXPECT_EQ(n, 2);
}

// A known option given last without its value is said to want one, once:
// getopt_long is kept quiet, and nothing calls the option unknown. An
// unknown option before it is refused as before.
TEST(AlgoOptionParse, AMissingValueIsOneLineNamingTheOption) {
  AlgoContext context;
  BareAlgo algo(&context);
  struct Case {
    std::vector<std::string> words;
    std::string fault;
  } cases[] = {
      {{"--score_info"}, "Bare: option '--score_info' requires an argument"},
      {{"--score"}, "Bare: option '--score_info' requires an argument"},  // an abbreviation
      {{"out", "-d"}, "Bare: option '-d' requires an argument"},
      {{"--n", "3", "--score_info"}, "Bare: option '--score_info' requires an argument"},
      {{"--nope", "--score_info"}, "Bare: unknown option"},
      {{"--score_info", "--n"}, ""},  // "--n" is the value
      {{"--score_info", "s.txt", "-d", "db.vcf", "out"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    AlgoOptions options(algo);
    std::string score, dbsnp;
    int32_t n = 0;
    options.text("score_info", &score);
    options.text("dbsnp", &dbsnp).letter('d');
    options.integer("n", &n, 0, 0, 9);
    std::string fault;
    // parse() is called directly instead of through parseFault, which sets opterr to 0 itself and
    // would hide it if parse() let getopt print a line of its own.
    const std::string err = stderrOf([&] {
      std::vector<char*> argv;
      std::vector<std::string> words = c.words;
      words.insert(words.begin(), "Bare");
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      try {
        options.parse(int32_t(words.size()), argv.data());
      } catch (const std::invalid_argument& e) {
        fault = e.what();
      }
    });
    EXPECT_EQ(fault, c.fault);
    // Silence is required only where a value is missing; for the unknown option, what reaches
    // stderr is left open.
    if (c.fault.find("requires") != std::string::npos) {
      EXPECT_EQ(err, "");
    }
  }
  // The driver's own table says it the same way, through the parser.
  OptionParser parser;
  const OptionEntry table[] = {{"thread_count", 1, 't', "Threads"}, {"help", 0, 'h', "Help"}, {nullptr, 0, 0, nullptr}};
  parser.add(table);
  std::vector<std::string> words = {"driver", "-h", "--thread"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  // The answer is the option in its full spelling, dashes included, even though an abbreviation
  // was typed. An option typed by its letter is named by that letter.
  EXPECT_EQ(parser.missingArgument(3, argv.data()), "--thread_count");
  words = {"driver", "-h", "-t"};
  // Assigning new words may replace the characters the old pointers refer to, so argv is rebuilt
  // each time.
  argv.clear();
  for (std::string& w : words) argv.push_back(w.data());
  EXPECT_EQ(parser.missingArgument(3, argv.data()), "-t");
  words = {"driver", "-t", "2"};
  argv.clear();
  for (std::string& w : words) argv.push_back(w.data());
  // An empty string means that no option lacks its value.
  EXPECT_EQ(parser.missingArgument(3, argv.data()), "");
  int index = -1;
  EXPECT_EQ(parser.parse(3, argv.data(), &index), 't');  // the scan restarts
  EXPECT_STREQ(optarg, "2");
}

TEST(AlgoOptionParse, OperandChecks) {
  struct Case {
    std::vector<std::string> words;
    // Whether a row is declared at all, which decides if the words are scanned for options.
    bool rows;
    // Whether operands that look like options are to be refused.
    bool dash;
    // Passed on to output(): whether further operands may follow the output name.
    bool extras;
    // The message expected from output(); parse() itself has to accept all of these word lists.
    const char* fault;
  } cases[] = {
      {{}, true, false, false, "Bare: missing output file"},
      {{"a"}, true, false, false, ""},
      {{"a", "b"}, true, false, false, "Bare: extra argument after output"},
      {{"a", "b"}, true, false, true, ""},
      {{"a", "-"}, true, true, false, "Bare: extra argument after output"},
      {{"-"}, true, true, false, ""},  // standard output
      {{"a", "-"}, true, false, false, "Bare: extra argument after output"},
      // Without rows nothing is an option.
      {{"--x"}, false, true, false, "Bare: invalid option --x"},
      {{"--", "a"}, false, false, false, "Bare: extra argument after output"},
      {{"--", "a"}, true, false, false, ""},
      // An unset variable's empty word names no file.
      {{""}, true, false, false, "Bare: output name is empty"},
      {{"", "p"}, true, false, true, "Bare: output name is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    AlgoContext context;
    BareAlgo algo(&context);
    bool flag = false;
    AlgoOptions options(algo);
    // With no row, the words are not scanned and "--" stays an operand, so "-- a" counts as two
    // and is refused. With a row, the scanner takes "--" as the end of the options and only "a" is
    // left.
    if (c.rows) options.flag("flag", &flag);
    // Turns away words like --x that were left as operands, yet a lone "-" still passes.
    if (c.dash) options.refuseDashOperands();
    std::string fault = parseFault(options, c.words);
    ASSERT_EQ(fault, "");
    try {
      options.output(c.extras);
    } catch (const std::invalid_argument& e) {
      fault = e.what();
    }
    EXPECT_EQ(fault, c.fault);
  }
}

TEST(AlgoOptionUsage, FormsTitleAndRows) {
  AlgoContext context;
  BareAlgo algo(&context);
  std::string s;
  AlgoOptions options(algo);
  // The title text is placed straight after the algo's name. Each usage() adds one form: the
  // driver's part, the algo's part and an optional lead-in, which is "Or," when not given. A null
  // driver part also drops the [driver_options] text and the line break after it.
  options.usageTitle(" (main mode)")
      .usage("-i in.bam", "[algo_options] out.txt")
      .usage("-r ref.fa", "a \\\n         b")
      .usage(nullptr, "--plot p.txt", "or in plot mode,");
  options.text("name", &s).letter('n').help("Name");
  // A row without help is simply missing from this listing; only help mode refuses it, as a later
  // test shows.
  options.text("hidden", &s);
  EXPECT_EQ(test_support::outputOf([&](FILE* out) { options.printUsage(out); }),
            "Usage for Bare (main mode):\n"
            "  driver -i in.bam [driver_options] \\\n         --algo Bare [algo_options] out.txt\n"
            "Or,\n"
            "  driver -r ref.fa [driver_options] \\\n         --algo Bare a \\\n         b\n"
            "or in plot mode,\n"
            "  driver --algo Bare --plot p.txt\n"
            "\n"
            "Options for Bare:\n"
            "  -n, --name            Name\n");
  // No row has help here, so the heading for the options is dropped and just the blank line after
  // the forms remains.
  AlgoOptions bare(algo);
  bare.usage("-i in.bam", "out.txt");
  EXPECT_EQ(test_support::outputOf([&](FILE* out) { bare.printUsage(out); }),
            "Usage for Bare:\n  driver -i in.bam [driver_options] \\\n         --algo Bare out.txt\n\n");
  // The reverse case: without a form, the options heading follows the title directly, with no
  // blank line between.
  AlgoOptions formless(algo);
  bool x = false;
  formless.flag("x", &x).help("X");
  EXPECT_EQ(test_support::outputOf([&](FILE* out) { formless.printUsage(out); }),
            "Usage for Bare:\nOptions for Bare:\n      --x               X\n");

  // Help mode: the usage on stderr, the mode allowed, nothing parsed.
  AlgoContext help;
  help.mode = kModeHelp;
  BareAlgo helped(&help);
  AlgoOptions helpOptions(helped);
  helpOptions.usage("-i in.bam", "out.txt");
  // An option that has no row: had the words been scanned, parse() would have thrown instead of
  // returning false.
  Words w({"--nope"});
  bool parsed = true;
  testing::internal::CaptureStderr();
  parsed = helpOptions.parse(w.argc(), w.argv.data());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Usage for Bare:\n  driver -i in.bam [driver_options] \\\n         --algo Bare out.txt\n\n");
  EXPECT_FALSE(parsed);
  // modes is a bit mask indexed by mode, so shifting 1 by kModeHelp picks out the help bit alone.
  EXPECT_TRUE(helped.modes & (1u << kModeHelp));
}

}  // namespace

// In help mode every row has help or is marked hidden: an option added
// without either fails `driver --help --algo` (and its test) rather than
// going missing from the usage text unnoticed.
TEST(AlgoOptionRows, HelpModeRefusesARowNeitherHelpedNorHidden) {
  for (const bool mark : {false, true}) {
    AlgoContext context;
    context.mode = kModeHelp;
    BareAlgo algo(&context);
    AlgoOptions options(algo);
    int32_t shown = 0, level = 0;
    // This row is complete, so the refusal can only come from the one below.
    options.integer("shown", &shown).help("Shown");
    AlgoOptions::Row& row = options.integer("level", &level);
    if (mark) row.hidden();
    // argv needs writable characters, hence an array rather than a string literal.
    char name[] = "Bare";
    char* argv[] = {name};
    if (mark) {
      EXPECT_FALSE(options.parse(1, argv));
      continue;
    }
    try {
      options.parse(1, argv);
      ADD_FAILURE() << "a row without help or hidden mark was accepted";
    } catch (const std::logic_error& e) {
      // The message names the option at fault but not the user's words: the mistake lies in the
      // table, which is why the catch above takes std::logic_error.
      EXPECT_STREQ(e.what(), "Bare: option --level has no help text and is not hidden");
    }
  }
}

// Every row says how a --shard part records it; help mode refuses a
// callback row that says nothing, and takes each of the declarations.
TEST(AlgoOptionRows, HelpModeRefusesARowThatDoesNotSayHowAPartRecordsIt) {
  // The empty entry declares nothing and must be refused; the other four are each enough on their
  // own.
  for (const char* declared : {"", "shows", "inputFile", "unrecorded", "recordsText"}) {
    AlgoContext context;
    context.mode = kModeHelp;
    BareAlgo algo(&context);
    AlgoOptions options(algo);
    int32_t typed = 0, level = 0;
    // A row bound to a variable can read its value back, so it needs no declaration of its own.
    options.integer("typed", &typed).help("Typed rows record their target");
    // Behind a callback the table cannot see where the value went, so the row itself has to say
    // what a part should record.
    AlgoOptions::Row& row = options.integer("level", [&level](int32_t v) { level = v; }).help("Level");
    const std::string d = declared;
    if (d == "shows") row.shows([&level] { return std::to_string(level); });
    if (d == "inputFile") row.inputFile(InputRead::seeks);
    if (d == "unrecorded") row.unrecorded();
    if (d == "recordsText") row.recordsText();
    char name[] = "Bare";
    char* argv[] = {name};
    testing::internal::CaptureStderr();
    try {
      EXPECT_FALSE(options.parse(1, argv)) << d;
      // Reached only when parse() returned, which is right for the four declarations and wrong for
      // the empty entry. The check in the catch block below is its mirror image.
      EXPECT_NE(d, "") << "a callback row that declares nothing was accepted";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(d, "") << e.what();
      EXPECT_STREQ(e.what(), "Bare: option --level does not say how a part records it (shows, inputFile or unrecorded)");
    }
    // The capture has to be closed on both paths, because gtest allows only one stderr capture at
    // a time and the next round opens another.
    testing::internal::GetCapturedStderr();
  }
}

namespace {

// What a --shard part records of a table built by `rows` and parsed from
// `words`, through the context's record (parse then returns false).
std::vector<PartSetting> partRecord(const std::function<void(AlgoOptions&)>& rows, std::vector<std::string> words) {
  AlgoContext context;
  context.mode = kModeShardedTraversal;
  std::vector<PartSetting> recorded;
  // A non-null list in this mode makes parse() fill it and return false, so settings can be read
  // without a run.
  context.recorded_settings = &recorded;
  BareAlgo algo(&context);
  AlgoOptions options(algo);
  rows(options);
  // Supplies the output operand a real command line would have. It is not a row and does not
  // appear in the record.
  words.push_back("out.txt");
  Words w(std::move(words));
  EXPECT_FALSE(options.parse(w.argc(), w.argv.data()));
  EXPECT_TRUE(algo.recordSettings.empty()) << "a record-only parse set the algo's settings";
  return recorded;
}

// Writes each setting as its name, "@" for a file or ":" for plain text, then its values with a
// ";" after each and a closing space. A row without values therefore still shows, as in "--vcf@ ".
std::string recordText(const std::vector<PartSetting>& settings) {
  std::string text;
  for (const PartSetting& s : settings) {
    text += s.name + (s.file ? "@" : ":");
    for (const std::string& v : s.values) text += v + ";";
    text += " ";
  }
  return text;
}

}  // namespace

// A part records each row by its declaration: values as parsed with the
// default filled in (a default stated is the default, a float setting's
// default typed as help shows it too), files by content in the row's
// order or sorted, streams unopened, and unrecorded rows not at all.
TEST(AlgoOptionRows, APartRecordsEachRowAsItDeclares) {
  TempDir dir;
  const std::string a = dir.write("a.vcf", "one\n"), b = dir.write("b.vcf", "two\n");
  const std::string fifo = dir.path("stream.vcf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Table {
    int32_t maxCycle = 500;
    // As a double this is about 2.20000005, not 2.2. Only with floatPrecision() on its row does
    // the default record as 2.2, the same as when 2.2 is typed.
    double lod = double(2.2f);
    double frac = double(0.3f);
    int32_t chunk = 100;
    std::vector<std::string> ordered, sorted;
    std::string known, label;
    void rows(AlgoOptions& o) {
      // The callback hides the target, so shows() supplies the text to record, including the
      // default when the option is not given.
      o.integer("cycle_val_max", [this](int32_t v) { maxCycle = v; }).shows([this] { return std::to_string(maxCycle); });
      o.atLeast("min_normal_lod", &lod, 0).floatPrecision();
      o.fraction("power_allele_frac", &frac).floatPrecision();
      // Kept out of the record, so the case below that sets it to 7 must give the same text as no
      // option at all.
      o.count("phmm_chunk_size", &chunk).unrecorded();
      o.texts("vcf", &ordered).inputFile(InputRead::seeks);
      o.texts("pon", &sorted).inputFile(InputRead::seeks).anyOrder();
      // The two declarations work together: shows() supplies the path that the callback stored,
      // and inputFile() makes the record hold the file's content instead of the path. While the
      // path is empty, no value is recorded.
      o.custom("known", 1, [this](const char* v) { known = v; })
          .shows([this] { return known; })
          .inputFile(InputRead::seeks);
      o.custom("name", 1, [this](const char* v) { label = v; }).recordsText();
    }
  };
  auto record = [](std::vector<std::string> words) {
    // The rows keep pointers into the Table and the lambda may be copied into the std::function.
    // The shared pointer lets the copies use one Table at a fixed address, and a new one per
    // record brings the defaults back.
    auto table = std::make_shared<Table>();
    return recordText(partRecord([table](AlgoOptions& o) { table->rows(o); }, std::move(words)));
  };
  const std::string none = record({});
  EXPECT_EQ(none, "--cycle_val_max:500; --min_normal_lod:2.2; --power_allele_frac:0.3; --vcf@ --pon@ --known@ --name: ");
  // Defaults stated, as help texts show them; an unrecorded row with any value.
  for (const std::vector<std::string>& stated :
       {std::vector<std::string>{"--cycle_val_max", "500"}, {"--min_normal_lod", "2.2"}, {"--min_normal_lod", "2.20"},
        {"--power_allele_frac", "0.3"}, {"--phmm_chunk_size", "7"}})
    EXPECT_EQ(record(stated), none) << stated[0] << " " << stated[1];
  EXPECT_NE(record({"--min_normal_lod", "2.3"}), none);
  EXPECT_NE(record({"--cycle_val_max", "400"}), none);
  // Files by content: the order of an anyOrder() row is no difference.
  EXPECT_EQ(record({"--pon", a, "--pon", b}), record({"--pon", b, "--pon", a}));
  // Without anyOrder() the sequence is part of the setting, so swapping two files counts as a
  // difference.
  EXPECT_NE(record({"--vcf", a, "--vcf", b}), record({"--vcf", b, "--vcf", a}));
  // Ignoring the order must not hide a change of files: a with b is not the same as a given twice.
  EXPECT_NE(record({"--pon", a, "--pon", b}), record({"--pon", a, "--pon", a}));
  // Two paths with equal content record alike, so a copy of a file under another name is no
  // difference.
  EXPECT_EQ(record({"--known", a}), record({"--known", dir.write("copy.vcf", "one\n")}));
  // A FIFO is recorded as a stream and never opened: it has a reader of
  // its own, and no writer might ever come.
  const int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify, 0);
  // The watch has to be in place before the FIFO is given as an option, or an open would go
  // unnoticed.
  ASSERT_GE(inotify_add_watch(inotify, fifo.c_str(), IN_OPEN), 0);
  EXPECT_NE(record({"--known", fifo}).find(std::string("--known@") + kStreamFile + ";"), std::string::npos);
  char events[4096];
  // The descriptor does not block, so with no event queued read() fails at once with -1. A
  // positive count would mean that an open was seen.
  EXPECT_LT(read(inotify, events, sizeof events), 0) << "the FIFO was opened";
  close(inotify);
  // A missing file is recorded with a marker instead of failing the parse. The search text stops
  // before the ";", so more text may follow the marker.
  EXPECT_NE(record({"--known", dir.path("missing.vcf")}).find(std::string("--known@") + kUnreadableFile),
            std::string::npos);
  // The text is recorded as given, with its blank.
  EXPECT_NE(record({"--name", "tumor one"}).find("--name:tumor one;"), std::string::npos);
}

// The settle rules run once every value is applied, whatever the order
// on the command line, and before a part records the rows: a part
// records what the run uses. A rule's refusal ends the parse; help mode
// runs no rule.
TEST(AlgoOptionRows, APartRecordsTheSettingsTheRulesSettle) {
  struct Table {
    int32_t depth = 20, window = 6;
    bool fast = false;
    int32_t level = 3;
    void rows(AlgoOptions& o) {
      o.quality("depth", &depth);
      // Given, --depth sets the window too; --window given wins.
      o.quality("window", &window);
      o.flag("fast", &fast);
      o.integer("level", &level);
      // The rule asks given() rather than comparing values, since a default typed by the user
      // still counts as given. It runs inside parse(), so holding the options by reference is
      // sound.
      o.settle([this, &o] {
        // With --depth 20 alone, window goes from 6 to 20 although 20 is already the default
        // depth. With --window 6 also given it stays at 6, whichever comes first.
        if (o.given("depth") && !o.given("window")) window = depth;
        // The fast mode's own default, unless --level is given.
        if (fast && !o.given("level")) level = 0;
        // Tested after the line above has settled the level: --fast alone turns 3 into 0 and
        // passes, while --fast --level 3 keeps 3 and is refused.
        if (fast && level > 2) throw std::invalid_argument("Bare: --fast takes --level 0 to 2");
      });
    }
  };
  auto record = [](std::vector<std::string> words) {
    auto table = std::make_shared<Table>();
    return recordText(partRecord([table](AlgoOptions& o) { table->rows(o); }, std::move(words)));
  };
  const std::string none = record({});
  EXPECT_EQ(none, "--depth:20; --window:6; --fast:false; --level:3; ");
  struct Case {
    std::vector<std::string> words;
    std::string recorded;  // "" for the record without options
  };
  const std::vector<Case> cases = {
      // Stated at the value in effect: the record without them.
      {{"--window", "6"}, ""},
      {{"--depth", "20", "--window", "6"}, ""},
      {{"--window", "6", "--depth", "20"}, ""},
      // A default stated that sets another setting.
      {{"--depth", "20"}, "--depth:20; --window:20; --fast:false; --level:3; "},
      {{"--fast"}, "--depth:20; --window:6; --fast:true; --level:0; "},
      {{"--level", "0", "--fast"}, "--depth:20; --window:6; --fast:true; --level:0; "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(record(c.words), c.recorded.empty() ? none : c.recorded) << c.words[0];
  try {
    // partRecord catches nothing, so the exception thrown inside the rule has to travel out of
    // parse() to here.
    record({"--fast", "--level", "3"});
    ADD_FAILURE() << "a rule's refusal was lost";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Bare: --fast takes --level 0 to 2");
  }
  // Help mode shows the defaults as declared and runs no rule.
  AlgoContext context;
  context.mode = kModeHelp;
  BareAlgo algo(&context);
  AlgoOptions options(algo);
  bool ran = false;
  int32_t depth = 20;
  options.quality("depth", &depth).help("Depth");
  options.settle([&ran] { ran = true; });
  char name[] = "Bare";
  char* argv[] = {name};
  // Keeps the usage text that help mode prints out of the test's own output.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(options.parse(1, argv));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ran);
}

// A row that counts only while the settled settings say so records its
// default otherwise, whatever was given (stopAtFirstFault applies values
// as it reads them: the default is taken before). A setting from the
// environment is recorded after the rows, and only where it has values.
TEST(AlgoOptionRows, APartRecordsADefaultForARowOutOfEffectAndTheEnvironmentWhereItCounts) {
  struct Table {
    bool detectorOff = false;
    int32_t evidenceQual = 6, depth = 20;
    std::vector<std::string> engine;
    bool early = false;
    void rows(AlgoOptions& o) {
      // Chooses the way of parsing before the rows are declared, so that the same cases can run
      // under both.
      if (early) o.stopAtFirstFault();
      o.flag("detector_off", &detectorOff);
      // With --detector_off --depth 30 the rule below raises the variable to 30, but the record
      // still says 6: the condition is false, so the declared default is written in place of the
      // current value.
      o.quality("evidence_qual", &evidenceQual).countsWhen([this] { return !detectorOff; });
      o.quality("depth", &depth);
      // Given, --depth sets the evidence threshold too.
      o.settle([this, &o] {
        if (o.given("depth") && !o.given("evidence_qual")) evidenceQual = depth;
      });
      // Recorded under its bare name, without dashes. An empty list leaves the setting out
      // entirely, whereas a row without a value would still show its name.
      o.environmentSetting("engine", [this] { return engine; });
    }
  };
  auto record = [](std::vector<std::string> words, std::vector<std::string> engine = {}, bool early = false) {
    auto table = std::make_shared<Table>();
    table->engine = std::move(engine);
    table->early = early;
    return recordText(partRecord([table](AlgoOptions& o) { table->rows(o); }, std::move(words)));
  };
  const std::string off = "--detector_off:true; --evidence_qual:6; --depth:20; ";
  struct Case {
    std::vector<std::string> words;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {{}, "--detector_off:false; --evidence_qual:6; --depth:20; "},
      {{"--evidence_qual", "20"}, "--detector_off:false; --evidence_qual:20; --depth:20; "},
      {{"--depth", "30"}, "--detector_off:false; --evidence_qual:30; --depth:30; "},
      {{"--detector_off"}, off},
      {{"--detector_off", "--evidence_qual", "20"}, off},
      {{"--evidence_qual", "0", "--detector_off"}, off},
      {{"--detector_off", "--depth", "30"}, "--detector_off:true; --evidence_qual:6; --depth:30; "},
  };
  // The early pass matters for "--evidence_qual 0 --detector_off": the 0 is stored before the
  // switch is read, and the record must still give 6.
  for (bool early : {false, true})
    for (const Case& c : cases) EXPECT_EQ(record(c.words, {}, early), c.recorded) << early << " " << c.recorded;
  // The environment's value comes after the rows; the cases above, which pass no value, show no
  // engine entry at all.
  EXPECT_EQ(record({}, {"double"}), "--detector_off:false; --evidence_qual:6; --depth:20; engine:double; ");
}
