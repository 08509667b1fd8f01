#include "base/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

namespace {

// The helper command's status reads as std::system's, and the child starts
// with no signal blocked or ignored, whatever the calling thread blocks (a
// driver thread blocks the stop signals), so it can be stopped.
TEST(RunShellCommand, StatusAndSignalsOfTheChild) {
  sigset_t stop, previous;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, &previous);
  struct Case {
    const char* command;
    bool exited;
    int value;  // exit status or signal
  } cases[] = {
      {"exit 3", true, 3},
      {"kill -TERM $$; sleep 5", false, SIGTERM},
      {"kill -INT $$; sleep 5", false, SIGINT},
      {"no-such-command-here 2>/dev/null", true, 127},
  };
  for (const Case& c : cases) {
    const int status = run_shell_command(c.command);
    ASSERT_EQ(WIFEXITED(status), c.exited) << c.command << " status " << status;
    EXPECT_EQ(c.exited ? WEXITSTATUS(status) : WTERMSIG(status), c.value) << c.command;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace
