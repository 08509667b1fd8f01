#include "driver/sharder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <tuple>

#include "base/env_tunables.h"
#include "driver/driver_settings.h"

namespace {

const char* const kChr1 = "chr1";
const char* const kChr2 = "chr2";
const char* const kNoCoor = "NO_COOR";

struct R {
  const char* contig;
  uint32_t begin, end;
};

std::vector<TraversalRange> makeRanges(std::initializer_list<R> list) {
  std::vector<TraversalRange> ranges;
  for (const R& r : list) {
    TraversalRange t;
    t.contig = r.contig;
    t.begin = r.begin;
    t.end = r.end;
    t.range_index = static_cast<int32_t>(ranges.size());
    ranges.push_back(t);
  }
  return ranges;
}

DriverSettings settings(int threads, uint32_t shard_size) {
  DriverSettings s;
  s.thread_count = threads;
  s.shard_size = shard_size;
  s.group_span_limit = 1;
  return s;
}

using Cut = std::tuple<std::string, uint32_t, uint32_t, int32_t>;  // contig, begin, end, number

Cut cut(const Shard& s) { return {s.contig, s.begin, s.end, s.shard_number}; }

// Every shard, in generation order, as one walker sees them.
std::vector<Cut> drain(Sharder& sharder, int32_t group = 0) {
  std::vector<Cut> out;
  for (Shard s; sharder.getShard(s, group);) out.push_back(cut(s));
  return out;
}

class SharderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = driverProgress;
    driverProgress = 0;
  }
  void TearDown() override { driverProgress = saved_; }
  int32_t saved_ = 1;
};

TEST_F(SharderTest, CutsRangesIntoNumberedShards) {
  struct Case {
    const char* what;
    std::vector<TraversalRange> ranges;
    uint32_t size;
    std::vector<Cut> expected;
  };
  const uint32_t top = 4294967000u;
  Case cases[] = {
      {"two and a half shards",
       makeRanges({{kChr1, 0, 2500}}),
       1000,
       {{"chr1", 0, 1000, 0}, {"chr1", 1000, 2000, 1}, {"chr1", 2000, 2500, 2}}},
      {"unplaced ranges first, regular numbering after them",
       makeRanges({{kChr1, 0, 1500}, {kChr2, 100, 900}, {kNoCoor, 0, 0}}),
       1000,
       {{"NO_COOR", 0, 0, 0}, {"chr1", 0, 1000, 1}, {"chr1", 1000, 1500, 2}, {"chr2", 100, 900, 3}}},
      {"only unplaced reads", makeRanges({{kNoCoor, 0, 0}}), 1000, {{"NO_COOR", 0, 0, 0}}},
      {"empty range still yields one shard",
       makeRanges({{kChr1, 700, 700}, {kChr2, 0, 10}}),
       1000,
       {{"chr1", 700, 700, 0}, {"chr2", 0, 10, 1}}},
      {"no wrap near the top of the coordinate space",
       makeRanges({{kChr1, top, 4294967295u}}),
       1000000,
       {{"chr1", top, 4294967295u, 0}}},
      {"shard size near 2^32",
       makeRanges({{kChr1, 10, 3000}}),
       4294967295u,
       {{"chr1", 10, 3000, 0}}},
  };
  for (Case& c : cases) {
    Sharder sharder(c.ranges, settings(1, c.size));
    EXPECT_EQ(drain(sharder), c.expected) << c.what;
  }
  Sharder none({}, settings(2, 1000));
  EXPECT_TRUE(drain(none).empty());
  std::vector<ShardResults> taken;
  EXPECT_FALSE(none.take(taken));  // nothing to merge: the merger ends at once
}

TEST_F(SharderTest, RefillsAreBoundedBySpanAndContigCount) {
  auto ranges = makeRanges({{kChr1, 0, 5000000}, {kChr2, 0, 5000000}});
  DriverSettings s = settings(2, 1000000);
  s.group_span_limit = 3000000;
  {
    Sharder sharder(ranges, s);
    Shard out;
    ASSERT_TRUE(sharder.getShard(out, 0));  // group 0 refills with shards 0..2
    ASSERT_TRUE(sharder.getShard(out, 1));  // group 1 refills with 3..5
    EXPECT_EQ(out.shard_number, 3);
    ASSERT_TRUE(sharder.getShard(out, 0));
    EXPECT_EQ(out.shard_number, 1);
  }
  s.group_span_limit = 100000000;
  s.group_contig_limit = 2;
  {
    // Two contigs reached at chr2's first shard: the batch ends there.
    Sharder sharder(ranges, s);
    Shard out;
    ASSERT_TRUE(sharder.getShard(out, 0));
    ASSERT_TRUE(sharder.getShard(out, 1));
    EXPECT_EQ(cut(out), Cut("chr2", 1000000, 2000000, 6));
  }
  s.group_contig_limit = 1;
  {
    Sharder sharder(ranges, s);
    Shard out;
    ASSERT_TRUE(sharder.getShard(out, 0));  // one contig reached at once
    ASSERT_TRUE(sharder.getShard(out, 1));
    EXPECT_EQ(out.shard_number, 1);
  }
}

TEST_F(SharderTest, IdleGroupStealsByPolicy) {
  // Group 0 takes all five shards in one refill; group 1 finds the
  // generator exhausted and steals.
  auto ranges = makeRanges({{kChr1, 0, 5000}});
  struct Case {
    int32_t intra;
    int32_t expected;
  } cases[] = {{kStealFirst, 1}, {kStealLast, 4}};
  for (const Case& c : cases) {
    DriverSettings s = settings(2, 1000);
    s.group_span_limit = 1000000;
    s.inter_steal_policy = kStealMost;
    s.intra_steal_policy = c.intra;
    Sharder sharder(ranges, s);
    Shard out;
    ASSERT_TRUE(sharder.getShard(out, 0));
    EXPECT_EQ(out.shard_number, 0);
    ASSERT_TRUE(sharder.getShard(out, 1));
    EXPECT_EQ(out.shard_number, c.expected) << "intra policy " << c.intra;
  }
  // Inter policy. Span limit 4000: group 0 refills with shards 0..3 of
  // chr1 [0,2000) and chr2 [0,2000) and keeps 1..3; group 1 gets 4, 5 and
  // keeps 5; group 2 finds the generator exhausted and steals the first
  // shard of the shortest or the longest queue.
  struct InterCase {
    int32_t inter;
    int32_t expected;
  } inter_cases[] = {{kStealLeast, 5}, {kStealMost, 1}};
  for (const InterCase& c : inter_cases) {
    DriverSettings s = settings(3, 1000);
    s.group_span_limit = 4000;
    s.inter_steal_policy = c.inter;
    s.intra_steal_policy = kStealFirst;
    Sharder sharder(makeRanges({{kChr1, 0, 2000}, {kChr2, 0, 4000}}), s);
    Shard out;
    ASSERT_TRUE(sharder.getShard(out, 0));
    ASSERT_TRUE(sharder.getShard(out, 1));
    EXPECT_EQ(out.shard_number, 4);
    ASSERT_TRUE(sharder.getShard(out, 2));
    EXPECT_EQ(out.shard_number, c.expected) << "inter policy " << c.inter;
  }
}

// A batch past its span limit goes on into the next ranges while each
// starts within the read cache's read-on distance of the shard before, on
// the same contig, and the batch spans less than kCloseRunSpan. Each case
// lists getShard calls of two groups in turn and the shard each returns: a
// group refills when its queue is empty and steals once the generator is.
TEST_F(SharderTest, BatchTakesTheCloseRangesThatFollow) {
  const uint32_t gap = static_cast<uint32_t>(startup_env_tunables().min_skip_dist);
  ASSERT_GT(gap, 1u);
  const uint32_t run = static_cast<uint32_t>(kCloseRunSpan);
  using Call = std::pair<int32_t, int32_t>;  // group, shard number returned
  struct Case {
    const char* what;
    std::vector<TraversalRange> ranges;
    uint32_t size;
    std::vector<Call> calls;
  };
  Case cases[] = {
      {"two close intervals, a far third",
       makeRanges({{kChr1, 0, 5000}, {kChr1, 7000, 9000}, {kChr1, 9000 + gap, 12000 + gap}}),
       1000000, {{0, 0}, {1, 2}, {0, 1}}},
      {"a gap one short of the read-on distance",
       makeRanges({{kChr1, 0, 1000}, {kChr1, 1000 + gap - 1, 2000 + gap}, {kChr1, 100000, 101000}}),
       1000000, {{0, 0}, {1, 2}, {0, 1}}},
      {"a gap of the read-on distance",
       makeRanges({{kChr1, 0, 1000}, {kChr1, 1000 + gap, 2000 + gap}, {kChr1, 100000, 101000}}),
       1000000, {{0, 0}, {1, 1}, {0, 2}}},
      {"another contig",
       makeRanges({{kChr1, 0, 1000}, {kChr2, 1000, 2000}, {kChr2, 100000, 101000}}), 1000000,
       {{0, 0}, {1, 1}}},
      {"up to the run span",
       makeRanges({{kChr1, 0, run - 2}, {kChr1, run - 1, run + 500}, {kChr1, run + 600, run + 700}}),
       1000000, {{0, 0}, {1, 2}, {0, 1}}},
      {"shards inside one range: one a batch",
       makeRanges({{kChr1, 0, 3000}, {kChr1, 3000, 4000}}), 1000, {{0, 0}, {1, 1}, {0, 2}}},
      {"a range's last shard runs on into the next range",
       makeRanges({{kChr1, 0, 1500}, {kChr1, 1600, 2000}, {kChr1, 60000, 61000}}), 1000,
       {{0, 0}, {1, 1}, {0, 3}, {0, 2}}},
  };
  for (const Case& c : cases) {
    Sharder sharder(c.ranges, settings(2, c.size));
    for (size_t i = 0; i < c.calls.size(); ++i) {
      Shard out;
      const bool got = sharder.getShard(out, c.calls[i].first);
      EXPECT_EQ(got ? out.shard_number : -1, c.calls[i].second) << c.what << ", call " << i;
    }
  }
}

// Walkers on real threads, shuffled shard times, a merger collecting the
// merge order: the order must be the genome order for every thread count,
// steal policy and capacity, and the run must end.
TEST_F(SharderTest, MergeOrderIndependentOfThreadsPoliciesAndCapacity) {
  auto ranges = makeRanges({{kChr1, 0, 23000}, {kChr2, 500, 9000}, {kChr1, 30000, 30000},
                            {kNoCoor, 0, 0}});
  std::vector<Cut> expected;
  {
    Sharder serial(ranges, settings(1, 1000));
    expected = drain(serial);
    // Genome order: range order, the unplaced shard (number 0) last.
    std::rotate(expected.begin(), expected.begin() + 1, expected.end());
  }
  std::atomic<bool> finished{false};
  std::thread watchdog([&finished] {
    for (int i = 0; i < 600 && !finished; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) {
      fprintf(stderr, "scheduler deadlock\n");
      std::abort();
    }
  });
  struct Config {
    int threads;
    int32_t inter, intra;
    uint32_t capacity;
    int64_t memory;
    int32_t span;
  };
  std::vector<Config> configs;
  for (int threads : {1, 2, 8})
    for (int32_t inter : {kStealLeast, kStealMost, kStealRandom})
      for (int32_t intra : {kStealFirst, kStealLast, kStealRandom})
        configs.push_back({threads, inter, intra, 1000000, 6442450944, 1});
  // A lone walker never waits, whatever the capacity.
  configs.push_back({1, kStealRandom, kStealLast, 1, 1, 1});
  for (int threads : {2, 3, 8}) {
    configs.push_back({threads, kStealRandom, kStealLast, 1, 1, 1});
    configs.push_back({threads, kStealMost, kStealRandom, 1, 1000000, 5000});
    configs.push_back({threads, kStealRandom, kStealRandom, 2, 1, 3000});
  }
  for (const Config& c : configs) {
    DriverSettings s = settings(c.threads, 1000);
    s.inter_steal_policy = c.inter;
    s.intra_steal_policy = c.intra;
    s.result_capacity = c.capacity;
    s.memory_capacity = c.memory;
    s.group_span_limit = c.span;
    Sharder sharder(ranges, s);
    std::vector<Cut> merged;
    std::thread merger([&] {
      std::vector<ShardResults> taken;
      while (sharder.take(taken)) {
        for (ShardResults& e : taken) {
          merged.push_back(cut(e.shard));
          sharder.release(e.results.size() * 100);
        }
        taken.clear();
      }
    });
    std::vector<std::thread> walkers;
    for (int t = 0; t < c.threads; ++t) {
      walkers.emplace_back([&sharder, t] {
        std::minstd_rand rng(t + 1);
        for (Shard s; sharder.getShard(s, t);) {
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
          struct Sized : Algo::Result {
            uint64_t size() const override { return 100; }
          };
          std::vector<std::unique_ptr<Algo::Result>> results;
          results.emplace_back(new Sized);
          sharder.publish(s, std::move(results), 0, 0);
        }
      });
    }
    for (auto& w : walkers) w.join();
    merger.join();
    EXPECT_EQ(merged, expected) << c.threads << " threads, policies " << c.inter << "/"
                                << c.intra << ", capacity " << c.capacity << "/" << c.memory;
  }
  finished = true;
  watchdog.join();
}

// Capacity 1 (low-water mark 0): a walker ahead of the frontier waits until
// the merger has emptied the map; the walker at the frontier never waits.
TEST_F(SharderTest, BackPressureHoldsWalkersAheadOfTheFrontier) {
  DriverSettings s = settings(3, 1000);
  s.result_capacity = 1;
  Sharder sharder(makeRanges({{kChr1, 0, 3000}}), s);
  Shard shards[3];
  for (int t = 0; t < 3; ++t) ASSERT_TRUE(sharder.getShard(shards[t], t));
  ASSERT_EQ(shards[2].shard_number, 2);

  sharder.publish(shards[1], {}, 0, 0);  // one result held: no wait
  std::atomic<bool> released{false};
  std::thread ahead([&] {
    sharder.publish(shards[2], {}, 0, 0);  // two held, ahead of shard 0
    released = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(released);
  sharder.publish(shards[0], {}, 0, 0);  // the frontier shard: never waits
  EXPECT_FALSE(released);

  std::vector<ShardResults> taken;
  ASSERT_TRUE(sharder.take(taken));
  ASSERT_EQ(taken.size(), 3u);
  for (size_t i = 0; i < taken.size(); ++i) sharder.release(0);
  ahead.join();
  EXPECT_TRUE(released);
  taken.clear();
  EXPECT_FALSE(sharder.take(taken));
}

}  // namespace
