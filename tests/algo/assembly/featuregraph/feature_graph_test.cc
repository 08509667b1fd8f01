/*
 * Checks how reads turn into per-position allele counts and soft-clip runs, and how those counts
 * are then sorted into features and singles. The observation tests build synthetic reads over one
 * short reference, pass them as clips to collectObservations and compare the result at chosen
 * positions. The selection test needs no reads: it fills positions by hand and calls
 * selectFeatures. Observations and runs are indexed by offset from the region start.
 */
#include "algo/assembly/featuregraph/feature_graph.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/assembly/read_test_support.h"

using asmtest::TestRead;
using asmtest::wholeClip;

namespace {

const uint32_t kStart = 100;
const std::string kRef = "GATTACAGCTTCGGATCCAGTTACGCATGA";  // positions 100..129
// Exclusive end, 100 + 30 = 130. It is computed from kRef during start-up, so it must stay
// declared after kRef.
const uint32_t kEnd = kStart + kRef.size();

// The reference bases of [p, p + n).
std::string ref(uint32_t p, size_t n) { return kRef.substr(p - kStart, n); }

// "allele:count" of every allele at a position, blank-separated; "-" for
// the empty allele.
std::string at(const std::vector<Feature>& obs, uint32_t p) {
  // Stays empty when nothing was observed at the position, whereas a deletion gives "-:1"; the
  // expectations rely on that difference.
  std::string out;
  for (const FeatureAllele& a : obs[p - kStart].alleles) {
    if (!out.empty()) out += ' ';
    out += (a.sequence.empty() ? "-" : a.sequence) + ":" + std::to_string(a.count);
  }
  return out;
}

struct Observed {
  std::vector<Feature> obs;
  std::vector<SoftClipRuns> runs;
};

Observed observe(const std::vector<ReadClip>& clips, FeatureGraphOptions opts = {}) {
  Observed o;
  collectObservations(kStart, kEnd, clips, kRef.data(), o.obs, o.runs, opts);
  return o;
}

}  // namespace

TEST(FeatureObservations, UnusableReadsAndClipsAddNothing) {
  TestRead good("g", 105, "12M", ref(105, 12));
  TestRead lowMapq("m", 105, "12M", ref(105, 12), {}, 19);
  TestRead shortClip("s", 105, "9M", ref(105, 9));
  TestRead otherContig("o", 105, "12M", ref(105, 12));
  otherContig.extFlags = READ_FLAG_BAD_MATE >> 16;
  // Starts at 130, the first position past the region.
  TestRead outside("x", 130, "12M", std::string(12, 'A'));
  std::vector<ReadClip> clips = {wholeClip(lowMapq), wholeClip(shortClip), wholeClip(otherContig),
                                 wholeClip(outside)};
  Observed o = observe(clips);
  for (const Feature& f : o.obs) EXPECT_EQ(f.count, 0) << f.position;
  // The same clips plus one usable read do give a count, so the zeros above come from the filters
  // and not from the setup.
  clips.push_back(wholeClip(good));
  EXPECT_EQ(observe(clips).obs[105 - kStart].count, 1);

  // A region of length zero records nothing.
  Observed none;
  collectObservations(kStart, kStart, clips, kRef.data(), none.obs, none.runs, {});
  EXPECT_TRUE(none.obs.empty());
}

TEST(FeatureObservations, AllelesOfMatchesInsertionsAndDeletions) {
  struct Case {
    const char* what;
    std::string cigar;
    std::string bases;
    std::vector<uint8_t> quals;
    std::vector<std::pair<uint32_t, std::string>> expect;  // position -> alleles
  };
  std::string r = ref(110, 15);
  std::vector<uint8_t> q15(12, 30);
  q15[4] = 15;  // exactly the threshold: not observed
  std::vector<uint8_t> q16 = q15;
  q16[4] = 16;
  std::vector<uint8_t> lowBeforeIns(12, 30);
  // Index 4 is position 114, the last base before the insertion. Losing it must not lose the
  // insertion.
  lowBeforeIns[4] = 5;
  // After 5M from 110 the next reference position is 115, so GG is filed there, joined to T as
  // GGT. With 3D following, 115 to 117 are deleted: 115 shows GG instead of "-", and matching
  // resumes at 118.
  const Case cases[] = {
      {"quality 15 is not observed", "12M", r.substr(0, 12), q15, {{114, ""}, {115, "T:1"}}},
      {"quality 16 is", "12M", r.substr(0, 12), q16, {{114, "A:1"}}},
      {"insertion joins the next base", "5M2I5M", r.substr(0, 5) + "GG" + r.substr(5, 5), {},
       {{114, "A:1"}, {115, "GGT:1"}, {116, "C:1"}}},
      {"insertion before a deletion stands alone", "5M2I3D5M",
       r.substr(0, 5) + "GG" + r.substr(8, 5), {},
       {{115, "GG:1"}, {116, "-:1"}, {117, "-:1"}, {118, "A:1"}}},
      {"low quality before an insertion", "5M2I5M", r.substr(0, 5) + "GG" + r.substr(5, 5),
       lowBeforeIns, {{114, ""}, {115, "GGT:1"}}},
  };
  for (const Case& c : cases) {
    TestRead read("r", 110, c.cigar, c.bases, c.quals);
    Observed o = observe({wholeClip(read)});
    for (const auto& [p, alleles] : c.expect) EXPECT_EQ(at(o.obs, p), alleles) << c.what << " at " << p;
  }
}

TEST(FeatureObservations, MateOverlapCapsOrZeroesQualities) {
  // Two mates over 110..121; they disagree at 115.
  std::string a = ref(110, 12), b = a;
  b[5] = b[5] == 'A' ? 'C' : 'A';
  TestRead r1("p", 110, "12M", a), r2("p", 110, "12M", b);
  std::vector<ReadClip> clips = {wholeClip(r1), wholeClip(r2)};
  // The mates point into the vector itself, so they are linked once it is built, and it must not
  // grow afterwards.
  clips[0].mate = &clips[1];
  clips[1].mate = &clips[0];
  clips[0].overlapLength = clips[1].overlapLength = 12;
  Observed o = observe(clips);
  EXPECT_EQ(at(o.obs, 114), ref(114, 1) + ":2");  // capped at 20, still above 15
  EXPECT_EQ(at(o.obs, 115), "");                   // both set to 0
  FeatureGraphOptions strict;
  // The limit is exclusive: the agreeing bases are capped at 20, which is not above 20, so both
  // drop out.
  strict.minBaseQual = 20;
  EXPECT_EQ(at(observe(clips, strict).obs, 114), "");
}

TEST(FeatureObservations, SoftClipRunsStopAtLowQuality) {
  // Leading soft clip of 4 bases; reading leftwards from the alignment the
  // qualities are 30, 30, 10, 30.
  std::string clipped = "TTGC";
  TestRead lead("l", 110, "4S8M", clipped + ref(110, 8), {30, 10, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30});
  // The clipped base next to the alignment has quality 10, so the run stops before its first base
  // and this read adds nothing at 110.
  TestRead badNext("b", 110, "4S8M", clipped + ref(110, 8), {30, 30, 30, 10, 30, 30, 30, 30, 30, 30, 30, 30});
  TestRead trail("t", 110, "8M3S", ref(110, 8) + "AAC");
  Observed o = observe({wholeClip(lead), wholeClip(badNext), wholeClip(trail)});
  const SoftClipRuns& at110 = o.runs[110 - kStart];
  ASSERT_EQ(at110.leading.size(), 1u);
  EXPECT_EQ(at110.leading.begin()->first, "CG");  // "GC" reversed
  EXPECT_EQ(at110.leading.begin()->second.size(), 1u);
  // 8M from 110 covers 110 to 117, so the trailing run is filed at 118, the first position after
  // the alignment.
  ASSERT_EQ(o.runs[118 - kStart].trailing.size(), 1u);
  EXPECT_EQ(o.runs[118 - kStart].trailing.begin()->first, "AAC");
  FeatureGraphOptions off;
  off.extendSoftclip = false;
  EXPECT_TRUE(observe({wholeClip(lead)}, off).runs[110 - kStart].leading.empty());
}

TEST(FeatureSelection, SupportRatioAndSingleFeatures) {
  auto position = [](const std::vector<std::pair<std::string, int>>& alleles, char refBase) {
    Feature f;
    f.position = 120;
    f.refBase = refBase;
    for (const auto& [s, n] : alleles)
      for (int i = 0; i < n; ++i) f.addObservation(s);
    return f;
  };
  struct Case {
    const char* what;
    Feature obs;
    size_t features, singles;
  };
  // What remains after weak alleles are dropped decides the outcome: two alleles make a feature,
  // one non-reference allele a single, the reference alone nothing. A deletion seen in 1 of 11 is
  // dropped, in 2 of 12 kept.
  const Case cases[] = {
      {"5 of 1000 below the ratio, rest is reference", position({{"A", 995}, {"C", 5}}, 'A'), 0, 0},
      {"5 of 1000 non-reference alone", position({{"G", 995}, {"C", 5}}, 'A'), 0, 1},
      {"two kept alleles make a feature", position({{"A", 10}, {"C", 10}}, 'A'), 1, 0},
      {"two non-reference alleles too", position({{"G", 10}, {"C", 10}}, 'A'), 1, 0},
      {"an indel needs its own support", position({{"A", 10}, {"", 1}}, 'A'), 0, 0},
      {"a deletion kept", position({{"A", 10}, {"", 2}}, 'A'), 1, 0},
  };
  for (const Case& c : cases) {
    std::vector<Feature> features, singles;
    selectFeatures({c.obs}, features, singles, {});
    EXPECT_EQ(features.size(), c.features) << c.what;
    EXPECT_EQ(singles.size(), c.singles) << c.what;
  }
  // The kept feature's count is the position's count plus its alleles.
  std::vector<Feature> features, singles;
  selectFeatures({position({{"A", 10}, {"C", 10}}, 'A')}, features, singles, {});
  EXPECT_EQ(features[0].count, 22);
  FeatureGraphOptions deep;
  // Depth is compared before the alleles are added in: 20 observations fall short of 21, although
  // the stored count was 22.
  deep.minDepth = 21;
  features.clear();
  selectFeatures({position({{"A", 10}, {"C", 10}}, 'A')}, features, singles, deep);
  EXPECT_TRUE(features.empty());
}
