#pragma once
// How a run ends when it is told to stop (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGUSR1, SIGUSR2, SIGALRM: every signal whose default action ends the
// process and that a user or a batch system sends to stop a job) or loses
// the reader of its standard output or error (SIGPIPE): it removes what it
// created, ends the child processes it started, and dies of the signal, so
// its exit status is the signal's (128 + number in a shell; SIGQUIT still
// leaves its core dump where the system keeps one).
//
// install_interrupt_handling must run before the process starts any thread:
// it blocks the stop signals in the calling thread, which every later
// thread inherits, and starts one thread that waits for them. SIGPIPE is
// aimed by the kernel at the thread whose write failed, so it gets a
// handler in every thread that passes it on to the waiting thread; the
// write itself then fails with EPIPE.
//
// On the first signal the waiting thread, in order: waits while the run
// holds stop signals (hold_stop_signals), ends the process tree of every
// child started through run_shell_command and waits until the tree is
// gone (so no child writes into scratch being removed), calls `cleanup`
// (plain code, not a signal handler: it may lock and allocate), restores
// the signal's default action and raises it. Later signals are left
// pending until the process is gone.

#include <functional>
#include <string>

// Once per process, before any other thread exists.
void install_interrupt_handling(std::function<void()> cleanup);

// True once a stop signal arrived. A failure exit that sees it must call
// await_interrupt_end instead of exiting with its own status.
bool interrupt_received();

// Returns at once when no stop signal arrived; otherwise (also for a
// signal still held) waits for the signal thread to end the process (a
// hold taken ends: the thread that would release it may be this one).
void await_interrupt_end();

// From now until release_stop_signals a stop signal waits: it is honoured
// (clean-up, child processes killed, the process ended) only once the hold
// ends. For a run putting its outputs in place: once the first is renamed,
// the rest follow before the run stops. Returns false, holding nothing, when
// a stop is under way already (interrupt_received()) and no hold was
// taken; true while one is. Thread-safe; holds do not nest.
bool hold_stop_signals();
void release_stop_signals();

// True once the signal thread took a stop signal, also while it waits for
// a hold to end. For tests that aim a signal at a point of the run.
bool stop_signal_arrived();

// True when `sig` is a stop signal the signal thread waits for (handling
// installed, and the signal not ignored at start).
bool stop_signal_honoured(int sig);

// Runs `command` with /bin/sh -c in a process group of its own, with the
// default signal dispositions, no blocked signals and only the standard
// descriptors, and waits for it. Returns its wait status as std::system
// does, -1 when it cannot start. Thread-safe. The group's leader is a small
// watcher (this program started anew in a watcher mode, so a large driver
// needs no memory to fork it) that runs the shell and adopts, as a child
// subreaper, every process the shell's descendants leave behind, also
// those in a session of their own (setsid). It ends that whole tree when
// the shell ends, when a stop signal reaches the run, and when the thread
// that started it dies, also when the process is killed outright (SIGKILL
// leaves no thread to end it; the kernel tells the watcher), so no helper
// goes on writing into scratch nobody removes. Only a process that the
// tree hands to a daemon outside it (a container engine's) is out of reach.
// The program is resolved before main: started through the dynamic loader
// (the loader as the command), the watcher is started through the same
// loader and its options. Without /proc (nothing to list the tree with)
// the watcher ends the shell's process group instead, and waits at most 2
// seconds for its children, so a process that started a session of its
// own is left running rather than waited for.
int run_shell_command(const std::string& command);
