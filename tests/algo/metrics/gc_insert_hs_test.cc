// GC bias, insert size and hybrid-selection metrics below the driver:
// window classes, error counts, levels, dropouts, the insert-size
// statistics and the hybrid-selection counting and statistics, each on the
// boundary cases that tell a right count from a near one.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "algo/metrics/gc_bias.h"
#include "algo/metrics/hs_metric.h"
#include "algo/metrics/insert_size.h"
#include "readdata/align/input_header.h"
#include "readdata/align/record_fixture.h"
#include "readdata/reads/read.h"

namespace {

// ------------------------------------------------------------ GC bias

TEST(GCWindow, ClassesNsAndSliding) {
  struct Case {
    int gc, n, expected;
  };
  // 4 N still classify (class from GC/100, N not GC); 5 do not.
  for (const Case& c : std::vector<Case>{{50, 4, 50}, {50, 5, -1}, {0, 0, 0}, {100, 0, 100},
                                         {33, 0, 33}}) {
    std::string text = std::string(c.gc, 'G') + std::string(c.n, 'N');
    text += std::string(100 - text.size(), 'A');
    GCWindowState s;
    EXPECT_EQ(computeWindowGc(text, 0, 0, 100, s), c.expected) << c.gc << " " << c.n;
  }
  // Sliding over a text agrees with counting each window afresh.
  std::string text;
  for (int i = 0; i < 400; ++i) text += "ACGTNGGC"[(i * 7 + i / 13) % 8];
  GCWindowState sliding;
  for (uint32_t p = 50; p + 100 <= text.size(); ++p) {
    GCWindowState fresh;
    ASSERT_EQ(computeWindowGc(text, 10, p + 10, p + 110, sliding),
              computeWindowGc(text, 10, p + 10, p + 110, fresh))
        << p;
  }
}

TEST(GCErrors, InsertionsDeletionsMismatchesAndShortReads) {
  const std::string ref = "ACGTACGTACGTACGTACGT";
  struct Case {
    std::string cigar, seq;
    int expected;
  };
  for (const Case& c : std::vector<Case>{
           {"8M", "ACGTACGT", 0},
           {"8M", "ACGTACGA", 1},                   // one mismatch
           {"2S6M", "TTACGTAC", 0},                 // soft clips add nothing
           {"3M2I3M", "ACGCCTAC", 2 + 0},           // 2 inserted
           {"3M4D3M", "ACGCGT", 4 + 3},             // 4 deleted, then shifted bases differ
           {"4M", "ACNT", 1},                       // N is a letter like the others
           {"8M", "ACG", 0},                        // CIGAR longer than the bases: no abort
       }) {
    testfx::Rec rec("r", 0, 0, c.cigar, c.seq);
    BAMRead read(rec.r, nullptr, false, 0);
    EXPECT_EQ(countMismatchesWithInsDel(read, ref, 0), c.expected) << c.cigar << " " << c.seq;
  }
  testfx::Rec noSeq("r", 0, 0, "8M", "");
  BAMRead read(noSeq.r, nullptr, false, 0);
  EXPECT_EQ(countMismatchesWithInsDel(read, ref, 0), 0);
}

std::vector<ReadGroup> groups() {
  std::vector<ReadGroup> rgs(3);
  rgs[0].id = "rg1";
  rgs[0].sample = "S1";
  rgs[0].library = "L1";
  rgs[0].platformUnit = "PU1";
  rgs[1].id = "rg2";
  rgs[1].sample = "S1";  // shares sample and library
  rgs[1].library = "L1";
  rgs[2].id = "rg3";  // no SM, LB or PU
  return rgs;
}

TEST(GCLevels, OrderValuesAndRefusals) {
  auto names = [](const std::vector<GCBiasLevel>& levels) {
    std::vector<std::string> out;
    for (const auto& l : levels) out.push_back(l.name + ":" + l.value + (l.unique ? ":U" : ""));
    return out;
  };
  // READ_GROUP given first still comes after SAMPLE; PU, then ID, then unknown.
  EXPECT_EQ(names(buildGCBiasLevels({"READ_GROUP", "SAMPLE"}, false, groups())),
            (std::vector<std::string>{"SAMPLE:S1", "SAMPLE:unknown", "READ_GROUP:PU1",
                                      "READ_GROUP:rg2", "READ_GROUP:rg3"}));
  EXPECT_EQ(names(buildGCBiasLevels({"ALL_READS", "LIBRARY", ""}, true, groups())),
            (std::vector<std::string>{"ALL_READS:All Reads", "ALL_READS:All Reads:U",
                                      "LIBRARY:L1", "LIBRARY:L1:U", "LIBRARY:unknown",
                                      "LIBRARY:unknown:U"}));
  EXPECT_THROW(buildGCBiasLevels({"SAMPLE", "READGROUP"}, false, groups()), std::invalid_argument);
}

TEST(GCCounts, RowsDropoutsAndBins) {
  GCBiasCounts c;
  c.windows[10] = 2;
  c.readStarts[10] = 0;
  c.windows[50] = 2;
  c.readStarts[50] = 2;  // class 50: below its share, adds to both dropouts
  c.windows[70] = 4;
  c.readStarts[70] = 14;
  c.bases[70] = 100;
  c.errors[70] = 1;
  c.finish();
  ASSERT_EQ(c.rows.size(), 3u);
  // W = 8, R = 16, mean 2.
  EXPECT_DOUBLE_EQ(c.rows[1].normalizedCoverage, 0.5);
  EXPECT_EQ(c.rows[2].meanBaseQuality, 20);
  EXPECT_EQ(c.rows[0].meanBaseQuality, 0);
  // d(10) = 25, d(50) = 25 - 12.5 = 12.5, d(70) < 0.
  EXPECT_DOUBLE_EQ(c.atDropout, 37.5);
  EXPECT_DOUBLE_EQ(c.gcDropout, 12.5);
  EXPECT_DOUBLE_EQ(c.gcNc[0], 0);                 // 0-19: no starts
  EXPECT_DOUBLE_EQ(c.gcNc[2], 2.0 / (2 * 2));     // 40-59
  EXPECT_DOUBLE_EQ(c.gcNc[3], 14.0 / (4 * 2));    // 60-79
  EXPECT_DOUBLE_EQ(c.gcNc[4], 0);                 // no windows: 0, not NaN
  const double before = c.atDropout;
  c.finish();  // a second finish changes nothing
  EXPECT_DOUBLE_EQ(c.atDropout, before);

  // Errors above the bases: negative quality; windows but no reads: NaN.
  GCBiasCounts worse;
  worse.windows[40] = 1;
  worse.readStarts[40] = 1;
  worse.bases[40] = 10;
  worse.errors[40] = 100;
  worse.finish();
  EXPECT_EQ(worse.rows[0].meanBaseQuality, -10);
  GCBiasCounts none;
  none.windows[40] = 3;
  none.finish();
  EXPECT_TRUE(std::isnan(none.rows[0].normalizedCoverage));
}

// ------------------------------------------------------------ insert size

struct Pair {
  int tlen;
  int flag = 0x1 | 0x80 | 0x20;  // second read, forward, mate reverse
  int count = 1;
};

InsertSizeMetric histogramOf(const std::vector<Pair>& pairs) {
  InsertSizeMetric m;
  for (const Pair& p : pairs)
    for (int i = 0; i < p.count; ++i) {
      testfx::Rec rec("r", 0, 1000, "10M", "ACGTACGTAC", p.flag, 60, "", 0, 1000 + p.tlen - 10);
      BAMRead read(rec.r, nullptr, false, 0);
      read.insertSize = p.tlen;
      m.handleRead(read, "", 0);
    }
  return m;
}

TEST(InsertSize, WhichReadsCount) {
  const int fr = 0x1 | 0x80 | 0x20;
  struct Case {
    int flag, tlen;
    int64_t counted;
  };
  for (const Case& c : std::vector<Case>{{fr, 300, 1},
                                         {fr | 0x40, 300, 0},   // first of pair
                                         {fr | 0x400, 300, 0},  // duplicate
                                         {fr | 0x100, 300, 0},  // secondary
                                         {fr | 0x800, 300, 0},  // supplementary
                                         {fr | 0x8, 300, 0},    // mate unmapped
                                         {fr | 0x200, 300, 1},  // QC-failed still counts
                                         {fr, 0, 0},            // TLEN 0
                                         {0x80 | 0x20, 300, 0}}) {  // not paired
    InsertSizeMetric m = histogramOf({{c.tlen, c.flag}});
    m.finish();
    EXPECT_EQ(m.totalCount, c.counted) << std::hex << c.flag;
  }
}

TEST(InsertSize, ThresholdMedianWidthsAndTrimming) {
  // 5 of 100 pairs TANDEM: threshold 5, not reported; 6 are.
  for (int tandem : {5, 6}) {
    InsertSizeMetric m = histogramOf({{300, 0x1 | 0x80, tandem}, {300, 0x1 | 0x80 | 0x20, 100 - tandem}});
    m.finish();
    EXPECT_EQ(m.reported(kTandem), tandem == 6);
  }
  // 19 pairs: threshold 0, a single RF pair is reported.
  InsertSizeMetric nineteen =
      histogramOf({{-300, 0x1 | 0x80 | 0x20, 1}, {300, 0x1 | 0x80 | 0x20, 18}});
  nineteen.finish();
  EXPECT_TRUE(nineteen.reported(kRF));
  EXPECT_EQ(nineteen.stats[kRF].widthOf[0], 1);
  EXPECT_EQ(nineteen.stats[kRF].widthOf[9], 1);

  // 100 and 101: median 100.5, deviations truncated to 0, 101 trimmed.
  InsertSizeMetric m = histogramOf({{100}, {101}});
  m.finish();
  const InsertSizeStats& s = m.stats[kFR];
  EXPECT_DOUBLE_EQ(s.median, 100.5);
  EXPECT_DOUBLE_EQ(s.medianAbsoluteDeviation, 0);
  EXPECT_DOUBLE_EQ(s.mean, 100);
  EXPECT_TRUE(std::isnan(s.standardDeviation));
  EXPECT_EQ(s.readPairs, 2);
  EXPECT_EQ(s.maxInsertSize, 101);
  std::vector<std::vector<std::string>> lines;
  m.lines(lines);
  EXPECT_EQ(lines[0][0].substr(0, 39), "100.500000\t0.000000\t100\t101\t100.000000\t");
  EXPECT_NE(lines[0][0].find("\tNaN\t2\tFR\t"), std::string::npos) << lines[0][0];
  EXPECT_EQ(lines[1], std::vector<std::string>{"100\t1"});

  // Odd and even medians, and widths around the median.
  InsertSizeMetric odd = histogramOf({{100}, {200}, {300}});
  odd.finish();
  EXPECT_DOUBLE_EQ(odd.stats[kFR].median, 200);
  InsertSizeMetric spread = histogramOf({{98}, {99}, {100, 0x1 | 0x80 | 0x20, 6}, {101}, {102}});
  spread.finish();
  // 6 of 10 at the median: widths 1 up to 60 %, 3 for 70/80, 5 for 90/99.
  const auto& w = spread.stats[kFR].widthOf;
  EXPECT_EQ(w[5], 1);
  EXPECT_EQ(w[6], 3);
  EXPECT_EQ(w[8], 5);
  EXPECT_EQ(w[9], 5);
}

TEST(InsertSize, EmptyReportHasBothHeaders) {
  InsertSizeMetric m;
  m.finish();
  std::vector<std::string> titles;
  std::vector<std::vector<std::string>> lines;
  m.titles(titles);
  m.lines(lines);
  EXPECT_EQ(titles[1], "insert_size");
  EXPECT_TRUE(lines[0].empty() && lines[1].empty());
}

// ------------------------------------------------------------ hybrid selection

TEST(HsHelpers, NamesBaitSetAndLibrarySize) {
  EXPECT_EQ(baitSetName("/data/exome.b37.interval_list"), "exome.b37");
  EXPECT_EQ(baitSetName("baits"), "baits");

  EXPECT_EQ(estimateHsLibrarySize(100, 100), 0);
  EXPECT_EQ(estimateHsLibrarySize(0, 0), 0);
  const int64_t size = estimateHsLibrarySize(1000, 900);
  EXPECT_GT(size, 4000);  // few duplicates: a library much larger than the pairs
  EXPECT_LT(size, 5000);
}

// One target [1000, 1100) that also serves as bait, on contig "c".
class HsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    header_.contigIndex["c"] = 0;
    header_.contigs.push_back({header_.contigIndex.begin()->first.c_str(), 0, 10000});
    rg_.header = &header_;
    shared_.targets = &view_;
    shared_.baits = &view_;
    view_["c"] = {{"c", 1000, 1100, 0, "t"}};
    shared_.targetCount = 1;
    shared_.info.targetTerritory = shared_.info.baitTerritory = 100;
    shared_.info.genomeSize = 10000;
    shared_.info.gc["c"] = {0.5};
  }
  // Counts a read; quals default to 30.
  void add(HsMetric& m, int pos, const std::string& cigar, int flag = 0, int mapq = 60,
           int matePos = -1, uint8_t qual = 30, int length = 50) {
    std::vector<uint8_t> q(length, qual);
    testfx::Rec rec("r", 0, pos, cigar, std::string(length, 'A'), flag, mapq, "", 0, matePos, &q);
    BAMRead read(rec.r, &rg_, false, 0);
    m.countRead(read);
  }
  InputHeader header_{std::vector<BAMHandle*>{}};
  ReadGroup rg_;
  TargetView view_;
  HsMetricShared shared_;
};

TEST_F(HsFixture, ReadAndBaseClasses) {
  {
    HsMetric m(&shared_);
    add(m, 1200, "50M");  // 100 from the bait: near
    add(m, 1400, "50M");  // 300 away: off
    EXPECT_EQ(m.nearBaitBases, 50);
    EXPECT_EQ(m.offBaitBases, 50);
  }
  {
    HsMetric m(&shared_);
    add(m, 1000, "50M", 0x800);  // supplementary: bases only
    EXPECT_EQ(m.totalReads, 0);
    EXPECT_EQ(m.pfUqReadsAligned, 0);
    EXPECT_EQ(m.onBaitBases, 50);
    EXPECT_EQ(m.onTargetBases, 50);
  }
  {
    HsMetric m(&shared_);
    add(m, 1000, "50M", 0x400);  // duplicate: no depth
    EXPECT_EQ(m.pfBasesAligned, 50);
    EXPECT_DOUBLE_EQ(m.excDupe, 50);
    EXPECT_TRUE(m.depths.empty());
    add(m, 1000, "50M", 0x4);  // unmapped with a position: read counts only
    EXPECT_EQ(m.totalReads, 2);
    EXPECT_EQ(m.pfBasesAligned, 50);
  }
  {
    HsMetric m(&shared_);
    add(m, 1000, "50M", 0, 60, -1, 2);   // quality 2: base-quality exclusion only
    add(m, 1000, "50M", 0, 60, -1, 10);  // quality 10: exclusion and histogram
    EXPECT_DOUBLE_EQ(m.excBaseq, 100);
    EXPECT_EQ(m.qualityHistogram[2], 0);
    EXPECT_EQ(m.qualityHistogram[10], 50);
    EXPECT_EQ(m.onTargetBases, 0);
    add(m, 1000, "50M", 0, 60, -1, 255);  // no qualities: counted, no histogram entry
    add(m, 1000, "50M", 0, 60, -1, 250);  // above the cap: the last bin
    EXPECT_EQ(m.onTargetBases, 100);
    EXPECT_EQ(m.qualityHistogram[200], 50);
  }
  {
    HsMetric m(&shared_);
    add(m, 1000, "50M", 0, 19);  // mapping quality below 20
    EXPECT_DOUBLE_EQ(m.excMapq, 50);
    EXPECT_EQ(m.onTargetBases, 0);
  }
}

TEST_F(HsFixture, MatesAtTheSameStart) {
  HsMetric m(&shared_);
  add(m, 1000, "20M2D30M", 0x1 | 0x40 | 0x20, 60, 1000);  // first: no overlap
  EXPECT_DOUBLE_EQ(m.excOverlap, 0);
  add(m, 1000, "20M2D30M", 0x1 | 0x80 | 0x10, 60, 1000);  // second: 50 aligned + 2 deleted
  EXPECT_DOUBLE_EQ(m.excOverlap, 52);
  EXPECT_EQ(m.onTargetBases, 100);  // the clip end stays the read end
}

TEST_F(HsFixture, DeepTargetsAndFold80) {
  HsMetric m(&shared_);
  for (int i = 0; i < 500; ++i) add(m, 1000, "10M", 0, 60, -1, 30, 10);
  m.finish();
  EXPECT_EQ(m.depths.begin()->second[0], 500u);  // no saturation
  EXPECT_EQ(m.coverageHistogram[200], 10);       // capped row
  EXPECT_EQ(m.coverageHistogram[0], 90);  // the uncovered bases of the covered target
  EXPECT_DOUBLE_EQ(m.meanTargetCoverage, 50);    // 5000 / 100, full depths
  EXPECT_DOUBLE_EQ(m.pctTargetBases[7], 0.1);    // 100X reached by 10 of 100
  // 90 of 100 covered-target bases at depth 0: fold 80 stays 0.
  EXPECT_DOUBLE_EQ(m.fold80BasePenalty, 0);
  EXPECT_EQ(m.hsLibrarySize, 0);  // no pairs
  for (double p : m.hsPenalty) EXPECT_EQ(p, 0);
}

TEST_F(HsFixture, EmptyRunAndGcBins) {
  HsMetric empty(&shared_);
  empty.finish();
  std::vector<std::vector<std::string>> lines;
  empty.lines(lines);
  // No reads: every value from PCT_PF_READS on is 0.
  EXPECT_NE(lines[0][0].find("\t100\t100\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0"),
            std::string::npos)
      << lines[0][0];
  EXPECT_EQ(empty.zeroCvgTargetsPct, 0);
  EXPECT_EQ(lines[1].size(), 201u);
  EXPECT_EQ(lines[1][0], "0\t0\t0");

  // A target of GC 0.5 (bin 50, AT side) with no coverage beside a covered
  // one of GC 0.51 (bin 51): the uncovered one drops out on the AT side;
  // 0.125 rounds into bin 13.
  view_["c"] = {{"c", 1000, 1100, 0, "a"}, {"c", 2000, 2100, 0, "b"}, {"c", 3000, 3100, 0, "d"}};
  shared_.info.gc["c"] = {0.5, 0.51, 0.125};
  shared_.targetCount = 3;
  HsMetric m(&shared_);
  add(m, 2000, "50M");
  m.finish();
  EXPECT_NEAR(m.atDropout, 200.0 / 3, 1e-9);  // bins 50 and 13: each a third of the bases
  EXPECT_DOUBLE_EQ(m.gcDropout, 0);
  EXPECT_NEAR(m.zeroCvgTargetsPct, 2.0 / 3, 1e-12);
}

}  // namespace
