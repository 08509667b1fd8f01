#pragma once
// The driver program: one command per process.

// Runs the command in argv and returns the exit status: 0 success (also
// help, version and listings), 1 a usage, configuration or input error
// found before the stages, 255 an error inside a stage.
int driverMain(int argc, char** argv);

// Ends the process with `status` once pool threads may be running: flushes
// the standard streams and leaves without running static destructors,
// which would tear down state (log sink, registries, counters) that the
// threads still use. Temporary files stay, as on every failed exit.
[[noreturn]] void exitWhileThreadsRun(int status);
