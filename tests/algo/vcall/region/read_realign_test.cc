#include "algo/vcall/region/read_realign.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/align/record_fixture.h"
#include "readdata/reads/read.h"

namespace {

// A reference of 60 bases from position 100, a haplotype that deletes its
// bases 20 and 21, and one of 60 T's that no read fits.
std::string referenceText() {
  std::string s;
  for (int i = 0; i < 60; ++i) s += "ACGGTCATTGCAT"[(i * 7 + i / 3) % 13];
  // Bases 18-21 "GACA": the deleted "CA" can also be read as "AC" one
  // base earlier, and no further.
  s.replace(18, 4, "GACA");
  return s;
}

struct DeletionFixture {
  std::string refText = referenceText();
  std::string hapText = refText.substr(0, 20) + refText.substr(22);
  std::string junkText = std::string(60, 'T');
  Haplotype ref{refText.data(), refText.size()};
  Haplotype hap{hapText.data(), hapText.size()};
  Haplotype junk{junkText.data(), junkText.size()};
  std::vector<std::unique_ptr<testfx::Rec>> recs;
  std::vector<std::unique_ptr<BAMRead>> reads;
  std::vector<ReadClip> clips;

  DeletionFixture() {
    ref.loc = GenomeLoc{0, 100, 160, "c"};
    ref.isRef = true;
    ref.cigar.append(60, BAM_CMATCH);
    hap.loc = ref.loc;
    hap.cigar.append(20, BAM_CMATCH);
    hap.cigar.append(2, BAM_CDEL);
    hap.cigar.append(38, BAM_CMATCH);
    junk.loc = ref.loc;
    junk.cigar.append(60, BAM_CMATCH);
  }

  void addRead(const std::string& seq, int pos) {
    recs.push_back(std::make_unique<testfx::Rec>("r" + std::to_string(recs.size()), 0, pos,
                                                 std::to_string(seq.size()) + "M", seq));
    reads.push_back(std::make_unique<BAMRead>(recs.back()->r, nullptr, false, 0));
    ReadClip c;
    c.read = reads.back().get();
    c.readEnd = int32_t(seq.size());
    c.refStart = uint32_t(pos);
    c.refEnd = uint32_t(pos) + uint32_t(seq.size());
    clips.push_back(c);
  }
};

std::string placed(const ReadClip& c) {
  std::string s;
  c.read->getCigarString(s);
  return std::to_string(c.refStart) + ":" + s;
}

// A read whose first base is the one before the haplotype's deletion:
// left-aligned, the deletion leads its CIGAR (2D30M from 119). The read is
// carried onto the reference from the first base after the deleted ones:
// its start moves by the deletion's length.
TEST(RealignReadChunk, LeadingDeletionMovesTheStart) {
  DeletionFixture f;
  f.addRead(f.hapText.substr(19, 30), 119);
  std::vector<const Haplotype*> haps = {&f.ref, &f.hap};
  const std::vector<double> scores = {-20, -1};
  std::vector<std::unique_ptr<Read>> owned(1);
  realignReadChunk(haps, scores, f.ref, f.clips, owned, 0, 1, 16);
  ASSERT_NE(owned[0], nullptr);
  EXPECT_EQ(placed(f.clips[0]), "121:30M");
  EXPECT_EQ(f.clips[0].read->pos, 121);
  EXPECT_EQ(f.clips[0].refEnd, 151u);
}

// Scores within the margin keep the earlier haplotype (here one no read
// fits); beyond it the later one, the reference, takes over.
TEST(RealignReadChunk, TieMarginKeepsTheEarlierHaplotype) {
  struct Case {
    double later, margin;
    bool reference;
  };
  const Case cases[] = {
      {-1 + 5e-5, 1e-4, false},
      {-1 + 2e-4, 1e-4, true},
      {-1 + 5e-5, 0, true},  // no margin: the higher score
  };
  for (const Case& c : cases) {
    DeletionFixture f;
    // Placed one base off, so that a read left as it was is seen too.
    f.addRead(f.refText.substr(10, 40), 109);
    std::vector<const Haplotype*> haps = {&f.junk, &f.ref};
    const std::vector<double> scores = {-1, c.later};
    std::vector<std::unique_ptr<Read>> owned(1);
    realignReadChunk(haps, scores, f.ref, f.clips, owned, 0, 1, 0, c.margin);
    EXPECT_EQ(placed(f.clips[0]) == "110:40M", c.reference) << placed(f.clips[0]) << " " << c.later;
  }
}

}  // namespace
