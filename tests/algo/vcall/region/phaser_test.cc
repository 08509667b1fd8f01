/*
 * Feeds small regions of calls to a Phaser and reads back the phase written into the records, then
 * checks the choice of the best supported haplotype pair on its own. A region runs in a fixed
 * order: the phaser is built over a record list, a call is pushed onto that list and then passed
 * to phase() with the carriers of its alleles, and finish() comes last. The list is shared between
 * test and phaser, so results are looked up in it by index.
 */
#include "algo/vcall/region/phaser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// A biallelic SNP record at 0-based `pos`.
VCFRecord call(int pos, const char* ref, const char* alt) {
  VCFRecord r;
  r.pos = pos;
  r.ref = Allele::view(ref, 1);
  r.alts = {Allele::view(alt, 1)};
  return r;
}

// "PGT PID" of a phased record, "" of one left unphased.
std::string phaseOf(const VCFRecord& r) {
  const VCFRecord::Values pgt = r.getFormat("S", "PGT"), pid = r.getFormat("S", "PID");
  if (pgt.empty() && pid.empty()) return "";
  // A record with just one of the two keys shows "?" for the other, so it matches neither a phased
  // nor an unphased expectation.
  return (pgt.empty() ? "?" : pgt[0]) + " " + (pid.empty() ? "?" : pid[0]);
}

// One region's calls, each by the haplotypes carrying its ALT, and the
// phase each gets. Haplotype 0 is the reference unless the row says
// otherwise; calls are SNPs A>C at 100, 110, 120, ...
TEST(Phaser, LinksCallsByTheirCarriers) {
  struct Call {
    std::vector<int> carriers;
    int alts = 1;        // 2: a second ALT; 0: the ALT dropped (length 0) beside a kept one
    std::string phase;  // expected "PGT PID", "" unphased
  };
  struct Case {
    const char* what;
    int haplotypes;
    int refIndex;
    bool gvcf;
    std::vector<bool> phased;
    std::vector<Call> calls;
  };
  // A PID is the 1-based position and alleles of the group's first call, so position 100 gives
  // 101_A_C. With four haplotypes and the last one unmarked, carriers {1, 3} shrink to {1}: that
  // equals the second call and complements {2} within {1, 2}. Without marks {1, 3} still
  // complements {2} within {1, 2, 3}, but {1} matches neither and stays unphased.
  const Case cases[] = {
      {"same carriers are in phase", 3, 0, false, {},
       {{{1}, 1, "0|1 101_A_C"}, {{1}, 1, "0|1 101_A_C"}}},
      {"complementary carriers are in opposite phase", 3, 0, false, {},
       {{{2}, 1, "0|1 101_A_C"}, {{1}, 1, "1|0 101_A_C"}}},
      {"one link joins groups; a call on every haplotype stays out", 3, 0, false, {},
       {{{1}, 1, "0|1 101_A_C"}, {{2}, 1, "1|0 101_A_C"}, {{1}, 1, "0|1 101_A_C"}, {{1, 2}, 1, ""}}},
      {"carriers that are neither equal nor complementary do not link", 4, 0, false, {},
       {{{1}, 1, ""}, {{2}, 1, ""}, {{1, 2, 3}, 1, ""}}},
      {"two groups get their own IDs", 5, 0, false, {},
       {{{1}, 1, "0|1 101_A_C"}, {{2, 3}, 1, "0|1 111_A_C"}, {{1}, 1, "0|1 101_A_C"}, {{2, 3}, 1, "0|1 111_A_C"}}},
      {"a lone call stays unphased", 3, 0, false, {}, {{{1}, 1, ""}}},
      {"a call carried by no haplotype links to nothing", 3, 0, false, {},
       {{{}, 1, ""}, {{}, 1, ""}, {{1}, 1, ""}}},
      {"the reference haplotype never counts as a carrier", 3, 0, false, {},
       {{{0, 1}, 1, "0|1 101_A_C"}, {{1}, 1, "0|1 101_A_C"}}},
      {"a reference at another index", 3, 2, false, {},
       {{{0}, 1, "0|1 101_A_C"}, {{1}, 1, "1|0 101_A_C"}}},
      {"no reference haplotype: complements span all", 2, -1, false, {},
       {{{0}, 1, "0|1 101_A_C"}, {{1}, 1, "1|0 101_A_C"}}},
      {"a multi-allelic call is left out", 3, 0, false, {},
       {{{1}, 2, ""}, {{1}, 1, ""}}},
      {"a dropped ALT leaves a biallelic call", 3, 0, false, {},
       {{{1}, 0, "0|1 101_A_C"}, {{1}, 1, "0|1 101_A_C"}}},
      {"<NON_REF> is not an ALT in gvcf output", 3, 0, true, {},
       {{{1}, 1, "0|1 101_A_C"}, {{2}, 1, "1|0 101_A_C"}}},
      {"carriers the sample is not taken to have are ignored", 4, 0, false, {true, true, true, false},
       {{{1, 3}, 1, "0|1 101_A_C"}, {{1}, 1, "0|1 101_A_C"}, {{2}, 1, "1|0 101_A_C"}}},
      {"without the marks the same calls do not all link", 4, 0, false, {},
       {{{1, 3}, 1, "0|1 101_A_C"}, {{1}, 1, ""}, {{2}, 1, "1|0 101_A_C"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<VCFRecord> held;
    std::vector<size_t> index;
    Phaser phaser(c.haplotypes, c.refIndex, held, c.gvcf, c.phased);
    for (size_t i = 0; i < c.calls.size(); ++i) {
      const Call& k = c.calls[i];
      held.push_back(call(100 + 10 * int(i), "A", "C"));
      if (k.alts == 2) held.back().alts.push_back(Allele::view("G", 1));
      std::vector<Allele> alts = held.back().alts;
      // The zero-length ALT goes only into the list given to phase(), ahead of the kept one; the
      // held record has just the kept ALT.
      if (k.alts == 0) alts.insert(alts.begin(), Allele::view("G", 0));
      if (c.gvcf) alts.push_back(Allele::NON_REF);
      // Row 0 is for the reference allele and the ALTs' rows follow in the order of alts, so a
      // dropped ALT needs its empty row before the kept one's. NON_REF gets no row.
      std::vector<std::vector<int>> carriers{{c.refIndex}};
      if (k.alts == 0) carriers.push_back({});
      carriers.push_back(k.carriers);
      if (k.alts == 2) carriers.push_back({});
      // Taken before the block is pushed, since afterwards the last record is no longer the call.
      index.push_back(held.size() - 1);
      if (c.gvcf) {
        // A reference block written after the call: the call is named by index.
        VCFRecord block = call(101 + 10 * int(i), "A", "A");
        block.alts = {Allele::NON_REF};
        held.push_back(block);
        phaser.phase(alts, carriers, long(index.back()));
      } else {
        phaser.phase(alts, carriers);
      }
    }
    phaser.finish("S");
    for (size_t i = 0; i < c.calls.size(); ++i) EXPECT_EQ(phaseOf(held[index[i]]), c.calls[i].phase) << "call " << i;
    if (c.gvcf)
      for (size_t i = 0; i < c.calls.size(); ++i) EXPECT_EQ(phaseOf(held[index[i] + 1]), "") << "block " << i;
  }
}

// The pair of haplotypes the reads support best, marked for the phaser.
TEST(Phaser, BestHaplotypePair) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    int H;
    std::vector<double> readHap;  // H scores per read
    std::vector<bool> pair;
  };
  // A homozygous choice marks one haplotype, so {false, true, false} is the pair (1, 1). In the
  // unscored row the two NaN reads favour haplotype 2, yet the last read alone decides for
  // haplotype 1.
  const Case cases[] = {
      {"no haplotypes", 0, {}, {}},
      {"no reads: the first pair", 3, {}, {true, false, false}},
      {"a heterozygous pile", 3, {-5, 0, -5, -5, -5, 0, -5, 0, -5, -5, -5, 0}, {false, true, true}},
      {"a homozygous pile", 3, {-5, 0, -5, -5, 0, -5, -5, 0, -4}, {false, true, false}},
      {"unscored reads do not count", 3, {nan, -9, 0, nan, -9, 0, -5, 0, -5}, {false, true, false}},
      {"a tie goes to the first pair", 2, {0, 0, 0, 0}, {true, false}},
  };
  for (const Case& c : cases) {
    // Nine scores for 3 haplotypes make 3 reads; with no haplotypes the division is skipped and R
    // is 0.
    const size_t R = c.H > 0 ? c.readHap.size() / size_t(c.H) : 0;
    EXPECT_EQ(bestHaplotypePair(c.readHap, R, c.H), c.pair) << c.what;
  }
}

}  // namespace
