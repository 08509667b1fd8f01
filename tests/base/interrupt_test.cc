#include "base/interrupt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "test_support.h"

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

// The test program started with this variable set is a helper of
// WithoutProcEndsTheGroupAndWaitsForNoDaemon, no test program: before any
// test is listed or run it runs the variable's command through
// run_shell_command, prints the command's status ("helper status N") and
// ends. (run_shell_command's own start-up runs first: it is a constructor
// of a higher priority.)
constexpr char kHelperCommandVariable[] = "KORV_TEST_HELPER_COMMAND";
[[maybe_unused]] const bool kRunAsHelper = [] {
  const char* command = getenv(kHelperCommandVariable);
  if (!command) return false;
  const int status = run_shell_command(command);
  std::printf("helper status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::fflush(stdout);
  _exit(0);
}();

// The sanitizers' runtime reads its options and runs its leak check
// through /proc: a sanitized program cannot run where /proc is empty.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kNeedsProc = true;
#else
constexpr bool kNeedsProc = false;
#endif

// This program's own file.
std::string selfPath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, size_t(n)) : std::string();
}

// Why this test program cannot be run where /proc is an empty folder (a
// user namespace of its own mounts an empty /proc there); empty when it can.
std::string withoutProcUnavailable() {
  if (kNeedsProc) return "a sanitized program needs /proc";
  ProgramResult r = runProgram("/usr/bin/unshare", {"--user", "--map-root-user", "--mount", "--fork", "true"});
  if (r.exit_code != 0) return "no user namespaces here: unshare --user failed: " + r.err;
  return "";
}

const char* const kNoProc[] = {"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "--fork", "sh", "-c",
                               "mount -t tmpfs none /proc && exec \"$@\"", "sh"};

// Runs each command line; each is this test program running the statuses
// test above, which must pass.
void expectStatusesTestPasses(const std::vector<std::vector<std::string>>& runs) {
  for (const auto& run : runs) {
    std::string shown;
    for (const std::string& word : run) shown += word + " ";
    SCOPED_TRACE(shown);
    ProgramResult r = runProgram(run[0], std::vector<std::string>(run.begin() + 1, run.end()));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  }
}

const char* const kStatusesFilter = "--gtest_filter=RunShellCommand.StatusAndSignalsOfTheChild";

// This test program run anew through the dynamic loader (the loader as
// the command, with and without its options) starts its helpers as the
// direct run does: the statuses test above passes there.
TEST(RunShellCommand, StartsThroughTheLoader) {
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  if (access(loader.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << loader;
  const std::string self = selfPath();
  ASSERT_FALSE(self.empty());
  expectStatusesTestPasses({{loader, self, kStatusesFilter},
                            {loader, "--inhibit-cache", "--argv0", "tests", self, kStatusesFilter}});
}

// The same where /proc is an empty folder (neither /proc/self/exe nor the
// process list there), run directly and through the loader.
TEST(RunShellCommand, StartsWithoutProc) {
  if (const std::string why = withoutProcUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  if (access(loader.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << loader;
  const std::string self = selfPath();
  ASSERT_FALSE(self.empty());
  std::vector<std::vector<std::string>> runs(2, std::vector<std::string>(std::begin(kNoProc), std::end(kNoProc)));
  runs[0].insert(runs[0].end(), {self, kStatusesFilter});
  runs[1].insert(runs[1].end(), {loader, self, kStatusesFilter});
  expectStatusesTestPasses(runs);
}

// Without /proc the watcher cannot list what the shell leaves behind: it
// ends the shell's process group, and a process in a session of its own
// does not keep it waiting.
TEST(RunShellCommand, WithoutProcEndsTheGroupAndWaitsForNoDaemon) {
  if (const std::string why = withoutProcUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string self = selfPath();
  ASSERT_FALSE(self.empty());
  TempDir dir;
  const std::string left = dir.path("left.pid"), daemon = dir.path("daemon.pid");
  const std::string command = "sleep 600 < /dev/null > /dev/null 2>&1 & echo $! > " + left +
                              "; setsid sh -c 'echo $$ > " + daemon + "; exec sleep 600' < /dev/null > /dev/null 2>&1 &"
                              " while [ ! -s " + daemon + " ]; do sleep 0.1; done; exit 4";
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> args(std::begin(kNoProc) + 1, std::end(kNoProc));
  args.push_back(self);
  ProgramResult r = runProgram(kNoProc[0], args, {{kHelperCommandVariable, command.c_str()}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("helper status 4"), std::string::npos) << r.out;
  // The daemon sleeps 600 s; the watcher waits 2 s at most.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(300));
  const pid_t leftPid = std::stoi(test_support::readFile(left));
  const pid_t daemonPid = std::stoi(test_support::readFile(daemon));
  // The group's sleeper is killed; reaped by its new parent soon after.
  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(leftPid) + "/stat");
    std::string line;
    gone = !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "the helper's child " << leftPid << " outlived it";
  if (!gone) kill(leftPid, SIGKILL);
  kill(daemonPid, SIGKILL);
}

// "key value" lines of a file.
std::map<std::string, std::string> keyValues(const std::string& path) {
  std::map<std::string, std::string> kv;
  std::ifstream in(path);
  for (std::string key, value; in >> key && std::getline(in, value);) kv[key] = value.substr(value.find_first_not_of(' '));
  return kv;
}

long vmSizeKb(const std::string& statusPath) {
  std::ifstream in(statusPath);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}

// The watcher that leads the helper's group holds nothing of the caller:
// none of its descriptors (with or without close-on-exec) beyond the three
// standard ones, and not its memory (a caller with a large mapping still
// starts a small watcher); the group is the watcher's before the shell
// runs. The shell reports on its parent, the watcher.
TEST(RunShellCommand, WatcherHoldsNothingOfTheCaller) {
  TempDir d;
  const int plain = open("/dev/null", O_RDONLY);
  const int cloexec = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(plain, 3);
  ASSERT_GE(cloexec, 3);
  // 8 GiB of address space that a fork would copy into the watcher's.
  const size_t large = size_t{8} << 30;
  void* mapping = mmap(nullptr, large, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  const std::string report = d.path("report");
  const int status = run_shell_command(
      "{ echo watcher $PPID; echo group $(cut -d' ' -f5 /proc/$$/stat);"
      " echo fds $(ls /proc/$PPID/fd | tr '\\n' ' ');"
      " echo vmsize $(awk '/^VmSize:/ { print $2 }' /proc/$PPID/status); } > " + report);
  const long callerKb = vmSizeKb("/proc/self/status");
  munmap(mapping, large);
  close(plain);
  close(cloexec);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::map<std::string, std::string> kv = keyValues(report);
  ASSERT_EQ(kv.size(), 4u) << test_support::readFile(report);
  EXPECT_EQ(kv["group"], kv["watcher"]) << "the shell is not in the watcher's group";
  EXPECT_NE(std::stoi(kv["group"]), getpgrp());
  std::istringstream fds(kv["fds"]);
  for (int fd; fds >> fd;) EXPECT_LE(fd, 2) << "the watcher holds descriptor " << fd;
  EXPECT_LT(std::stol(kv["vmsize"]), callerKb - (4l << 20)) << "the watcher has the caller's address space";
}

// What the shell leaves behind is ended with it, also a process in a
// session of its own (setsid) whose parent has gone: the command returns
// only once its whole tree is gone, with the shell's own status.
TEST(RunShellCommand, EndsWhatTheShellLeavesBehind) {
  TempDir d;
  const std::string pidFile = d.path("daemon.pid");
  struct Case {
    const char* name;
    std::string command;
    int exit;
  } cases[] = {
      {"daemon", "setsid -f sh -c 'echo $$ > " + pidFile + ".new && mv " + pidFile + ".new " + pidFile +
                     " && exec sleep 600'; while [ ! -e " + pidFile + " ]; do sleep 0.01; done; exit 7", 7},
      {"background job", "sh -c 'echo $$ > " + pidFile + ".new && mv " + pidFile + ".new " + pidFile +
                             " && exec sleep 600' & while [ ! -e " + pidFile + " ]; do sleep 0.01; done", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(pidFile.c_str());
    const int status = run_shell_command(c.command);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exit);
    const pid_t left = std::stoi(test_support::readFile(pidFile));
    const bool alive = kill(left, 0) == 0;
    EXPECT_FALSE(alive) << "process " << left << " outlived the command";
    if (alive) kill(left, SIGKILL);
  }
}

}  // namespace
