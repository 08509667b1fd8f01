// The ALT choice and the region-wide counts and filters of the somatic
// genotyping.

#include <gtest/gtest.h>

#include "algo/onco/somatic_core/somatic_genotype.h"

namespace {

// `called` is the index of the chosen ALT, or -1 when none qualifies, and `passing` counts the
// ALTs that meet both thresholds, TLOD 4.0 and NLOD 0.5. In the third case ALT 0 has the larger
// TLOD, 12, but its NLOD of 0.4 fails, so ALT 1 is called and one passes. A NaN NLOD fails the
// test when there is a normal.
TEST(SomaticGenotype, AltChoice) {
  struct Case {
    std::vector<double> tlod, nlod;
    bool normal;
    int called, passing;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {{12.0, 12.0}, {3, 3}, true, 0, 2},  // equal TLODs: the first
      {{5.0, 12.0}, {3, 3}, true, 1, 2},
      {{12.0, 5.0}, {0.4, 3}, true, 1, 1},  // NLOD below 0.5
      {{12.0}, {nan}, true, -1, 0},
      {{12.0}, {nan}, false, 0, 1},         // tumour only: no NLOD test
      {{3.9}, {3}, true, -1, 0},
      {{4.0}, {0.5}, true, 0, 1},           // both thresholds inclusive
  };
  for (const Case& c : cases) {
    const AltChoice a = chooseSomaticAlt(c.tlod, c.nlod, c.normal, 4.0, 0.5);
    EXPECT_EQ(a.called, c.called) << c.tlod[0];
    EXPECT_EQ(a.passing, c.passing) << c.tlod[0];
  }
}

// Records and infos are parallel: entry i of one describes entry i of the other, so `add` must
// grow both.
struct Calls {
  std::vector<VCFRecord> records;
  std::vector<TNCallInfo> infos;
  void add(int pos, std::set<std::string> filters = {}, int normalAlt = 0) {
    records.emplace_back();
    records.back().pos = pos;
    infos.emplace_back();
    infos.back().filters = std::move(filters);
    infos.back().normalAltCount = normalAlt;
  }
  // An absent key gives an empty string, which stays distinct from the "." written for an
  // undefined distance.
  std::string info(size_t i, const char* key) const {
    const VCFRecord::Values& v = records[i].getInfo(key);
    return v.empty() ? "" : v[0];
  }
};

TEST(SomaticGenotype, RegionCountsAndFilters) {
  Calls three;
  // The distances belong to the region, not to the record: 110 lies 9 from its nearest neighbour
  // and still gets MIN_ED 1, from the pair 100 and 101.
  for (int p : {100, 101, 110}) three.add(p);
  finishRegionCalls(three.records, three.infos, false);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(three.info(i, "ECNT"), "3");
    EXPECT_EQ(three.info(i, "MIN_ED"), "1");
    EXPECT_EQ(three.info(i, "MAX_ED"), "10");
    EXPECT_EQ(three.records[i].filter, "clustered_events;homologous_mapping_event");
  }
  Calls two;
  two.add(100, {}, 2);
  two.add(102);
  finishRegionCalls(two.records, two.infos, false);
  EXPECT_EQ(two.info(0, "MAX_ED"), "2");
  EXPECT_EQ(two.records[0].filter, "multi_event_alt_allele_in_normal");
  EXPECT_EQ(two.records[1].filter, "PASS");
  Calls inNormal;
  // The events lie 50 apart here, against 2 above, and clustered_events joins the filters already
  // set. The names come out sorted and joined by semicolons.
  inNormal.add(100, {"germline_risk", "alt_allele_in_normal"}, 2);
  inNormal.add(150);
  finishRegionCalls(inNormal.records, inNormal.infos, false);
  EXPECT_EQ(inNormal.records[0].filter, "alt_allele_in_normal;clustered_events;germline_risk");
  Calls one;
  one.add(100, {"germline_risk", "alt_allele_in_normal"});
  finishRegionCalls(one.records, one.infos, false);
  EXPECT_EQ(one.info(0, "ECNT"), "1");
  EXPECT_EQ(one.info(0, "MIN_ED"), ".");
  EXPECT_EQ(one.info(0, "MAX_ED"), ".");
  EXPECT_EQ(one.records[0].filter, "alt_allele_in_normal;germline_risk");
  Calls pon;
  for (int p : {100, 101, 110}) pon.add(p, {}, 1);
  // Same positions as in the first block, but with the last argument true the clustering filters
  // are not applied.
  finishRegionCalls(pon.records, pon.infos, true);
  EXPECT_EQ(pon.records[0].filter, "PASS");
}

}  // namespace
