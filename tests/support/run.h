#pragma once
// The one way tests and benchmarks run other programs: a child process whose
// exit status, standard output and standard error are collected. Shell
// commands (the samtools, bcftools and tabix oracles, pipes) go through
// /bin/sh -c the same way. Needs no test framework.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.h"

struct ProgramResult {
  pid_t pid = -1;
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;      // the killing signal, 0 when it exited
  std::string out;
  std::string err;
};

// Environment changes for the child: a null value unsets the variable.
using EnvChanges = std::vector<std::pair<std::string, const char*>>;

// The child never sees the driver's tunables from the test's environment
// unless `env` sets them. With `stdin_path`, the child's standard input is
// that file, opened for reading and writing. A program that cannot be
// started exits with status 127.
inline ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                                const EnvChanges& env = {}, const char* stdin_path = nullptr) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = name == "KORVANTA_TMPDIR" || name == "KORVANTA_JOB_TAG";
    for (const auto& change : env) replaced = replaced || change.first == name;
    if (!replaced) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (value) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  char out_path[] = "/tmp/korv_run_out_XXXXXX";
  char err_path[] = "/tmp/korv_run_err_XXXXXX";
  int out_fd = mkstemp(out_path);
  int err_fd = mkstemp(err_path);
  int in_fd = stdin_path ? open(stdin_path, O_RDWR) : -1;
  // posix_spawn rather than fork: a test process (above all a sanitizer
  // build) is large, and spawning does not copy its page tables.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  ProgramResult result;
  if (posix_spawn(&result.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    result.pid = -1;
    result.exit_code = 127;
  } else {
    int status = 0;
    waitpid(result.pid, &status, 0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
  if (in_fd >= 0) close(in_fd);
  result.out = test_support::readFile(out_path);
  result.err = test_support::readFile(err_path);
  unlink(out_path);
  unlink(err_path);
  return result;
}

namespace test_support {

// Runs `command` with /bin/sh -c. The shell says 127 for a command it
// cannot find.
inline ProgramResult runShell(const std::string& command) {
  return runProgram("/bin/sh", {"-c", command});
}

// Runs a shell command and returns its standard output; `exitCode` gets its
// exit status (-1 when it did not exit normally). Its standard error is
// passed on to ours, so an oracle's complaint shows in the test log.
inline std::string runCommand(const std::string& cmd, int* exitCode = nullptr) {
  ProgramResult r = runShell(cmd);
  if (!r.err.empty()) fputs(r.err.c_str(), stderr);
  if (exitCode) *exitCode = r.exit_code;
  return r.out;
}

// True when `tool` is an executable on PATH.
inline bool toolAvailable(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(at, colon - at);
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    at = colon + 1;
  }
  return false;
}

// The first of `tools` that is not on PATH, or "" when all are.
inline std::string missingTool(std::initializer_list<const char*> tools) {
  for (const char* t : tools)
    if (!toolAvailable(t)) return t;
  return "";
}

// Starts `words` (words[0] a path) in the environment `env` alone, with
// the stop signals at their default actions and none blocked, whatever the
// test runner left them as: for tests that stop a run with a signal.
// Standard output goes to `outPath` (made, or emptied), standard error to
// `errFd`. -1 when it cannot be started.
inline pid_t spawnWithStopSignals(std::vector<std::string> words, std::vector<std::string> env,
                                  const std::string& outPath, int errFd) {
  std::vector<char*> envp, argv;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Reads the FIFO at `path` to its end, so that a run held writing to it
// goes on; nothing when it cannot be opened.
inline void drainFifo(const std::string& path) {
  const int fifo = ::open(path.c_str(), O_RDONLY);
  if (fifo < 0) return;
  char buffer[4096];
  while (::read(fifo, buffer, sizeof buffer) > 0) {
  }
  ::close(fifo);
}

// Waits for the process to end, at most `limit`, a bound far beyond any
// machine's speed; false (the process killed) when it did not.
inline bool waitEnd(pid_t pid, std::chrono::seconds limit, int* status) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, status, 0);
  return false;
}

}  // namespace test_support
