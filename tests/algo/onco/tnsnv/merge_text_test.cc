// The join of TNsnv's text parts, call-stats tables and wiggle tracks: the
// rows are appended as they stand, so a part whose rows are out of genome
// order, or whose header lines stand among them, is refused naming it;
// rows at one position, several contigs in reference order and a part
// without rows join.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "algo/onco/tnsnv/tnsnv.h"
#include "readdata/reference/part_end.h"
#include "readdata/reference/part_stamp.h"
#include "test_support.h"

namespace {

std::string stampLine(const std::string& kind, std::vector<PartRegion> regions) {
  PartStamp s;
  s.algo = "TNsnv";
  s.reference = "0123456789abcdef";
  s.regions = std::move(regions);
  s.form = PartStampForm::current;
  s.kind = kind;
  s.samples = {"T", "N"};
  s.inputs = {"00000000000000b1"};
  s.options = "0123456789abcdef";
  s.intervals = "all";
  s.version = kPartStampVersion;
  return partStampLine(s);
}

// The three shards: c1:1-1000; c1:1001-2000 and c2; c3.
const std::vector<std::vector<PartRegion>> kRegions = {
    {{0, "c1", 0, 1000}}, {{0, "c1", 1000, 2000}, {1, "c2", 0, 1000}}, {{2, "c3", 0, 1000}}};

struct Case {
  const char* what;
  std::string rows;   // of the middle part
  std::string fault;  // after "TNsnv: partial file <middle part> "; empty: joins
};

// Joins three parts, the middle one with `c.rows`; the output, or "" after
// checking the refusal.
std::string join(const TempDir& dir, const std::string& kind, const std::string& head,
                 const std::vector<std::string>& outer, const Case& c) {
  std::vector<std::string> parts;
  for (int i = 0; i < 3; ++i)
    parts.push_back(dir.write("p" + std::to_string(i + 1) + ".txt",
                              stampLine(kind, kRegions[size_t(i)]) + head + (i == 1 ? c.rows : outer[size_t(i)]) +
                                  kPartEndLine));
  const std::string out = dir.path("out.txt");
  std::filesystem::remove(out);
  const std::string error = test_support::errorOf([&] { mergeTnsnvText("TNsnv", out, {parts[2], parts[0], parts[1]}); });
  if (c.fault.empty()) {
    EXPECT_EQ(error, "") << c.what;
    return error.empty() ? test_support::readFile(out) : "";
  }
  EXPECT_EQ(error, "TNsnv: partial file " + parts[1] + " " + c.fault) << c.what;
  EXPECT_FALSE(std::filesystem::exists(out)) << c.what;
  return "";
}

std::string row(const std::string& contig, int pos, const char* alt = "C") {
  return contig + "\t" + std::to_string(pos) + "\tAxA\tA\t" + alt + "\tT\tN\t0\n";
}

TEST(TnsnvTextMerge, CallStatsRowsInGenomeOrderOrRefused) {
  TempDir dir;
  // Rows start at line 4, after the stamp and the two header lines.
  const std::string head = std::string("##korvnta TNsnv\n") + kCallStatsColumns;
  const std::vector<std::string> outer = {row("c1", 10) + row("c1", 900), "", row("c3", 5)};
  const std::vector<Case> cases = {
      {"rows of two contigs in reference order", row("c1", 1100) + row("c1", 1500) + row("c2", 10), ""},
      {"rows at one position", row("c1", 1100, "C") + row("c1", 1100, "G"), ""},
      {"no rows", "", ""},
      {"neighbours swapped", row("c1", 1500) + row("c1", 1100),
       "holds c1:1100 after c1:1500 (line 5); its records are out of order"},
      {"contigs swapped", row("c2", 10) + row("c1", 1100),
       "holds c1:1100 after c2:10 (line 5); its records are out of order"},
      {"the column row among the rows", row("c1", 1100) + kCallStatsColumns + row("c1", 1500),
       "holds a header line among its records at line 5"},
      {"a header line among the rows", row("c1", 1100) + "##korvnta TNsnv\n",
       "holds a header line among its records at line 5"},
      {"a row without its position", "c1\tx\tAxA\n", "holds a malformed record at line 4"},
  };
  for (const Case& c : cases) {
    const std::string joined = join(dir, "call-stats", head, outer, c);
    if (c.fault.empty()) {
      EXPECT_EQ(joined, head + outer[0] + c.rows + outer[2]) << c.what;
    }
  }
}

TEST(TnsnvTextMerge, WiggleValuesInGenomeOrderOrRefused) {
  TempDir dir;
  // Lines: the stamp, the track line, then the runs from line 3.
  const std::string head = kWiggleTrackLine;
  const std::vector<std::string> outer = {"fixedStep chrom=c1 start=1 step=1\n5\n6\n", "",
                                          "fixedStep chrom=c3 start=1 step=1\n7\n"};
  auto run = [](const std::string& contig, int start) {
    return "fixedStep chrom=" + contig + " start=" + std::to_string(start) + " step=1\n";
  };
  const std::vector<Case> cases = {
      {"runs of two contigs in reference order", run("c1", 1101) + "1\n2\n" + run("c2", 1) + "3\n", ""},
      {"no values", "", ""},
      {"a run that starts before the last value", run("c1", 1500) + "1\n" + run("c1", 1100) + "2\n",
       "holds c1:1100 after c1:1500 (line 6); its records are out of order"},
      {"a run that starts inside the last one", run("c1", 1500) + "1\n2\n3\n" + run("c1", 1501) + "4\n",
       "holds c1:1501 after c1:1502 (line 8); its records are out of order"},
      {"a value before the first run line", "1\n" + run("c1", 1101) + "2\n",
       "holds a value before its first fixedStep line, at line 3"},
      {"runs of contigs swapped", run("c2", 1) + "3\n" + run("c1", 1101) + "1\n",
       "holds c1:1101 after c2:1 (line 6); its records are out of order"},
      {"the track line among the values", run("c1", 1101) + "1\n" + head + "2\n",
       "holds a header line among its records at line 5"},
      {"the track line after a run's line", run("c1", 1101) + head + "1\n",
       "holds a header line among its records at line 4"},
  };
  for (const Case& c : cases) {
    const std::string joined = join(dir, "stdcov-wiggle", head, outer, c);
    if (c.fault.empty()) {
      EXPECT_EQ(joined, head + outer[0] + c.rows + outer[2]) << c.what;
    }
  }
}

}  // namespace
