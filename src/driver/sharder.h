#pragma once
// Sharder: the run's shard scheduler. Cuts the traversal ranges into
// shards, hands them to the walkers through the traverse groups, keeps the
// finished shards' results until the merge frontier (the point before which
// every shard is finished) passes them, and holds back walkers that run too
// far ahead of it. All state is guarded by ShardScheduler::mutex.
//
// Unplaced-read ranges ("NO_COOR") at the end of the range list are
// generated first, so they get the lowest shard numbers and start early,
// but they are merged last, in range order.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "driver/shard_scheduler.h"

// A traversal range has the shape of a shard: contig, begin, end, its own
// position in the range vector as range index, shard number 0, and the
// traversal interval it was cut from.
using TraversalRange = Shard;

// One finished shard and its results, one per algo in algo order (a null
// result is allowed).
struct ShardResults {
  Shard shard;
  std::vector<std::unique_ptr<Algo::Result>> results;
};

class Sharder : public ShardScheduler {
 public:
  // `ranges` is copied; the settings give shard size, groups, policies and
  // capacities. Neither is kept.
  Sharder(const std::vector<TraversalRange>& ranges, const DriverSettings& settings);
  ~Sharder() override;

  // Called by walkers without the mutex. When fewer than two walkers are
  // active the oldest queued shard is handed out, so the frontier moves.
  bool getShard(Shard& out, int32_t thread_index) override;
  bool nextShard(Shard& out) override;
  bool nextStartsNear(const Shard& last, uint32_t gap) const override;

  // A walker's publish-and-wait step: takes the mutex, records the shard's
  // CPU time (microseconds) and progress, stores the results and moves the
  // frontier, then blocks while this walker is too far ahead and the
  // finished results exceed the count or memory capacity.
  void publish(const Shard& shard, std::vector<std::unique_ptr<Algo::Result>> results,
               uint64_t user_us, uint64_t sys_us);

  // The merger's take step: blocks until results are mergeable, moves them
  // into `out` in genome order and returns true; returns false once every
  // shard has been generated and merged.
  bool take(std::vector<ShardResults>& out);
  // After the merger is done with one taken entry of `bytes` total size.
  void release(uint64_t bytes);

  // Sum of end minus begin over the ranges that hold bases.
  uint64_t totalBases() const { return total_bases_; }

 private:
  using ResultKey = std::pair<int32_t, int32_t>;  // range index, shard number

  bool mergeableLocked(const ResultKey& key) const;
  // Moves the frontier past the shard at `from` and the finished shards
  // right behind it; returns true (the frontier moved).
  bool advanceFrontierLocked(std::map<ResultKey, ShardResults>::iterator from);
  void progressLocked(const Shard& shard);

  std::vector<TraversalRange> ranges_;
  uint32_t shard_size_;
  uint32_t result_capacity_;
  uint32_t count_bound_;
  int64_t count_low_water_;  // 80% of a capacity up to 2^32 - 1
  uint64_t total_bases_ = 0;
  uint64_t bases_done_ = 0;
  int64_t memory_in_use_ = 0;
  int64_t memory_capacity_;
  int64_t memory_bound_;
  int64_t memory_low_water_;
  int32_t generator_range_ = -1;
  int32_t second_pass_end_ = 0;
  int32_t pass_end_ = 0;
  int32_t open_range_ = -1;
  int32_t next_shard_number_ = 0;
  uint32_t next_position_ = 0;
  int32_t frontier_range_ = -1;
  int32_t frontier_shard_ = 0;
  std::vector<std::pair<int32_t, int32_t>> range_shard_numbers_;
  std::vector<int32_t> rank_;
  std::map<ResultKey, ShardResults> results_;
  std::condition_variable result_ready_;
  std::condition_variable capacity_;
  int32_t active_workers_;
  uint64_t user_us_ = 0;
  uint64_t sys_us_ = 0;
  double start_time_;
};
