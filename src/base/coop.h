#pragma once
// thread_coop: the run's task pool. A fixed set of threads serves eight FIFO
// queues, one per nesting level. A task submitted from inside a task lands
// one level deeper than the task that submitted it, and a thread only takes
// work at its own level or deeper (deepest first). So a task that waits for
// its sub-tasks can run them itself through dequeue() and is never stuck
// behind unrelated, shallower work.
//
// Waiting on a future runs nothing: code that must make progress while it
// waits (walkers between shards, writers waiting for compressed blocks) calls
// dequeue() itself and runs what it gets with run_nested().

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

struct profile_counter;

class thread_coop {
 public:
  using task_type = std::packaged_task<void()>;
  static constexpr int32_t kLevels = 8;

  // `idle` (may be null) accumulates the time threads wait for work.
  explicit thread_coop(profile_counter* idle = nullptr);
  // Queued tasks are destroyed unrun: their futures report broken_promise.
  // join() must come first when threads were started; a thread never joined
  // ends the process through std::terminate.
  ~thread_coop();
  thread_coop(const thread_coop&) = delete;
  thread_coop& operator=(const thread_coop&) = delete;

  // Queues `fn` at the caller's nesting level; the future is ready when it
  // has run and holds whatever it threw. Throws std::logic_error when the
  // caller is already nested kLevels deep.
  std::future<void> submit(std::function<void()> fn);
  void enqueue(task_type&& task);

  // Moves the oldest task of the deepest non-empty queue at or below the
  // caller's level into `slot` and returns true. Otherwise waits up to
  // `timeout_ms` (negative: without limit) for one; returns false on timeout
  // (at once for 0) or once the pool is shutting down (join) with no work
  // left at the caller's levels.
  bool dequeue(task_type& slot, int32_t timeout_ms);

  // Starts a pool thread running run_thread(main_fn).
  void add_thread(std::function<void()> main_fn);
  // Body of a pool thread: main_fn(), then serve queued tasks until join().
  // A std::exception escaping main_fn ends the process (exit_on_task_failure).
  void run_thread(std::function<void()> main_fn);
  // Owner only: ends service and joins every thread. Pool threads keep
  // serving until their levels are empty, so late tasks still run.
  void join();

  // Threads started so far. Owner only, like add_thread.
  size_t thread_count() const { return threads_.size(); }

  // The calling thread's nesting level (0 outside any pool task).
  static int32_t nesting_level();
  // Runs `task` with the calling thread's nesting level raised by one.
  static void run_nested(task_type& task);

 private:
  std::vector<std::thread> threads_;
  int32_t active_ = 1;
  int32_t lowest_waiting_ = kLevels;
  std::vector<std::deque<task_type>> queues_;
  std::mutex mutex_;
  std::condition_variable cond_;
  profile_counter* idle_;
};

// The tasks one owner hands to the pool that borrow from it (an engine's
// region assemblies): the owner does not go before every one of them has
// finished, on a failure unwinding it as on the normal road. Submit from the
// owner's thread; wait() and the destructor from the owner's thread.
class coop_task_group {
 public:
  // `pool` may be null: submit() then runs the function at once.
  explicit coop_task_group(thread_coop* pool);
  // wait(); what the tasks threw stays in their futures.
  ~coop_task_group();
  coop_task_group(const coop_task_group&) = delete;
  coop_task_group& operator=(const coop_task_group&) = delete;

  // thread_coop::submit, counted in the group.
  std::future<void> submit(std::function<void()> fn);
  // Returns once every task submitted so far has run (its future is
  // ready), running queued pool work at the caller's levels meanwhile (a
  // queued task of the group may be one only this thread would take).
  void wait();

  // fn(first, end) over [0, count) in runs of `chunk` items (the last run
  // may be shorter; chunk 0: one run of everything), each run a task of the
  // group, submitted in order. Returns after wait(), also when a run or a
  // submission fails, and then rethrows the first failure in run order.
  // Without a pool, or from a caller nested as deep as the pool's queues
  // go, the runs execute on the calling thread in order, every one of them
  // even after an earlier one failed. `fn` must allow concurrent calls on
  // distinct runs; a reduction over the runs belongs after the call, in
  // run order, so that results do not depend on the threads.
  void parallel_chunks(size_t count, size_t chunk, const std::function<void(size_t, size_t)>& fn);

 private:
  thread_coop* pool_;
  std::mutex mutex_;
  std::condition_variable finished_;
  size_t running_ = 0;
};

// Set to 1 by the driver before the init stage and to 0 after the done
// stage; pool threads leave their main function once it is 0.
extern std::atomic<int32_t> coop_run_flag;

// Serves the pool while coop_run_flag is positive, looking at the flag at
// least once a second. The body of the driver's pool-thread main function.
void serve_while_running(thread_coop& pool);

// Stage work that writes the run's files (a walker's shard, a merge, an
// init or done task) runs inside a stage_work_scope. The failure path lets
// the scopes open on other threads close before the failed run's scratch
// files are removed, so no engine writes into a directory while it goes.
// One thread; scopes may nest.
class stage_work_scope {
 public:
  // Enters; parks the thread for good when a stage failure is ending the
  // process (work begun then would only be thrown away).
  stage_work_scope();
  ~stage_work_scope();
  stage_work_scope(const stage_work_scope&) = delete;
  stage_work_scope& operator=(const stage_work_scope&) = delete;

  // Where long work looks whether the run is failing: then the scope is
  // left and the thread parks for good; otherwise returns at once.
  void stop_point();

 private:
  bool open_ = false;
};

// The failure path of stage tasks, pool-thread main functions, walkers and
// the merger. The first failure of the run prints its error's line
// (report_error, base/error.h) on stderr, waits (bounded) for the stage
// work scopes open on other threads to close, and ends the process with
// quick_exit(-1) (status 255), whose exit handlers remove the failed run's
// scratch files; nothing else is cleaned up. A failure after the first
// prints nothing (it is most often a consequence of the first) and parks
// its thread until the process ends.
[[noreturn]] void exit_on_task_failure(const std::exception& e);

// Runs `body`; a std::exception escaping it takes exit_on_task_failure.
template <typename F>
void run_or_exit(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    exit_on_task_failure(e);
  }
}
