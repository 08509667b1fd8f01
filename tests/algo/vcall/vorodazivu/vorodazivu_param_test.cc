/*
 * Checks four helpers on small hand-made inputs: parsing k-mer size lists, building log10
 * likelihood rows by base quality, marking the indel-informative positions of a read, and limiting
 * the span in which a read counts. The tests share no state, and the expected values are worked
 * out from the inputs or written as constants.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/vcall/vorodazivu/vorodazivu.h"
#include "algo/vcall/vorodazivu/vorodazivu_engine.h"
#include "algo/vcall/core/vcall_test_support.h"

namespace {

// A leading plus appends to the sizes already there, {10, 25} here; otherwise the list is
// replaced. The accepted bounds are 3 and 250. One trailing comma is allowed, but an empty item, a
// leading zero, a space or other text refuses the whole list.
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
  // Rows are indexed by quality and hold ploidy + 1 entries, so quality 30 of a diploid starts at
  // 90. With e = 10^-3, entry 0 is log10(1 - e) and entry 2 is log10(e / 3).
  const double* q30 = d.data() + 30 * 3;
  EXPECT_NEAR(q30[0], std::log10(1 - 1e-3), 1e-12);
  EXPECT_NEAR(q30[2], -3 - std::log10(3.0), 1e-12);
  // Half of each: log10((1-e)/2 + e/6), within the table's correction.
  EXPECT_NEAR(q30[1], std::log10((1 - 1e-3) / 2 + 1e-3 / 6), 1e-3);
  // The indel row comes after the rows of qualities 0 to 255.
  const double* indel = d.data() + 256 * 3;
  EXPECT_DOUBLE_EQ(indel[0], -1.3733814532412263e-05);
  EXPECT_DOUBLE_EQ(indel[2], -4.5);
  const std::vector<double> h = buildQualityRows(1, true);
  ASSERT_EQ(h.size(), 257u * 2);
  EXPECT_DOUBLE_EQ(h[30 * 2 + 1], -3 - std::log10(3.0));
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
  // With 24 bases, position 13 still has 11 left and is marked 0, while position 14 has 10 and
  // gets -1.
  markIndelInformative(ref.c_str(), q.data(), 0, n, ref.c_str(), 0, n, n, out);
  for (int j = 0; j < n; ++j) EXPECT_EQ(out[size_t(j)], j < n - 10 ? 0 : -1) << j;
  // A read of repeated bases is explained as well by any shift.
  const std::string poly(30, 'A');
  std::vector<uint8_t> pq(poly.size(), 30);
  // The ten positions checked have more than 20 bases left, so the -1 comes from the repeat and
  // not from a short overlap.
  markIndelInformative(poly.c_str(), pq.data(), 0, 30, poly.c_str(), 0, 30, 10, out);
  for (int j = 0; j < 10; ++j) EXPECT_EQ(out[size_t(j)], -1);
}

}  // namespace

namespace {

// A pair whose fragment is shorter than its reads counts each read only
// up to the fragment's other end; every other read counts its whole span.
TEST(VorodazivuActivitySpan, ShortFragmentsStopAtTheOtherEnd) {
  // A cut forward read ends at its position plus the insert size's magnitude: 200 + 60 = 260. A
  // cut reverse read starts at the mate's position, not at one computed from the insert size: with
  // the mate at 298 and -60 it starts at 298, not at 300 - 60 = 240.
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
    // The start may lie past the end: a stretch from 270 with the fragment ending at 260 gives 270
    // and 260, an empty span.
    EXPECT_EQ(from, c.from) << c.what;
    EXPECT_EQ(to, c.to) << c.what;
  }
}

}  // namespace
