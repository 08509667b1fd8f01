// The estimators of the refined genotyping: the one-sided Fisher test, the
// haplotype selection, the class statistics with the germline background,
// and the per-record rules (QUAL, the threshold record of a contig, the
// event counts, the synthetic-mode filter chain).

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include "algo/onco/common/clip_status.h"
#include "algo/onco/mutaris/novo.h"
#include "algo/onco/mutaris/novo_stats.h"
#include "algo/vcall/core/vcall_test_support.h"

namespace {

using vcalltest::FakeRead;
using vcalltest::Samples;

TEST(NovoStats, FisherOneSidedUpperTail) {
  EXPECT_DOUBLE_EQ(fisherExactTest(0, 0, 0, 0), 1.0);
  EXPECT_NEAR(fisherExactTest(10, 10, 0, 0), 1.0, 1e-12);
  // Table [x=3, a=1; y=1, b=3], N = 8, r = 4, m = 4: P(K >= 3) =
  // (C(4,3) C(4,1) + C(4,4) C(4,0)) / C(8,4) = 17 / 70.
  EXPECT_NEAR(fisherExactTest(1, 3, 3, 1), 17.0 / 70.0, 1e-12);
  // The other tail of the same margins is not summed: x = 1 gives
  // 1 - P(K = 0) = 1 - 1/70.
  EXPECT_NEAR(fisherExactTest(3, 1, 1, 3), 69.0 / 70.0, 1e-12);
}

TEST(NovoStats, HaplotypeSelection) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Three haplotypes; reads 0-2 favour hap 1 alone, reads 3-4 tie 0 and 2
  // within 1e-6, read 5 is unusable.
  const std::vector<double> m = {
      -5, -1, -5,  //
      -5, -1, -5,  //
      -5, -1, -5,  //
      -1, -3, -1 + 5e-7,
      -1, -3, -1 + 5e-7,
      nan, 0, 0,
  };
  std::vector<int> sel(3, 0);
  selectSupportedHaplotypes(6, 3, m, sel, 2);
  // hap 1 by unique support; 0 and 2 share the tied reads (support 2
  // each, no unique support): the lower index takes them, then 2 has none.
  EXPECT_EQ(sel, (std::vector<int>{1, 1, 0}));
  std::vector<int> strict(3, 0);
  selectSupportedHaplotypes(6, 3, m, strict, 3);
  EXPECT_EQ(strict, (std::vector<int>{0, 1, 0}));
  // A minimum of 0 selects every haplotype with support and ends.
  std::vector<int> all(3, 0);
  selectSupportedHaplotypes(6, 3, m, all, 0);
  EXPECT_EQ(all, (std::vector<int>{1, 1, 1}));
  std::vector<int> none(2, 0);
  selectSupportedHaplotypes(0, 2, {}, none, -1);
  EXPECT_EQ(none, (std::vector<int>{1, 1}));
}

// Reads that cannot tell two haplotypes apart must not make either one
// "uniquely" supported: otherwise a recombinant of the assembly is selected
// and two events on one haplotype fall into different phasing patterns.
TEST(NovoStats, SelectionIgnoresAlignmentNoiseAndTheStartWeight) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Haplotypes: 0 reference, 1 carries event A only (a recombinant),
  // 2 carries A and B, 3 carries B only. Reads 0-2 are reference reads,
  // reads 3-5 cover both events. Reads 6-9 start just past A and see 0 and
  // 1 alike: their pair-HMM values (taken from a simulated region) differ
  // by 3e-5 only, through gapped alignments that reach over A.
  const std::vector<double> noise = {
      -2.0,       -6.5,       -6.5,       -6.5,        //
      -2.1,       -6.6,       -6.6,       -6.6,        //
      -2.2,       -6.7,       -6.7,       -6.7,        //
      -6.9,       -6.9,       -2.3,       -6.9,        //
      -6.9,       -6.9,       -2.4,       -6.9,        //
      -6.9,       -6.9,       -2.5,       -6.9,        //
      -2.3198153, -2.3197840, -6.1966833, -6.1966520,  //
      -2.7028634, -2.7028322, -6.9797131, -6.9796820,  //
      -2.1975199, -2.1974888, -6.6974888, -6.6974888,  //
      -2.7047127, -2.7046814, -6.9815633, -6.9815319,  //
  };
  std::vector<int> sel(4, 0);
  selectSupportedHaplotypes(10, 4, noise, sel, 2);
  EXPECT_EQ(sel, (std::vector<int>{1, 0, 1, 0}));
  // A margin of one base of evidence still counts.
  std::vector<double> evidence = noise;
  for (size_t r = 6; r < 10; ++r) evidence[r * 4 + 1] = evidence[r * 4] + 0.2;
  std::vector<int> withEvidence(4, 0);
  selectSupportedHaplotypes(10, 4, evidence, withEvidence, 2);
  EXPECT_EQ(withEvidence, (std::vector<int>{1, 1, 1, 0}));

  // Haplotypes: 0 reference and 2 recombinant with A, both 125 bases; 1
  // carries A and a 3-base insertion B, 128 bases. Reads 2-3 cover B; reads
  // 4-5 cover A only, so 1 and 2 score them alike but for the start
  // weight: log10(128 / 125) = 0.0103 in favour of the shorter one. Read 6
  // is unusable.
  const double w = std::log10(128.0 / 125.0);
  const std::vector<double> m = {
      -2.0, -6.0,     -6.0,  //
      -2.0, -6.0,     -6.0,  //
      -6.0, -2.0,     -6.0,  //
      -6.0, -2.2,     -6.0,  //
      -6.0, -2.0 - w, -2.0,  //
      -6.0, -2.5 - w, -2.5,  //
      nan,  0,        0,
  };
  const std::vector<int> lengths = {125, 128, 125};
  const std::vector<double> adjusted = withoutStartWeight(7, lengths, m);
  EXPECT_NEAR(adjusted[4 * 3 + 1], adjusted[4 * 3 + 2], 1e-12);
  EXPECT_NEAR(adjusted[0], -2.0 + std::log10(125.0), 1e-12);
  EXPECT_TRUE(std::isnan(adjusted[6 * 3]));
  std::vector<int> chosen(3, 0);
  selectSupportedHaplotypes(7, 3, adjusted, chosen, 2);
  EXPECT_EQ(chosen, (std::vector<int>{1, 1, 0}));
  // A haplotype without bases keeps its column.
  EXPECT_EQ(withoutStartWeight(1, {0, 10}, {-3.0, -3.0}), (std::vector<double>{-3.0, -2.0}));
}

// Reads of one event with rows of REF and one ALT.
struct Event {
  Samples groups{2};  // 0 tumour, 1 normal
  std::deque<FakeRead> reads;
  std::vector<ReadClip> clips;
  std::vector<double> rows;
  std::vector<int> status;
  void add(int sample, double ref, double alt, int mapq = 60) {
    reads.emplace_back(1000, "50M", std::string(50, 'C'), mapq, groups[sample]);
    ReadClip c;
    c.read = &reads.back().read;
    c.readEnd = 50;
    c.refStart = 1000;
    c.refEnd = 1050;
    clips.push_back(c);
    rows.push_back(ref);
    rows.push_back(alt);
    status.push_back(CLIP_ALLELE_PASS_OVERLAP | CLIP_ALLELE_PASS_OVERLAP_LOWMQ | CLIP_PASS_DOWNSAMPLE);
  }
  ClassStatsInput input(int synMode) {
    ClassStatsInput in;
    in.clips = &clips;
    in.clipstatus = &status;
    in.rows = &rows;
    in.nAlts = 1;
    in.tumorSampleId = 0;
    in.withNormal = true;
    in.synMode = synMode;
    return in;
  }
};

TEST(NovoStats, ClassStatistics) {
  {
    // 3 ALT and 1 REF tumour reads, one tie; REF/REF normal
    Event e;
    for (int i = 0; i < 3; ++i) e.add(0, -3, -0.1);
    e.add(0, -0.1, -3);
    e.add(0, -1, -1.05);  // |difference| < 0.1: not informative
    e.add(1, -0.1, -4);
    e.add(1, -0.1, -4, 0);  // mapping quality 0: in normalGLF only
    AlleleClassStats st(1);
    calcClassTNInfo(e.input(4), CLIP_ALLELE_PASS_OVERLAP, st);
    EXPECT_EQ(st.bestI, 0);
    EXPECT_EQ(st.bestJ, 0);
    EXPECT_EQ(st.altCount[0], 3);
    EXPECT_EQ(st.refCount[0], 1);
    EXPECT_DOUBLE_EQ(st.af[0], 0.75);
    EXPECT_GT(st.tumorGL[1] - st.tumorGL[0], 2);
    EXPECT_DOUBLE_EQ(st.normalGL[0], -0.1);
    EXPECT_DOUBLE_EQ(st.normalGLF[0], -0.2);
    std::array<int, 6> c{};
    calcAltRefCnt(e.input(4), CLIP_ALLELE_PASS_OVERLAP, 0, c);
    EXPECT_EQ(c[0], 3);  // tumour high-confidence alt
    EXPECT_EQ(c[1], 1);
    EXPECT_EQ(c[3], 2);  // normal ref (both classes' bits set)
    EXPECT_EQ(c[2], 0);
  }
  {
    // A normal that is ALT/ALT: at syn levels the background becomes the
    // ALT likelihood, so the ALT has no informative reads left; at level 0
    // the REF column stays.
    for (int level : {0, 2}) {
      Event e;
      e.add(0, -3, -0.1);
      e.add(0, -3, -0.1);
      for (int i = 0; i < 3; ++i) e.add(1, -4, -0.1);
      AlleleClassStats st(1);
      calcClassTNInfo(e.input(level), CLIP_ALLELE_PASS_OVERLAP, st);
      EXPECT_EQ(st.bestI, 1) << level;
      EXPECT_EQ(st.bestJ, 1) << level;
      EXPECT_EQ(st.altCount[0], level ? 0 : 2) << level;
      EXPECT_DOUBLE_EQ(st.af[0], level ? 0.0 : 1.0) << level;
      EXPECT_DOUBLE_EQ(e.rows[0], level ? -0.1 : -3) << level;
      if (level) EXPECT_DOUBLE_EQ(st.tumorGL[1] - st.tumorGL[0], 0.0);
    }
  }
}

TEST(NovoRules, QualAndThresholdRecords) {
  // q = 0: TLOD and NLOD margins so large that p and n vanish
  EXPECT_DOUBLE_EQ(novoQual(6.3 + 400, 6.3, true, 400), 4000);
  EXPECT_NEAR(novoQual(6.3 + 1, 6.3, false, 0), -10 * std::log10(0.1 / 1.1), 1e-9);
  const SynThresholdSet t;
  EXPECT_EQ(&t.pick("chrX", true), &t.synSnvChrX);
  EXPECT_EQ(&t.pick("x", false), &t.synIndelChrX);
  EXPECT_EQ(&t.pick("chrX_random", true), &t.synSnv);
  EXPECT_EQ(&t.pick("chr1", false), &t.synIndel);
}

TEST(NovoRules, SynthFilterChainAndEventCounts) {
  const SynThresholdSet t;
  NovoCallInfo c;
  c.tlodLowmq = 30;
  c.tumorAFLowmq = 0.3;
  c.nlodfLowmq = 10;
  c.ecnt = 1;
  EXPECT_EQ(synThresholdFilter(c, t.synSnv, true), nullptr);
  NovoCallInfo weakT = c;
  weakT.tlodLowmq = 16;
  EXPECT_STREQ(synThresholdFilter(weakT, t.synSnv, true), "t_lod_fstar");
  NovoCallInfo germ = c;
  germ.germlineAtRisk = true;
  germ.nlodfLowmq = 5;  // above min_nlodf_lowmq, below min_nlod_lowmq_db
  EXPECT_STREQ(synThresholdFilter(germ, t.synSnv, true), "germline_risk");
  EXPECT_EQ(synThresholdFilter(germ, t.synSnv, false), nullptr);
  NovoCallInfo pv = c;
  pv.pv = 0.01;
  EXPECT_STREQ(synThresholdFilter(pv, t.synSnv, true), "germline_risk");
  NovoCallInfo cl = c;
  cl.ecnt = 2;
  cl.minEd = 5;
  EXPECT_STREQ(synThresholdFilter(cl, t.synSnv, true), "clustered_events");
  cl.minEd = 0;  // two ALTs at one position
  EXPECT_EQ(synThresholdFilter(cl, t.synSnv, true), nullptr);
  cl.ecnt = 3;
  EXPECT_STREQ(synThresholdFilter(cl, t.synSnv, true), "homologous_mapping_event");

  std::vector<VCFRecord> recs(3);
  recs[0].pos = 100;
  recs[1].pos = 100;
  recs[2].pos = 130;
  std::vector<NovoCallInfo> infos(3);
  novoEventCounts(recs, infos);
  EXPECT_EQ(recs[0].getInfo("ECNT")[0], "3");
  EXPECT_EQ(recs[0].getInfo("MIN_ED")[0], "0");
  EXPECT_EQ(recs[2].getInfo("MIN_ED")[0], "30");
  EXPECT_EQ(recs[1].getInfo("MAX_ED")[0], "30");
  std::vector<VCFRecord> one(1);
  std::vector<NovoCallInfo> oneInfo(1);
  novoEventCounts(one, oneInfo);
  EXPECT_EQ(one[0].getInfo("MIN_ED")[0], ".");
}

}  // namespace
