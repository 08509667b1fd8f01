#pragma once
// Runs a program as a child process and collects its exit, stdout and
// stderr, for end-to-end tests of the driver.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

struct ProgramResult {
  pid_t pid = -1;
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;      // the killing signal, 0 when it exited
  std::string out;
  std::string err;
};

// Environment changes for the child: a null value unsets the variable.
using EnvChanges = std::vector<std::pair<std::string, const char*>>;

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The child never sees the driver's tunables from the test's environment
// unless `env` sets them. With `stdin_path`, the child's standard input is
// that file, opened for reading and writing.
inline ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                                const EnvChanges& env = {}, const char* stdin_path = nullptr) {
  // Everything the child needs is built before fork: only
  // async-signal-safe calls may follow it in a threaded test process.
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
  ProgramResult result;
  result.pid = fork();
  if (result.pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (in_fd >= 0) dup2(in_fd, 0);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(result.pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  close(out_fd);
  close(err_fd);
  if (in_fd >= 0) close(in_fd);
  result.out = readWholeFile(out_path);
  result.err = readWholeFile(err_path);
  unlink(out_path);
  unlink(err_path);
  return result;
}
