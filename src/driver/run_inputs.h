#pragma once
// Opening and releasing what a run reads: reference, alignment inputs, the
// main read cache, recalibration tables and read filters, and the run's
// contig list. Runs on the main thread before the algos are created.

#include <vector>

struct DriverSettings;
struct RunState;
class QualCalTable;

// Opens the inputs named in the settings and points the context at them.
// Returns -1 when the run goes on, else the exit status (the message has
// been printed). Exceptions derived from std::exception pass to the caller.
int openRunInputs(RunState& run);

// Number of reads the inputs' indexes report, or -1 when some input cannot
// count its reads. 0 without inputs.
long indexedReadCount(const RunState& run);

// Frees the inputs, tables, filters and reference in shutdown order.
void closeRunInputs(RunState& run);

// The run's loaded recalibration tables, borrowed, in load order.
std::vector<const QualCalTable*> tableList(const DriverSettings& settings);
