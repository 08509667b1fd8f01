#pragma once
// Named process-wide timers. A timer adds the calling thread's user and
// system CPU time, the wall time and one call to the counter of its name;
// the driver prints all counters in name order at the end of the run.
//
// Call sites look their counter up once and keep the pointer:
//   static profile_counter* const c = profile_get("fetch");
//   profile_timer t(c);
// or simply PROFILE_SCOPE(t, "fetch"). A timing costs two clock samples and
// four atomic additions, no lock and no allocation; t.next(c2) ends it and
// starts the following step's on the same sample.

#include <atomic>
#include <cstdint>
#include <iosfwd>

// Readings in microseconds: the calling thread's user and system CPU time,
// and the wall clock.
struct profile_times {
  uint64_t user;
  uint64_t sys;
  uint64_t real;
};

// Totals in microseconds, summed over all threads (eight busy threads make
// `real` grow eight times faster than the clock). Only ever added to.
struct profile_counter {
  std::atomic<uint64_t> user{0};
  std::atomic<uint64_t> sys{0};
  std::atomic<uint64_t> real{0};
  std::atomic<uint64_t> calls{0};
};

// The counter of `name`, created with zero totals on first use. The pointer
// stays valid for the life of the process. Thread-safe (takes the profiler
// mutex).
profile_counter* profile_get(const char* name);

// Fills `t` for the calling thread; a reading that fails is 0.
void profile_sample(profile_times* t);

// Selects the timer constructor that starts from the reading handed on by
// the thread's last stop_and_hand_on().
struct profile_resume_t {};
inline constexpr profile_resume_t profile_resume{};

// A timing scope: starts at construction when `counter` is not null, adds
// to the counter at stop() or at scope end, whichever comes first.
class profile_timer {
 public:
  explicit profile_timer(profile_counter* counter) : counter_(counter), running_(0) {
    if (counter_) {
      profile_sample(&start_);
      running_ = 1;
    }
  }
  // As above, but starting from the end reading of the timer this thread
  // stopped last with stop_and_hand_on(), when no reading was taken on the
  // thread since: steps timed one after the other in different scopes (a
  // walker's window, then an engine's) cost one reading between them.
  // The time between the two scopes counts here. Without such a reading
  // it samples.
  profile_timer(profile_counter* counter, profile_resume_t);
  ~profile_timer() { stop(); }
  profile_timer(const profile_timer&) = delete;
  profile_timer& operator=(const profile_timer&) = delete;

  void stop();
  // stop(), then hands the end reading on to the thread's next
  // profile_resume timer (the reading is taken even when this timer
  // counts nothing). Returns the hand-over's number for profile_withdraw.
  uint64_t stop_and_hand_on();
  // Stops this timing and starts one on `next` (which may be null) from
  // the same clock reading: steps timed back to back cost one sample
  // between them instead of two.
  void next(profile_counter* next);

 private:
  profile_counter* counter_;
  profile_times start_;
  int running_;
  profile_times end_;
};

// Withdraws the reading handed on as number `handover` if no timer took
// it, or without a number whichever is handed on: work that follows is not
// the next step's.
void profile_withdraw(uint64_t handover);
void profile_withdraw();

#define PROFILE_SCOPE(var, name)                                  \
  static profile_counter* const var##_profile_counter = profile_get(name); \
  profile_timer var(var##_profile_counter)

// One "%s: %llu calls ... real" line per counter in byte-wise name order,
// then the "overall: " line. With `reset`, every counter's totals go back
// to 0 afterwards (counters stay in the table, since sites hold pointers).
void profile_report(std::ostream& out, bool reset);

// "overall: <peak RSS bytes> mem <user> user <sys> sys <real> real" for the
// whole process since start-up.
void profile_report_overall(std::ostream& out);

// The counter lines only, on standard error, each after `prefix` and a tab
// when `prefix` is not null.
void profile_report_stderr(bool reset, const char* prefix);

// Wall clock in microseconds at process start-up (0 if it could not be read).
uint64_t profile_start_wall();
