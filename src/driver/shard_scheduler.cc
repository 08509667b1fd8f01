/*
 * Deals shards to walker groups from one queue per group, under one mutex. An empty queue is
 * refilled with a batch drawn from nextShard; once that yields nothing, the group steals from
 * another queue by the configured policies. A request fails only when every queue is empty too.
 */
#include "driver/shard_scheduler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/env_tunables.h"
#include "driver/driver_settings.h"
#include "readdata/reference/region.h"

bool isNoCoorContig(const char* contig) {
  return contig && std::strcmp(contig, kNoCoorContig) == 0;
}

// At least one queue exists whatever the thread count, and a span limit of -1 becomes 1, so the
// first non-empty shard already reaches it.
ShardScheduler::ShardScheduler(const DriverSettings& s)
    : queues_(s.thread_count > 0 ? s.thread_count : 1),
      group_count_(s.thread_count > 0 ? s.thread_count : 1),
      span_limit_(s.group_span_limit > 0 ? s.group_span_limit : 1),
      contig_limit_(s.group_contig_limit),
      inter_policy_(s.inter_steal_policy),
      intra_policy_(s.intra_steal_policy),
      close_gap_(static_cast<uint32_t>(std::max(startup_env_tunables().min_skip_dist, 0))) {}

ShardScheduler::~ShardScheduler() = default;

bool ShardScheduler::getShard(Shard& out, int32_t group) {
  std::lock_guard<std::mutex> lock(mutex);
  return getShardLocked(out, group);
}

bool ShardScheduler::nextStartsNear(const Shard&, uint32_t) const { return false; }

// With a limit of 2500, shards 0-1000, 1000-2000 and 2000-3000 of one contig give spans 1000, 2000
// and 3000, so the batch closes after the third. Contigs are told apart by name pointer, so shards
// of one contig must share it.
bool ShardScheduler::fillGroup(std::vector<Shard>& queue) {
  queue.clear();
  const char* contig = nullptr;
  uint64_t contig_begin = 0;
  uint64_t earlier_spans = 0;  // spans of the batch's earlier contigs
  int32_t contigs = 0;
  Shard shard;
  while (nextShard(shard)) {
    queue.push_back(shard);
    if (shard.contig != contig) {
      if (contig) {
        // The new shard is already queued, so the previous contig's last one is second from the
        // end.
        const Shard& last = queue[queue.size() - 2];
        if (last.end > contig_begin) earlier_spans += last.end - contig_begin;
      }
      contig = shard.contig;
      contig_begin = shard.begin;
      ++contigs;
    }
    uint64_t span = earlier_spans + (shard.end > contig_begin ? shard.end - contig_begin : 0);
    // The shard that reaches the contig limit is kept: with a limit of 10, the tenth contig gives
    // one shard.
    if (contigs >= contig_limit_ || isNoCoorContig(shard.contig)) break;
    if (span >= static_cast<uint64_t>(span_limit_) &&
        !(span < kCloseRunSpan && nextStartsNear(shard, close_gap_)))
      break;
  }
  return !queue.empty();
}

// The caller must hold the mutex. A group out of range gets the queue whose front shard has the
// lowest number, or queue 0 when all are empty.
bool ShardScheduler::getShardLocked(Shard& out, int32_t group) {
  int32_t chosen = group;
  if (group < 0 || group >= group_count_) {
    chosen = 0;
    int32_t lowest = 0;
    bool found = false;
    for (int32_t g = 0; g < group_count_; ++g) {
      if (queues_[g].empty()) continue;
      if (!found || queues_[g].front().shard_number < lowest) {
        found = true;
        chosen = g;
        lowest = queues_[g].front().shard_number;
      }
    }
  }
  std::vector<Shard>& queue = queues_[chosen];
  if (queue.empty()) fillGroup(queue);
  if (!queue.empty()) {
    out = queue.front();
    queue.erase(queue.begin());
    return true;
  }

  std::vector<int32_t> candidates;
  for (int32_t g = 0; g < group_count_; ++g)
    if (!queues_[g].empty()) candidates.push_back(g);
  if (candidates.empty()) return false;
  int32_t victim = candidates[0];
  if (inter_policy_ == kStealRandom) {
    victim = candidates[nrand48(random_state_) % candidates.size()];
  } else {
    for (int32_t g : candidates) {
      size_t have = queues_[g].size(), best = queues_[victim].size();
      // Strict comparison leaves ties with the lowest group.
      if (inter_policy_ == kStealLeast ? have < best : have > best) victim = g;
    }
  }
  std::vector<Shard>& from = queues_[victim];
  size_t pick = 0;
  if (intra_policy_ == kStealLast) pick = from.size() - 1;
  else if (intra_policy_ == kStealRandom) pick = nrand48(random_state_) % from.size();
  out = from[pick];
  from.erase(from.begin() + static_cast<std::ptrdiff_t>(pick));
  return true;
}
