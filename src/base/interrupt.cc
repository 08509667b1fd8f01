#include "base/interrupt.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

extern char** environ;

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

std::atomic<bool> g_received{false};
pthread_t g_waiter;
std::function<void()>* g_cleanup = nullptr;
sigset_t g_waited;

// Children of run_shell_command, each the leader of its own process group.
// Once `stopping` is set no child starts any more.
struct Children {
  std::mutex mutex;
  std::vector<pid_t> pids;
  bool stopping = false;
};

Children& children() {
  static Children* c = new Children;  // used until the process is gone
  return *c;
}

// True while a process of group `pgid` is alive (not yet a zombie).
bool group_alive(pid_t pgid) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool alive = false;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char path[64], text[512];
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    FILE* f = std::fopen(path, "r");
    if (!f) continue;
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold anything but ends
    // at the last ')'.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (close && std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid &&
        state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(proc);
  return alive;
}

void stop_children() {
  Children& c = children();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.stopping = true;
  for (pid_t pid : c.pids) ::kill(-pid, SIGKILL);
  // A SIGKILL is sent, not yet done: wait until no process of the group
  // runs, so none writes into scratch being removed. Bounded: a process
  // stuck in the kernel must not keep the run from ending.
  for (pid_t pid : c.pids)
    for (int wait = 0; wait < 5000 && group_alive(pid); ++wait) ::usleep(1000);
}

// SIGPIPE arrives on the thread whose write failed; the waiting thread
// takes it from here. Async-signal-safe.
void pass_on_broken_pipe(int) {
  const int saved = errno;
  g_received.store(true);
  ::pthread_kill(g_waiter, SIGPIPE);
  errno = saved;
}

void* wait_for_stop(void*) {
  int sig = 0;
  while (::sigwait(&g_waited, &sig) != 0) {
  }
  g_received.store(true);
  stop_children();
  if (*g_cleanup) (*g_cleanup)();
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::raise(sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  _exit(128 + sig);  // not reached: the default action ends the process
}

bool ignored_at_start(int sig) {
  struct sigaction old;
  return ::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

}  // namespace

void install_interrupt_handling(std::function<void()> cleanup) {
  g_cleanup = new std::function<void()>(std::move(cleanup));
  // A signal the parent set to be ignored (nohup, a background job) stays
  // ignored, as it would without this handling.
  sigemptyset(&g_waited);
  for (int sig : kStopSignals)
    if (!ignored_at_start(sig)) sigaddset(&g_waited, sig);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &g_waited, &previous);
  if (::pthread_create(&g_waiter, nullptr, wait_for_stop, nullptr) != 0) {
    // No thread to spare: the signals keep their default actions. The
    // driver's own thread start reports the shortage.
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return;
  }
  ::pthread_detach(g_waiter);
  if (sigismember(&g_waited, SIGPIPE)) {
    struct sigaction pass = {};
    pass.sa_handler = pass_on_broken_pipe;
    pass.sa_flags = SA_RESTART;
    sigemptyset(&pass.sa_mask);
    ::sigaction(SIGPIPE, &pass, nullptr);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  }
}

bool interrupt_received() { return g_received.load(); }

void await_interrupt_end() {
  if (!g_received.load()) return;
  for (;;) ::pause();
}

int run_shell_command(const std::string& command) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : kStopSignals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                  nullptr};
  Children& c = children();
  pid_t pid = -1;
  {
    // Started under the lock, so a stop signal finds every child.
    std::lock_guard<std::mutex> lock(c.mutex);
    const int err = c.stopping ? ECANCELED : ::posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return -1;
    c.pids.push_back(pid);
  }
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  std::lock_guard<std::mutex> lock(c.mutex);
  c.pids.erase(std::find(c.pids.begin(), c.pids.end(), pid));
  return status;
}
