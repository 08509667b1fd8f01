#include "base/coop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/error.h"
#include "base/interrupt.h"
#include "base/message.h"
#include "base/profile.h"

std::atomic<int32_t> coop_run_flag{0};

namespace {

thread_local int32_t t_nesting_level = 0;

struct nesting_guard {
  nesting_guard() { ++t_nesting_level; }
  ~nesting_guard() { --t_nesting_level; }
};

}  // namespace

thread_coop::thread_coop(profile_counter* idle) : queues_(kLevels), idle_(idle) {}

thread_coop::~thread_coop() = default;

int32_t thread_coop::nesting_level() { return t_nesting_level; }

void thread_coop::run_nested(task_type& task) {
  nesting_guard guard;
  task();
}

std::future<void> thread_coop::submit(std::function<void()> fn) {
  task_type task(std::move(fn));
  std::future<void> future = task.get_future();
  enqueue(std::move(task));
  return future;
}

void thread_coop::enqueue(task_type&& task) {
  const int32_t level = t_nesting_level;
  if (level < 0 || level >= kLevels)
    throw std::logic_error("thread_coop: task submitted from nesting level " +
                           std::to_string(level) + ", beyond the pool's queues");
  std::lock_guard<std::mutex> lock(mutex_);
  // Only waiters at this level or shallower can take the task; deeper ones
  // would wake for nothing.
  if (lowest_waiting_ <= level) {
    cond_.notify_all();
    lowest_waiting_ = kLevels;
  }
  queues_[level].push_back(std::move(task));
}

bool thread_coop::dequeue(task_type& slot, int32_t timeout_ms) {
  using clock = std::chrono::steady_clock;
  const int32_t level = t_nesting_level;
  std::unique_lock<std::mutex> lock(mutex_);
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (int32_t l = kLevels - 1; l >= level && l >= 0; --l) {
      if (!queues_[l].empty()) {
        slot = std::move(queues_[l].front());
        queues_[l].pop_front();
        return true;
      }
    }
    if ((timeout_ms >= 0 && clock::now() >= deadline) || active_ < 1) return false;
    profile_timer idle(idle_);
    if (lowest_waiting_ > level) lowest_waiting_ = level;
    if (timeout_ms >= 0)
      cond_.wait_until(lock, deadline);
    else
      cond_.wait_for(lock, std::chrono::hours(1));
    idle.stop();
  }
}

void thread_coop::add_thread(std::function<void()> main_fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++active_;
  }
  threads_.emplace_back(&thread_coop::run_thread, this, std::move(main_fn));
}

void thread_coop::run_thread(std::function<void()> main_fn) {
  run_or_exit(main_fn);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--active_ <= 0) cond_.notify_all();
  }
  task_type task;
  while (dequeue(task, -1)) run_nested(task);
}

void thread_coop::join() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--active_ <= 0) cond_.notify_all();
  }
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  ++active_;
}

coop_task_group::coop_task_group(thread_coop* pool) : pool_(pool) {}

coop_task_group::~coop_task_group() { wait(); }

std::future<void> coop_task_group::submit(std::function<void()> fn) {
  thread_coop::task_type inner(std::move(fn));
  std::future<void> future = inner.get_future();
  if (!pool_) {
    inner();
    return future;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
  }
  try {
    pool_->enqueue(thread_coop::task_type([this, inner = std::move(inner)]() mutable {
      inner();  // the future is ready, holding what fn threw
      // The count falls last: once it is 0 the group may be gone.
      std::lock_guard<std::mutex> lock(mutex_);
      if (--running_ == 0) finished_.notify_all();
    }));
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    throw;
  }
  return future;
}

void coop_task_group::wait() {
  thread_coop::task_type task;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (running_ == 0) return;
    }
    if (pool_->dequeue(task, 0)) {
      thread_coop::run_nested(task);
      continue;
    }
    // Running elsewhere; look for queued work again now and then, since a
    // task of the group may still be queued where only this thread looks.
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait_for(lock, std::chrono::milliseconds(1), [this] { return running_ == 0; });
  }
}

void coop_task_group::parallel_chunks(size_t count, size_t chunk,
                                      const std::function<void(size_t, size_t)>& fn) {
  if (chunk == 0) chunk = count;
  const bool here = !pool_ || thread_coop::nesting_level() >= thread_coop::kLevels;
  std::exception_ptr failure, submit_failure;
  std::vector<std::future<void>> futures;
  try {
    for (size_t first = 0; first < count; first += chunk) {
      const size_t end = first + std::min(chunk, count - first);
      if (!here) {
        futures.push_back(submit([&fn, first, end] { fn(first, end); }));
        continue;
      }
      try {
        fn(first, end);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
  } catch (...) {
    submit_failure = std::current_exception();
  }
  // The runs borrow `fn` and whatever it refers to: none may outlive this.
  wait();
  for (std::future<void>& f : futures) {
    try {
      f.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (!failure) failure = submit_failure;
  if (failure) std::rethrow_exception(failure);
}

void serve_while_running(thread_coop& pool) {
  thread_coop::task_type task;
  // A short wait: the run's end (the flag dropping to 0) is noticed within
  // it, and every run pays it once.
  while (coop_run_flag.load() > 0) {
    if (pool.dequeue(task, 20)) thread_coop::run_nested(task);
  }
}

namespace {

// The open stage work scopes and whether a stage failure is ending the
// process. Never destroyed: parked threads hold on to it until the end.
struct StageWork {
  std::mutex mutex;
  std::condition_variable closed;
  int32_t open = 0;
  std::atomic<bool> failing{false};
};

StageWork& stage_work() {
  static StageWork* w = new StageWork;
  return *w;
}

thread_local int32_t t_open_scopes = 0;

// How long the failure path waits for other threads' work to reach a stop
// point before it removes the scratch files anyway.
constexpr auto kStopWait = std::chrono::seconds(60);

[[noreturn]] void park_thread() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Leaves every scope the calling thread holds.
void leave_open_scopes() {
  StageWork& w = stage_work();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.open -= t_open_scopes;
  t_open_scopes = 0;
  if (w.open == 0) w.closed.notify_all();
}

}  // namespace

stage_work_scope::stage_work_scope() {
  StageWork& w = stage_work();
  if (w.failing.load()) park_thread();
  std::lock_guard<std::mutex> lock(w.mutex);
  ++w.open;
  ++t_open_scopes;
  open_ = true;
}

stage_work_scope::~stage_work_scope() {
  if (!open_) return;
  StageWork& w = stage_work();
  std::lock_guard<std::mutex> lock(w.mutex);
  --t_open_scopes;
  if (--w.open == 0) w.closed.notify_all();
}

void stage_work_scope::stop_point() {
  if (!stage_work().failing.load()) return;
  leave_open_scopes();
  open_ = false;
  park_thread();
}

void exit_on_task_failure(const std::exception& e) {
  // A scope this thread still holds would hold up the wait below.
  leave_open_scopes();
  // After a stop signal a failure is mostly its consequence (a killed
  // child, a broken pipe); the signal's thread ends the process.
  await_interrupt_end();
  // Only the first failing thread reports and ends the process; a second
  // quick_exit would find the exit handlers taken and end it at once, while
  // the first is still running them (they remove the scratch files).
  static std::atomic_flag exiting = ATOMIC_FLAG_INIT;
  if (exiting.test_and_set()) park_thread();
  StageWork& w = stage_work();
  w.failing.store(true);
  report_error(e, message_stream());
  std::fflush(message_stream());
  {
    std::unique_lock<std::mutex> lock(w.mutex);
    w.closed.wait_for(lock, kStopWait, [&w] { return w.open == 0; });
  }
  std::quick_exit(-1);
}
