#include "algo/vcall/region/read_scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/likelihood/pair_hmm.h"
#include "algo/vcall/region/read_realign.h"
#include "readdata/align/record_fixture.h"
#include "readdata/reads/read.h"

namespace {

// A region of `extendedLength` reference bases from position 10, a
// reference haplotype and one with a SNP in its middle, and reads of
// `readLength` bases placed along it; every other read carries the SNP.
struct ScoringFixture {
  std::string refText;
  std::string altText;
  std::vector<std::unique_ptr<testfx::Rec>> recs;
  std::vector<std::unique_ptr<BAMRead>> owned;
  AssemblyParam assembly;
  ScoringParam scoring;
  std::unique_ptr<PairHMM> hmm = PairHMM::forHaplotypes(3);
  AssemblyTask task;

  ScoringFixture(int extendedLength, int readLength, int reads, int mapqOfLast = 60) {
    const int begin = 10, snp = extendedLength / 2;
    for (int i = 0; i < extendedLength; ++i) refText += "ACGGTCATTGCA"[(i * 7 + i / 5) % 12];
    altText = refText;
    altText[size_t(snp)] = refText[size_t(snp)] == 'A' ? 'T' : 'A';
    task.extended = task.trimmed = GenomeLoc{0, begin, begin + extendedLength, "c"};
    task.param = &assembly;
    task.scoring = &scoring;
    task.pairHMM = hmm.get();
    for (const std::string* text : {&refText, &altText}) {
      auto h = std::make_unique<Haplotype>(text->data(), text->size());
      h->loc = task.extended;
      h->isRef = text == &refText;
      h->cigar.append(extendedLength, BAM_CMATCH);
      task.haplotypes.push_back(std::move(h));
    }
    const int room = extendedLength - readLength;
    for (int i = 0; i < reads; ++i) {
      const int at = room > 0 ? i % (room + 1) : 0;
      std::string seq = ((i & 1) ? altText : refText).substr(size_t(at), size_t(readLength));
      recs.push_back(std::make_unique<testfx::Rec>("r" + std::to_string(i), 0, begin + at,
                                                   std::to_string(readLength) + "M", seq, 0,
                                                   i + 1 == reads ? mapqOfLast : 60));
      owned.push_back(std::make_unique<BAMRead>(recs.back()->r, nullptr, false, 0));
      task.reads.push_back(owned.back().get());
    }
  }
};

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

std::string cigarOf(const ReadClip& c) {
  std::string s;
  c.read->getCigarString(s);
  return std::to_string(c.refStart) + ":" + s;
}

// Whatever the pair-HMM chunk size, the task's scores and realigned reads
// are those of one pass over all reads, and a read exactly at the mapping
// quality minimum is scored while one below it is not.
TEST(AssemblyTaskScoreReads, EqualsOnePassForEveryChunkSize) {
  for (int cells : {0, 2, 7, 12800}) {
    for (int lastMapq : {20, 19}) {
      SCOPED_TRACE("chunk cells " + std::to_string(cells) + ", last read's mapq " + std::to_string(lastMapq));
      ScoringFixture f(60, 30, 12, lastMapq);
      f.scoring.phmm_chunk_size = cells;
      f.task.scoreReads();
      ASSERT_TRUE(f.task.scored);

      std::vector<ReadClip> clips;
      std::vector<double> want;
      ASSERT_EQ(clipRegionReads(f.task, f.scoring, 2, clips, want), lastMapq >= 20 ? 12u : 11u);
      f.hmm->computeLikelihoods(clips, haplotypeAlleles(f.task.haplotypes, 0), want.data(), 0,
                                unsigned(clips.size()), 0);
      EXPECT_TRUE(sameBits(f.task.readHap, want));
      EXPECT_EQ(std::isnan(f.task.readHap[11 * 2]), lastMapq < 20);
      for (size_t l = 0; l + 1 < clips.size(); ++l)  // each read prefers the haplotype it came from
        EXPECT_EQ(f.task.readHap[l * 2 + 1] > f.task.readHap[l * 2], (l & 1) != 0) << "read " << l;

      std::vector<ReadClip> realigned = clips;
      std::vector<std::unique_ptr<Read>> reads(clips.size());
      const std::vector<const Haplotype*> haps{f.task.haplotypes[0].get(), f.task.haplotypes[1].get()};
      realignReadChunk(haps, want, *haps[0], realigned, reads, 0, clips.size(), 0);
      ASSERT_EQ(f.task.realigned.size(), realigned.size());
      for (size_t l = 0; l < realigned.size(); ++l)
        EXPECT_EQ(cigarOf(f.task.realigned[l]), cigarOf(realigned[l])) << "read " << l;
      ASSERT_EQ(f.task.scoredClips.size(), clips.size());
    }
  }
}

// Where the task leaves the scoring to its caller it holds no scores. The
// pile-up bound is on read-haplotype pairs: 32768 reads of two haplotypes
// are at it, one more read is over it.
TEST(AssemblyTaskScoreReads, LeavesDeclinedRegionsToTheCaller) {
  struct Case {
    const char* name;
    int reads;
    bool dropReference;
    int minMapQual;
    bool scored;
  };
  const Case cases[] = {
      {"scored", 4, false, 20, true},
      {"no reference haplotype", 4, true, 20, false},
      {"no usable read", 4, false, 61, false},
      {"pile-up at the bound", 32768, false, 20, true},
      {"pile-up over the bound", 32769, false, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScoringFixture f(24, 12, c.reads);
    f.scoring.min_map_qual = c.minMapQual;
    if (c.dropReference) f.task.haplotypes.erase(f.task.haplotypes.begin());
    f.task.scoreReads();
    EXPECT_EQ(f.task.scored, c.scored);
    if (c.scored) {
      EXPECT_EQ(f.task.readHap.size(), size_t(c.reads) * 2);
      EXPECT_EQ(f.task.realignedReads.size(), size_t(c.reads));
    } else {
      EXPECT_TRUE(f.task.realigned.empty());
    }
  }
}

// The chunk is a whole number of reads covering about `cells` pairs.
TEST(PairHMMChunk, ReadsPerCall) {
  struct Case {
    int cells;
    size_t H, R, want;
  };
  const Case cases[] = {
      {0, 4, 100, 100},     {-1, 4, 100, 100},  {400, 4, 100, 100}, {401, 4, 100, 100},
      {399, 4, 100, 100},   {12, 4, 100, 3},    {13, 4, 100, 4},    {1, 4, 100, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pairHMMChunk(c.cells, c.H, c.R), c.want) << c.cells << " cells, " << c.H << "x" << c.R;
}

}  // namespace
