// Loading a recalibration table (the reader's checks and messages), the
// static quantization levels and applying the lookup tables to qualities.

#include "readdata/reads/qualcal_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "test_support.h"

using test_support::readFile;
using test_support::writeFile;

namespace {

// The pieces of a table file, preset so that the result loads without a message. A test takes a
// fresh copy and changes the field it wants to get wrong, so a failure can be traced to that one
// change.
struct Tables {
  // The last two columns are observations and errors: 1000 in 100000 is 1%, or Q20, and 3 in
  // 100000 is about Q45.
  std::vector<std::string> rt0 = {"rg1\tM\t20.0000\t20.0000\t100000\t1000.00",
                                  "rg1\tI\t45.0000\t45.0000\t100000\t3.00"};
  // The Q30 bin has the same counts as its group, so bases called 30 come out as 20.
  std::vector<std::string> rt1 = {"rg1\t30\tM\t20.00\t100000\t1000.00",
                                  "rg1\t45\tI\t45.00\t100000\t3.00"};
  std::vector<std::string> rt2;
  std::string magic = "#:KORVANTA_QCAL_TABLE.V1:5";
  // Goes into the table's header only; the rows keep their six tokens, so the header check is what
  // a changed value meets.
  int rt1Columns = 6;
  std::string rt0Name = "RecalTable0";
  int rt2ExtraRows = 0;  // announced but missing
};

// The three lines before a table's rows: its size, its name and the column titles. The titles are
// a fixed word, which the reader accepts, so no case depends on them.
std::string head(int columns, size_t rows, const std::string& name) {
  return "#:KORVANTA_QCAL_TABLE:" + std::to_string(columns) + ":" + std::to_string(rows) +
         "\n#:KORVANTA_QCAL_TABLE:" + name + ":\ncolumns\n";
}

// A small table in the file layout: a few argument rows, no quantization
// rows, and the given RecalTable rows.
std::string tableText(const Tables& t) {
  std::string s = t.magic + "\n";
  s += "#:KORVANTA_QCAL_TABLE:2:2;\n#:KORVANTA_QCAL_TABLE:Arguments:Recalibration argument "
       "collection values used in this run\nArgument\tValue\n";
  s += "binary_tag_name\tnull\nmaximum_cycle_value\t500\n\n";
  // The reader numbers tables from zero. Arguments is 0 and this one is 1, which is why the
  // message for a misnamed RecalTable0 speaks of the "2-th table".
  s += head(3, 0, "Quantized") + "\n";
  s += head(6, t.rt0.size(), t.rt0Name);
  for (const std::string& r : t.rt0) s += r + "\n";
  s += "\n" + head(t.rt1Columns, t.rt1.size(), "RecalTable1");
  for (const std::string& r : t.rt1) s += r + "\n";
  s += "\n" + head(8, t.rt2.size() + t.rt2ExtraRows, "RecalTable2");
  for (const std::string& r : t.rt2) s += r + "\n";
  // With announced rows missing, the closing blank line is left out too, so the text ends exactly
  // where the reader still expects a row.
  if (!t.rt2ExtraRows) s += "\n";
  return s;
}

// The process id in the file name keeps test processes running side by side from overwriting each
// other's table. Within one test the same path is rewritten for each new table.
class QualCalTableTest : public ::testing::Test {
 protected:
  std::string path = (std::filesystem::temp_directory_path() /
                      ("qualcal_table_" + std::to_string(getpid()) + ".txt"))
                         .string();
  void TearDown() override { std::filesystem::remove(path); }

  // Loads `text`; returns what the reader printed, and whether it loaded.
  std::string load(const std::string& text, bool* ok, bool plotOnly = false) {
    writeFile(path, text);
    QualCalTable table(path, plotOnly);
    // readFile reports a bad table through its return value and a line on stderr, while load()
    // throws. The result is stored inside the lambda so that one call yields both.
    return stderrOf([&] { *ok = table.readFile(); });
  }
};

// Recalibrates base qualities only, as an unpaired forward read on platform code 0. The qualities
// are taken by value, so the caller's list stays as it was and the changed copy is returned.
std::vector<uint8_t> applyM(QualCalTable& t, std::vector<uint8_t> quals,
                            const std::string& bases = "") {
  // Without given bases the read is all A. No table used with this default has an AA context row,
  // so the result shows the quality levels alone.
  std::string b = bases.empty() ? std::string(quals.size(), 'A') : bases;
  t.recalibrate(t.readGroupIndex("rg1"), static_cast<int32_t>(quals.size()), b.data(), 0, false,
                false, false, quals.data(), nullptr, nullptr);
  return quals;
}

}  // namespace

TEST_F(QualCalTableTest, ReaderMessages) {
  struct Case {
    const char* what;
    std::function<void(Tables&)> change;
    bool loads;
    std::string message;  // expected within stderr
  } cases[] = {
      {"good", [](Tables&) {}, true, ""},
      {"foreign magic", [](Tables& t) { t.magic = "#:KORVANTA_QCAL_TABLE.V1:3"; }, false,
       "Error: wrong format for quality table\n"},
      {"column count", [](Tables& t) { t.rt1Columns = 5; }, false,
       "Error: there should be 6 columns but got 5 in this table: RecalTable1\n"},
      {"table order", [](Tables& t) { t.rt0Name = "RecalTable9"; }, false,
       "Error: expecting 2-th table RecalTable0 but got RecalTable9\n"},
      {"premature end", [](Tables& t) { t.rt2ExtraRows = 2; }, false,
       "Error: table file terminates prematurely: "},
      {"token count", [](Tables& t) { t.rt1.push_back("rg1\t30\tM\t20.00\t100"); }, false,
       "Error: there should be 6 tokens in this line: rg1\t30\tM\t20.00\t100\n"},
      {"invalid operation", [](Tables& t) { t.rt1.push_back("rg1\t30\tX\t20.00\t1\t0.00"); },
       false, "Error: invalid operation X\n"},
      {"context length",
       [](Tables& t) { t.rt2.push_back("rg1\t30\tACG\tContext\tM\t20.00\t10\t0.00"); }, false,
       "Error: length of context ACG does not meet the requirement in this line: "},
      {"context letters",
       [](Tables& t) { t.rt2.push_back("rg1\t30\tAN\tContext\tM\t20.00\t10\t0.00"); }, false,
       "Error: invalid context AN in this line: "},
      {"foreign covariate",
       [](Tables& t) { t.rt2.push_back("rg1\t30\t7\tLane\tM\t20.00\t10\t0.00"); }, false,
       "Error: unknown covariate Lane in this line: "},
      {"group missing from RecalTable0",
       [](Tables& t) { t.rt1.push_back("rg2\t30\tM\t20.00\t10\t0.00"); }, false,
       "Error: read group rg2 is not in RecalTable0 in this line: "},
      {"no digits", [](Tables& t) { t.rt1.push_back("rg1\t\tM\t20.00\t10\t0.00"); }, false,
       "Error: invalid number  in this line: "},
      {"large insertion score skipped",
       [](Tables& t) { t.rt1.push_back("rg1\t61\tI\t20.00\t10\t0.00"); }, true,
       "Warning: skip this large score 61 in this line: rg1\t61\tI\t20.00\t10\t0.00\n"},
      {"mismatch quality 61 accepted",
       [](Tables& t) { t.rt1.push_back("rg1\t61\tM\t20.00\t10\t0.00"); }, true, ""},
      // Each key once: a changed letter of a key makes a repeat.
      {"RecalTable0 row twice", [](Tables& t) { t.rt0.push_back(t.rt0[0]); }, false,
       "Error: repeated row in this line: rg1\tM\t"},
      {"RecalTable1 row twice", [](Tables& t) { t.rt1.push_back("rg1\t30\tM\t21.00\t10\t0.00"); }, false,
       "Error: repeated row in this line: rg1\t30\tM\t21.00\t10\t0.00\n"},
      {"context row twice",
       [](Tables& t) {
         // The rows differ in their observation count, 10 against 12, so the repeat must be
         // recognised by key and not by comparing whole lines.
         t.rt2 = {"rg1\t30\tAC\tContext\tM\t20.00\t10\t0.00", "rg1\t30\tAC\tContext\tM\t20.00\t12\t0.00"};
       },
       false, "Error: repeated row in this line: rg1\t30\tAC\tContext\tM\t20.00\t12\t0.00\n"},
      {"cycle row twice",
       [](Tables& t) {
         t.rt2 = {"rg1\t30\t7\tCycle\tM\t20.00\t10\t0.00", "rg1\t30\t7\tCycle\tM\t20.00\t10\t0.00"};
       },
       false, "Error: repeated row in this line: rg1\t30\t7\tCycle\tM\t20.00\t10\t0.00\n"},
      {"large cycle skipped",
       [](Tables& t) { t.rt2.push_back("rg1\t30\t501\tCycle\tM\t20.00\t10\t0.00"); }, true,
       "Warning: skip this large cycle 501 in this line: "},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that one case's change does not carry over into the next.
    Tables t;
    c.change(t);
    bool ok = false;
    std::string err = load(tableText(t), &ok);
    EXPECT_EQ(ok, c.loads) << c.what << ": " << err;
    // An empty message needs its own comparison: find("") succeeds on any text and would let
    // unexpected warnings through.
    if (c.message.empty()) EXPECT_EQ(err, "") << c.what;
    else EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
  }
  // The loader's own exception.
  writeFile(path, "not a table\n");
  QualCalTable bad(path, false);
  std::string what;
  // Starts as a kind other than the expected one, so if load() does not throw, both checks below
  // fail.
  ErrorKind kind = ErrorKind::internal;
  // The exception is caught inside the lambda so that stderrOf returns normally, and the reader's
  // own message stays out of the test output.
  stderrOf([&] {
    try {
      bad.load();
    } catch (const std::exception& e) {
      what = e.what();
      kind = error_kind(e);
    }
  });
  EXPECT_EQ(what, "Error: QualCal failed to load table file " + path);
  EXPECT_EQ(kind, ErrorKind::input);
}

TEST_F(QualCalTableTest, AppliesQualityLevelsAndKeepsLowCodes) {
  Tables t;
  writeFile(path, tableText(t));
  QualCalTable table(path, false);
  table.load();
  ASSERT_EQ(table.readGroupIndex("rg1"), 0);
  EXPECT_EQ(table.readGroupIndex("rg2"), -1);
  // 30 has its row (20); 40 lies above the group's range and gets the
  // group's value (20); 5 is below the minimum quality and stays.
  EXPECT_EQ(applyM(table, {30, 40, 5, 6}), (std::vector<uint8_t>{20, 20, 5, 20}));
  // Insertion codes: 'N' (45) has its row, written back as code 45 + 33.
  std::string ins(4, 'N');
  std::string bases(4, 'A');
  table.recalibrate(0, 4, bases.data(), 0, false, false, false, nullptr, ins.data(), nullptr);
  EXPECT_EQ(ins, std::string(4, static_cast<char>(45 + 33)));
  // Unknown group or platform: nothing happens.
  std::vector<uint8_t> q{30, 30};
  EXPECT_EQ(table.recalibrate(-1, 2, "AA", 0, false, false, false, q.data(), nullptr, nullptr), 0);
  // -1 is also what platformCode gives for a name it does not know. Both calls share q, so the one
  // comparison after them covers both.
  EXPECT_EQ(table.recalibrate(0, 2, "AA", -1, false, false, false, q.data(), nullptr, nullptr), 0);
  EXPECT_EQ(q, (std::vector<uint8_t>{30, 30}));
  // A read longer than the table's cycles: its late bases take the
  // unknown cycle, the read path never stops over it.
  std::vector<uint8_t> longQuals(600, 30);
  std::string longBases(600, 'A');
  // On the reverse strand cycles count down along the array: offset 0 is cycle 600 and offset 99
  // is cycle 501. The bases past the limit of 500 are therefore the first hundred here.
  EXPECT_EQ(table.recalibrate(0, 600, longBases.data(), 0, true, false, false, longQuals.data(),
                              nullptr, nullptr),
            1);
  EXPECT_EQ(longQuals, std::vector<uint8_t>(600, 20));

  // A context row (AC: 10% errors, -10) and a cycle row (cycle 3: 0.1%,
  // +10) move their own bases only, and add up where both apply.
  t.rt2 = {"rg1\t30\tAC\tContext\tM\t10.00\t10000000\t1000000.00",
           "rg1\t30\tCA\tContext\tM\t20.00\t10000000\t100000.00",
           "rg1\t30\t3\tCycle\tM\t30.00\t10000000\t10000.00"};
  // The CA row has 1% errors, the same Q20 as its quality level, so it shifts by 0. The third base
  // is thus 20 + 0 + 10 = 30, and the AC bases are 20 - 10 = 10.
  writeFile(path, tableText(t));
  QualCalTable covariates(path, false);
  covariates.load();
  // Offsets: null context/cycle 1, AC/cycle 2, CA/cycle 3, AC/cycle 4.
  EXPECT_EQ(applyM(covariates, {30, 30, 30, 30}, "ACAC"), (std::vector<uint8_t>{20, 10, 30, 10}));
  // The same read as the second of a pair (negative cycles) misses the
  // cycle row; on the reverse strand its contexts are complemented.
  std::vector<uint8_t> second{30, 30, 30, 30};
  // The flags are forward, paired and second, so the contexts stay AC, CA, AC while the cycles run
  // from -1 to -4. The third base loses its +10 and ends at 20.
  covariates.recalibrate(0, 4, "ACAC", 0, false, true, true, second.data(), nullptr, nullptr);
  EXPECT_EQ(second, (std::vector<uint8_t>{20, 10, 20, 10}));
}

// The one-pass path for common reads against the key arrays, with rows
// for every context and for cycles -60..60 of each event: both strands,
// second reads, N bases, low-quality tails, codes below the minimum and
// outside the rows, reads longer than the cycle rows.
TEST_F(QualCalTableTest, OnePassEqualsTheKeyArrays) {
  // A fixed seed gives the same table and reads on each run. Values are drawn with % because the
  // standard fixes this generator's output but not that of its distributions.
  std::mt19937 rng(34);
  Tables t;
  t.rt0 = {"rg1\tM\t25.0000\t25.0000\t100000\t1000.00", "rg1\tI\t45.0000\t45.0000\t100000\t3.00",
           "rg1\tD\t45.0000\t45.0000\t100000\t3.00"};
  t.rt1 = {"rg1\t20\tM\t20.00\t100000\t1000.00", "rg1\t30\tM\t30.00\t100000\t100.00",
           "rg1\t45\tI\t45.00\t100000\t3.00", "rg1\t45\tD\t45.00\t100000\t3.00"};
  const char* letters = "ACGT";
  // 100 to 20099 errors in 1000000 observations span about Q40 down to Q17, so rows differ enough
  // for a wrongly looked-up key to show.
  auto errors = [&] { return std::to_string(100 + rng() % 20000) + ".00"; };
  for (const char* event : {"M", "I", "D"}) {
    // Mismatch contexts are two bases long and indel contexts three, which makes 16 and 64 rows.
    const int size = event[0] == 'M' ? 2 : 3;
    const char* quality = event[0] == 'M' ? "30" : "45";
    for (int c = 0; c < (1 << (2 * size)); ++c) {
      std::string context;
      // Two bits per base, the earliest base lowest: for size 2, c = 4 gives A then C, the same
      // number that contextKeys uses for AC.
      for (int b = 0; b < size; ++b) context += letters[(c >> (2 * b)) & 3];
      t.rt2.push_back(std::string("rg1\t") + quality + "\t" + context + "\tContext\t" + event +
                      "\t30.00\t1000000\t" + errors());
    }
    for (int cycle = -60; cycle <= 60; ++cycle)
      if (cycle != 0)
        t.rt2.push_back(std::string("rg1\t") + quality + "\t" + std::to_string(cycle) +
                        "\tCycle\t" + event + "\t30.00\t1000000\t" + errors());
  }
  writeFile(path, tableText(t));
  QualCalTable table(path, false);
  table.load();
  // 0 and 2 form low-quality tails, 5 is below the minimum, and 6 and 41 have no RecalTable1 row.
  // 30 is listed three times so that a third of the bases reach the covariate rows.
  const uint8_t qualities[] = {0, 2, 5, 6, 20, 30, 30, 30, 41};
  for (int n = 0; n < 3000; ++n) {
    // Every tenth read may reach 90 bases and so pass the last cycle row, 60; the others stay
    // within it.
    const int32_t length = 1 + static_cast<int32_t>(rng() % (n % 10 == 0 ? 90 : 60));
    std::string bases;
    std::vector<uint8_t> quals;
    std::string ins, del;
    for (int32_t i = 0; i < length; ++i) {
      bases += rng() % 40 == 0 ? 'N' : letters[rng() % 4];
      quals.push_back(qualities[rng() % 9]);
      // Mostly code 45, which has rows; about one in ten is a random code from 0 to 59.
      ins += rng() % 10 == 0 ? static_cast<char>(33 + rng() % 60) : 'N';
      del += rng() % 10 == 0 ? static_cast<char>(33 + rng() % 60) : 'N';
    }
    // The low three bits of n run through all eight combinations of the flags.
    const bool reverse = n & 1, paired = n & 2, second = n & 4;
    // Both paths rewrite their arrays in place, so each needs its own copy of the input.
    std::vector<uint8_t> q1 = quals, q2 = quals;
    std::string i1 = ins, i2 = ins, d1 = del, d2 = del;
    // Every third read passes no deletion codes. Since 3 and 8 share no factor, each flag
    // combination is met both with and without them.
    table.recalibrate(0, length, bases.data(), 0, reverse, paired, second, q1.data(), i1.data(),
                      n % 3 ? d1.data() : nullptr);
    table.recalibrateByKeys(0, length, bases.data(), 0, reverse, paired, second, q2.data(),
                            i2.data(), n % 3 ? d2.data() : nullptr);
    ASSERT_EQ(q1, q2) << bases << " read " << n;
    ASSERT_EQ(i1, i2) << bases << " read " << n;
    ASSERT_EQ(d1, d2) << bases << " read " << n;
  }
}

TEST_F(QualCalTableTest, CrlfFilesLoadTheSame) {
  Tables t;
  t.rt2 = {"rg1\t30\tAC\tContext\tM\t10.00\t100000\t10000.00"};
  std::string text = tableText(t);
  std::string crlf;
  // Blank separator lines and headers get the carriage return as well as the rows.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  writeFile(path, text);
  QualCalTable plain(path, false);
  // Must load before the CRLF text is written, because both tables use the same path.
  plain.load();
  writeFile(path, crlf);
  QualCalTable windows(path, false);
  windows.load();
  // The second base of ACA has context AC, so the comparison also covers the RecalTable2 row.
  EXPECT_EQ(applyM(plain, {30, 30, 30}, "ACA"), applyM(windows, {30, 30, 30}, "ACA"));
}

TEST(QualCalQuantization, StaticLevels) {
  auto mapped = [](std::vector<int32_t> levels, bool roundDown) {
    QualQuantizationMap m;
    // 94 codes, 0 to 93, each mapped to itself before the levels are applied; codes 0 to 5 are
    // expected to keep that mapping.
    m.setIdentity(94);
    m.applyStaticLevels(levels, roundDown);
    return m.quantized;
  };
  // The levels are given out of order on purpose: the result must be the same as for a sorted
  // list.
  std::vector<uint8_t> nearest = mapped({30, 10, 20}, false);
  std::vector<uint8_t> down = mapped({10, 20, 30}, true);
  std::vector<uint8_t> single = mapped({20}, false);
  for (int q = 0; q < 94; ++q) {
    // Nearest is by error probability, not by code. 13 is 0.050, which is 0.040 from Q20's 0.01
    // but 0.050 from Q10's 0.1, so it goes to 20. 6 acts as a level although it is not in the
    // list.
    int n = q <= 5 ? q : q <= 7 ? 6 : q <= 12 ? 10 : q <= 22 ? 20 : 30;
    // Rounding down takes the highest level not above the code, so 19 becomes 10, and 9 falls to
    // the added level 6.
    int d = q <= 5 ? q : q <= 9 ? 6 : q <= 19 ? 10 : q <= 29 ? 20 : 30;
    // With a single level there is no added 6: every code from 6 up becomes 20, even those below
    // it.
    int s = q <= 5 ? q : 20;
    EXPECT_EQ(nearest[q], n) << q;
    EXPECT_EQ(down[q], d) << q;
    EXPECT_EQ(single[q], s) << q;
  }
}
