#pragma once
// ShardScheduler: one queue of pending shards per traverse group (one group
// per walker thread). A group refills its own queue from the generator in
// batches bounded by a span and a contig count; an idle group steals from
// the others. Generation itself is left to the derived class.
//
// A batch that reached its span limit still takes the shards of the next
// ranges while they start close behind it on the same contig, up to
// kCloseRunSpan bases: a walker then reads on through the short gap
// between two intervals instead of seeking back to the index's tile start
// for the next one and decoding again what the previous walker decoded.
// Which walker takes a shard never changes the shard or its output.

#include <cstdint>
#include <mutex>
#include <vector>

#include "algo/algo_context.h"

struct DriverSettings;

class ShardScheduler {
 public:
  // Group count = the settings' thread count; limits and steal policies
  // are copied from the settings.
  explicit ShardScheduler(const DriverSettings& settings);
  virtual ~ShardScheduler();

  // Takes the mutex. A negative group picks the queue whose first shard
  // has the lowest number. False when no queue holds a shard and the
  // generator is exhausted.
  virtual bool getShard(Shard& out, int32_t group);
  // The generator; called with the mutex held. False once exhausted.
  virtual bool nextShard(Shard& out) = 0;
  // True when the generator's next shard is the first of another range on
  // `last`'s contig and starts less than `gap` bases after `last` ends;
  // false here. Called with the mutex held; generates nothing.
  virtual bool nextStartsNear(const Shard& last, uint32_t gap) const;
  // Replaces the queue's content with the next batch from nextShard.
  // Mutex held. True when the queue holds a shard afterwards.
  virtual bool fillGroup(std::vector<Shard>& queue);

  std::mutex mutex;  // guards this object and every derived field

 protected:
  // getShard's body; the caller holds the mutex.
  bool getShardLocked(Shard& out, int32_t group);

  std::vector<std::vector<Shard>> queues_;
  unsigned short random_state_[3] = {7919, 0, 0};
  int32_t group_count_;
  int32_t span_limit_;
  int32_t contig_limit_;
  int32_t inter_policy_;
  int32_t intra_policy_;
  // The distance a read cache reads on through rather than seeking.
  uint32_t close_gap_;
};

// The span (first shard's begin to last shard's end) up to which a batch
// goes on taking the close ranges that follow it.
inline constexpr uint64_t kCloseRunSpan = 32768;

// The contig name of the pseudo-contig of unplaced reads.
bool isNoCoorContig(const char* contig);
