#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/vcall/region/phaser.h"
#include "algo/vcall/vorodazivu/vorodazivu.h"
#include "algo/vcall/vorodazivu/vorodazivu_engine.h"
#include "algo/vcall/core/vcall_test_support.h"

namespace {

TEST(VorodazivuKmerSizes, AppendReplaceAndRefuse) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<int> sizes;
  } cases[] = {
      {"+35", true, {10, 25, 35}},
      {"15,30", true, {15, 30}},
      {"15,30,", true, {15, 30}},
      {"250", true, {250}},
      {"3", true, {3}},
      {"15,x", false, {}},
      {"0", false, {}},
      {"2", false, {}},
      {"251", false, {}},
      {"-5", false, {}},
      {"010", false, {}},
      {"0x10", false, {}},
      {"25abc", false, {}},
      {"15,,20", false, {}},
      {"", false, {}},
      {" 15", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<int> sizes{10, 25};
    EXPECT_EQ(parseKmerSizes(c.text, sizes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(sizes, c.sizes) << c.text;
    }
  }
}

TEST(VorodazivuQualityRows, DiploidAndHaploidRows) {
  const std::vector<double> d = buildQualityRows(2, true);
  ASSERT_EQ(d.size(), 257u * 3);
  const double* q30 = d.data() + 30 * 3;
  EXPECT_NEAR(q30[0], std::log10(1 - 1e-3), 1e-12);
  EXPECT_NEAR(q30[2], -3 - std::log10(3.0), 1e-12);
  // Half of each: log10((1-e)/2 + e/6), within the table's correction.
  EXPECT_NEAR(q30[1], std::log10((1 - 1e-3) / 2 + 1e-3 / 6), 1e-3);
  const double* indel = d.data() + 256 * 3;
  EXPECT_DOUBLE_EQ(indel[0], -1.3733814532412263e-05);
  EXPECT_DOUBLE_EQ(indel[2], -4.5);
  const std::vector<double> h = buildQualityRows(1, true);
  ASSERT_EQ(h.size(), 257u * 2);
  EXPECT_DOUBLE_EQ(h[30 * 2 + 1], -3 - std::log10(3.0));
}

TEST(VorodazivuDepthTracker, WindowMeansAndTrim) {
  DepthTracker t;
  t.reset(1000, 10);  // base 995
  std::vector<uint32_t> d(30);
  for (size_t i = 0; i < d.size(); ++i) d[i] = i < 15 ? 10 : 20;
  t.update(995, 1025, d.data());
  EXPECT_EQ(t.minWindowMean(1000, 1010), 10u);
  EXPECT_EQ(t.minWindowMean(1012, 1019), 17u);  // ceil((3*10+7*20)/10)
  DepthTracker small;
  small.reset(0, 100);
  small.update(0, 100, std::vector<uint32_t>(100, 5).data());
  EXPECT_EQ(small.minWindowMean(10, 20), 0u);  // not more than one window
  t.trim(1020);
  EXPECT_EQ(t.base, 1015u);
  EXPECT_EQ(t.depths.size(), 10u);
}

VCFRecord call(int pos, const char* ref, const char* alt) {
  VCFRecord r;
  r.pos = pos;
  r.ref = Allele::view(ref, 1);
  r.alts = {Allele::view(alt, 1)};
  return r;
}

TEST(VorodazivuPhaser, GroupsMergeAndOppositeOrientation) {
  // Haplotypes 0 (reference), 1, 2. Calls: a and b on 1, c on 2, d on 1
  // and 2 (no link), e linked to c.
  std::vector<VCFRecord> held;
  Phaser phaser(3, 0, held, false);
  auto add = [&](int pos, std::vector<int> carriers) {
    held.push_back(call(pos, "A", "C"));
    std::vector<Allele> alts = held.back().alts;
    phaser.phase(alts, {{0}, carriers});
  };
  add(100, {1});
  add(110, {2});
  add(120, {1});
  add(130, {1, 2});
  phaser.finish("S");
  EXPECT_EQ(held[0].getFormat("S", "PGT"), VCFRecord::Values{"0|1"});
  EXPECT_EQ(held[1].getFormat("S", "PGT"), VCFRecord::Values{"1|0"});
  EXPECT_EQ(held[2].getFormat("S", "PGT"), VCFRecord::Values{"0|1"});
  for (int i : {0, 1, 2}) EXPECT_EQ(held[size_t(i)].getFormat("S", "PID"), VCFRecord::Values{"101_A_C"});
  EXPECT_TRUE(held[3].getFormat("S", "PID").empty());
}

TEST(VorodazivuPhaser, SingleOrMultiAllelicCallsStayUnphased) {
  std::vector<VCFRecord> held;
  Phaser phaser(3, 0, held, false);
  held.push_back(call(100, "A", "C"));
  phaser.phase(held.back().alts, {{0}, {1}});
  VCFRecord multi = call(200, "A", "C");
  multi.alts.push_back(Allele::view("G", 1));
  held.push_back(multi);
  phaser.phase(held.back().alts, {{0}, {1}, {2}});
  phaser.finish("S");
  for (const VCFRecord& r : held) EXPECT_TRUE(r.getFormat("S", "PID").empty());
}

}  // namespace

namespace {

TEST(VorodazivuIndelInformative, ShortOverlapAndShiftedMatches) {
  std::vector<int32_t> out;
  const std::string ref = "ACGTTGCAAGTCCATGGACTTAGC";
  std::vector<uint8_t> q(ref.size(), 30);
  // Fewer than 11 bases of overlap: nothing is informative.
  markIndelInformative(ref.c_str(), q.data(), 0, 10, ref.c_str(), 0, int32_t(ref.size()), 5, out);
  for (int j = 0; j < 5; ++j) EXPECT_EQ(out[size_t(j)], -1);
  // A read equal to the reference is informative except in the last 10.
  const int32_t n = int32_t(ref.size());
  markIndelInformative(ref.c_str(), q.data(), 0, n, ref.c_str(), 0, n, n, out);
  for (int j = 0; j < n; ++j) EXPECT_EQ(out[size_t(j)], j < n - 10 ? 0 : -1) << j;
  // A read of repeated bases is explained as well by any shift.
  const std::string poly(30, 'A');
  std::vector<uint8_t> pq(poly.size(), 30);
  markIndelInformative(poly.c_str(), pq.data(), 0, 30, poly.c_str(), 0, 30, 10, out);
  for (int j = 0; j < 10; ++j) EXPECT_EQ(out[size_t(j)], -1);
}

}  // namespace

namespace {

// A pair whose fragment is shorter than its reads counts each read only
// up to the fragment's other end; every other read counts its whole span.
TEST(VorodazivuActivitySpan, ShortFragmentsStopAtTheOtherEnd) {
  struct Case {
    const char* what;
    int length;  // bases, all aligned, at position 200
    uint16_t flag;
    int matePos, insertSize;
    uint32_t start, end;  // the stretch
    uint32_t from, to;
  } cases[] = {
      {"unpaired", 100, 0x0, -1, 0, 0, 1000, 200, 300},
      {"forward, fragment 60", 100, 0x1 | 0x20, 160, 60, 0, 1000, 200, 260},
      {"reverse, fragment 60", 100, 0x1 | 0x10, 240, -60, 0, 1000, 240, 300},
      {"forward, fragment exactly 100", 150, 0x1 | 0x20, 200, 100, 0, 1000, 200, 300},
      {"forward, fragment 101", 150, 0x1 | 0x20, 200, 101, 0, 1000, 200, 350},
      {"forward, negative insert", 100, 0x1 | 0x20, 300, -50, 0, 1000, 200, 250},
      {"forward, mate ends before the read", 100, 0x1 | 0x20, 100, 60, 0, 1000, 200, 300},
      {"reverse, mate at its last base", 100, 0x1 | 0x10, 299, -60, 0, 1000, 200, 300},
      {"reverse, mate one base earlier", 100, 0x1 | 0x10, 298, -60, 0, 1000, 298, 300},
      {"same strand as the mate", 100, 0x1, 160, 60, 0, 1000, 200, 300},
      {"mate unmapped", 100, 0x1 | 0x8 | 0x20, 160, 60, 0, 1000, 200, 300},
      {"insert size 0", 100, 0x1 | 0x20, 160, 0, 0, 1000, 200, 300},
      {"stretch cuts the start", 100, 0x1 | 0x20, 160, 60, 250, 1000, 250, 260},
      {"stretch beyond the fragment", 100, 0x1 | 0x20, 160, 60, 270, 1000, 270, 260},
  };
  for (const Case& c : cases) {
    vcalltest::FakeRead fr(200, std::to_string(c.length) + "M", std::string(size_t(c.length), 'A'), 60, nullptr,
                           (c.flag & 0x10) != 0);
    fr.read.flag = c.flag;
    fr.read.matePos = c.matePos;
    fr.read.mateTid = c.matePos >= 0 ? 0 : -1;
    fr.read.insertSize = c.insertSize;
    uint32_t from = 0, to = 0;
    activitySpan(fr.read, c.start, c.end, from, to);
    EXPECT_EQ(from, c.from) << c.what;
    EXPECT_EQ(to, c.to) << c.what;
  }
}

}  // namespace
