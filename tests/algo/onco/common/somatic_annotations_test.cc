// The per-sample evidence of a somatic call: informative reads, OxoG
// counts, quality sums, depths, read positions and tandem repeats.

#include "algo/onco/common/somatic_annotations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>

#include "algo/onco/common/clip_status.h"
#include "algo/vcall/core/call_fields.h"
#include "algo/vcall/core/vcall_test_support.h"

namespace {

using vcalltest::FakeRead;
using vcalltest::Samples;

// Reads of one call at position 1050 (REF C, one ALT) with their rows.
struct Event {
  Samples groups{2};  // 0 tumour, 1 normal
  std::deque<FakeRead> reads;
  std::vector<ReadClip> clips;
  std::vector<double> rows;  // REF, ALT
  std::vector<int> status;
  std::vector<Allele> alts;
  std::string refText = "C", altText = "A";
  VCFRecord record;
  TNCallInfo info;

  // A 100-base read at 1000 of `sample` with REF and ALT values.
  FakeRead& add(int sample, double ref, double alt, uint16_t flag = 0x1 | 0x40, int mapq = 60, int start = 1000) {
    reads.emplace_back(start, "100M", std::string(100, 'C'), mapq, groups[sample], (flag & 0x10) != 0, 30);
    FakeRead& r = reads.back();
    r.read.flag = flag;
    rows.push_back(ref);
    rows.push_back(alt);
    status.push_back(CLIP_ANNOTATE | kClipUsableAtEvent);
    return r;
  }
  SomaticAnnotationInput input(bool withNormal = true) {
    clips.clear();
    for (FakeRead& r : reads) {
      ReadClip c;
      c.read = &r.read;
      c.readStart = 0;
      c.readEnd = r.read.length;
      c.refStart = uint32_t(r.read.pos);
      c.refEnd = uint32_t(r.read.end);
      clips.push_back(c);
    }
    alts = {Allele::view(altText.data(), int(altText.size()))};
    record.ref = Allele::view(refText.data(), int(refText.size()));
    record.alts = alts;
    SomaticAnnotationInput in;
    in.pos = 1050;
    in.ref = record.ref;
    in.alt = record.alts[0];
    in.clips = &clips;
    in.likelihoods = &rows;
    in.alts = &alts;
    in.clipstatus = &status;
    in.tumor = {0, "TUMOR", false};
    in.normal = {withNormal ? 1 : -1, "NORMAL", true};
    return in;
  }
  std::string fmt(const char* sample, const char* key) const {
    const VCFRecord::Values& v = record.getFormat(sample, key);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out;
  }
};

TEST(SomaticAnnotations, FoxogFollowsTheReferenceBase) {
  struct Case {
    const char *ref, *alt, *foxog;
  };
  // 3 ALT reads F1R2, 1 F2R1.
  for (const Case& c : {Case{"C", "A", "0.250"}, Case{"A", "C", "0.250"}, Case{"G", "T", "0.750"},
                        Case{"T", "G", "0.750"}, Case{"C", "CT", "."}}) {
    Event e;
    e.refText = c.ref;
    e.altText = c.alt;
    for (int i = 0; i < 3; ++i) e.add(0, -2, 0, 0x1 | 0x40);           // forward, first: F1R2
    e.add(0, -2, 0, 0x1 | 0x40 | 0x10);                                // reverse, first: F2R1
    e.add(0, -2, 0, 0);                                                // unpaired: no orientation
    e.add(0, 0, -2, 0x1 | 0x80);                                       // REF, forward second: F2R1
    SomaticAnnotationInput in = e.input();
    addOxoGCounts(in, in.tumor, e.record);
    EXPECT_EQ(e.fmt("TUMOR", "FOXOG"), c.foxog) << c.ref << ">" << c.alt;
    EXPECT_EQ(e.fmt("TUMOR", "ALT_F1R2") + "/" + e.fmt("TUMOR", "ALT_F2R1"), "3/1");
    EXPECT_EQ(e.fmt("TUMOR", "REF_F1R2") + "/" + e.fmt("TUMOR", "REF_F2R1"), "0/1");
  }
  // No reads at all.
  Event none;
  SomaticAnnotationInput in = none.input();
  addOxoGCounts(in, in.tumor, none.record);
  EXPECT_EQ(none.fmt("TUMOR", "ALT_F1R2"), "0");
  EXPECT_EQ(none.fmt("TUMOR", "FOXOG"), ".");
}

TEST(SomaticAnnotations, InformativeReadsAndDepths) {
  Event e;
  e.add(0, -2, 0);              // tumour ALT
  e.add(0, 0, -0.2);            // margin exactly 0.2: neither class
  e.add(0, -0.2, 0);            // the same the other way
  e.add(0, 0, -3, 0x1, 0);      // tumour MQ 0: AD only
  e.add(0, -3, 0, 0x1, 255);    // tumour MQ 255: AD only
  e.add(1, -3, 0, 0x1, 0);      // normal MQ 0: counts everywhere
  e.add(1, 0, -3);              // normal REF
  FakeRead& off = e.add(0, -2, 0);  // not marked for annotation
  (void)off;
  e.status.back() &= ~CLIP_ANNOTATE;
  e.add(0, std::nan(""), 0);    // unused row
  SomaticAnnotationInput in = e.input();
  annotateSamples(in, e.record, e.info);
  EXPECT_EQ(e.fmt("TUMOR", "AD"), "1,2");
  EXPECT_EQ(e.fmt("TUMOR", "QSS"), "0,30");
  EXPECT_EQ(e.fmt("TUMOR", "ALT_F1R2"), "1");
  EXPECT_EQ(e.fmt("NORMAL", "AD"), "1,1");
  EXPECT_EQ(e.fmt("NORMAL", "QSS"), "30,30");
  EXPECT_EQ(e.info.normalAltCount, 1);
  EXPECT_EQ(e.info.normalAltQualSum, 30);
  // No per-sample rank sums unless asked; no repeat for an SNV.
  EXPECT_TRUE(e.record.getFormat("TUMOR", "BaseQRankSumPS").empty());
  EXPECT_EQ(e.record.info.count("STR"), 0u);
  EXPECT_EQ(e.info.repeatUnitLength, 0);
  // Afterwards: the unmarked read's row is blanked.
  EXPECT_TRUE(std::isnan(e.rows[7 * 2]));
  EXPECT_FALSE(std::isnan(e.rows[0]));
}

TEST(SomaticAnnotations, TumourOnlyWritesOneColumn) {
  Event e;
  e.add(0, -2, 0);
  e.add(1, -2, 0);
  SomaticAnnotationInput in = e.input(false);
  annotateSamples(in, e.record, e.info);
  EXPECT_EQ(e.record.format.count("NORMAL"), 0u);
  EXPECT_EQ(e.fmt("TUMOR", "AD"), "0,1");
}

TEST(SomaticAnnotations, ReadPositionFromTheNearerEnd) {
  struct Case {
    uint32_t pos;
    const char* endDist;
  };
  // A 100-base read at 1000: offsets 3, 97 and 50.
  for (const Case& c : {Case{1003, "3.000"}, Case{1097, "2.000"}, Case{1050, "49.000"}}) {
    Event e;
    e.add(0, -2, 0);
    SomaticAnnotationInput in = e.input();
    in.pos = c.pos;
    in.perSampleRankSums = true;
    addRankSumsPerSample(in, in.tumor, e.record);
    EXPECT_EQ(e.fmt("TUMOR", "ReadPosEndDistPS"), c.endDist) << c.pos;
    // ALT reads only: no rank sums, but the end distance and NBQ.
    EXPECT_EQ(e.fmt("TUMOR", "ReadPosRankSumPS"), "");
    EXPECT_EQ(e.fmt("TUMOR", "NBQPS"), "30.000");
  }
}

TEST(SomaticAnnotations, RankSumsWithBothClasses) {
  Event e;
  for (int i = 0; i < 4; ++i) e.add(0, 0, -2, 0x1, 60, 1000 + i);  // REF reads
  for (int i = 0; i < 4; ++i) e.add(0, -2, 0, 0x1, 30, 1040 + i);  // ALT reads near their start
  SomaticAnnotationInput in = e.input();
  in.perSampleRankSums = true;
  annotateSamples(in, e.record, e.info);
  // Every ALT read has the lower mapping quality: the extreme exact z.
  EXPECT_LT(std::stod(e.fmt("TUMOR", "MQRankSumPS")), -1.5);
  // ALT reads near their start (7..10 from an end), REF ones in the middle.
  EXPECT_LT(std::stod(e.fmt("TUMOR", "ReadPosRankSumPS")), -1.5);
  EXPECT_EQ(e.fmt("TUMOR", "BaseQRankSumPS"), "0.000");            // all qualities equal
  EXPECT_EQ(e.fmt("NORMAL", "MQRankSumPS"), "");                   // no normal reads
  EXPECT_TRUE(std::isnan(perSampleRankSumZ({}, {1.0})));
}

TEST(SomaticAnnotations, TandemRepeats) {
  struct Case {
    const char *hap, *ref, *alt;
    int anchor;  // haplotype index of the anchor base
    int unit;
    const char* ru;
    int refCount, altCount;
  };
  const Case cases[] = {
      {"CCATTGCC", "A", "AT", 2, 1, "T", 2, 3},        // one T inserted before TTG
      {"CCATTTGCC", "AT", "A", 2, 1, "T", 3, 2},       // one T deleted from TTT
      {"CCATTGCC", "ATT", "A", 2, 0, "", 2, 0},        // the whole run deleted
      {"CCACACACGG", "A", "ACA", 2, 2, "CA", 2, 3},    // a CA unit inserted before CACAC
      {"CCATGC", "A", "AGG", 2, 0, "", 0, 2},          // no G after the anchor: no repeat
      {"CCATGC", "A", "C", 2, 0, "", 0, 0},            // SNV
  };
  for (const Case& c : cases) {
    const std::string h = c.hap, r = c.ref, a = c.alt;
    const TandemRepeat t = tandemRepeat(Allele::view(r.data(), int(r.size())), Allele::view(a.data(), int(a.size())),
                                        h.data(), int(h.size()), c.anchor + 1);
    EXPECT_EQ(t.unitLength, c.unit) << c.hap << " " << c.ref << ">" << c.alt;
    EXPECT_EQ(t.unit, c.ru) << c.hap;
    EXPECT_EQ(t.refCount, c.refCount) << c.hap;
    EXPECT_EQ(t.altCount, c.altCount) << c.hap;
  }
  EXPECT_EQ(smallestRepeatUnit("ACACAC", 6), 2);
  EXPECT_EQ(smallestRepeatUnit("ACGACG", 6), 3);
  EXPECT_EQ(smallestRepeatUnit("ACGAC", 5), 5);
  EXPECT_EQ(smallestRepeatUnit("TTTT", 4), 1);
}

TEST(SomaticAnnotations, RepeatValuesOnTheRecord) {
  Event e;
  e.refText = "A";
  e.altText = "AT";
  const std::string hap = "CCATTGCC";
  SomaticAnnotationInput in = e.input();
  in.refHap = hap.data();
  in.refHapLen = int(hap.size());
  in.refHapStart = 1048;  // the anchor A at 1050
  annotateSamples(in, e.record, e.info);
  EXPECT_EQ(e.record.getInfo("RU"), VCFRecord::Values{"T"});
  EXPECT_EQ(e.record.getInfo("RPA"), VCFRecord::Values{"2,3"});
  EXPECT_EQ(e.record.info.count("STR"), 1u);
  EXPECT_EQ(e.info.repeatUnit, "T");
  EXPECT_EQ(e.info.altRepeatCount, 3);
}

TEST(SomaticAnnotations, BestAlleleIndexTolerance) {
  const double close[] = {-1, -1 + 1e-6, -3};
  EXPECT_EQ(bestAlleleIndex(close, 3, 1e-6), (std::pair<int, int>{0, 1}));
  const double later[] = {-1, -0.5, -0.7};
  EXPECT_EQ(bestAlleleIndex(later, 3, 1e-6), (std::pair<int, int>{1, 2}));
  const double one[] = {0};
  EXPECT_EQ(bestAlleleIndex(one, 1, 1e-6).second, -1);
}

// A forward read of an outward pair (mate reverse and to its right, negative
// insert size beyond 100) keeps its bases in the somatic window; the
// germline callers' cut is left as it was.
TEST(SomaticAnnotations, WindowToInsertTestsTheInsertSizeMagnitude) {
  Samples rg(1);
  struct Case {
    int insert;
    unsigned somaticHi, germlineHi;
  };
  for (const Case& c : {Case{-120, 1150, 1120}, Case{-80, 1080, 1080}, Case{120, 1150, 1150}, Case{60, 1060, 1060}}) {
    FakeRead fwd(1000, "150M", std::string(150, 'A'), 60, rg[0]);
    fwd.read.flag = 0x1 | 0x20;  // mate reverse
    fwd.read.matePos = 1200;
    fwd.read.insertSize = c.insert;
    unsigned lo = 0, hi = ~0u;
    clipWindowToInsert(fwd.read, lo, hi);
    EXPECT_EQ(hi, c.somaticHi) << c.insert;
    EXPECT_EQ(lo, 1000u);
    lo = 0, hi = ~0u;
    clipToAdapter(fwd.read, lo, hi);
    EXPECT_EQ(hi, c.germlineHi) << c.insert;
  }
}

}  // namespace
