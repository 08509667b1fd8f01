// The pieces of the read metrics below the driver: adapter k-mers and
// matching, the mismatch median, the table formats, qualities a SAM text
// cannot hold, the report file's failures and the algo registrations.

#include <gtest/gtest.h>

#include <cmath>
#include <typeinfo>

#include "algo/algo_builder.h"
#include "algo/metrics/alignment_summary_metric.h"
#include "algo/metrics/mean_quality_by_cycle.h"
#include "algo/metrics/metric_table.h"
#include "algo/metrics/qual_distribution.h"
#include "algo/output/run_declarations.h"
#include "readdata/align/record_fixture.h"
#include "readdata/reads/read.h"
#include "test_support.h"

namespace {

TEST(AdapterKmers, ListsAndKmers) {
  struct ListCase {
    const char* value;
    std::vector<std::string> adapters;
  };
  // Null and an empty string both give an empty list. Otherwise each comma splits, so an empty
  // piece stays as an entry: "AC," gives "AC" and "".
  for (const ListCase& c : std::vector<ListCase>{{nullptr, {}},
                                                 {"", {}},
                                                 {"AC", {"AC"}},
                                                 {"AC,,GT", {"AC", "", "GT"}},
                                                 {"AC,", {"AC", ""}}}) {
    // The stale entry shows that parsing replaces the vector's contents, for null input too.
    std::vector<std::string> adapters = {"old"};
    parseAdapterList(c.value, adapters);
    EXPECT_EQ(adapters, c.adapters) << (c.value ? c.value : "null");
  }

  const std::string a = "ACGTTGCAAGGCTTAGCCATG";  // 21 bases
  struct KmerCase {
    std::string adapter;
    std::vector<std::string> kmers;
  };
  // K-mers are 16 bases long, and the window ending on the adapter's last base is left out, so a
  // length of L gives at most L - 16. The last case has 18 bases and so two windows: the one at 0
  // holds two Ns and is dropped, the one at 1 holds one N and stays.
  const std::vector<KmerCase> cases = {
      {a.substr(0, 16), {}},                        // 16 bases: none
      {a.substr(0, 17), {a.substr(0, 16)}},         // 17: only the first
      {"NACGTTGCAAGGCTTAG", {"NACGTTGCAAGGCTTA"}},  // one N is kept
      {"NNCGTTGCAAGGCTTAGC", {"NCGTTGCAAGGCTTAG"}},  // two are not
  };
  for (const KmerCase& c : cases) {
    std::vector<std::string> kmers;
    buildAdapterKmers({c.adapter}, kmers);
    EXPECT_EQ(kmers, c.kmers) << c.adapter;
  }
  std::vector<std::string> kmers;
  // 21 bases give 21 - 16 = 5 k-mers. The same adapter listed twice would give 10 if duplicates
  // were kept.
  buildAdapterKmers({a, a}, kmers);
  EXPECT_EQ(kmers.size(), 5u);  // distinct
}

TEST(AdapterKmers, MatchingAllowsOneDifference) {
  const std::vector<std::string> kmers = {"ACGTTGCAAGGCTTAG"};
  struct Case {
    std::string read;
    bool adapter;
  };
  // A read shorter than the k-mer is refused even when its 15 bases agree. In the fourth read only
  // the eighth base differs (T for A); the fifth read also differs in its last base.
  const std::vector<Case> cases = {
      {"ACGTTGCAAGGCTTA", false},     // 15 bases
      {"ACGTTGCAAGGCTTAG", true},
      {"ACGTTGCAAGGCTTAGCCCC", true},  // the read's start only
      {"ACGTTGCTAGGCTTAG", true},     // one difference
      {"ACGTTGCTAGGCTTAA", false},    // two
      {"acgttgcaaggcttag", false},    // case-sensitive
  };
  for (const Case& c : cases)
    EXPECT_EQ(matchesAdapter(c.read.data(), static_cast<int32_t>(c.read.size()), kmers), c.adapter)
        << c.read;
}

TEST(HistogramMedian, Cases) {
  struct Case {
    std::map<int64_t, int64_t> histogram;
    double median;
  };
  // Keys are values and mapped numbers are how often they occur. An even total averages the two
  // middle reads: {0:2, 1:2} has 0 and 1 in places 2 and 3, hence 0.5. A key with count 0 adds
  // nothing, so {4:0} gives 0 like an empty histogram.
  const std::vector<Case> cases = {
      {{}, 0},
      {{{4, 0}}, 0},
      {{{5, 1}}, 5},
      {{{0, 2}, {1, 2}}, 0.5},
      {{{0, 1}, {3, 2}}, 3},
      {{{1, 1}, {2, 1}, {7, 1}}, 2},
      {{{0, 3}, {2, 1}, {9, 2}}, 1},  // n = 6: the 3rd and 4th reads
  };
  for (const Case& c : cases) EXPECT_EQ(histogramMedian(c.histogram), c.median);
}

TEST(MetricTable, Formats) {
  EXPECT_EQ(metricHeader({"A", "B"}), "A\tB\t");
  EXPECT_EQ(MetricRow().text("X").count(-3).real(0.5).str(), "X\t-3\t0.500000\t");
  // The C library may print a NaN with its sign, so these three lines pin one spelling for either
  // sign.
  EXPECT_EQ(formatReal(std::nan("")), "NaN");
  EXPECT_EQ(formatReal(-std::nan("")), "NaN");
  EXPECT_EQ(formatReal(0.0 / 0.0 * -1.0), "NaN");
  std::vector<std::string> rows;
  // The index is the histogram value, and zero counts give no row: index 1 holds 4, index 3 holds
  // 7.
  appendHistogramRows({0, 4, 0, 7}, rows);
  EXPECT_EQ(rows, (std::vector<std::string>{"1\t4\t", "3\t7\t"}));
}

TEST(MetricTable, ReportFailuresAndRefusals) {
  clearRunFiles();
  {
    // Linux lets /dev/full be opened but fails writes with ENOSPC, so the error is expected from
    // commit() and not from addTable().
    MetricsReport full("QualDistribution", "/dev/full");
    full.addTable("T\t", {"1\t"});
    try {
      full.commit();
      ADD_FAILURE() << "a write to a full disk succeeded";
    } catch (const std::exception& e) {
      EXPECT_EQ(error_line(e), "QualDistribution: Failed to write to file /dev/full, No space left on device");
    }
  }
  TempDir dir;
  MetricsReport missing("AlignmentStat", dir.path("none/report.txt"));
  EXPECT_EQ(test_support::errorOf([&] { missing.create(); }),
            "cannot open file " + dir.path("none/report.txt") + ", No such file or directory");

  // The report appears whole, only at commit, replacing an earlier one.
  const std::string path = dir.write("r.txt", "earlier\n");
  {
    MetricsReport report("MeanQualityByCycle", path);
    report.create();
    report.addTable("A\t", {"1\t", "2\t"});
    report.addTable("", {});
    EXPECT_EQ(test_support::readFile(path), "earlier\n");
    report.commit();
  }
  // A table is its header line, its rows and one blank line. The empty second table thus adds two
  // newlines, its header and its blank line, to the one that closes the first.
  EXPECT_EQ(test_support::readFile(path), "A\t\n1\t\n2\t\n\n\n\n");
  clearRunFiles();
}

// Qualities that SAM text cannot carry: absent (0xFF everywhere) and
// values above 93.
TEST(QualityMetrics, ReadsWithoutOrWithHighQualities) {
  const std::vector<uint8_t> high = {200, 254, 30};
  testfx::Rec withHigh("h", 0, 10, "3M", "ACG", 0, 60, "", -1, -1, &high);
  BamRecord noQual{};
  bam_record_set(noQual, "n", 1, 0, 0, 20, 24, 60, 0, nullptr, -1, -1, 0, 4, "ACGT", nullptr, 0,
                 nullptr);
  BAMRead highRead(withHigh.r, nullptr, false, 0), noQualRead(noQual, nullptr, false, 0);
  // noQualRead is used below, so the test relies on BAMRead holding no pointer into this buffer.
  std::free(noQual.data);

  QualityDistributionSettings qs;
  QualityDistributionMetric qd(&qs);
  qd.handleRead(highRead, "", 0);
  qd.handleRead(noQualRead, "", 0);
  std::vector<std::vector<std::string>> lines;
  qd.lines(lines);
  // The four absent qualities add no 255 row, yet count() below includes that read: it counts
  // reads, not bases.
  EXPECT_EQ(lines[0], (std::vector<std::string>{"30\t1\t", "200\t1\t", "254\t1\t"}));
  EXPECT_EQ(qd.count(), 2);

  MeanQualityByCycleSettings ms;
  MeanQualityByCycleMetric mq(&ms);
  mq.handleRead(noQualRead, "", 0);
  EXPECT_EQ(mq.count(), 1);
  // lines still holds the other metric's rows here, so the call must replace them.
  mq.lines(lines);
  EXPECT_TRUE(lines[0].empty());
  mq.handleRead(highRead, "", 0);
  mq.lines(lines);
  // Had the read without qualities been averaged in as 255, cycle 1 would be (200 + 255) / 2 =
  // 227.5 and a fourth cycle would appear.
  EXPECT_EQ(lines[0], (std::vector<std::string>{"1\t200.000000\t", "2\t254.000000\t", "3\t30.000000\t"}));

  // Metrics of different classes do not add up.
  EXPECT_THROW(mq.merge(qd), std::bad_cast);
  AlignmentSummarySettings as;
  AlignmentSummaryMetric aln(&as);
  EXPECT_THROW(aln.merge(qd), std::bad_cast);
}

TEST(MetricsAlgos, RegisteredAndListedAsMetrics) {
  AlgoContext help;
  help.mode = kModeHelp;
  for (const char* name : {"AlignmentStat", "MeanQualityByCycle", "QualDistribution"}) {
    auto it = algoRegistry().find(name);
    ASSERT_NE(it, algoRegistry().end()) << name;
    EXPECT_TRUE(it->second->listed());
    // Only the algo's name is passed, with no output operand; in help mode create() must still
    // return an object whose tag can be read.
    char* argv[] = {const_cast<char*>(name)};
    std::unique_ptr<Algo> algo;
    stderrOf([&] { algo.reset(it->second->create(&help, 1, argv)); });
    EXPECT_EQ(algo->tag, "Metrics");
    EXPECT_FALSE(algo->skipNoCoor());
  }
}

}  // namespace
