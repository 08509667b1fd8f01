#pragma once
// The driver program: one command per process.

#include <functional>

// Runs the command in argv and returns the exit status: 0 success (also
// help, version and listings), 1 a usage, configuration or input error
// found before the stages, 255 an error inside a stage.
int driverMain(int argc, char** argv);

// Ends the process with `status` once pool threads may be running: flushes
// the standard streams and leaves without running static destructors,
// which would tear down state (log sink, registries, counters) that the
// threads still use. Removes the run's failure scratch (algo/output/failure_scratch.h)
// first; after a stop signal it leaves the ending to the signal's thread
// (base/interrupt.h).
[[noreturn]] void exitWhileThreadsRun(int status);

// Calls `start`, which starts the threads of a run of `count` threads (-t).
// A thread the system refuses (a process limit) ends the run with
// "Cannot start <count> threads (-t <count>): <reason>" and status 1.
void startThreads(int count, const std::function<void()>& start);
