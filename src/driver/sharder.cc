/*
 * Cuts ranges into numbered shards and tracks which of them may be merged. Walkers alternate
 * getShard, fed by nextShard through the base class's queues, with publish, which parks results in
 * results_ and may block. The merger loops over take, then calls release for each entry. The two
 * sides meet at the frontier (frontier_range_, frontier_shard_): publish advances it and take
 * hands out what lies behind it. result_ready_ wakes the merger, capacity_ the blocked walkers.
 * Methods named Locked, nextShard and nextStartsNear expect the inherited mutex to be held.
 */
#include "driver/sharder.h"

#include <cstdio>
#include <cstring>

#include "base/sysutil.h"
#include "driver/driver_settings.h"
#include "driver/progress_line.h"

// The shard size is at least 1 because a step of 0 would make nextShard repeat one position
// forever. In range_shard_numbers_, -1 marks a range whose last shard has not been generated.
Sharder::Sharder(const std::vector<TraversalRange>& ranges, const DriverSettings& s)
    : ShardScheduler(s),
      ranges_(ranges),
      shard_size_(s.shard_size > 0 ? s.shard_size : 1),
      result_capacity_(s.result_capacity),
      count_bound_(s.result_capacity),
      count_low_water_(static_cast<int64_t>(s.result_capacity * 0.8)),
      memory_capacity_(s.memory_capacity),
      memory_bound_(s.memory_capacity),
      memory_low_water_(static_cast<int64_t>(s.memory_capacity * 0.8)),
      range_shard_numbers_(ranges.size(), {0, -1}),
      active_workers_(group_count_),
      start_time_(wall_time()) {
  int32_t max_index = -1;
  for (const TraversalRange& r : ranges_) max_index = std::max(max_index, r.range_index);
  // Maps a range index to its position in ranges_, the order the frontier follows; -1 marks an
  // index no range has.
  rank_.assign(static_cast<size_t>(max_index + 1), -1);
  for (size_t i = 0; i < ranges_.size(); ++i)
    if (ranges_[i].range_index >= 0) rank_[ranges_[i].range_index] = static_cast<int32_t>(i);
  for (const TraversalRange& r : ranges_)
    if (r.begin < r.end) total_bases_ += r.end - r.begin;
  if (ranges_.empty()) return;

  int32_t n = static_cast<int32_t>(ranges_.size());
  int32_t k = n;
  while (k > 0 && isNoCoorContig(ranges_[k - 1].contig)) --k;
  int32_t start = 0;
  pass_end_ = n;
  if (k < n) {
    // Unplaced reads first: they are slow to collect and wait for nothing.
    start = k;
    second_pass_end_ = k;
    // While regular ranges are still to come, -1 stands for their unknown first number: it matches
    // no shard and keeps publish from blocking.
    frontier_shard_ = k > 0 ? -1 : 0;
  }
  generator_range_ = start;
  open_range_ = start;
  next_position_ = ranges_[start].begin;
  frontier_range_ = rank_[ranges_[0].range_index];
}

Sharder::~Sharder() = default;

bool Sharder::getShard(Shard& out, int32_t thread_index) {
  std::lock_guard<std::mutex> lock(mutex);
  // The count includes the caller but not walkers inside publish, so below two means every other
  // walker is in there.
  return getShardLocked(out, active_workers_ < 2 ? -1 : thread_index);
}

bool Sharder::nextShard(Shard& out) {
  if (generator_range_ < 0) return false;
  const TraversalRange& range = ranges_[generator_range_];
  out.contig = range.contig;
  out.range_index = range.range_index;
  out.range = range.range;
  out.begin = next_position_;
  // 64-bit, so a shard near the top of the coordinate space cannot wrap
  // around and restart the range.
  uint64_t next = static_cast<uint64_t>(next_position_) + shard_size_;
  out.shard_number = next_shard_number_++;
  // With shard size 100, a range 0-250 gives 0-100, 100-200 and 200-250. An empty range such as
  // 0-0 fails this test at once and still yields one shard, so unplaced reads get theirs.
  if (next < range.end) {
    out.end = next_position_ = static_cast<uint32_t>(next);
    return true;
  }
  out.end = range.end;

  int32_t g = generator_range_ + 1;
  auto openRange = [this](int32_t r) {
    // Both numbers are recorded while the old range's last shard is being handed out, before it
    // can be published and bring the frontier to this boundary.
    range_shard_numbers_[open_range_].second = next_shard_number_;
    range_shard_numbers_[r].first = next_shard_number_;
    open_range_ = r;
  };
  if (g < pass_end_) {
    generator_range_ = g;
    next_position_ = ranges_[g].begin;
    openRange(g);
  } else if (second_pass_end_ > 0) {
    // Example: regular ranges 0 and 1, unplaced range 2. Range 2 yields shard 0, then generation
    // restarts at range 0 with shard 1 and the frontier is placed there.
    pass_end_ = second_pass_end_;
    second_pass_end_ = 0;
    generator_range_ = 0;
    next_position_ = ranges_[0].begin;
    if (open_range_ != 0) openRange(0);
    frontier_range_ = rank_[ranges_[0].range_index];
    frontier_shard_ = range_shard_numbers_[0].first;
  } else {
    generator_range_ = -1;
    range_shard_numbers_[open_range_].second = next_shard_number_;
    result_ready_.notify_one();
  }
  return true;
}

bool Sharder::nextStartsNear(const Shard& last, uint32_t gap) const {
  if (generator_range_ < 0) return false;
  const TraversalRange& next = ranges_[generator_range_];
  // Past the first shard of its range, the generator is inside a range.
  if (next.range_index == last.range_index || next_position_ != next.begin) return false;
  if (!next.contig || !last.contig || std::strcmp(next.contig, last.contig) != 0) return false;
  return next.begin >= last.end && next.begin - last.end < gap;
}

bool Sharder::advanceFrontierLocked(std::map<ResultKey, ShardResults>::iterator it) {
  auto step = [this] {
    ++frontier_shard_;
    // The end number is exclusive and stays -1 while the generator is inside the range, so the
    // frontier cannot leave a range that may still grow.
    if (frontier_shard_ != range_shard_numbers_[frontier_range_].second) return;
    ++frontier_range_;
    if (frontier_range_ >= static_cast<int32_t>(ranges_.size())) {
      frontier_range_ = -1;
      return;
    }
    frontier_shard_ = range_shard_numbers_[frontier_range_].first;
  };
  step();
  for (++it; it != results_.end() && frontier_range_ >= 0; ++it) {
    int32_t rank = rank_[it->first.first];
    int32_t number = it->first.second;
    if (rank < frontier_range_ || (rank == frontier_range_ && number < frontier_shard_)) continue;
    // Shards beyond the first gap wait for a later call: with 6, 7 and 9 stored, publishing 5
    // moves the frontier to 8.
    if (rank != frontier_range_ || number != frontier_shard_) break;
    step();
  }
  return true;
}

void Sharder::progressLocked(const Shard& shard) {
  int32_t old_step = total_bases_ ? static_cast<int32_t>(bases_done_ * 100 / total_bases_ / 5) : 20;
  if (shard.begin < shard.end) bases_done_ += shard.end - shard.begin;
  int32_t pct = total_bases_ ? static_cast<int32_t>(bases_done_ * 100 / total_bases_) : 100;
  // Prints only on entering a new 5% step: 9% to 10% prints, 10% to 14% does not.
  if (old_step >= pct / 5) return;
  double elapsed = wall_time() - start_time_;
  double remaining = pct > 0 ? (100 - pct) * elapsed / pct : 0;
  char line[1024];
  // The position is unsigned: contigs may be longer than 2^31 bases.
  snprintf(line, sizeof line,
           "progress %d%% @%s:%u, elapsed %.1fs, est remaining %.1fs, peak mem %dMB, user %.1fs, "
           "sys %.1fs, output queue size %d\n",
           pct, shard.contig, shard.begin + 1, elapsed, remaining,
           static_cast<int>(peak_rss() / 1048576), user_us_ / 1e6, sys_us_ / 1e6,
           static_cast<int>(results_.size()));
  writeProgressText(line);
}

void Sharder::publish(const Shard& shard, std::vector<std::unique_ptr<Algo::Result>> results,
                      uint64_t user_us, uint64_t sys_us) {
  std::unique_lock<std::mutex> lock(mutex);
  --active_workers_;
  for (const auto& r : results)
    if (r) memory_in_use_ += static_cast<int64_t>(r->size());
  user_us_ += user_us;
  sys_us_ += sys_us;
  if (driverProgress != 0) progressLocked(shard);

  ResultKey key{shard.range_index, shard.shard_number};
  auto it = results_.insert_or_assign(key, ShardResults{shard, std::move(results)}).first;
  bool moved = shard.range_index >= 0 && shard.range_index < static_cast<int32_t>(rank_.size()) &&
               frontier_range_ >= 0 && rank_[shard.range_index] == frontier_range_ &&
               shard.shard_number == frontier_shard_ && advanceFrontierLocked(it);

  // A walker at or behind the frontier never waits, nor does the last
  // active one: either would stop the merge.
  while (active_workers_ > 0 && frontier_shard_ >= 0 && frontier_shard_ < shard.shard_number &&
         (results_.size() > count_bound_ || memory_in_use_ > memory_bound_)) {
    if (moved) {
      result_ready_.notify_one();  // the merger must run for this wait to end
      moved = false;
    }
    capacity_.wait(lock);
  }
  ++active_workers_;
  lock.unlock();
  // Woken after the unlock, the merger finds the mutex free instead of
  // blocking on it at once; it checks its condition under the mutex, so
  // the wake-up cannot be lost.
  if (moved) result_ready_.notify_one();
}

bool Sharder::mergeableLocked(const ResultKey& key) const {
  if (frontier_range_ < 0) return true;
  int32_t rank = rank_[key.first];
  return rank < frontier_range_ || (rank == frontier_range_ && key.second < frontier_shard_);
}

bool Sharder::take(std::vector<ShardResults>& out) {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    while (!results_.empty() && mergeableLocked(results_.begin()->first)) {
      // The result count drops here, but the bytes stay in memory_in_use_ until the merger calls
      // release.
      out.push_back(std::move(results_.begin()->second));
      results_.erase(results_.begin());
    }
    if (!out.empty()) return true;
    if (generator_range_ < 0 && frontier_range_ < 0) return false;
    result_ready_.wait(lock);
  }
}

void Sharder::release(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  memory_in_use_ -= static_cast<int64_t>(bytes);
  // Both low-water marks must be met. With a capacity of 100, walkers blocked at 101 results are
  // woken at 80 or fewer, not for each freed entry.
  if (static_cast<int64_t>(results_.size()) <= count_low_water_ &&
      memory_in_use_ <= memory_low_water_)
    capacity_.notify_all();
}
