// Somatic phasing: calls on the same or complementary haplotypes share a
// PID with PGT 0|1 / 1|0; germline-risk groups take the nearest contained
// group; no record ever gets two PID values; a two-ALT event phases each
// record with its own ALT.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/onco/mutaris/tn_phaser.h"

namespace {

struct Region {
  std::vector<std::string> bases;  // keeps the allele texts alive
  std::vector<VCFRecord> records;
  std::vector<int> selection;
  explicit Region(std::vector<int> sel) : selection(std::move(sel)) { bases.reserve(64); }

  // Appends a SNV record at 1-based `pos` carried by `carriers` and phases
  // it; `alts` more ALTs of the event may be listed with their carriers.
  void call(BuggyTNPhaser& p, int pos, std::vector<std::vector<int>> haps, int altIndex = 0, bool risk = false) {
    bases.push_back("A");
    bases.push_back(std::string(1, "CGT"[altIndex % 3]));
    VCFRecord r;
    r.pos = pos - 1;
    r.ref = Allele::view(bases[bases.size() - 2].c_str(), 1);
    r.alts.push_back(Allele::view(bases.back().c_str(), 1));
    records.push_back(r);
    std::vector<Allele> alts;
    for (size_t j = 1; j < haps.size(); ++j) alts.push_back(Allele::view("C", 1));
    p.phase(alts, haps, altIndex, risk);
  }
  std::vector<std::string> pid(size_t i) { return records[i].getFormat("T", "PID"); }
  std::vector<std::string> pgt(size_t i) { return records[i].getFormat("T", "PGT"); }
};

TEST(TNPhaser, SameAndComplementaryPatterns) {
  // Haplotypes 0..3 all selected; anchor 1.
  Region g({1, 1, 1, 1});
  BuggyTNPhaser p(4, g.records, g.selection);
  g.call(p, 1001, {{0, 1}, {2, 3}});  // not on the anchor
  g.call(p, 1005, {{0, 1}, {2, 3}});  // same pattern, same sign
  g.call(p, 1009, {{0, 2, 3}, {1}});  // on the anchor only: pattern {0, 2, 3}, no partner
  g.call(p, 1020, {{}, {0, 1, 2, 3}});  // carried by every selected haplotype
  p.writePhase("T");
  EXPECT_EQ(g.pid(0), (std::vector<std::string>{"1001_A_C"}));
  EXPECT_EQ(g.pgt(0), (std::vector<std::string>{"0|1"}));
  EXPECT_EQ(g.pid(1), (std::vector<std::string>{"1001_A_C"}));
  EXPECT_EQ(g.pgt(1), (std::vector<std::string>{"0|1"}));
  EXPECT_TRUE(g.pid(3).empty());
}

TEST(TNPhaser, OppositePhase) {
  Region g({1, 1, 1});  // anchor 1
  BuggyTNPhaser p(3, g.records, g.selection);
  g.call(p, 2001, {{0, 2}, {1}});     // carried by the anchor: pattern {0, 2}
  g.call(p, 2003, {{1}, {0, 2}});     // the complement: same pattern, other sign
  p.writePhase("T");
  EXPECT_EQ(g.pid(1), (std::vector<std::string>{"2001_A_C"}));
  EXPECT_EQ(g.pgt(0), (std::vector<std::string>{"0|1"}));
  EXPECT_EQ(g.pgt(1), (std::vector<std::string>{"1|0"}));
}

TEST(TNPhaser, GermlineRiskGroupsAndContainment) {
  {
    // risk {1,2} with other {1}: joined (contained); {2,3} is not
    Region g({1, 1, 1, 1, 1});  // anchor 1
    BuggyTNPhaser p(5, g.records, g.selection);
    // Anchor 1 does not carry these, so a pattern is the carrier set.
    g.call(p, 100, {{0, 1, 3, 4}, {2}}, 0, true);   // risk {2}
    g.call(p, 110, {{0, 1, 3, 4}, {2}}, 0, true);   // risk {2}
    g.call(p, 120, {{0, 1, 4}, {2, 3}}, 0, false);  // other {2,3}: contains {2}, joins
    g.call(p, 130, {{0, 1, 4}, {2, 3}}, 0, false);
    g.call(p, 140, {{0, 1, 2}, {3, 4}}, 0, false);  // {3,4}: neither contains {2}
    g.call(p, 150, {{0, 1, 2}, {3, 4}}, 0, false);
    p.writePhase("T");
    EXPECT_EQ(g.pid(2), (std::vector<std::string>{"100_A_C"}));
    EXPECT_EQ(g.pid(3), (std::vector<std::string>{"100_A_C"}));
    EXPECT_EQ(g.pid(4), (std::vector<std::string>{"140_A_C"}));
  }
  {
    // One other group {2} contained in two risk groups {2,3} and {2,4}: it
    // joins one of them, and its records get one PID each.
    Region g({1, 1, 1, 1, 1});
    BuggyTNPhaser p(5, g.records, g.selection);
    g.call(p, 100, {{0, 1, 4}, {2, 3}}, 0, true);
    g.call(p, 110, {{0, 1, 3}, {2, 4}}, 0, true);
    g.call(p, 120, {{0, 1, 3, 4}, {2}}, 0, false);
    g.call(p, 130, {{0, 1, 3, 4}, {2}}, 0, false);
    p.writePhase("T");
    for (size_t i = 2; i < 4; ++i) {
      EXPECT_EQ(g.pid(i).size(), 1u) << i;
      EXPECT_EQ(g.pgt(i).size(), 1u) << i;
    }
    // {2, 4} sorts first: the group joins it, led by its record at 110
    EXPECT_EQ(g.pid(2), (std::vector<std::string>{"110_A_C"}));
    EXPECT_TRUE(g.pid(0).empty());
  }
}

TEST(TNPhaser, TwoAltEventUsesEachRecordsOwnAllele) {
  Region g({1, 1, 1, 1});  // anchor 1
  BuggyTNPhaser p(4, g.records, g.selection);
  // ALT 0 on {2}, ALT 1 on {3}; a later call on {3} pairs with ALT 1's record.
  const std::vector<std::vector<int>> haps = {{0, 1}, {2}, {3}};
  g.call(p, 500, haps, 0);
  g.call(p, 500, haps, 1);
  g.call(p, 520, {{0, 1, 2}, {3}});
  p.writePhase("T");
  EXPECT_TRUE(g.pid(0).empty());
  EXPECT_EQ(g.pid(1), (std::vector<std::string>{"500_A_G"}));
  EXPECT_EQ(g.pid(2), (std::vector<std::string>{"500_A_G"}));
}

}  // namespace
