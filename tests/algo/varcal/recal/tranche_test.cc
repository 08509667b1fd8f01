// Tranches from scored data, and the tranches file written and read back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algo/varcal/recal/tranche.h"
#include "algo/varcal/recal/variant_datum.h"
#include "base/error.h"
#include "support/files.h"

namespace {

// Cuts a small scored call set into tranches and checks thresholds, counts and ratios against
// values worked by hand, then takes tranches through the file writer and reader. The first tests
// pass pointers to seven made-up data to createTranches and compare the result with a table of
// wanted rows. The file tests build tranches directly, compare the whole written text, and read it
// back to see what survives rounding. Error cases check the exception, and for the reader also its
// exact text and whether it counts as an input or a usage fault.
VariantDatum datum(double lod, bool truth, bool known, bool snp, bool ti) {
  VariantDatum d;
  d.lod = lod;
  d.truth = truth;
  d.known = known;
  d.snp = snp;
  d.ti = ti;
  return d;
}

// Sorted by lod: -3 -1 0 1 2 2.5 NaN; truth at -3, 0, 1, 2 and NaN.
std::vector<VariantDatum> scored() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {
      datum(-3, true, false, true, false),  datum(-1, false, true, true, true), datum(0, true, true, true, false),
      datum(1, true, false, false, false),  // a novel indel: a transversion
      datum(2, true, false, true, true),    datum(2.5, false, true, true, true),  datum(nan, true, true, true, true),
  };
}

// The list points into the vector, which must outlive it and must not be resized meanwhile.
std::vector<Datum*> pointers(std::vector<VariantDatum>& data) {
  std::vector<Datum*> list;
  for (VariantDatum& d : data) list.push_back(&d);
  return list;
}

struct Want {
  double level, minVQSLod;
  int numKnown, numNovel;
  double knownTiTv, novelTiTv;
  int calls;
};

void expectTranches(const std::vector<Tranche>& got, const std::vector<Want>& want, const std::string& where) {
  // A wrong size has to stop here, before the loop indexes got. ASSERT leaves only this helper, so
  // the calling test runs on.
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t i = 0; i < want.size(); ++i) {
    const Tranche& t = got[i];
    const Want& w = want[i];
    EXPECT_EQ(t.targetTruthSensitivity, w.level) << where;
    EXPECT_EQ(t.minVQSLod, w.minVQSLod) << where << " " << w.level;
    EXPECT_EQ(t.numKnown, w.numKnown) << where << " " << w.level;
    EXPECT_EQ(t.numNovel, w.numNovel) << where << " " << w.level;
    EXPECT_DOUBLE_EQ(t.knownTiTv, w.knownTiTv) << where << " " << w.level;
    EXPECT_DOUBLE_EQ(t.novelTiTv, w.novelTiTv) << where << " " << w.level;
    // All five truth data count as accessible, the one with a NaN lod included, which is why
    // callsAtTruthSites stops at 4.
    EXPECT_EQ(t.accessibleTruthSites, 5) << where;
    EXPECT_EQ(t.callsAtTruthSites, w.calls) << where << " " << w.level;
    EXPECT_EQ(t.model, 1);
    EXPECT_EQ(t.filterName, "anonymous");
  }
}

TEST(Tranches, LevelsThresholdsAndCounts) {
  std::vector<VariantDatum> data = scored();
  // Five truth data, one with a NaN lod, which sorts last and is never in a
  // tranche: 100% reaches only 4 of them.
  const std::vector<Want> want = {
      {25, 2.5, 1, 0, 0.0, 0.0, 0},  // known: one transition, no transversion
      {50, 2, 1, 1, 0.0, 0.0, 1},
      {70, 1, 1, 2, 0.0, 1.0, 2},
      {90, -1, 3, 2, 2.0, 1.0, 3},
      {100, -3, 3, 3, 2.0, 0.5, 4},  // every datum with a lod
  };
  // A level below 0 finds nothing; the input order of levels and of data
  // does not matter, NaN lods wherever they stand included.
  const std::vector<double> levels = {90, -1, 100, 25, 70, 50};
  // Starting from ascending order lets next_permutation visit all 7! = 5040 orders.
  std::vector<size_t> order = {0, 1, 2, 3, 4, 5, 6};
  int permutations = 0;
  do {
    std::vector<Datum*> list;
    for (size_t i : order) list.push_back(&data[i]);
    const std::vector<Datum*> before = list;
    expectTranches(createTranches(list, levels, 1), want, "permutation " + std::to_string(permutations));
    // Data must be sorted without disturbing the caller's list.
    EXPECT_EQ(list, before);
    // Stops at the first bad order; otherwise one fault could be reported thousands of times.
    if (HasFailure()) break;
  } while (std::next_permutation(order.begin(), order.end()) && ++permutations < 5040);
}

TEST(Tranches, NothingToCutAndUnreasonableTargets) {
  std::vector<VariantDatum> none;
  // An empty input is silent, while data without a truth site, tried next, give a warning. Both
  // return no tranches instead of throwing.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(createTranches(pointers(none), {90, 100}, 1).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  std::vector<VariantDatum> data = scored();
  for (VariantDatum& d : data) d.truth = false;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(createTranches(pointers(data), {90, 100}, 1).empty());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no truth sites among the scored variants"),
            std::string::npos);

  data = scored();
  try {
    createTranches(pointers(data), {100.5}, 1);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Target false discovery rate(FDS) is unreasonable 100.500000");
  }
}

Tranche row(double target, double lod, int known, int novel, int accessible, int calls) {
  Tranche t;
  t.targetTruthSensitivity = target;
  t.minVQSLod = lod;
  t.numKnown = known;
  t.numNovel = novel;
  // Has more digits than the file keeps: written with four decimals it becomes 2.1235. The filter
  // name is left alone, since the writer composes it.
  t.knownTiTv = 2.123456;
  t.novelTiTv = 0.5;
  t.model = 1;
  t.accessibleTruthSites = accessible;
  t.callsAtTruthSites = calls;
  return t;
}

const char* const kFileHeader =
    "# Variant quality score tranches file\n# Version number 5\n"
    "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
    "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n";

TEST(TrancheFile, WrittenAscendingWithComposedNames) {
  TempDir dir;
  const std::string path = dir.file("out.tranches");
  // Given in no order; rows come out ascending.
  const std::vector<Tranche> tranches = {row(99, -1.23456, 20, 6, 40, 39), row(100, -7.5, 21, 9, 40, 40),
                                         row(90, 3.14159, 15, 2, 40, 36), row(99.9, -2, 21, 8, 40, 39)};
  saveTrancheFile(tranches, path);
  // Each name joins the previous row's target to its own, the first starting at 0.00, so names are
  // right only if rows are sorted before they are composed. The last column is calls over
  // accessible sites, for example 39/40 = 0.9750.
  EXPECT_EQ(test_support::readFile(path),
            std::string(kFileHeader) +
                "90.00,15,2,2.1235,0.5000,3.1416,VQSRTrancheSNP0.00to90.00,SNP,40,36,0.9000\n"
                "99.00,20,6,2.1235,0.5000,-1.2346,VQSRTrancheSNP90.00to99.00,SNP,40,39,0.9750\n"
                "99.90,21,8,2.1235,0.5000,-2.0000,VQSRTrancheSNP99.00to99.90,SNP,40,39,0.9750\n"
                "100.00,21,9,2.1235,0.5000,-7.5000,VQSRTrancheSNP99.90to100.00,SNP,40,40,1.0000\n");
  EXPECT_EQ(tranches[0].targetTruthSensitivity, 99);  // the caller's list is untouched

  // Read back: highest target first, values to the written precision, the
  // composed names.
  const std::vector<Tranche> back = loadTrancheFile(path);
  ASSERT_EQ(back.size(), 4u);
  const double targets[] = {100, 99.9, 99, 90};
  const char* names[] = {"VQSRTrancheSNP99.90to100.00", "VQSRTrancheSNP99.00to99.90", "VQSRTrancheSNP90.00to99.00",
                         "VQSRTrancheSNP0.00to90.00"};
  for (size_t i = 0; i < 4; ++i) {
    // Exact comparison works because the targets are the same literals as in the list; the result
    // is dereferenced at once, so a match must exist.
    const Tranche& want = *std::find_if(tranches.begin(), tranches.end(), [&](const Tranche& t) {
      return t.targetTruthSensitivity == targets[i];
    });
    // The tolerances are half a unit of the last written digit, two decimals for targets and four
    // for lods: -1.23456 comes back as -1.2346, off by 0.00004.
    EXPECT_NEAR(back[i].targetTruthSensitivity, targets[i], 0.005);
    EXPECT_NEAR(back[i].minVQSLod, want.minVQSLod, 0.00005);
    EXPECT_NEAR(back[i].knownTiTv, 2.1235, 1e-9);
    EXPECT_EQ(back[i].numKnown, want.numKnown);
    EXPECT_EQ(back[i].numNovel, want.numNovel);
    EXPECT_EQ(back[i].accessibleTruthSites, want.accessibleTruthSites);
    EXPECT_EQ(back[i].callsAtTruthSites, want.callsAtTruthSites);
    EXPECT_EQ(back[i].model, 1);
    EXPECT_EQ(back[i].filterName, names[i]);
  }

  // No tranche: the header alone. Other models by their names.
  saveTrancheFile({}, path);
  // Saving to the same path replaces the earlier rows; nothing is appended.
  EXPECT_EQ(test_support::readFile(path), kFileHeader);
  Tranche indel = row(95, 0, 1, 2, 0, 0);
  indel.model = 2;
  saveTrancheFile({indel}, path);
  // With no accessible truth sites the sensitivity is written as 0.0000 instead of dividing by
  // zero.
  EXPECT_EQ(test_support::readFile(path),
            std::string(kFileHeader) + "95.00,1,2,2.1235,0.5000,0.0000,VQSRTrancheINDEL0.00to95.00,INDEL,0,0,0.0000\n");
}

TEST(TrancheFile, WriteFailuresAreReported) {
  TempDir dir;
  // A missing directory fails when the file is opened and gives a different exception type from a
  // failed write.
  EXPECT_THROW(saveTrancheFile({row(90, 1, 1, 1, 1, 1)}, dir.file("no/such/dir.tranches")), std::invalid_argument);
  // A full disk shows when the buffered rows are flushed.
  EXPECT_THROW(saveTrancheFile({row(90, 1, 1, 1, 1, 1)}, "/dev/full"), std::runtime_error);
}

TEST(TrancheFile, ReaderAcceptsAndRefuses) {
  TempDir dir;
  const std::string good = "90.00,15,2,2.1235,0.5000,3.1416,VQSRTrancheSNP0.00to90.00,SNP,40,36,0.9000\n";
  // Model names are accepted in any of the cases tried: snp gives 1, Indel 2 and both 3. A blank
  // line at the end and a row one field short are refused like any malformed row.
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
    int model;
  } cases[] = {
      {good, "", 1},
      {"90.00,15,2,2.1235,0.5000,3.1416,f,snp,40,36,0.9000\n", "", 1},
      {"90.00,15,2,2.1235,0.5000,3.1416,f,Indel,40,36,0.9000\n", "", 2},
      {"90.00,15,2,2.1235,0.5000,3.1416,f,both,40,36,0.9000\n", "", 3},
      {good + "\n", "Unsupported tranche file @", 0},
      {"90.00,15,2,2.1235,0.5000,3.1416,f,SNP,40,36\n", "Unsupported tranche file @", 0},
      {"90.00,15,2,2.1235,0.5000,3.1416,f,MNP,40,36,0.9000\n", "Unsupported model=MNP in tranche file @", 0},
      {"90.00,15,2,2.1235,0.5000,3.1416,f,NON_VARIANT,40,36,0.9000\n",
       "Unsupported model=NON_VARIANT in tranche file @", 0},
      {"101.00,15,2,2.1235,0.5000,3.1416,f,SNP,40,36,0.9000\n",
       "Target false discovery rate(FDS) is unreasonable 101.000000", 0},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write("in.tranches", std::string(kFileHeader) + c.body);
    std::string error = c.error;
    // The @ stands for the path, which is known only once the temporary directory exists.
    if (size_t at = error.find('@'); at != std::string::npos) error.replace(at, 1, path);
    try {
      const std::vector<Tranche> t = loadTrancheFile(path);
      // Reached only when the file was accepted, so a row that should have been refused fails here
      // and shows the error that was expected.
      EXPECT_EQ(error, "") << c.body;
      ASSERT_EQ(t.size(), 1u);
      EXPECT_EQ(t[0].model, c.model) << c.body;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), error) << c.body;
      // What is wrong with the file is an input fault; a target beyond 100
      // is the value fault the option reports too.
      const bool fileFault = error.find("tranche file") != std::string::npos;
      EXPECT_EQ(error_kind(e), fileFault ? ErrorKind::input : ErrorKind::usage) << c.body;
    }
  }
  try {
    loadTrancheFile(dir.file("missing.tranches"));
    FAIL() << "no error";
  } catch (const std::exception& e) {
    // The message ends with the system's own text for a missing file.
    EXPECT_EQ(std::string(e.what()), "cannot open file " + dir.file("missing.tranches") + ", No such file or directory");
    EXPECT_EQ(error_kind(e), ErrorKind::input);
  }
}

}  // namespace
