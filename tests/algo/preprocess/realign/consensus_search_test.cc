// The consensus search: serial and pooled searches choose the same
// consensus and the same read placements for any task size.

#include "algo/preprocess/realign/consensus_search.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "algo/preprocess/realign/realign_fixture.h"
#include "base/coop.h"

using namespace realigntest;

namespace {

TEST(ConsensusSearch, PooledEqualsSerial) {
  std::mt19937 rng(7);
  const char* acgt = "ACGT";
  std::string window(300, 'A');
  for (char& c : window) c = acgt[rng() % 4];
  const int32_t w0 = 10000;
  // The sample carries a 3-base deletion at window index 150.
  const std::string sample = window.substr(0, 150) + window.substr(153);
  std::vector<std::unique_ptr<BAMRead>> reads;
  std::vector<std::unique_ptr<AlignedRead>> aligned;
  std::vector<AlignedRead*> alt;
  for (int i = 0; i < 60; ++i) {
    const int32_t at = 40 + int32_t(rng() % 170);
    std::string seq = sample.substr(at, 50);
    if (rng() % 5 == 0) seq[rng() % 50] = 'N';
    // Aligned ungapped at its sample position: the reads past the deletion
    // mismatch the reference.
    reads.push_back(makeRead({.name = "r" + std::to_string(i), .cigar = "50M", .seq = seq,
                              .pos = w0 + at, .flag = uint16_t(i % 9 == 0 ? 0x400 : 0)}));
    aligned.push_back(std::make_unique<AlignedRead>(reads.back().get(), 0, 0));
    AlignedRead& a = *aligned.back();
    a.mismatchScore = mismatchQualitySum(*a.read, window, w0, 0, 0, 0, INT32_MAX);
    a.alignedScore = alignedMismatchQualitySum(*a.read, window, w0);
    if (a.mismatchScore > 0) alt.push_back(&a);
  }
  ASSERT_GT(alt.size(), 10u);
  std::vector<Consensus> list;
  for (int32_t at = 140; at < 160; ++at) list.push_back(createConsensus(window, w0, w0 + at, 4, window.substr(at, 1)));
  list.push_back(createConsensus(window, w0, w0 + 149, 4, window.substr(149, 1)));  // the true one again

  std::vector<Consensus> serialList = list;
  ConsensusChoice serial = findBestConsensus(w0, alt, serialList);
  ASSERT_GE(serial.index, 0);
  EXPECT_EQ(serialList[serial.index].str, sample);
  EXPECT_FALSE(serial.reads.empty());

  thread_coop pool;
  coop_run_flag = 1;
  for (int i = 0; i < 3; ++i) pool.add_thread([&] { serve_while_running(pool); });
  for (int32_t chunk : {1, 7, 100, 100000}) {
    std::vector<Consensus> pooledList = list;
    ConsensusChoice pooled = findBestConsensusCoop(w0, alt, pooledList, &pool, chunk);
    EXPECT_EQ(pooled.index, serial.index) << chunk;
    EXPECT_EQ(pooled.reads, serial.reads) << chunk;
    EXPECT_EQ(pooledList[pooled.index].mismatchSum, serialList[serial.index].mismatchSum) << chunk;
  }
  coop_run_flag = 0;
  pool.join();
}

}  // namespace
