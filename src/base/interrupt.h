#pragma once
// How a run ends when it is told to stop (SIGINT, SIGTERM, SIGHUP) or loses
// the reader of its standard output or error (SIGPIPE): it removes what it
// created, ends the child processes it started, and dies of the signal, so
// its exit status is the signal's (128 + number in a shell).
//
// install_interrupt_handling must run before the process starts any thread:
// it blocks SIGINT, SIGTERM and SIGHUP in the calling thread, which every
// later thread inherits, and starts one thread that waits for them. SIGPIPE
// is aimed by the kernel at the thread whose write failed, so it gets a
// handler in every thread that passes it on to the waiting thread; the
// write itself then fails with EPIPE.
//
// On the first signal the waiting thread, in order: kills the process group
// of every child started through run_shell_command and waits until the
// child is gone (so no child writes into scratch being removed), calls
// `cleanup` (plain code, not a signal handler: it may lock and allocate),
// restores the signal's default action and raises it. Later signals are
// left pending until the process is gone.

#include <functional>
#include <string>

// Once per process, before any other thread exists.
void install_interrupt_handling(std::function<void()> cleanup);

// True once a stop signal arrived. A failure exit that sees it must call
// await_interrupt_end instead of exiting with its own status.
bool interrupt_received();

// Returns at once when no stop signal arrived; otherwise waits for the
// signal thread to end the process.
void await_interrupt_end();

// Runs `command` with /bin/sh -c in a process group of its own, with the
// default signal dispositions and no blocked signals, and waits for it.
// Returns its wait status as std::system does, -1 when it cannot start.
// Thread-safe. While it runs, a stop signal kills the group.
int run_shell_command(const std::string& command);
