/*
 * Picks the consensus with the lowest total mismatch quality over the given reads, and the reads
 * to be moved onto it. Both searches score through scoreOne, which asks findBestOffset for each
 * read's placement and gives up on a consensus once it is beaten. The pooled search shares just
 * the lowest sum between its tasks and chooses the winner after they are done, so the choice does
 * not depend on their timing.
 */
#include "algo/preprocess/realign/consensus_search.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>

#include "base/coop.h"
#include "base/profile.h"
#include "readdata/align/record_flags.h"
#include "readdata/reads/read.h"

namespace {

using Placements = std::vector<std::pair<int32_t, int32_t>>;

// Scores one consensus into its mismatchSum, recording the placements of
// the reads that fit it better than the reference. It is abandoned once
// the best complete sum so far (`currentBest`) is below its partial sum.
template <typename BestFn>
void scoreOne(int32_t w0, const std::vector<AlignedRead*>& alt, Consensus& c, Placements& recorded,
              BestFn currentBest) {
  c.mismatchSum = 0;
  for (size_t j = 0; j < alt.size(); ++j) {
    AlignedRead& a = *alt[j];
    auto [offset, score] = findBestOffset(c.str, a, w0);
    // A read that fits the consensus no better than its present alignment contributes its
    // mismatchScore, since it would stay where it is. Only a strictly lower score is recorded as a
    // placement.
    if (a.alignedScore < score) {
      score = a.mismatchScore;
    } else if (score < a.mismatchScore) {
      recorded.emplace_back(static_cast<int32_t>(j), a.read->pos - w0 + offset);
    } else {
      score = a.mismatchScore;
    }
    // Duplicates do not weigh in the choice, but their placements are recorded above, so they can
    // still move with the others.
    if (!(a.read->flag & kBamFlagDuplicate)) {
      const int64_t sum = int64_t{c.mismatchSum} + score;
      c.mismatchSum = static_cast<int32_t>(sum > INT_MAX ? INT_MAX : sum);
    }
    // The test is strict, so a consensus that ties with the best is scored to its end and its sum
    // is exact.
    if (currentBest() < c.mismatchSum) return;
  }
}

}  // namespace

ConsensusChoice findBestConsensus(int32_t w0, const std::vector<AlignedRead*>& alt,
                                  std::vector<Consensus>& list) {
  ConsensusChoice choice;
  int32_t best = INT_MAX;
  bool any = false;
  Placements recorded;
  for (size_t i = 0; i < list.size(); ++i) {
    recorded.clear();
    scoreOne(w0, alt, list[i], recorded, [&] { return any ? best : INT_MAX; });
    if (!any || list[i].mismatchSum < best) {
      any = true;
      best = list[i].mismatchSum;
      choice.index = static_cast<int32_t>(i);
      choice.reads = recorded;
    }
  }
  return choice;
}

ConsensusChoice findBestConsensusCoop(int32_t w0, const std::vector<AlignedRead*>& alt,
                                      std::vector<Consensus>& list, thread_coop* pool,
                                      int32_t chunkSize) {
  static profile_counter* const chunkCounter = profile_get("cleanReads_findBestConChunk");
  ConsensusChoice choice;
  if (list.empty()) return choice;
  const int64_t n = static_cast<int64_t>(list.size());
  const int64_t readCount = std::max<int64_t>(1, static_cast<int64_t>(alt.size()));
  // Rounds up the consensuses per task: chunkSize 1000 with 300 reads gives 4. The minimum of 1
  // covers more reads than chunkSize.
  const int64_t perTask = std::max<int64_t>(1, (chunkSize + readCount - 1) / readCount);
  // Placements are kept per consensus and only where recorded: a dense
  // consensus-by-read matrix grows with the square of a deep target.
  std::vector<Placements> placements(list.size());
  std::atomic<int32_t> shared{INT_MAX};
  coop_task_group group(pool);
  // Each task writes only list[i] and placements[i] of its own range, so these need no lock.
  group.parallel_chunks(list.size(), static_cast<size_t>(perTask), [&](size_t first, size_t last) {
    profile_timer timer(chunkCounter);
    for (size_t i = first; i < last; ++i) {
      Consensus& c = list[i];
      scoreOne(w0, alt, c, placements[i], [&] { return shared.load(std::memory_order_acquire); });
      int32_t seen = shared.load(std::memory_order_acquire);
      // Lowers the shared minimum; a failed exchange reloads seen, and the loop ends once another
      // task has stored a sum at least as low.
      while (c.mismatchSum < seen &&
             !shared.compare_exchange_weak(seen, c.mismatchSum, std::memory_order_acq_rel)) {
      }
    }
  });
  int32_t best = INT_MAX;
  // Scanning in index order gives ties to the first consensus, as in the serial search. An
  // abandoned consensus holds a partial sum above some completed one, so it cannot win.
  for (int64_t i = 0; i < n; ++i)
    if (choice.index < 0 || list[i].mismatchSum < best) {
      best = list[i].mismatchSum;
      choice.index = static_cast<int32_t>(i);
    }
  choice.reads = std::move(placements[choice.index]);
  return choice;
}
