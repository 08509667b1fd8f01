#pragma once
// The process's own descriptors as outputs: an output named "-",
// /dev/stdout, /dev/fd/N and the like is written through the descriptor
// the shell gave the run, never through one the run opened itself.

// Notes the descriptors the process was started with, so that an output
// named /dev/fd/N is refused unless N is one of them (never a descriptor
// the run opened itself). Once, first thing in main; without it any open
// descriptor is taken.
void noteInheritedDescriptors();
