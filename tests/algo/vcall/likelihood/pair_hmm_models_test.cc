/*
 * Checks how the pair-HMM models turn a read clip into per-position qualities and how they treat
 * finished likelihood rows and parameters. A model is given a RecordingEngine in place of a real
 * one; loadRead() calls setTransitions() on it for the positions of the clip, and load() returns
 * one recorded quality as a list to compare. TestRead and clipOf() supply reads built in memory.
 * IndelModel, HaploModel and TumorNormalModel are covered in turn, followed by the format of the
 * read dump.
 */
#include "algo/vcall/likelihood/pair_hmm_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"
#include "test_support.h"

namespace {

// Records what a model loads.
class RecordingEngine : public PairHMM::Engine {
 public:
  // The arguments of one setTransitions() call: read length, position, then the four qualities
  // widened to int so that they compare with plain integer lists.
  struct Call {
    int n, i, base, ins, del, gcp;
  };
  // Takes over the part of a real engine that a model may depend on, the two limits and the
  // scratch space.
  void initialize(int r, int h, int s) override {
    maxReadLength = r;
    maxHaplotypeLength = h;
    resizeScratch(s);
  }
  void setTransitions(int n, int i, uint8_t b, uint8_t gi, uint8_t gd, uint8_t gc) override {
    calls.push_back({n, i, b, gi, gd, gc});
  }
  double computeLikelihood(int, const char*, int, const char*, bool) override { return 0; }
  // The pointer to member picks which quality to return. Values come in call order, which the
  // tests compare with position order.
  std::vector<int> column(int Call::*field) const {
    std::vector<int> v;
    for (const Call& c : calls) v.push_back(c.*field);
    return v;
  }
  std::vector<Call> calls;
};

// A read made in memory, with optional BI/BD strings of its own.
class TestRead : public Read {
 public:
  TestRead(const std::string& b, std::vector<uint8_t> q, int mq = 60)
      : basesText(b), qualValues(std::move(q)) {
    // The base class gets pointers into this object's own strings and vectors, so basesText and
    // qualValues must not be resized afterwards, and a copied TestRead would still point at the
    // original.
    bases = basesText.data();
    quals = qualValues.data();
    length = static_cast<int32_t>(basesText.size());
    name = "r1";
    mapq = static_cast<uint8_t>(mq);
  }
  // An empty bi or bd means the read has no tag of its own, and the base class answers instead.
  char* getInsQuals() override { return bi.empty() ? Read::getInsQuals() : bi.data(); }
  char* getDelQuals() override { return bd.empty() ? Read::getDelQuals() : bd.data(); }
  std::string basesText, bi, bd;
  std::vector<uint8_t> qualValues;
};

// Ends are exclusive and a negative end means the whole read. The reference side always starts at
// 100 and is as long as the clip, so clipOf(r, 3, 7) covers 100 to 104 without gaps.
ReadClip clipOf(TestRead& r, int start = 0, int end = -1) {
  ReadClip c;
  c.read = &r;
  c.readStart = start;
  c.readEnd = end < 0 ? r.length : end;
  c.refStart = 100;
  c.refEnd = 100 + (c.readEnd - c.readStart);
  return c;
}

// Every call uses a new engine, so calls from an earlier load never mix in. Reads must stay within
// the 64 bases given to initialize().
std::vector<int> load(const PairHMM::Model& m, const ReadClip& c, int RecordingEngine::Call::*f) {
  RecordingEngine e;
  e.initialize(64, 64, 64);
  m.loadRead(c, e, false);
  return e.column(f);
}

TEST(IndelModel, GapOpenTableByRunLength) {
  IndelModel m(45, 10);
  // The index is the run length. Up to 3 the quality stays at 45, then it drops by one for each
  // further base until it reaches 30: length 6 gives 45 - 3 = 42, and length 18 gives 30.
  EXPECT_EQ(std::vector<int>(m.gapOpenByRunLength, m.gapOpenByRunLength + 20),
            (std::vector<int>{45, 45, 45, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32,
                              31, 30, 30}));
  // A small gap-open quality never wraps around to a large one.
  IndelModel small(10, 10);
  for (int i = 4; i < 20; ++i) EXPECT_EQ(small.gapOpenByRunLength[i], 30) << i;
}

TEST(IndelModel, RunLengthQualitiesWithoutTagsAndTagsWhenPresent) {
  IndelModel m(45, 10);
  TestRead r("AAAAAAC", std::vector<uint8_t>(7, 30));
  // Each of the six A positions gets the value for the whole run of 6, not for the part of the run
  // up to it; the single C counts as a run of 1.
  EXPECT_EQ(load(m, clipOf(r), &RecordingEngine::Call::ins),
            (std::vector<int>{42, 42, 42, 42, 42, 42, 45}));
  EXPECT_EQ(load(m, clipOf(r), &RecordingEngine::Call::del),
            (std::vector<int>{42, 42, 42, 42, 42, 42, 45}));
  EXPECT_EQ(load(m, clipOf(r), &RecordingEngine::Call::gcp), std::vector<int>(7, 10));
  // A run is measured inside the clip.
  EXPECT_EQ(load(m, clipOf(r, 3, 7), &RecordingEngine::Call::ins),
            (std::vector<int>{45, 45, 45, 45}));

  r.bi = "+++++++";  // 10
  r.bd = "5555555";  // 20
  EXPECT_EQ(load(m, clipOf(r, 1, 4), &RecordingEngine::Call::ins), std::vector<int>(3, 10));
  EXPECT_EQ(load(m, clipOf(r, 1, 4), &RecordingEngine::Call::del), std::vector<int>(3, 20));
  // Tags shorter than the read are not trusted: as if absent.
  r.bi = "+++";
  // The deletion string still has its full length here, yet it is ignored too: one short tag makes
  // the model fall back to the run-length table for both.
  EXPECT_EQ(load(m, clipOf(r), &RecordingEngine::Call::del),
            (std::vector<int>{42, 42, 42, 42, 42, 42, 45}));
}

TEST(IndelModel, ChangedGapOpenRebuildsTheTable) {
  IndelModel m(45, 10);
  m.setParams({{"indelGOP", 40}, {"indelGCP", 8}});
  EXPECT_EQ(m.gapOpenByRunLength[0], 40);
  // The drop starts from the new value: 40 - 3 = 37 for a run of 6.
  EXPECT_EQ(m.gapOpenByRunLength[6], 37);
  EXPECT_EQ(m.gcp, 8);
}

TEST(HaploModel, RepeatCapTables) {
  // An argument of 0 gives an empty table, which means no cap at all.
  EXPECT_EQ(HaploModel(0).repeatGapOpenCap.size(), 0u);
  // The cap never rises as the repeat count grows. It goes from 40 down to 10 here, and only to 33
  // for the argument 3 below.
  const std::vector<uint8_t> one = {40, 40, 39, 38, 37, 36, 34, 32, 28, 23, 17,
                                    10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
  EXPECT_EQ(HaploModel(1).repeatGapOpenCap, one);
  const std::vector<uint8_t> three = {40, 40, 40, 40, 39, 39, 39, 39, 39, 38, 38,
                                      38, 37, 37, 37, 36, 36, 35, 34, 33, 33};
  EXPECT_EQ(HaploModel(3).repeatGapOpenCap, three);
}

TEST(HaploModel, RepeatCounts) {
  const char* s = "ACACACG";
  EXPECT_EQ(HaploModel::repeatCount(s, 7, 0), 2);  // CA twice ahead, nothing behind
  EXPECT_EQ(HaploModel::repeatCount(s, 7, 1), 3);  // AC ahead twice, AC behind once
  EXPECT_EQ(HaploModel::repeatCount("AAAAT", 5, 1), 4);  // A ahead 2, behind 2
  EXPECT_EQ(HaploModel::repeatCount("ACGTT", 5, 0), 1);  // nothing repeats
  std::string longRun(40, 'A');
  // The count stops at 20, the last index of the 21-entry cap tables, so it can be used as an
  // index without a further check.
  EXPECT_EQ(HaploModel::repeatCount(longRun.c_str(), 40, 20), 20);
}

TEST(HaploModel, QualitiesCapsAndFloors) {
  // PCR model 0: BI/BD as they are, floored at 6; 45 when absent.
  HaploModel plain(0);
  TestRead r("ACACACG", {30, 30, 30, 10, 30, 30, 30}, 25);
  EXPECT_EQ(load(plain, clipOf(r), &RecordingEngine::Call::ins), std::vector<int>(7, 45));
  r.bi = "#(5?IIS";  // 2 7 20 30 40 40 50
  r.bd = r.bi;
  EXPECT_EQ(load(plain, clipOf(r), &RecordingEngine::Call::ins),
            (std::vector<int>{6, 7, 20, 30, 40, 40, 50}));
  // Base qualities: capped at the mapping quality, 6 below the threshold 18.
  EXPECT_EQ(load(plain, clipOf(r), &RecordingEngine::Call::base),
            (std::vector<int>{25, 25, 25, 6, 25, 25, 25}));
  plain.setParams({{"mapQualCap", 28}});
  // The parameter replaces the mapping quality instead of joining it: the read has mapping quality
  // 25 and base quality 30, and the result is 28.
  EXPECT_EQ(load(plain, clipOf(r), &RecordingEngine::Call::base)[0], 28);

  // PCR model 3: position 0 of ACACACG sits before a repeat of count 2
  // (cap 40); the last position is never capped.
  HaploModel pcr(3);
  // Without tags the starting quality is 45, which is above the cap and so lets it show.
  r.bi.clear();
  r.bd.clear();
  std::vector<int> ins = load(pcr, clipOf(r), &RecordingEngine::Call::ins);
  EXPECT_EQ(ins[0], 40);
  EXPECT_EQ(ins[6], 45);
  EXPECT_EQ(load(pcr, clipOf(r), &RecordingEngine::Call::gcp), std::vector<int>(7, 10));
}

TEST(HaploModel, FinishReadFloorsAndRejects) {
  HaploModel m(0);
  double row[3] = {-20, -3, -30};
  m.finishRow(100, row, 3, 0);
  // The floor lies 4.5 below the best value of the row: -3 - 4.5 = -7.5. Lower entries are raised
  // to it and the best stays as it is.
  EXPECT_EQ(row[0], -7.5);
  EXPECT_EQ(row[1], -3);
  EXPECT_EQ(row[2], -7.5);

  // No haplotype explains the read: threshold -8 is above the best.
  double bad[2] = {-30, -20};
  m.finishRow(100, bad, 2, 0);
  // The best value, -20, is below the threshold, so the row is marked with NaN instead of being
  // floored.
  EXPECT_TRUE(std::isnan(bad[0]));
  m.setParams({{"filterPoorModeledRead", 0}});
  double kept[2] = {-30, -20};
  m.finishRow(100, kept, 2, 0);
  // With the filter off only the floor applies: -20 - 4.5 = -24.5 replaces -30.
  EXPECT_EQ(kept[0], -24.5);

  // NaN entries stay and are passed over.
  double withNan[3] = {-5, std::numeric_limits<double>::quiet_NaN(), -1};
  m.finishRow(100, withNan, 3, -1);
  EXPECT_TRUE(std::isnan(withNan[1]));
  // The best is -1, so the floor is -5.5 and -5 stays. The NaN takes no part in finding the best.
  EXPECT_EQ(withNan[0], -5);
}

TEST(HaploModel, ParamMessagesAndResults) {
  HaploModel m(0);
  // Every refusal is a line of the one error, and nothing is printed.
  std::string err = stderrOf([&] {
    // Of the three parameters two are refused. Their messages are joined by a newline, in the
    // order given, with none after the last.
    EXPECT_EQ(test_support::errorOf([&] {
                m.setParams({{"constantGCP", 300}, {"mapQualCap", 30}, {"baseQualThresh", 10.5}});
              }),
              "PairHMM param constantGCP value 300.000000 is out of range\n"
              "PairHMM param baseQualThresh value 10.500000 is not an integer");
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(m.constantGCP, 10);
  EXPECT_EQ(m.baseQualThresh, 18);
  EXPECT_EQ(m.mapQualCap, 30);  // applied although others were refused

  // Infinity is refused for the mismap rate, but NaN is a legal value for maxErrorsForRead and is
  // stored.
  EXPECT_EQ(test_support::errorOf([&] {
              m.setParams({{"log10MismapRate", -std::numeric_limits<double>::infinity()},
                           {"maxErrorsForRead", std::numeric_limits<double>::quiet_NaN()}});
            }),
            "PairHMM param log10MismapRate value -inf is out of range");
  EXPECT_EQ(m.log10MismapRate, -4.5);
  EXPECT_TRUE(std::isnan(m.maxErrorsForRead));

  // A name no model knows changes nothing, so it is refused, not passed.
  EXPECT_EQ(test_support::errorOf([&] { m.setParams({{"mapQualcap", 20}}); }), "PairHMM param mapQualcap is unknown");

  // A new PCR error rate rebuilds the caps; a non-positive one drops them.
  m.setParams({{"pcrErrorRate", 1.0}});
  // Setting the rate later must give the same table as passing it to the constructor.
  EXPECT_EQ(m.repeatGapOpenCap, HaploModel(1).repeatGapOpenCap);
  m.setParams({{"pcrErrorRate", 0.0}});
  EXPECT_TRUE(m.repeatGapOpenCap.empty());
  EXPECT_EQ(test_support::errorOf([&] { m.setParams({}); }), "");
}

// A plain name sets both sides, while the prefixes normal: and tumor: reach one side only. Reads
// are sent to a side by the sample index of their read group.
TEST(TumorNormalModel, RoutesParametersAndReads) {
  TumorNormalModel m(0, 1);
  EXPECT_EQ(m.normal.mapQualCap, 60);
  EXPECT_EQ(m.tumor.mapQualCap, 0);
  m.setParams({{"mapQualCap", 30}});
  EXPECT_EQ(m.normal.mapQualCap, 30);
  EXPECT_EQ(m.tumor.mapQualCap, 30);
  m.setParams({{"normal:mapQualCap", 40}, {"tumor:baseQualThresh", 12}});
  EXPECT_EQ(m.normal.mapQualCap, 40);
  EXPECT_EQ(m.tumor.mapQualCap, 30);
  EXPECT_EQ(m.tumor.baseQualThresh, 12);
  EXPECT_EQ(m.normal.baseQualThresh, 18);
  // A refused tumour parameter keeps the normal side from being applied.
  EXPECT_EQ(test_support::errorOf([&] { m.setParams({{"tumor:constantGCP", 999}, {"normal:mapQualCap", 50}}); }),
            "PairHMM param constantGCP value 999.000000 is out of range");
  // Unlike a single HaploModel, which applies its good values next to refused ones, nothing
  // reaches the normal side here, so it keeps 40 and not 50.
  EXPECT_EQ(m.normal.mapQualCap, 40);

  ReadGroup normalGroup, tumorGroup;
  normalGroup.sampleIndex = 1;
  tumorGroup.sampleIndex = 0;
  TestRead r("ACGT", {40, 40, 40, 40}, 60);
  r.readGroup = &normalGroup;
  EXPECT_EQ(&m.modelFor(clipOf(r)), &m.normal);
  EXPECT_EQ(load(m, clipOf(r), &RecordingEngine::Call::base), std::vector<int>(4, 40));
  r.readGroup = &tumorGroup;
  EXPECT_EQ(&m.modelFor(clipOf(r)), &m.tumor);
  // The same bases of quality 40 come out as 30 because the tumour cap is 30, while the normal cap
  // of 40 left them unchanged.
  EXPECT_EQ(load(m, clipOf(r), &RecordingEngine::Call::base), std::vector<int>(4, 30));
}

TEST(PairHMMReadDump, LineFormat) {
  TestRead r("ACG", {30, 31, 32});
  const uint8_t q[3] = {30, 31, 32};
  std::string out = stderrOf([&] { dumpPairHMMRead(stderr, clipOf(r), q, "NNN", "MMM"); });
  // The 0-based half-open range 100 to 103 is printed as 1-based and inclusive, 101-103. Base
  // qualities are shown with 33 added, so 30 becomes '?'.
  EXPECT_EQ(out, "r1\t101-103\tACG\t?@A\tNNN\tMMM\n");
  out = stderrOf([&] { dumpPairHMMRead(stderr, clipOf(r, 1, 1), q, "", ""); });
  // An empty clip prints an end one below its start and empty fields, but keeps all the tabs, so
  // the column count does not change.
  EXPECT_EQ(out, "r1\t101-100\t\t\t\t\n");
}

}  // namespace
