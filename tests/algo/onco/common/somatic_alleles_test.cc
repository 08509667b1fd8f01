// The alleles of an event and their read likelihoods, and the overlap rule
// of mates.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include "algo/onco/common/clip_status.h"
#include "algo/onco/common/somatic_alleles.h"
#include "algo/vcall/core/vcall_test_support.h"

namespace {

using vcalltest::FakeRead;
using vcalltest::Samples;
using Entry = SomaticEvent;

std::string text(const Allele& a) { return std::string(a.seq, size_t(a.len)); }

Entry entry(int hap, const char* ref, int refLen, const char* alt, int altLen, bool indel) {
  Entry e;
  e.haplotype = hap;
  e.ref = Allele::view(ref, refLen);
  e.alt = Allele::view(alt, altLen);
  e.alt.refSuffix = indel ? int(0x80000000u) : 0;
  return e;
}

// Clips of 50-base reads over the event at 1000, with their
// read x haplotype rows.
struct Region {
  Samples groups{2};  // 0 tumour, 1 normal
  std::deque<FakeRead> reads;
  std::vector<ReadClip> clips;
  std::vector<double> readHap;
  std::vector<int> status;

  void add(int start, std::vector<double> row, int sample = 0) {
    reads.emplace_back(start, "50M", std::string(50, 'C'), 60, groups[sample]);
    readHap.insert(readHap.end(), row.begin(), row.end());
    status.push_back(CLIP_PASS_BASE_FILTER | CLIP_PASS_HAPLOTYPE_FILTER);
    ReadClip c;
    c.read = &reads.back().read;
    c.readStart = 0;
    c.readEnd = 50;
    c.refStart = uint32_t(start);
    c.refEnd = uint32_t(start + 50);
    clips.push_back(c);
  }
};

TEST(SomaticAlleles, ShorterAllelesArePaddedToTheLongestRef) {
  // Reference C A G T at 1000; haplotype 0 has C>T, haplotype 1 deletes AG,
  // haplotype 2 is the reference.
  const std::string refBases = "CAGT";
  SomaticEventMap events;
  events[1000] = {entry(0, refBases.data(), 1, "T", 1, false), entry(1, refBases.data(), 3, "C", 1, true)};
  EXPECT_EQ(countAlleleSlots(1000, 1001, events), 4);
  EXPECT_EQ(countAlleleSlots(1001, 1100, events), 0);
  std::vector<char> arena(4);
  char* cursor = arena.data();
  Region r;
  r.add(960, {-1, -5, -3});                    // favours haplotype 0
  r.add(970, {std::nan(""), 0, 0});            // not scored
  r.add(1003, {-1, -1, -1});                   // starts within two bases of the REF's end
  r.add(1006, {-1, -1, -1});                   // starts beyond it
  std::vector<bool> bits(3, false);
  SiteAlleles site;
  const bool covered = calcAlleleLikelihoods(1000, r.clips, 3, events[1000], refBases.data(), cursor, r.readHap,
                                             r.status, bits, false, site);
  EXPECT_TRUE(covered);
  EXPECT_EQ(site.maxRefLen, 3);
  EXPECT_EQ(site.refEntry, &events[1000][1]);
  ASSERT_EQ(site.alts.size(), 2u);
  EXPECT_EQ(text(site.alts[0]), "TAG");
  EXPECT_EQ(site.alts[0].refSuffix, 2);
  EXPECT_EQ(text(site.alts[1]), "C");
  EXPECT_EQ(site.alts[1].refSuffix, 0);
  EXPECT_EQ(cursor, arena.data() + 4);
  EXPECT_EQ(site.hapsPerAllele, (std::vector<std::vector<int>>{{2}, {0}, {1}}));
  EXPECT_EQ(site.names, (AlleleNames{{"CAG", 0}, {"C", 2}, {"TAG", 1}}));
  EXPECT_EQ(bits, std::vector<bool>(3, false));
  EXPECT_EQ(r.status[3] & CLIP_COVERS_EVENT, 0);
  EXPECT_NE(r.status[2] & CLIP_COVERS_EVENT, 0);
  // Per allele the best haplotype carrying it; NaN rows stay NaN.
  EXPECT_EQ(std::vector<double>(site.readAllele.begin(), site.readAllele.begin() + 3),
            (std::vector<double>{-3, -1, -5}));
  EXPECT_TRUE(std::isnan(site.readAllele[3]) && std::isnan(site.readAllele[5]));
  EXPECT_TRUE(std::isnan(site.readAllele[9]));
}

TEST(SomaticAlleles, SharedAltsAndInsertionAnchors) {
  // Two haplotypes with the same SNP, and an insertion whose ALT starts
  // with another base than the reference's.
  const std::string refBases = "AC";
  SomaticEventMap events;
  events[500] = {entry(0, refBases.data(), 1, "G", 1, false), entry(1, refBases.data(), 1, "G", 1, false),
                 entry(2, refBases.data(), 1, "TTT", 3, true)};
  std::vector<char> arena(size_t(countAlleleSlots(0, 1000, events)));
  ASSERT_EQ(arena.size(), 3u);
  char* cursor = arena.data();
  Region r;
  std::vector<bool> bits(4, false);
  SiteAlleles site;
  EXPECT_FALSE(calcAlleleLikelihoods(500, r.clips, 4, events[500], refBases.data(), cursor, r.readHap, r.status,
                                     bits, false, site));
  ASSERT_EQ(site.alts.size(), 2u);
  EXPECT_EQ(text(site.alts[1]), "ATT");
  EXPECT_EQ(site.hapsPerAllele, (std::vector<std::vector<int>>{{3}, {0, 1}, {2}}));
}

TEST(SomaticAlleles, MatesOverTheEventCountOnce) {
  struct Case {
    std::vector<double> first, second;  // REF, ALT rows
    int sample;
    int firstStart, secondStart;
    bool firstCounted, secondCounted;
  };
  const Case cases[] = {
      {{0, -2}, {0, -2}, 0, 960, 980, false, true},   // same best, equal: the later counts
      {{0, -2}, {-0.5, -2}, 0, 960, 980, true, false}, // same best: the higher value
      {{0, -2}, {-2, 0}, 0, 960, 980, false, false},  // tumour pair disagrees: neither
      {{0, -2}, {-2, 0}, 1, 960, 980, false, true},   // normal pair: the ALT read
      {{-2, 0}, {0, -2}, 1, 960, 980, true, false},
      {{0, -2}, {-2, 0}, 0, 940, 980, true, true},    // only one mate over 1000
  };
  for (const Case& c : cases) {
    Region r;
    r.add(c.firstStart, {0}, c.sample);
    r.add(c.secondStart, {0}, c.sample);
    r.add(990, {0}, c.sample);  // unpaired
    std::vector<double> rows = c.first;
    rows.insert(rows.end(), c.second.begin(), c.second.end());
    rows.insert(rows.end(), {0, -2});
    std::vector<int> mates = {1, 0, -1};
    for (int& s : r.status) s |= CLIP_PASS_DOWNSAMPLE;
    removeOverlap(1000, r.clips, rows, 2, 0, mates, r.status);
    EXPECT_EQ((r.status[0] & CLIP_ALLELE_PASS_OVERLAP) != 0, c.firstCounted) << c.firstStart << " " << c.sample;
    EXPECT_EQ((r.status[1] & CLIP_ALLELE_PASS_OVERLAP) != 0, c.secondCounted) << c.firstStart << " " << c.sample;
    EXPECT_NE(r.status[2] & CLIP_ALLELE_PASS_OVERLAP, 0);
    EXPECT_EQ(mates[0], 1);  // pair links restored
    EXPECT_EQ(mates[1], 0);
  }
}

}  // namespace
