#include "base/interrupt.h"

#include <dirent.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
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

// Calls `f(pid, state, ppid, pgrp)` for each process in /proc until it
// returns true; true when one did.
template <typename F>
bool any_process(F f) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char path[64], text[512];
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    FILE* file = std::fopen(path, "r");
    if (!file) continue;
    const size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold anything but ends
    // at the last ')'.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (close && std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
        f(static_cast<pid_t>(std::atoi(e->d_name)), state, static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp))) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// True when /proc lists processes (a container or chroot may have none
// mounted, or an empty one).
bool proc_walkable() { return ::access("/proc/self/stat", R_OK) == 0; }

// True while a process of group `pgid` is alive (not yet a zombie);
// without /proc, while any process of the group is left, zombies included.
bool group_alive(pid_t pgid) {
  if (!proc_walkable()) return ::kill(-pgid, 0) == 0;
  return any_process([pgid](pid_t, char state, pid_t, pid_t pgrp) {
    return pgrp == pgid && state != 'Z' && state != 'X';
  });
}

// True once our child `pid` has ended (a zombie not yet reaped, or gone).
// Leaves the zombie to the thread that waits for it.
bool process_ended(pid_t pid) {
  siginfo_t info = {};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno != EINTR;
  return info.si_pid == pid;
}

// The signal that tells a watcher to end its helper's whole tree and then
// itself; the kernel sends the same when the thread that started it dies.
constexpr int kEndTree = SIGTERM;

void stop_children() {
  Children& c = children();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.stopping = true;
  // Each watcher ends every process of its helper's tree, those that left
  // the group (setsid) included, reaps them and only then ends itself: once
  // it has ended, none writes into scratch being removed. Bounded: a
  // process stuck in the kernel must not keep the run from ending, and a
  // watcher that does not end in time is killed with its group.
  for (pid_t pid : c.pids) ::kill(pid, kEndTree);
  for (pid_t pid : c.pids)
    for (int wait = 0; wait < 5000 && !process_ended(pid); ++wait) ::usleep(1000);
  for (pid_t pid : c.pids) {
    if (process_ended(pid)) continue;
    ::kill(-pid, SIGKILL);
    for (int wait = 0; wait < 5000 && group_alive(pid); ++wait) ::usleep(1000);
  }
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

// The first argument that makes this program a helper's watcher (see
// start_watcher_if_asked): no command line of the driver or of a tool
// begins with it.
constexpr char kWatcherMark[] = "--korvanta-helper-watcher";

// Signals the watcher takes with sigwaitinfo: its children's ends, and the
// stop signals, which end the helper's tree as the parent's death does.
sigset_t watcher_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

// Kills every child of the watcher, reaps one, and again, until it has no
// child left. As a subreaper it adopts the children of every descendant
// that dies, so this ends the helper's whole tree: processes that started
// a session of their own (setsid) or were left behind by a process that
// has ended too.
//
// Without /proc the watcher cannot list its children: it then kills the
// process group of the shell (`shell` > 0: the shell leads a group of its
// own then) and reaps what ends, for 2 seconds at most, so that a
// child out of that group (a daemon in a session of its own) cannot hold
// it for ever; such a child is left behind.
void end_tree(bool walk, pid_t shell) {
  if (!walk) {
    if (shell > 0) ::kill(-shell, SIGKILL);
    timespec now = {}, until = {};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += 2;
    do {
      int status = 0;
      const pid_t ended = ::waitpid(-1, &status, WNOHANG);
      if (ended < 0 && errno == ECHILD) return;
      if (ended <= 0) ::usleep(10000);
      ::clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec < until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec < until.tv_nsec));
    return;
  }
  const pid_t self = ::getpid();
  for (;;) {
    any_process([self](pid_t pid, char, pid_t ppid, pid_t) {
      if (ppid == self) ::kill(pid, SIGKILL);
      return false;
    });
    int status = 0;
    if (::waitpid(-1, &status, 0) < 0 && errno == ECHILD) return;
  }
}

// Ends the watcher with the shell's wait status, so the caller reads the
// shell's.
[[noreturn]] void exit_as(int status) {
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  // The shell left its own core dump if it made one.
  const struct rlimit noCore = {0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  const int sig = WTERMSIG(status);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::kill(::getpid(), sig);
  _exit(128 + sig);
}

// The watcher: the leader of the helper's process group, a fresh image of
// this program started by run_shell_command. It runs the shell as its
// child and ends as the shell did; as a child subreaper it adopts whatever
// the shell's descendants leave behind. When the shell ends, when it is
// told to stop and when the thread that started it dies (the kernel's
// death signal: also when the driver is killed outright), it ends the
// helper's whole tree before it ends itself.
[[noreturn]] void run_watcher(pid_t parent, const char* command) {
  const sigset_t waited = watcher_signals();
  ::sigprocmask(SIG_SETMASK, &waited, nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_PDEATHSIG, kEndTree);
  // Set by the spawn already; again here, so that no libc's spawn order
  // matters.
  ::setpgid(0, 0);
  const bool walk = proc_walkable();
  // The parent may have died before the death signal was asked for.
  if (::getppid() != parent) {
    end_tree(walk, 0);
    _exit(128 + SIGKILL);
  }
  const pid_t shell = ::fork();
  if (shell < 0) _exit(127);
  if (shell == 0) {
    // Without /proc the watcher ends the tree by the shell's group, which
    // must then not be its own; the shell dies with the watcher.
    if (!walk) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command), nullptr};
    ::execve("/bin/sh", argv, environ);
    _exit(127);
  }
  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&waited, &info);
    if (sig < 0) continue;
    if (sig != SIGCHLD) {
      end_tree(walk, shell);
      ::kill(::getpid(), SIGKILL);
      _exit(128 + SIGKILL);
    }
    int status = 0;
    for (pid_t ended; (ended = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (ended != shell) continue;
      end_tree(walk, shell);
      exit_as(status);
    }
  }
}

// How run_shell_command starts a watcher, a new image of this program:
// the file to spawn and the arguments before the watcher's own. A program
// started through the dynamic loader ("ld-linux-x86-64.so.2 driver ...",
// to run against a private C library) is the loader's image: the watcher
// is then started through the same loader, with its options, and the
// program's path.
struct SelfImage {
  std::string path;
  std::vector<std::string> lead;
};
const SelfImage* g_self = nullptr;

// The interpreter the program names (PT_INTERP), or null for a static one.
const char* program_interpreter() {
  const char* interp = nullptr;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_INTERP)
            *static_cast<const char**>(out) = reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        return 1;  // the first object is the program
      },
      &interp);
  return interp;
}

std::string absolute_path(const char* path) {
  char resolved[PATH_MAX];
  return ::realpath(path, resolved) ? std::string(resolved) : std::string(path);
}

// The command line the kernel started, from /proc/self/cmdline; empty
// when it cannot be read.
std::vector<std::string> started_command_line() {
  std::vector<std::string> args;
  FILE* f = std::fopen("/proc/self/cmdline", "r");
  if (!f) return args;
  std::string text;
  char block[4096];
  for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) text.append(block, n);
  std::fclose(f);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    args.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return args;
}

// Resolved once, before main, while the command line and the working
// directory are the ones the program was started with. The kernel gives
// the interpreter's base address (AT_BASE) only to a program it started
// through its interpreter: 0 for a dynamically linked program means the
// loader was run as the command. The loader then leaves the program's
// file name, as it was given, in AT_EXECFN.
const SelfImage* resolve_self_image(int argc) {
  auto* self = new SelfImage;
  char exe[PATH_MAX];
  const bool procExe = ::readlink("/proc/self/exe", exe, sizeof exe - 1) > 0;
  const char* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  const char* interp = program_interpreter();
  if (::getauxval(AT_BASE) != 0 || !interp || !execfn) {
    self->path = procExe || !execfn ? "/proc/self/exe" : absolute_path(execfn);
    self->lead = {"korvanta-helper-watcher"};
    return self;
  }
  // The loader's own arguments (its options among them) are those the
  // kernel started before the program's argc.
  std::vector<std::string> started = started_command_line();
  if (started.size() > static_cast<size_t>(argc) && argc > 0)
    self->lead.assign(started.begin(), started.end() - argc);
  else
    self->lead = {interp};
  self->path = procExe ? "/proc/self/exe" : interp;
  self->lead.push_back(absolute_path(execfn));
  return self;
}

// Runs before main (and before the program's own static objects are
// made): a program started with kWatcherMark as its first argument is a
// watcher and nothing else. Every program that can start a helper links
// this file.
__attribute__((constructor(101))) void start_watcher_if_asked(int argc, char** argv, char**) {
  if (argc == 4 && std::strcmp(argv[1], kWatcherMark) == 0) run_watcher(std::atoi(argv[2]), argv[3]);
  g_self = resolve_self_image(argc);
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
  // The watcher is a new image of this program (posix_spawn: no copy of
  // the driver's memory to commit, whatever its size), in a process group
  // of its own from before it runs, with no descriptor of the driver but
  // the standard three (a commit's locked directory among those it drops)
  // and the stop signals at their defaults.
  std::string parentText = std::to_string(::getpid());
  std::vector<char*> argv;
  for (const std::string& word : g_self->lead) argv.push_back(const_cast<char*>(word.c_str()));
  for (const char* word : {kWatcherMark, parentText.c_str(), command.c_str()})
    argv.push_back(const_cast<char*>(word));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its signals start blocked, so one that comes before it waits for them
  // stays pending instead of killing it before its duties are in place.
  const sigset_t waited = watcher_signals();
  posix_spawnattr_setsigmask(&attr, &waited);
  posix_spawnattr_setsigdefault(&attr, &waited);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  Children& c = children();
  pid_t pid = -1;
  {
    // Started under the lock, so a stop signal finds every child.
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.stopping && ::posix_spawn(&pid, g_self->path.c_str(), &actions, &attr, argv.data(), environ) != 0)
      pid = -1;
    if (pid > 0) {
      // The group is the watcher's before posix_spawn returns here (it
      // returns once the new image runs); the parent sets it too, as
      // shells do, for a spawn that returns sooner. It fails harmlessly
      // once the watcher has started.
      ::setpgid(pid, pid);
      c.pids.push_back(pid);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (pid <= 0) return -1;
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
