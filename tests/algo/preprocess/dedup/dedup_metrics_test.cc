// Dedup metrics: histogram sums, the table with its library-size estimate
// and yield lines (figures computed by hand, with an independent
// bisection), the partial files and their merge by library name.

#include "algo/preprocess/dedup/dedup_metrics.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using Counts = std::map<std::string, uint64_t>;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

const char* const kHeader =
    "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
    "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\t"
    "READ_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE";

const Counts kLibA = {{"paired", 200},         {"unpaired", 5},      {"duped", 22},
                      {"duped_paired", 20},    {"duped_unpaired", 2}, {"optical_dup", 2},
                      {"secondary_supplementary", 3}, {"unmapped", 4}, {"reads", 212}};

TEST(DedupHistogram, BinsFromOneAndSums) {
  Histogram a;
  a.add(3);
  a.add(1);
  a.add(0.5);  // below min: bin 0
  EXPECT_EQ(a.bins, (std::vector<int32_t>{2, 0, 1}));
  EXPECT_EQ(a.largest, 3);
  Histogram b;
  b.add(5);
  a += b;
  EXPECT_EQ(a.bins, (std::vector<int32_t>{2, 0, 1, 0, 1}));
  EXPECT_EQ(a.largest, 5);
  a.reset();
  EXPECT_TRUE(a.bins.empty());
  EXPECT_EQ(a.largest, 1);
  Histogram other;
  other.min = 0;
  EXPECT_THROW(a += other, std::logic_error);
}

TEST(DedupMetricsTable, OneLibraryWithYieldLines) {
  TempDir dir;
  const std::string path = dir.file("m.txt");
  writeDedupMetrics({kLibA}, {"libA"}, path, 0);
  std::vector<std::string> got = splitLines(test_support::readFile(path));
  ASSERT_EQ(got.size(), 2u + 3u + 100u);
  EXPECT_EQ(got[0], kHeader);
  // P = 100, D = 10, O = 2: N = 98, U = 90, c = 90/98.
  EXPECT_EQ(got[1], "libA\t5\t100\t3\t4\t2\t10\t2\t0.107317\t567");
  EXPECT_EQ(got[2], "");
  EXPECT_EQ(got[3], "#HISTOGRAM");
  EXPECT_EQ(got[4], "BIN\tVALUE");
  EXPECT_EQ(got[5], "1.0\t1.018644");
  EXPECT_EQ(got[6], "2.0\t1.872585");
  EXPECT_EQ(got[104], "100.0\t6.300000");
}

TEST(DedupMetricsTable, SeveralLibrariesAndDegenerateCounts) {
  TempDir dir;
  const std::string path = dir.file("m.txt");
  // No duplicate pairs: estimate 0. Every pair a duplicate: no bracket, -1.
  // No reads: 0 percent. The empty name is the unknown library.
  Counts allDup = {{"paired", 40}, {"duped_paired", 40}, {"duped", 40}};
  std::string err = stderrOf([&] {
    writeDedupMetrics({kLibA, {{"paired", 10}, {"unpaired", 1}}, allDup, {}},
                      {"libA", "noDups", "allDup", ""}, path, 0);
  });
  EXPECT_EQ(err, "range (0.000000, 0.000000) doesn't bracket a root for c = 0.000000\n");
  EXPECT_EQ(test_support::readFile(path),
            std::string(kHeader) + "\n" +
                "libA\t5\t100\t3\t4\t2\t10\t2\t0.107317\t567\n"
                "noDups\t1\t5\t0\t0\t0\t0\t0\t0.000000\t0\n"
                "allDup\t0\t20\t0\t0\t0\t20\t0\t1.000000\t-1\n"
                "Unknown Library\t0\t0\t0\t0\t0\t0\t0\t0.000000\t0\n");
  EXPECT_EQ(estimateLibrarySize(100, 90), 466);
  EXPECT_EQ(estimateLibrarySize(50, 49), 1233);
}

TEST(DedupMetricsTable, UnwritableFilesFail) {
  EXPECT_THROW(writeDedupMetrics({kLibA}, {"libA"}, "/nonexistent-dir/m.txt", 0), std::runtime_error);
  try {
    writeDedupMetrics({kLibA}, {"libA"}, "/dev/full", 1);
    ADD_FAILURE() << "a full disk went unnoticed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Dedup: Failed to write to file /dev/full, No space left on device");
  }
}

TEST(DedupPartialMetrics, MergeByLibraryName) {
  TempDir dir;
  const std::string a = dir.file("a.txt"), b = dir.file("b.txt");
  writeDedupMetrics({{{"paired", 4}, {"duped", 1}}, {{"paired", 10}}}, {"x", "y"}, a, 1);
  EXPECT_EQ(test_support::readFile(a),
            "#LIBRARY x\n#LIBRARY y\n0 duped 1\n0 paired 4\n1 paired 10\n");
  // Another part lists the libraries the other way round, and a new one.
  test_support::writeFile(b, "#LIBRARY y\n#LIBRARY x\n#LIBRARY z\n# note\n0 paired 1\n1 paired 2\n2 reads 7\n");
  DedupCounters counters;
  std::vector<std::string> names;
  loadPartialMetrics({a, b}, counters, names);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "z"}));
  ASSERT_EQ(counters.size(), 3u);
  EXPECT_EQ(counters[0], (Counts{{"paired", 6}, {"duped", 1}}));
  EXPECT_EQ(counters[1], (Counts{{"paired", 11}}));
  EXPECT_EQ(counters[2], (Counts{{"reads", 7}}));
}

TEST(DedupPartialMetrics, RefusesBadLines) {
  TempDir dir;
  const std::string path = dir.file("p.txt");
  const std::string line = "Dedup: cannot read file " + path + " line ";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"#LIBRARY x\n0 paired\n", line + "2"},
      {"#LIBRARY x\n1 paired 3\n", line + "2"},   // no second library in this file
      {"#LIBRARY x\n-1 paired 3\n", line + "2"},
      {"#LIBRARY x\n0 paired 3x\n", line + "2"},
      {"#LIBRARY x\n0 paired -3\n", line + "2"},
      {"#LIBRARY x\n0 paired 3 4\n", line + "2"},
      // A counter no run keeps is a damaged name: its count would be lost.
      {"#LIBRARY x\n0 paired 3\n0 duped_pEired 2\n", line + "3"},
      {"", "Dedup: " + path + " is empty, not a part file of a --shard run"},
      // A part begins with its libraries.
      {"0 paired 3\n", "Dedup: " + path + " is not a part file of a --shard run"},
      {"LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\nlibA\t0\t80\n",
       "Dedup: " + path + " is a finished metrics file, not a part file of a --shard run"},
  };
  for (const Case& c : cases) {
    test_support::writeFile(path, c.text);
    DedupCounters counters;
    std::vector<std::string> names;
    try {
      loadPartialMetrics({path}, counters, names);
      ADD_FAILURE() << c.text;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.text;
    }
  }
  DedupCounters counters;
  std::vector<std::string> names;
  EXPECT_THROW(loadPartialMetrics({dir.file("none")}, counters, names), std::invalid_argument);
}

// A part of a --shard run is led by its stamp and ended by the checksum of
// its bytes: cut at a line's end, or with a digit or a newline changed, it
// would still parse and add up to plausible metrics.
TEST(DedupPartialMetrics, StampedPartEndsWithItsChecksum) {
  TempDir dir;
  const std::string good = dir.file("good.txt"), path = dir.file("p.txt");
  const std::string stamp = "##korvantaPart=algo=Dedup reference=0123456789abcdef regions=0/c1:1-100\n";
  writeDedupMetrics({{{"paired", 4}, {"duped", 1}}}, {"x"}, good, 1, stamp);
  const std::string text = test_support::readFile(good);
  ASSERT_EQ(text.rfind(stamp + "#LIBRARY x\n0 duped 1\n0 paired 4\n#END crc32=", 0), 0u) << text;
  DedupCounters counters;
  std::vector<std::string> names;
  loadPartialMetrics({good}, counters, names);
  EXPECT_EQ(counters.at(0), (Counts{{"paired", 4}, {"duped", 1}}));

  const size_t end = text.find("#END");
  const std::string damaged = "Dedup: " + path + " is damaged: its checksum does not match its bytes";
  const std::string cut = "Dedup: " + path + " is cut short: its end line is missing";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {text.substr(0, end), cut},
      {text.substr(0, text.find("0 paired")) + text.substr(text.find("#END")), damaged},  // a line dropped
      {text.substr(0, end - 2) + "5\n" + text.substr(end), damaged},                      // paired 4 -> 5
      {text.substr(0, text.find("x\n") + 1) + "y" + text.substr(text.find("x\n") + 2), damaged},  // a newline lost
      {text + "0 reads 3\n", "Dedup: cannot read file " + path + " line 6"},
      // Lines in another order: the checksum speaks before the lines are
      // read for counts.
      {stamp + "0 duped 1\n#LIBRARY x\n0 paired 4\n" + text.substr(end), damaged},
      // Its part line moved down, the part would read as one without it,
      // its checksum unchecked.
      {text.substr(stamp.size(), text.find("0 paired") - stamp.size()) + stamp + text.substr(text.find("0 paired")),
       "Dedup: partial file " + path + " holds its part line at line 3, not first; the part was changed after its "
       "run wrote it"},
  };
  for (const auto& [bytes, error] : cases) {
    test_support::writeFile(path, bytes);
    DedupCounters c;
    std::vector<std::string> n;
    try {
      loadPartialMetrics({path}, c, n);
      ADD_FAILURE() << bytes;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), error) << bytes;
    }
  }
}

TEST(DedupReport, CountersAndOpticalLines) {
  DedupCounters counters = {{{"reads", 3}, {"duped", 1}}, {{"optical_dup", 3}}};
  std::vector<Histogram> histograms(2);
  histograms[1].add(3);
  std::string text = test_support::outputOf([&](FILE* f) {
    printDedupReport(f, counters, {"", "b"}, &histograms, true);
  });
  EXPECT_EQ(text,
            "library :\nduped 1\nreads 3\n"
            "optical dup clusters 0, maxdup 0, total optical dup pairs 0\n"
            "optical duplicates histogram:\n"
            "library b:\noptical_dup 3\n"
            "optical dup clusters 1, maxdup 3, total optical dup pairs 3\n"
            "optical duplicates histogram:\n1.000000 0\n2.000000 0\n3.000000 1\n");
  EXPECT_EQ(counters[0].at("optical_dup"), 0u);
}

}  // namespace
