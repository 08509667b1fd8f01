// The banded alignment: what the scalar model says of plain cases, and the
// lane kernels giving its bytes exactly for reads of every shape.

#include "algo/preprocess/qualcal/qualcal_baq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct Case {
  std::vector<uint8_t> ref, query, quals;
};

struct Result {
  std::vector<int32_t> state;
  std::vector<uint8_t> quality;
  bool operator==(const Result& o) const { return state == o.state && quality == o.quality; }
};

Result align(const Case& c) {
  Result r;
  r.state.assign(c.query.size(), -7);
  r.quality.assign(c.query.size(), 0);
  baqAlign(c.ref.data(), static_cast<int32_t>(c.ref.size()), c.query.data(), c.quals.data(),
           static_cast<int32_t>(c.query.size()), r.state.data(), r.quality.data());
  return r;
}

TEST(BaqAlign, ExactReadSitsOnTheDiagonalAndQualitiesAreCapped) {
  std::mt19937 rng(5);
  Case c;
  for (int k = 0; k < 46; ++k) c.ref.push_back(static_cast<uint8_t>(rng() % 4));
  c.query.assign(c.ref.begin() + 3, c.ref.end() - 3);
  c.quals.assign(c.query.size(), 30);
  c.quals[5] = 2;
  c.quals[6] = 60;
  const Result r = align(c);
  for (size_t i = 0; i < c.query.size(); ++i) {
    EXPECT_EQ(r.state[i], 4 * static_cast<int32_t>(3 + i)) << i;
    // Sure of its place: the base's own quality is the cap.
    EXPECT_EQ(r.quality[i], c.quals[i]) << i;
  }
  // A mismatch makes its neighbourhood less sure; emissions take
  // qualities above 93 as 93, while the cap is the quality itself.
  Case high = c, capped = c;
  high.quals.assign(c.query.size(), 200);
  capped.quals.assign(c.query.size(), 93);
  high.query[10] = capped.query[10] = static_cast<uint8_t>((c.query[10] + 1) % 4);
  const Result h = align(high), k = align(capped);
  EXPECT_EQ(h.state, k.state);
  for (size_t i = 0; i < c.query.size(); ++i)
    EXPECT_EQ(std::min<int>(h.quality[i], 93), k.quality[i]) << i;
  EXPECT_LT(*std::min_element(k.quality.begin(), k.quality.end()), 93);
}

// Reads cut from a random reference with mismatches, insertions,
// deletions and N, over spans from shorter than the read to far longer
// (band half-widths 7 and up), one to 300 bases, with qualities 0..255.
std::vector<Case> randomCases(std::mt19937& rng, int count) {
  std::vector<Case> cases;
  for (int n = 0; n < count; ++n) {
    Case c;
    const int32_t length = n % 17 == 0 ? 1 + static_cast<int32_t>(rng() % 4)
                                       : 2 + static_cast<int32_t>(rng() % 299);
    const int32_t extra = n % 5 == 0 ? static_cast<int32_t>(rng() % 40) - 10 : 6;
    const int32_t span = std::max<int32_t>(1, length + extra);
    for (int32_t k = 0; k < span; ++k) c.ref.push_back(rng() % 50 == 0 ? 4 : rng() % 4);
    int32_t k = std::min<int32_t>(3, span - 1);
    while (static_cast<int32_t>(c.query.size()) < length) {
      const uint32_t roll = rng() % 100;
      if (n % 7 == 0 || k >= span) c.query.push_back(rng() % 4);  // unrelated bases
      else if (roll < 3) c.query.push_back(rng() % 4);          // insertion
      else if (roll < 6) k += 1 + rng() % 3;                     // deletion
      else if (roll < 10) c.query.push_back(static_cast<uint8_t>((c.ref[k++] + 1) % 5));
      else c.query.push_back(c.ref[k++]);
    }
    for (int32_t i = 0; i < length; ++i)
      c.quals.push_back(rng() % 20 == 0 ? static_cast<uint8_t>(rng() % 256) : 2 + rng() % 40);
    cases.push_back(std::move(c));
  }
  return cases;
}

struct KernelGuard {
  ~KernelGuard() { baqLaneKernels().unpin(); }
};

// The kernel test below passes over a lane kernel this processor cannot
// run: such a kernel is named here as not run.
TEST(BaqAlign, EveryLaneKernelRunsOnThisProcessor) {
  if (const std::string lacking = test_support::variantsThisProcessorLacks(baqLaneKernels()); !lacking.empty())
    GTEST_SKIP() << "not run by the lane kernel test, the processor lacks them: " << lacking;
}

TEST(BaqAlign, LaneKernelsGiveTheScalarBytes) {
  KernelGuard guard;
  std::mt19937 rng(20261212);
  const std::vector<Case> cases = randomCases(rng, 400);
  std::vector<Result> expected;
  for (const Case& c : cases) expected.push_back(align(c));

  SimdChoice<BaqLanes>& kernels = baqLaneKernels();
  int ran = 0;
  for (const SimdVariant<BaqLanes>& variant : kernels) {
    if (!kernels.runs(variant)) continue;
    ASSERT_TRUE(kernels.pin(variant.name));
    ++ran;
    // Batches of every size up to a few lanes' worth, so that runs mix
    // lengths and leave lanes idle.
    BaqLaneScratch scratch;
    std::vector<const BaqJob*> order;
    std::vector<Result> got(cases.size());
    for (size_t first = 0, size = 1; first < cases.size(); first += size, size = size % 23 + 1) {
      std::vector<BaqJob> jobs;
      for (size_t at = first; at < std::min(cases.size(), first + size); ++at) {
        const Case& c = cases[at];
        got[at].state.assign(c.query.size(), -7);
        got[at].quality.assign(c.query.size(), 0);
        BaqJob job;
        job.ref = c.ref.data();
        job.refLength = static_cast<int32_t>(c.ref.size());
        job.query = c.query.data();
        job.quals = c.quals.data();
        job.queryLength = static_cast<int32_t>(c.query.size());
        job.state = got[at].state.data();
        job.quality = got[at].quality.data();
        jobs.push_back(job);
      }
      baqAlignBatch(jobs, scratch, order);
    }
    for (size_t at = 0; at < cases.size(); ++at)
      ASSERT_TRUE(got[at] == expected[at]) << variant.name << " case " << at << " length "
                                           << cases[at].query.size() << " span "
                                           << cases[at].ref.size();
  }
  EXPECT_GE(ran, 1);
}

}  // namespace
