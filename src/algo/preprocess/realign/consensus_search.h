#pragma once
// The search for the consensus that explains a target's reads best: every
// consensus scored against every read that does not fit the reference, at
// each read's best ungapped placement, either serially or as tasks of the
// run's pool. Both give the same choice.

#include <cstdint>
#include <utility>
#include <vector>

#include "algo/preprocess/realign/consensus.h"

class thread_coop;

struct ConsensusChoice {
  int32_t index = -1;  // into the consensus list; -1: none
  // (alt read index, consensus index of the read's first unclipped base)
  // for the reads that fit the chosen consensus better than the reference.
  std::vector<std::pair<int32_t, int32_t>> reads;
};

// Serial search: the first consensus with the lowest sum.
ConsensusChoice findBestConsensus(int32_t w0, const std::vector<AlignedRead*>& alt,
                                  std::vector<Consensus>& list);
// The same search split into tasks of about chunkSize consensus-read pairs
// on `pool`; the caller's thread helps and waits. A task's exception is
// rethrown here.
ConsensusChoice findBestConsensusCoop(int32_t w0, const std::vector<AlignedRead*>& alt,
                                      std::vector<Consensus>& list, thread_coop* pool,
                                      int32_t chunkSize);
