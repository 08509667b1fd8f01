#pragma once
// Process and machine facts for the run log and progress lines, and file
// sizes. All reentrant except sysinfo_text (see there).

#include <cstdint>

// Size in bytes of the file at `path` (symbolic links followed), or -1 when
// stat fails.
int64_t file_size(const char* path);

// Wall clock in seconds (gettimeofday), with microsecond resolution.
double wall_time();

// Peak resident set size of the process in bytes.
int64_t peak_rss();

// Current resident set size in bytes, from /proc/self/statm; 0 when it
// cannot be read.
int64_t resident_set_size();

// The processors this process may run on (its affinity mask, as taskset or
// a container's CPU set leaves it), at least 1; the machine's count when
// the mask cannot be read.
int usable_cores();

// A description of the machine (OS, CPU vendor, signature, feature words,
// brand), built once into a static buffer and returned again on later
// calls. Not thread-safe on its first call: the driver calls it from the
// main thread.
const char* sysinfo_text();
