#pragma once
// The run's set: a run's outputs go into place together. While the driver
// gathers them (gatherRunOutputs), OutputFile::commit() only hands the
// complete output over, and every output goes into place together once the
// whole run is complete. A stop or a failure before that leaves every
// output old. Thread-safe.

#include <string>

// From now on OutputFile::commit() gathers the run's outputs instead of
// putting them in place (the driver, before any algo is made: a merge
// writes while its options are read). Files in the run's own scratch (an
// algo's intermediate files) still go into place at once.
void gatherRunOutputs();
// Puts every gathered output in place, in the order they were committed,
// and ends the gathering; then writes the descriptor outputs through their
// descriptors. The stop signals are held across the renames only: a signal
// that arrives meanwhile is honoured once the last output is in place (the
// hold ends before this returns or throws), so a stopped run has its
// outputs all old or all new, and sends nothing through a descriptor.
// Returns false when a stop is under way: before the renames, putting
// nothing in place (the signal's clean-up removes them), or after them,
// sending nothing. Throws std::runtime_error as commit() for a failed
// rename or write; what is not yet in place stays failure scratch. A write
// through a descriptor fails after the files went into place, and the
// message says so after the reason: "Failed to write to <path>: <error>;
// the output <path> is cut short, and the run's other outputs are complete
// and in place: <output>, ..." (in declaration order, descriptors sent
// before it among them), then "; nothing was sent through <path>, ..."
// for the descriptors after it, which are not sent.
bool putRunOutputsInPlace();
// Removes the gathered outputs' temporary files and ends the gathering:
// for a run that ends before its stages (a merge whose run is refused
// after it wrote).
void discardRunOutputs();
// Where the complete output at `path` can be read while it waits to go
// into place (its temporary name; an index named by the output's path plus
// a suffix lies at that name plus the suffix); `path` itself otherwise.
// For an algo that reads back what another part of it wrote in this run.
std::string completedOutputPath(const std::string& path);

// The test hook of KORVANTA_TEST_SIGNAL_AT_COMMIT: throws
// std::invalid_argument naming the variable when it is set to anything
// but the number of a stop signal this process honours (a signal that
// would never arrive would hold the run for ever).
void checkCommitSignalHook();
