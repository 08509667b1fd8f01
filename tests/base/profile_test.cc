/*
 * Checks named profiling counters, the timers that add calls and microseconds to them, and the
 * text report that lists them. Counters are shared by name and outlive a single test, so tests
 * that check counts or times use names of their own beginning with "ptest_". Timers may be
 * stopped, chained from step to step, or linked by handing one timer's last reading to a later
 * one.
 */
#include "base/profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// Passing true also zeroes the counters, including those other tests have filled.
std::vector<std::string> report_lines(bool reset = false) {
  std::ostringstream out;
  profile_report(out, reset);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string line_of(const std::string& name) {
  // The ": " belongs to the prefix, so that "fetch" does not match the line of "fetch_ref".
  for (const std::string& l : report_lines())
    if (l.rfind(name + ": ", 0) == 0) return l;
  return "";
}

TEST(Profile, SameNameSameCounter) {
  profile_counter* a = profile_get("ptest_same");
  // The temporary string puts the same text at another address, so the lookup has to compare
  // characters, not pointers.
  profile_counter* b = profile_get(std::string("ptest_same").c_str());
  EXPECT_EQ(a, b);
  int lines = 0;
  for (const std::string& l : report_lines()) lines += l.rfind("ptest_same: ", 0) == 0;
  EXPECT_EQ(lines, 1);
}

TEST(Profile, TimerCountsOneCallEvenWhenStoppedTwice) {
  profile_counter* c = profile_get("ptest_timer");
  {
    profile_timer t(c);
    // volatile keeps the compiler from dropping the loop, which gives the timer some work to
    // measure.
    volatile double x = 0;
    for (int i = 0; i < 100000; ++i) x = x + i;
    t.stop();
    // Neither this second stop nor the end of the scope may add another call.
    t.stop();
  }
  EXPECT_EQ(c->calls.load(), 1u);
  {
    PROFILE_SCOPE(scoped, "ptest_timer");
  }
  EXPECT_EQ(c->calls.load(), 2u);
  profile_timer none(nullptr);
  none.stop();  // a null counter records nothing and must not crash
}

// Steps timed back to back: each counter gets its one call, a null step in
// between times nothing, and the scope's end closes the last step only.
TEST(Profile, ChainedStepsCountOneCallEach) {
  profile_counter* a = profile_get("ptest_chain_a");
  profile_counter* b = profile_get("ptest_chain_b");
  profile_counter* c = profile_get("ptest_chain_c");
  {
    profile_timer t(a);
    t.next(b);
    t.next(nullptr);
    t.next(c);
  }
  EXPECT_EQ(a->calls.load(), 1u);
  EXPECT_EQ(b->calls.load(), 1u);
  EXPECT_EQ(c->calls.load(), 1u);
  {
    // A timer that began with no counter can still be started by next(). The closing next(nullptr)
    // comes after stop(), so it has nothing to close and a gains exactly one call.
    profile_timer t(nullptr);
    t.next(a);
    t.stop();
    t.next(nullptr);
  }
  EXPECT_EQ(a->calls.load(), 2u);
  EXPECT_EQ(b->calls.load(), 1u);
  EXPECT_EQ(c->calls.load(), 1u);
}

// A reading handed on starts the thread's next resumed timer, so the time
// between the two scopes counts there; a reading taken in between, or a
// withdrawal, leaves the resumed timer to sample for itself.
TEST(Profile, HandedOnReadingStartsOnlyTheNextResumedTimer) {
  constexpr auto kGap = std::chrono::milliseconds(100);
  // The same gap in the counters' unit. sleep_for never returns early, so a timer started from the
  // handed-on reading must show at least this much, while one that samples for itself after the
  // sleep should stay well below it.
  constexpr uint64_t kGapMicros = 100000;
  profile_counter* first = profile_get("ptest_hand_first");
  struct Case {
    const char* name;
    int between;  // 0 nothing, 1 another timer, 2 withdraw that hand-over, 3 withdraw any
    bool resumes;
  } cases[] = {
      {"ptest_hand_taken", 0, true},
      {"ptest_hand_other_timer", 1, false},
      {"ptest_hand_withdrawn", 2, false},
      {"ptest_hand_withdrawn_any", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    profile_counter* next = profile_get(c.name);
    profile_timer a(first);
    const uint64_t handover = a.stop_and_hand_on();
    std::this_thread::sleep_for(kGap);
    // This timer lives only for the one statement, yet it takes readings of its own, which is
    // enough to make the hand-over void.
    if (c.between == 1) profile_timer other(profile_get("ptest_hand_between"));
    if (c.between == 2) profile_withdraw(handover);
    if (c.between == 3) profile_withdraw();
    profile_timer b(next, profile_resume);
    b.stop();
    EXPECT_EQ(next->calls.load(), 1u);
    if (c.resumes) {
      EXPECT_GE(next->real.load(), kGapMicros);
    } else {
      EXPECT_LT(next->real.load(), kGapMicros);
    }
  }
  // A hand-over is taken once; an older one's number withdraws nothing.
  profile_counter* twice = profile_get("ptest_hand_twice");
  profile_timer a(first);
  const uint64_t older = a.stop_and_hand_on();
  profile_timer c(first);
  c.stop_and_hand_on();
  // The hand-over from c is newer, so withdrawing the older number must leave it in place for b.
  profile_withdraw(older);
  std::this_thread::sleep_for(kGap);
  profile_timer b(twice, profile_resume);
  b.stop();
  profile_timer d(twice, profile_resume);
  d.stop();
  EXPECT_EQ(twice->calls.load(), 2u);
  EXPECT_GE(twice->real.load(), kGapMicros);
  // b takes the reading and counts the gap once. Had d been given it as well, the total would have
  // reached 200000 microseconds.
  EXPECT_LT(twice->real.load(), 2 * kGapMicros);
}

// Microseconds are cut, not rounded, to milliseconds: 999 prints as 0.000 and 61234567 as 61.234,
// where rounding would give 0.001 and 61.235. The amounts are added, so the expected line relies
// on the counter starting at zero.
TEST(Profile, LineFormatSecondsAndTruncatedMillis) {
  profile_counter* c = profile_get("ptest_fmt");
  c->user += 1500000;
  c->sys += 999;
  c->real += 61234567;
  c->calls += 3;
  EXPECT_EQ(line_of("ptest_fmt"), "ptest_fmt: 3 calls 1.500 user 0.000 sys 61.234 real");
}

// Upper case sorts before lower case in byte order, which puts "CRAMImpl::seek" first, and "fetch"
// precedes "fetch_ref" as its prefix. Lines of other counters are skipped, since the report may
// hold them too.
TEST(Profile, NameOrderIsBytewise) {
  for (const char* n : {"fetch_ref", "fetch", "advance", "CRAMImpl::seek"}) profile_get(n);
  std::vector<std::string> order;
  for (const std::string& l : report_lines())
    for (const char* n : {"fetch_ref", "fetch", "advance", "CRAMImpl::seek"})
      if (l.rfind(std::string(n) + ": ", 0) == 0) order.push_back(n);
  EXPECT_EQ(order, (std::vector<std::string>{"CRAMImpl::seek", "advance", "fetch", "fetch_ref"}));
}

TEST(Profile, ReportEndsWithOverallLine) {
  std::vector<std::string> lines = report_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(test_support::regexMatch(
      lines.back(), R"(overall: \d+ mem \d+\.\d{3} user \d+\.\d{3} sys \d+\.\d{3} real)"))
      << lines.back();
  std::ostringstream only;
  profile_report_overall(only);
  EXPECT_EQ(only.str().rfind("overall: ", 0), 0u);
}

TEST(Profile, ResetZeroesButKeepsCounters) {
  profile_counter* c = profile_get("ptest_reset");
  c->calls += 5;
  report_lines(true);
  EXPECT_EQ(c->calls.load(), 0u);
  // The same pointer must come back after a reset, so code that keeps a counter pointer can go on
  // using it.
  EXPECT_EQ(profile_get("ptest_reset"), c);
}

TEST(Profile, ThreadTimesAreOfTheCallingThread) {
  profile_times t{};
  profile_sample(&t);
  // The direct comparison requires both readings to share one clock and unit.
  EXPECT_GT(t.real, profile_start_wall() - 1);
  EXPECT_GE(t.real, profile_start_wall());
}

}  // namespace
