#include "driver/run_inputs.h"

#include "driver/run_state.h"

// The reference, alignment inputs, read cache and recalibration tables are
// not opened here yet: their paths stay in the settings, the context keeps
// null pointers, and a run with -r or -i runs its init and done stages
// without reading them.
int openRunInputs(RunState& run) { return -1; }

long indexedReadCount(const RunState& run) { return 0; }

void closeRunInputs(RunState& run) { run.settings.read_filters.clear(); }
