#include "base/coop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/profile.h"

namespace {

using namespace std::chrono_literals;

bool ready(std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; }

// Runs `fn` as if from inside a pool task one level deeper.
void at_level_one(const std::function<void()>& fn) {
  thread_coop::task_type t(fn);
  thread_coop::run_nested(t);
}

TEST(ThreadCoop, DequeueTimeouts) {
  thread_coop pool;
  thread_coop::task_type slot;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.dequeue(slot, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.dequeue(slot, 30));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
}

TEST(ThreadCoop, SubmitRunsAndKeepsExceptionInFuture) {
  thread_coop pool;
  int ran = 0;
  std::future<void> ok = pool.submit([&] { ++ran; });
  std::future<void> bad = pool.submit([] { throw std::runtime_error("kept"); });
  thread_coop::task_type slot;
  while (pool.dequeue(slot, 0)) thread_coop::run_nested(slot);
  EXPECT_EQ(ran, 1);
  ok.get();
  EXPECT_THROW(bad.get(), std::runtime_error);
}

TEST(ThreadCoop, DeeperThreadNeverTakesShallowerWork) {
  thread_coop pool;
  std::future<void> shallow = pool.submit([] {});
  bool took = true;
  at_level_one([&] {
    thread_coop::task_type slot;
    took = pool.dequeue(slot, 0);
  });
  EXPECT_FALSE(took);
  thread_coop::task_type slot;
  EXPECT_TRUE(pool.dequeue(slot, 0));
}

TEST(ThreadCoop, NestedSubmissionIsTakenFirst) {
  thread_coop pool;
  std::vector<std::string> order;
  std::future<void> nested;
  auto a = pool.submit([&] {
    order.push_back("a");
    EXPECT_EQ(thread_coop::nesting_level(), 1);
    nested = pool.submit([&] { order.push_back("nested"); });
  });
  auto b = pool.submit([&] { order.push_back("b"); });
  thread_coop::task_type slot;
  while (pool.dequeue(slot, 0)) thread_coop::run_nested(slot);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "nested", "b"}));
  EXPECT_EQ(thread_coop::nesting_level(), 0);
}

TEST(ThreadCoop, SubmitBeyondDeepestLevelIsRejected) {
  thread_coop pool;
  std::function<void(int)> descend = [&](int depth) {
    if (depth == thread_coop::kLevels) {
      EXPECT_THROW(pool.submit([] {}), std::logic_error);
      return;
    }
    at_level_one([&] { descend(depth + 1); });
  };
  descend(0);
}

TEST(ThreadCoop, DestroyedPoolBreaksQueuedPromises) {
  std::future<void> f;
  {
    thread_coop pool;
    f = pool.submit([] {});
  }
  try {
    f.get();
    FAIL() << "expected broken promise";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST(ThreadCoop, LateTaskRunsBeforeJoinReturns) {
  profile_counter* idle = profile_get("ctest_idle");
  uint64_t idle_before = idle->calls.load();
  thread_coop pool(idle);
  coop_run_flag = 1;
  for (int i = 0; i < 3; ++i) pool.add_thread([&] { serve_while_running(pool); });
  std::future<void> early = pool.submit([] {});
  early.get();
  coop_run_flag = 0;
  std::this_thread::sleep_for(20ms);
  std::atomic<int> late{0};
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 20; ++i)
    futures.push_back(pool.submit([&] {
      std::this_thread::sleep_for(1ms);
      ++late;
    }));
  pool.join();
  EXPECT_EQ(late.load(), 20);
  for (auto& f : futures) EXPECT_TRUE(ready(f));
  EXPECT_GT(idle->calls.load(), idle_before);
}

TEST(ThreadCoop, TasksWaitingOnSubTasksRunThemThemselves) {
  // Every outer task fans out and then drains the pool while it waits; with
  // two threads and many outer tasks this only finishes if waiters can run
  // their own sub-tasks.
  thread_coop pool;
  coop_run_flag = 1;
  for (int i = 0; i < 2; ++i) pool.add_thread([&] { serve_while_running(pool); });
  std::atomic<int> leaves{0};
  std::vector<std::future<void>> outer;
  for (int i = 0; i < 40; ++i)
    outer.push_back(pool.submit([&] {
      std::vector<std::future<void>> subs;
      for (int j = 0; j < 25; ++j) subs.push_back(pool.submit([&] { ++leaves; }));
      thread_coop::task_type slot;
      for (auto& f : subs)
        while (!ready(f))
          if (pool.dequeue(slot, 10)) thread_coop::run_nested(slot);
    }));
  for (auto& f : outer) f.get();
  coop_run_flag = 0;
  pool.join();
  EXPECT_EQ(leaves.load(), 40 * 25);
}

TEST(ThreadCoop, TaskGroupOutlivesNoneOfItsTasks) {
  // Owners that fail while their tasks still run, on a pool with threads
  // and on one without (the owner then runs the queued tasks itself).
  for (int threads : {0, 3}) {
    SCOPED_TRACE(threads);
    thread_coop pool;
    coop_run_flag = 1;
    for (int i = 0; i < threads; ++i) pool.add_thread([&] { serve_while_running(pool); });
    std::atomic<int> finished{0};
    std::vector<std::future<void>> futures;
    try {
      coop_task_group group(&pool);
      for (int i = 0; i < 12; ++i)
        futures.push_back(group.submit([&finished, i] {
          std::this_thread::sleep_for(2ms);
          if (i == 5) throw std::runtime_error("task failed");
          ++finished;
        }));
      throw std::runtime_error("owner failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(finished.load(), 11);
    for (auto& f : futures) EXPECT_TRUE(ready(f));
    if (ready(futures[5])) {
      EXPECT_THROW(futures[5].get(), std::runtime_error);
    }
    coop_run_flag = 0;
    pool.join();
  }
}

// Every run is called once with its own bounds, which tile [0, count) in
// order; on a pool with threads, without threads (the caller runs the
// queued runs itself) and without a pool.
TEST(ParallelChunks, RunsEachChunkOnce) {
  struct Case {
    size_t count, chunk;
    std::vector<std::pair<size_t, size_t>> runs;
  } cases[] = {
      {0, 4, {}},
      {0, 0, {}},
      {1, 4, {{0, 1}}},
      {4, 4, {{0, 4}}},
      {5, 4, {{0, 4}, {4, 5}}},
      {9, 3, {{0, 3}, {3, 6}, {6, 9}}},
      {7, 0, {{0, 7}}},
      {3, 1, {{0, 1}, {1, 2}, {2, 3}}},
  };
  for (int threads : {-1, 0, 3}) {
    thread_coop pool;
    coop_run_flag = 1;
    for (int i = 0; i < threads; ++i) pool.add_thread([&] { serve_while_running(pool); });
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(c.count) + " by " +
                   std::to_string(c.chunk));
      std::mutex m;
      std::vector<std::pair<size_t, size_t>> seen;
      coop_task_group group(threads < 0 ? nullptr : &pool);
      group.parallel_chunks(c.count, c.chunk, [&](size_t first, size_t end) {
        std::lock_guard<std::mutex> lock(m);
        seen.emplace_back(first, end);
      });
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, c.runs);
    }
    coop_run_flag = 0;
    pool.join();
  }
}

// A failing run does not let the call return before the slow runs have
// finished (they use the caller's data); the first failure in run order is
// the one rethrown. Also from a caller nested as deep as the pool goes,
// where the runs execute on the caller's thread.
TEST(ParallelChunks, FailureWaitsForEveryRunAndRethrowsTheFirst) {
  for (int mode : {0, 1, 2, 3}) {  // no pool, no threads, 3 threads, too deep
    SCOPED_TRACE(mode);
    thread_coop pool;
    coop_run_flag = 1;
    if (mode >= 2)
      for (int i = 0; i < 3; ++i) pool.add_thread([&] { serve_while_running(pool); });
    std::atomic<int> finished{0};
    std::string error;
    auto body = [&] {
      coop_task_group group(mode == 0 ? nullptr : &pool);
      try {
        group.parallel_chunks(8, 1, [&](size_t first, size_t) {
          if (first == 2) throw std::runtime_error("run 2");
          if (first == 6) throw std::runtime_error("run 6");
          std::this_thread::sleep_for(5ms);
          ++finished;
        });
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
    };
    if (mode == 3) {
      std::function<void(int)> descend = [&](int depth) {
        if (depth == thread_coop::kLevels) return body();
        at_level_one([&] { descend(depth + 1); });
      };
      descend(0);
    } else {
      body();
    }
    EXPECT_EQ(finished.load(), 6);
    EXPECT_EQ(error, "run 2");
    coop_run_flag = 0;
    pool.join();
  }
}

TEST(ThreadCoopDeath, FailureWaitsForWorkElsewhereAndReportsOnlyTheFirst) {
  // The exit handlers (which remove a failed run's scratch) run only once
  // the work open on another thread has stopped; that thread's own later
  // failure prints nothing.
  EXPECT_EXIT(
      {
        static std::atomic<int> finished{0};
        std::at_quick_exit([] { std::fprintf(stderr, "work finished %d\n", finished.load()); });
        std::atomic<bool> entered{false};
        std::thread worker([&entered] {
          try {
            stage_work_scope work;
            entered = true;
            std::this_thread::sleep_for(300ms);
            finished = 1;
            throw std::runtime_error("second failure");
          } catch (const std::exception& e) {
            exit_on_task_failure(e);
          }
        });
        while (!entered) std::this_thread::yield();
        exit_on_task_failure(std::runtime_error("first failure"));
      },
      testing::ExitedWithCode(255), "^first failure\nwork finished 1\n$");
}

TEST(ThreadCoopDeath, WorkStopsAtItsStopPointOnceTheRunFails) {
  // Work that would run on for good stops at its next stop point, so the
  // failure path does not wait out its bound.
  EXPECT_EXIT(
      {
        static std::atomic<int> windows{0};
        std::at_quick_exit([] { std::fprintf(stderr, "%s\n", windows.load() < 1000 ? "stopped" : "ran on"); });
        std::atomic<bool> entered{false};
        std::thread worker([&entered] {
          stage_work_scope work;
          entered = true;
          for (;;) {
            work.stop_point();
            ++windows;
            std::this_thread::sleep_for(1ms);
          }
        });
        while (!entered) std::this_thread::yield();
        exit_on_task_failure(std::runtime_error("failed"));
      },
      testing::ExitedWithCode(255), "^failed\nstopped\n$");
}

TEST(ThreadCoopDeath, StageFailureExitsWith255) {
  EXPECT_EXIT(
      {
        thread_coop pool;
        coop_run_flag = 1;
        pool.add_thread([&] { serve_while_running(pool); });
        pool.submit([] {
              run_or_exit([] {
                throw std::runtime_error("Algo Foo does not support passthru mode");
              });
            })
            .get();
      },
      testing::ExitedWithCode(255), "^Algo Foo does not support passthru mode\n$");
}

TEST(ThreadCoopDeath, ThrowingThreadMainExitsWith255) {
  EXPECT_EXIT(
      {
        thread_coop pool;
        pool.add_thread([] { throw std::runtime_error("main failed"); });
        pool.join();
      },
      testing::ExitedWithCode(255), "main failed\n");
}

}  // namespace
