/*
 * Checks what a process writes to stderr when it ends in std::terminate, with or without an active
 * exception. Each case installs the handlers inside an EXPECT_EXIT statement, which runs in a
 * child process, so neither the handlers nor the SIGABRT touch the test runner. All but the last
 * case throw through escape() and match the reported type and message.
 */
#include "base/crash.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

struct NotAnException {};

// std::exception subclass whose what() is empty, as a system_error can be.
struct QuietSystemError : std::system_error {
  QuietSystemError() : std::system_error(std::make_error_code(std::errc::no_such_file_or_directory)) {}
  const char* what() const noexcept override { return ""; }
};

// An exception escaping a thread's function reaches std::terminate while
// still active, as it would in a pool thread.
template <typename E>
void escape(E e) {
  // The captured copy is const, but throw drops that, so the reported type is E itself.
  std::thread([e] { throw e; }).join();
}

TEST(CrashHandlersDeath, StdExceptionPrintsTypeAndMessageThenBacktrace) {
  EXPECT_EXIT(
      {
        install_crash_handlers();
        escape(std::runtime_error("x"));
      },
      testing::KilledBySignal(SIGABRT),
      "Uncaught exception \"std::runtime_error\": x\nBacktrace:\n");
}

TEST(CrashHandlersDeath, ForeignTypeHasEmptyMessage) {
  // The pattern is a regular expression, hence the escaped parentheses.
  EXPECT_EXIT(
      {
        install_crash_handlers();
        escape(NotAnException{});
      },
      testing::KilledBySignal(SIGABRT),
      "Uncaught exception \"\\(anonymous namespace\\)::NotAnException\": \nBacktrace:\n");
  EXPECT_EXIT(
      {
        install_crash_handlers();
        escape(42);
      },
      testing::KilledBySignal(SIGABRT), "Uncaught exception \"int\": \n");
}

TEST(CrashHandlersDeath, EmptySystemErrorUsesCategoryMessage) {
  // A match may begin anywhere in the output, so the pattern can leave out the namespace before
  // the class name.
  EXPECT_EXIT(
      {
        install_crash_handlers();
        escape(QuietSystemError());
      },
      testing::KilledBySignal(SIGABRT),
      "QuietSystemError\": No such file or directory\n");
}

TEST(CrashHandlersDeath, TerminateWithoutExceptionOnlyBacktraces) {
  // The anchored start marker shows that no exception line comes before the backtrace.
  EXPECT_EXIT(
      {
        install_crash_handlers();
        std::fputs("start\n", stderr);
        std::terminate();
      },
      testing::KilledBySignal(SIGABRT), "^start\nBacktrace:\n");
}

}  // namespace
