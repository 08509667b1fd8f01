#pragma once
// ShardScheduler: one queue of pending shards per traverse group (one group
// per walker thread). A group refills its own queue from the generator in
// batches bounded by a span and a contig count; an idle group steals from
// the others. Generation itself is left to the derived class.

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
};

// The contig name of the pseudo-contig of unplaced reads.
bool isNoCoorContig(const char* contig);
