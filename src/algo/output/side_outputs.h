#pragma once
// Side outputs: the files an algo names after its output by adding a
// suffix to the output's name (the coverage reports "<output>.sample_*",
// CNV's "<output>.targetWeights", the evidence files "<base>.bam"). Such a
// name only makes sense beside a file: a descriptor, a device or a FIFO
// has no folder of its own to hold them ("-.sample_summary" in the working
// directory, "/dev/stdout.sample_summary" in /dev), so each algo decides
// where they go with placeSideOutputs before anything is written.

#include <string>
#include <vector>

enum class SideOutputPlace {
  // Each under its name, "<output><suffix>": beside the output as it was
  // named (beside a symbolic link, not its target).
  beside,
  // The output is the null device: the side outputs are not made at all,
  // as the output's own bytes go nowhere.
  nowhere,
};

// Where the side outputs `sideOutputs` (their full names) of `output` go:
// beside for a regular file, a path that does not exist yet, a link to a
// regular file and a directory (an output prefix may name one; the run's
// output checks refuse it as an output); nowhere for the null device
// (/dev/null or a link to it). Any other output that is no regular file
// (resolveOutput: "-", /dev/stdout, /dev/fd/N, another device, a FIFO, a
// socket) throws a ComponentError (usage), before the run, saying what it
// is as ResolvedOutput::what does:
//   "<algo>: output <output> is <what it is>, beside which the files named
//    after it (<side>, <side>, ...) cannot be made; <howToPlace>"
// With no side outputs (the options leave them all out) nothing is
// refused: beside. Reads the file system only; thread-safe.
SideOutputPlace placeSideOutputs(const std::string& algo, const std::string& output,
                                 const std::vector<std::string>& sideOutputs, const std::string& howToPlace);

// True when `output` is the null device by a name of its own (/dev/null or
// a link to it), the outputs placeSideOutputs places nowhere; a descriptor
// is not, whatever it points at.
bool isNullDeviceOutput(const std::string& output);

// The usual advice of placeSideOutputs' refusal.
extern const char* const kPlaceSideOutputsBesideAFile;
