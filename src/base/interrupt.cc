#include "base/interrupt.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

extern char** environ;

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

// g_received: a stop is being honoured (or a broken pipe was seen);
// g_arrived: the signal thread took a signal, maybe still held.
std::atomic<bool> g_received{false};
std::atomic<bool> g_arrived{false};

// The hold of hold_stop_signals; g_received is set under the mutex by the
// signal thread, so a hold and a stop never both begin.
struct Hold {
  std::mutex mutex;
  std::condition_variable ended;
  bool held = false;
};

Hold& hold() {
  static Hold* h = new Hold;  // the signal thread may wait on it until the process is gone
  return *h;
}
// Hold::held for the SIGPIPE handler, which may not lock; and a broken pipe seen.
std::atomic<bool> g_heldFlag{false};
std::atomic<bool> g_pipe{false};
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
  // While held, the stop waits as any other (the signal thread takes it);
  // g_pipe tells a hold beginning at this instant that it must not begin.
  g_pipe.store(true);
  if (!g_heldFlag.load()) g_received.store(true);
  ::pthread_kill(g_waiter, SIGPIPE);
  errno = saved;
}

void* wait_for_stop(void*) {
  int sig = 0;
  while (::sigwait(&g_waited, &sig) != 0) {
  }
  g_arrived.store(true);
  {
    Hold& h = hold();
    std::unique_lock<std::mutex> lock(h.mutex);
    h.ended.wait(lock, [&h] { return !h.held; });
    g_received.store(true);
  }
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

// The signal the kernel sends the watcher when the thread that started it
// ends (with the process, whatever killed it).
constexpr int kParentGone = SIGTERM;

void kill_own_group(int) {
  ::kill(0, SIGKILL);
  _exit(128 + SIGKILL);
}

// The leader of a helper's process group, in the child of fork: only
// async-signal-safe calls. It runs the shell as its own child and ends as
// the shell did; when its parent dies first it kills the whole group, the
// shell's own children included.
[[noreturn]] void watch_shell(pid_t parent, char* const argv[]) {
  ::setpgid(0, 0);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : kStopSignals) ::sigaction(sig, &dfl, nullptr);
  struct sigaction gone = {};
  gone.sa_handler = kill_own_group;
  sigfillset(&gone.sa_mask);
  ::sigaction(kParentGone, &gone, nullptr);
  ::prctl(PR_SET_PDEATHSIG, kParentGone);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The parent may have died before the death signal was asked for.
  if (::getppid() != parent) kill_own_group(0);
  const pid_t watcher = ::getpid();
  const pid_t shell = ::fork();
  if (shell < 0) _exit(127);
  if (shell == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != watcher) _exit(127);
    ::sigaction(kParentGone, &dfl, nullptr);
    ::execve("/bin/sh", argv, environ);
    _exit(127);
  }
  int status = 0;
  while (::waitpid(shell, &status, 0) < 0)
    if (errno != EINTR) _exit(127);
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  // Dies of the shell's signal, so the caller reads the shell's status; the
  // shell left its own core dump if it made one.
  const struct rlimit noCore = {0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  const int sig = WTERMSIG(status);
  ::sigaction(sig, &dfl, nullptr);
  ::kill(watcher, sig);
  _exit(128 + sig);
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
  // A signal taken while held counts too: a failure that follows it must
  // not end the run with its own status.
  if (!g_received.load() && !g_arrived.load()) return;
  release_stop_signals();
  for (;;) ::pause();
}

bool hold_stop_signals() {
  Hold& h = hold();
  std::lock_guard<std::mutex> lock(h.mutex);
  // Once held, the rest of the outputs follow whatever arrived since.
  if (h.held) return true;
  if (g_received.load()) return false;
  g_heldFlag.store(true);
  // A broken pipe whose handler may have seen the hold: a stop after all.
  if (g_pipe.load()) {
    g_heldFlag.store(false);
    g_received.store(true);
    return false;
  }
  h.held = true;
  return true;
}

void release_stop_signals() {
  Hold& h = hold();
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.held = false;
    g_heldFlag.store(false);
  }
  h.ended.notify_all();
  // A signal held meanwhile is under way before this returns, so that a
  // caller's await_interrupt_end sees it.
  while (g_arrived.load() && !g_received.load()) ::usleep(100);
}

bool stop_signal_arrived() { return g_arrived.load() || g_received.load(); }

bool stop_signal_honoured(int sig) {
  return g_cleanup && sig > 0 && sig < NSIG && sigismember(&g_waited, sig) == 1;
}

int run_shell_command(const std::string& command) {
  // Made before the fork: the child of a threaded process may only make
  // async-signal-safe calls.
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                  nullptr};
  const pid_t parent = ::getpid();
  Children& c = children();
  pid_t pid = -1;
  {
    // Started under the lock, so a stop signal finds every child.
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.stopping) return -1;
    pid = ::fork();
    if (pid == 0) watch_shell(parent, argv);
    if (pid < 0) return -1;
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
