// The covariates and the estimator both sides of recalibration share:
// context keys, cycle keys, empirical quality and platform codes.

#include "readdata/reads/qualcal_model.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

using namespace qualcal;

namespace {

std::vector<int32_t> contexts(const std::string& bases, int k, bool reverse,
                              const std::vector<uint8_t>& quals = {}) {
  std::vector<uint8_t> q = quals.empty() ? std::vector<uint8_t>(bases.size(), 30) : quals;
  int32_t tail = 0, middle = 0;
  contextRange(q.data(), static_cast<int32_t>(q.size()), 2, &tail, &middle);
  std::vector<int32_t> keys(bases.size());
  contextKeys(static_cast<int32_t>(bases.size()), k, bases.data(), tail, middle, reverse,
              keys.data());
  return keys;
}

// The counting side's layout with maximumCycleValue 500: key = cycle + 500,
// null 1001.
const CycleKeyRange kCounting{500, -500, 500, 1001};

struct Cycles {
  std::vector<int32_t> substitution, indel;
};
Cycles cycles(const std::string& bases, int platform, bool negate, bool reverse,
              const CycleKeyRange& range = kCounting, bool strict = true) {
  Cycles c{std::vector<int32_t>(bases.size()), std::vector<int32_t>(bases.size())};
  cycleKeys(bases.data(), static_cast<int32_t>(bases.size()), platform, negate, reverse, range,
            strict, c.substitution.data(), c.indel.data());
  return c;
}

}  // namespace

TEST(QualCalContextKeys, Cases) {
  const int32_t N2 = 16, N3 = 64;
  struct Case {
    const char* what;
    std::string bases;
    int k;
    bool reverse;
    std::vector<uint8_t> quals;
    std::vector<int32_t> keys;
  } cases[] = {
      // The current base is the high digit: A,C -> 0 + 1*4.
      {"forward", "ACGTA", 2, false, {}, {N2, 4, 9, 14, 3}},
      // Reverse: complemented, the next base in sequencing order is the
      // earlier one in the read; the last k-1 offsets are null.
      {"reverse", "ACGTA", 2, true, {}, {14 /*T,G*/, 9 /*G,C*/, 4 /*C,A*/, 3 /*A,T*/, N2}},
      {"N forward", "ACNTAC", 2, false, {}, {N2, 4, N2, N2, 3, 4}},
      {"N reverse", "ACNTAC", 2, true, {}, {14, N2, N2, 3, 14, N2}},
      {"k=3 forward", "ACGTA", 3, false, {}, {N3, N3, 36, 57, 14}},
      {"tails 2,30,30,2", "ACGT", 2, false, {2, 30, 30, 2}, {N2, N2, 9, N2}},
      {"all low quality", "ACGT", 2, false, {2, 1, 2, 0}, {N2, N2, N2, N2}},
      {"middle shorter than k", "ACGT", 3, false, {2, 30, 30, 2}, {N3, N3, N3, N3}},
  };
  for (const Case& c : cases) EXPECT_EQ(contexts(c.bases, c.k, c.reverse, c.quals), c.keys) << c.what;
}

TEST(QualCalCycleKeys, DiscreteCycles) {
  using V = std::vector<int32_t>;
  EXPECT_EQ(cycles("ACG", 0, false, false).substitution, (V{501, 502, 503}));
  EXPECT_EQ(cycles("ACG", 0, false, true).substitution, (V{503, 502, 501}));
  EXPECT_EQ(cycles("ACG", 0, true, false).substitution, (V{499, 498, 497}));
  EXPECT_EQ(cycles("ACG", 0, true, true).substitution, (V{497, 498, 499}));
  // Indel keys: null on the first and last four bases.
  EXPECT_EQ(cycles(std::string(8, 'A'), 0, false, false).indel, V(8, 1001));
  V nine(9, 1001);
  nine[4] = 505;
  EXPECT_EQ(cycles(std::string(9, 'A'), 0, false, false).indel, nine);
}

TEST(QualCalCycleKeys, FlowCycles) {
  using V = std::vector<int32_t>;
  Cycles c = cycles("TTAGCA", 5, false, false);
  EXPECT_EQ(c.substitution, (V{501, 501, 501, 501, 502, 503}));
  EXPECT_EQ(c.indel, c.substitution);
  // Walked from the last base on the reverse strand; a base that is not
  // ACGT opens the next cycle.
  EXPECT_EQ(cycles("ACGATT", 5, false, true).substitution, (V{503, 502, 501, 501, 501, 501}));
  EXPECT_EQ(cycles("NAC", 5, false, false).substitution, (V{502, 502, 502}));
  EXPECT_EQ(cycles("TTAGCA", 6, true, false).substitution, (V{499, 499, 499, 499, 498, 497}));
}

TEST(QualCalCycleKeys, LongReadsAndUnknownPlatforms) {
  const std::string read(501, 'A');
  std::string err = test_support::errorOf([&] { cycles(read, 0, false, false); });
  EXPECT_EQ(err,
            "Error: cycle 501 exceeding the maximum allowed: 500, please use the --cycle_val_max "
            "argument to increase the maximum allowed value, which will increase the memory "
            "consumption");
  // Applying a table never stops a run: cycles past the table are unknown.
  Cycles lenient = cycles(read, 0, false, true, kCounting, false);
  EXPECT_EQ(lenient.substitution[0], 1001);
  EXPECT_EQ(lenient.substitution[1], 1000);
  // Flow cycles beyond the table take the null key instead of stopping:
  // "G" then one cycle per "TG".
  std::string flows = "G";
  for (int i = 0; i < 505; ++i) flows += "TG";
  Cycles flow = cycles(flows, 5, false, false);
  EXPECT_EQ(flow.substitution[2 * 499], 1000);  // the G of cycle 500
  EXPECT_EQ(flow.substitution.back(), 1001);
  EXPECT_THROW(cycles("ACG", 4, false, false), std::invalid_argument);
  EXPECT_THROW(cycles("ACG", 10, false, false), std::invalid_argument);
}

TEST(QualCalEmpiricalQuality, Cases) {
  struct Case {
    int64_t observations;
    int32_t maximum;
    double reported, errors, quality;
  } cases[] = {
      {0, 93, 30, 0, 30},        // N = 2, K = 1: the prior decides
      {10000, 93, 20, 100, 20},  // 1% errors
      {10000, 15, 20, 100, 15},  // the maximum caps it
      {1000, 93, 0, 1000, 1},    // quality 0's likelihood is not finite: never chosen
      {-2, 93, 37.4, 0, 37},     // the prior's own peak
      {5000000000, 93, 30, 5000000, 30},  // beyond 2^31 observations: scaled down
  };
  for (const Case& c : cases)
    EXPECT_EQ(empiricalQuality(c.observations, c.maximum, c.reported, c.errors), c.quality)
        << c.observations << "/" << c.errors << " at Q" << c.reported;
}

TEST(QualCalPlatforms, CodesByNameOrder) {
  struct Case {
    const char* text;
    int32_t code;
  } cases[] = {{"ILLUMINA", 0}, {"illumina-hiseq", 0}, {"ls454", 5}, {"SOLID", 1},
               {"PacBio", 2},   {"COMPLETE", 3},       {"IonTorrent", 6}, {"capillary", 8},
               {"HELICOS", 9},  {"ONT", -1},           {"", -1}};
  for (const Case& c : cases) EXPECT_EQ(platformCode(c.text), c.code) << c.text;
}
