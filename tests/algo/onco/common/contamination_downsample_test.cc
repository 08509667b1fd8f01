// Contamination downsampling: the removal plan, the two selection modes,
// and the sides kept apart.

#include "algo/onco/common/contamination_downsample.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "algo/onco/common/clip_status.h"
#include "algo/vcall/core/vcall_test_support.h"

namespace {

using vcalltest::FakeRead;
using vcalltest::Samples;

// Clips of three alleles (REF, ALT1, ALT2) in the order added.
struct Reads {
  Samples groups{2};  // 0 tumour, 1 normal
  std::deque<FakeRead> reads;
  std::vector<ReadClip> clips;
  std::vector<double> rows;
  std::vector<int> status;
  AlleleNames names = {{"C", 0}, {"A", 1}, {"T", 2}};

  // n reads of `sample` whose best allele is `best` (-1: two alleles tie
  // within the margin) and status `bits`.
  void add(int n, int best, int sample = 0, int bits = kClipUsableAtEvent) {
    for (int i = 0; i < n; ++i) {
      reads.emplace_back(1000, "50M", std::string(50, 'C'), 60, groups[sample]);
      for (int a = 0; a < 3; ++a) rows.push_back(best < 0 ? (a == 0 ? 0.0 : a == 1 ? -0.2 : -5.0) : a == best ? 0 : -2);
      status.push_back(bits);
    }
  }
  void clipAll() {
    clips.clear();
    for (FakeRead& r : reads) {
      ReadClip c;
      c.read = &r.read;
      clips.push_back(c);
    }
  }
  // Indexes of the clips that take part but were not kept.
  std::vector<int> removed() const {
    std::vector<int> out;
    for (size_t i = 0; i < status.size(); ++i)
      if ((status[i] & kClipUsableAtEvent) == kClipUsableAtEvent && !(status[i] & CLIP_PASS_DOWNSAMPLE))
        out.push_back(int(i));
    return out;
  }
  std::vector<int> run(double tumorFraction, int mode, double normalFraction = 0) {
    clipAll();
    ContaminationSettings s;
    s.tumorSampleId = 0;
    s.normalSampleId = 1;
    s.tumorFraction = tumorFraction;
    s.normalFraction = normalFraction;
    s.mode = mode;
    applyContaminationDownsample(clips, names, rows, 3, s, false, status);
    return removed();
  }
};

int countIn(const std::vector<int>& v, int from, int to) {
  int n = 0;
  for (int x : v) n += x >= from && x < to;
  return n;
}

TEST(ContaminationDownsample, Score) {
  EXPECT_EQ(contaminationScore({50, 45, 5}, 100), 10);
  EXPECT_EQ(contaminationScore({45, 45, 5}, 95), 5);
  EXPECT_EQ(contaminationScore({100, 0}, 100), 0);  // homozygous
  EXPECT_EQ(contaminationScore({50, 50}, 100), 0);  // balanced heterozygous
}

TEST(ContaminationDownsample, PlanTakesFromTheWorstFittingAllele) {
  struct Case {
    double fraction;
    int mode;
    int refRemoved;
  };
  // REF 50, ALT1 45, ALT2 5: removing from REF scores 5 and comes before
  // the equal plan on ALT2; 0.049 of 100 reads is 4.
  for (const Case& c : {Case{0.05, 0, 5}, Case{0.05, 1, 5}, Case{0.049, 0, 4}, Case{0.049, 1, 4}}) {
    Reads r;
    r.add(50, 0);
    r.add(45, 1);
    r.add(5, 2);
    const std::vector<int> removed = r.run(c.fraction, c.mode);
    EXPECT_EQ(int(removed.size()), c.refRemoved) << c.fraction << " mode " << c.mode;
    EXPECT_EQ(countIn(removed, 0, 50), c.refRemoved);
    if (c.mode == 0) {  // the first REF reads
      EXPECT_EQ(removed.front(), 0);
      EXPECT_EQ(removed.back(), c.refRemoved - 1);
    }
  }
}

TEST(ContaminationDownsample, PseudoRandomModeIsSpreadAndRepeatable) {
  auto once = [] {
    Reads r;
    r.add(100, 0);
    r.add(90, 1);
    r.add(10, 2);
    return r.run(0.025, 1);  // 5 REF reads
  };
  const std::vector<int> first = once();
  EXPECT_EQ(first, once());
  // Unsigned arithmetic: no negative draw removes the first reads.
  EXPECT_EQ(first, (std::vector<int>{7, 9, 31, 91, 98}));
  // The only read of an allele that must lose one: REF 5, ALT1 1, one
  // read to remove; dropping ALT1's leaves a clean site.
  Reads single;
  single.add(5, 0);
  single.add(1, 1);
  EXPECT_EQ(single.run(1.0 / 6 + 1e-9, 1), (std::vector<int>{5}));
}

TEST(ContaminationDownsample, NonInformativeReadsAndSides) {
  Reads r;
  r.add(50, 0);
  r.add(45, 1);
  r.add(5, 2);
  r.add(10, -1);                      // margin exactly 0.2: always kept
  r.add(40, 0, 1);                    // normal reads
  r.add(2, 1, 0, CLIP_PASS_BASE_FILTER | CLIP_PASS_HAPLOTYPE_FILTER);  // not over the event
  const std::vector<int> removed = r.run(0.05, 0);
  EXPECT_EQ(removed, (std::vector<int>{0, 1, 2, 3, 4}));
  for (int i = 100; i < 150; ++i) EXPECT_TRUE(r.status[size_t(i)] & CLIP_PASS_DOWNSAMPLE) << i;
  EXPECT_FALSE(r.status[150] & CLIP_PASS_DOWNSAMPLE);  // status words outside the mask are left alone
  // The normal side alone.
  Reads n;
  n.add(20, 0);
  n.add(30, 0, 1);
  n.add(10, 1, 1);
  const std::vector<int> normalRemoved = n.run(0, 0, 0.1);
  EXPECT_EQ(countIn(normalRemoved, 0, 20), 0);
  EXPECT_EQ(normalRemoved.size(), 4u);
}

TEST(ContaminationDownsample, TableOfTheWrongSizeIsRefused) {
  Reads r;
  r.add(3, 0);
  r.rows.pop_back();
  r.clipAll();
  ContaminationSettings s;
  s.tumorSampleId = 0;
  EXPECT_THROW(contaminationDownsample(r.clips, r.status, kClipUsableAtEvent, true, 0.5, s, r.rows, 3, r.names, false),
               std::logic_error);
}

}  // namespace
