/*
 * Keeps named timing totals in one process-wide table and prints them. A timer samples the
 * thread's CPU time and the wall clock at its start and end and adds the differences to its
 * counter. The table's mutex covers lookups, report loops and resets, while timers add with
 * atomics and do not take it. A thread-local reading can pass from one timer's end to the next
 * one's start.
 */
#include "base/profile.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

#include "base/message.h"

namespace {

uint64_t wall_micros() {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t micros(const struct timeval& tv) {
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

struct profile_table {
  std::mutex mutex;
  std::map<std::string, profile_counter> counters;
};

// Never destroyed: static objects of other files may still time work in
// their destructors, after this file's statics are gone.
profile_table& table() {
  static profile_table* t = new profile_table;
  return *t;
}

// Process start: user and system start at 0, so the overall line shows the
// whole process's CPU time; wall time counts from start-up.
const uint64_t g_start_wall = wall_micros();
// Makes the table during start-up; table() still builds it earlier if another static initializer
// asks first.
[[maybe_unused]] profile_table& g_startup_table = table();

// A wall clock set back (or a failed reading) must not add ~2^64.
uint64_t elapsed(uint64_t from, uint64_t to) { return to > from ? to - from : 0; }

// Seconds and milliseconds of a microsecond total.
struct secs_ms {
  unsigned long long s, ms;
};
// Drops the rest below a millisecond: 1234567 gives 1 s and 234 ms.
secs_ms split_micros(uint64_t us) { return {us / 1000000u, (us % 1000000u) / 1000u}; }

void format_counter(char* buf, size_t size, const std::string& name, const profile_counter& c) {
  secs_ms u = split_micros(c.user.load()), s = split_micros(c.sys.load()),
          r = split_micros(c.real.load());
  std::snprintf(buf, size, "%s: %llu calls %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n",
                name.c_str(), static_cast<unsigned long long>(c.calls.load()), u.s, u.ms, s.s,
                s.ms, r.s, r.ms);
}

// The caller holds t.mutex so the map cannot grow meanwhile; running timers do not take it and may
// add between two of these stores.
void reset_all(profile_table& t) {
  for (auto& [name, c] : t.counters) {
    c.user = 0;
    c.sys = 0;
    c.real = 0;
    c.calls = 0;
  }
}

}  // namespace

profile_counter* profile_get(const char* name) {
  profile_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // std::map nodes do not move on insertion, which keeps earlier pointers valid.
  return &t.counters[name];
}

namespace {

// The reading the thread's last stop_and_hand_on() handed on; any other
// reading taken on the thread withdraws it, so that it only ever starts
// the timing that follows without a reading between.
struct handed_reading {
  profile_times times;
  bool valid = false;
  uint64_t number = 0;  // of the last hand-over
};
thread_local handed_reading handed;

}  // namespace

void profile_sample(profile_times* t) {
  handed.valid = false;
  struct rusage ru;
  if (getrusage(RUSAGE_THREAD, &ru) == 0) {
    t->user = micros(ru.ru_utime);
    t->sys = micros(ru.ru_stime);
  } else {
    t->user = 0;
    t->sys = 0;
  }
  t->real = wall_micros();
}

namespace {

// Relaxed order is enough: each addition is atomic and no other data is published through the
// totals.
void add_timing(profile_counter* c, const profile_times& from, const profile_times& to) {
  c->user.fetch_add(elapsed(from.user, to.user), std::memory_order_relaxed);
  c->sys.fetch_add(elapsed(from.sys, to.sys), std::memory_order_relaxed);
  c->real.fetch_add(elapsed(from.real, to.real), std::memory_order_relaxed);
  c->calls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void profile_timer::stop() {
  // After the first stop running_ is 0, so the destructor's call adds nothing more.
  if (!running_ || !counter_) return;
  profile_sample(&end_);
  add_timing(counter_, start_, end_);
  running_ = 0;
}

profile_timer::profile_timer(profile_counter* counter, profile_resume_t) : counter_(counter), running_(0) {
  // A null counter returns before the hand-over is looked at, leaving it for a later timer.
  if (!counter_) return;
  if (handed.valid) {
    start_ = handed.times;
    handed.valid = false;
  } else {
    profile_sample(&start_);
  }
  running_ = 1;
}

uint64_t profile_timer::stop_and_hand_on() {
  if (running_ && counter_) {
    profile_sample(&end_);
    add_timing(counter_, start_, end_);
    running_ = 0;
  } else {
    profile_sample(&end_);
  }
  handed.times = end_;
  // Set after profile_sample, which clears the flag.
  handed.valid = true;
  return ++handed.number;
}

void profile_withdraw(uint64_t handover) {
  // The number protects a later hand-over: after numbers 1 and 2, withdrawing 1 leaves 2 in place.
  // Numbers count per thread, so this must run on the thread that handed over.
  if (handed.number == handover) handed.valid = false;
}

void profile_withdraw() { handed.valid = false; }

void profile_timer::next(profile_counter* next) {
  const bool timing = running_ && counter_;
  if (!timing && !next) {
    counter_ = nullptr;
    return;
  }
  profile_sample(&end_);
  if (timing) add_timing(counter_, start_, end_);
  counter_ = next;
  start_ = end_;
  running_ = next ? 1 : 0;
}

void profile_report_overall(std::ostream& out) {
  unsigned long long mem = 0;
  uint64_t user = 0, sys = 0, real = 0;
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    // Linux gives ru_maxrss in kilobytes, hence the factor to bytes.
    mem = static_cast<unsigned long long>(ru.ru_maxrss) * 1024u;
    user = micros(ru.ru_utime);
    sys = micros(ru.ru_stime);
  }
  uint64_t now = wall_micros();
  if (now != 0) real = elapsed(g_start_wall, now);
  secs_ms u = split_micros(user), s = split_micros(sys), r = split_micros(real);
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                "overall: %llu mem %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n", mem, u.s,
                u.ms, s.s, s.ms, r.s, r.ms);
  out << buf;
}

void profile_report(std::ostream& out, bool reset) {
  profile_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  char buf[1024];
  for (const auto& [name, c] : t.counters) {
    format_counter(buf, sizeof buf, name, c);
    out << buf;
  }
  // Takes no lock itself, so it can be called with the mutex held.
  profile_report_overall(out);
  if (reset) reset_all(t);
}

void profile_report_stderr(bool reset, const char* prefix) {
  profile_table& t = table();
  // Held while printing; std::mutex is not recursive, so nothing called from this loop may use
  // profile_get.
  std::lock_guard<std::mutex> lock(t.mutex);
  char buf[1024];
  for (const auto& [name, c] : t.counters) {
    format_counter(buf, sizeof buf, name, c);
    // buf goes in as an argument, not as the format, since a counter name may contain a percent
    // sign.
    if (prefix)
      print_message("%s\t%s", prefix, buf);
    else
      print_message("%s", buf);
  }
  if (reset) reset_all(t);
}

uint64_t profile_start_wall() { return g_start_wall; }
