#include "driver/run_inputs.h"

#include <memory>

#include "driver/run_state.h"

// The reference is opened here; alignment inputs, the read cache and the
// recalibration tables are not yet: their paths stay in the settings and the
// context keeps null pointers for them. The contig list therefore comes
// from the reference alone.
int openRunInputs(RunState& run) {
  DriverSettings& s = run.settings;
  if (!s.reference_path.empty()) {
    // Throws std::invalid_argument after printing why; the caller prints
    // the exception text and ends the run with status 1.
    s.reference = std::make_unique<FASTAHandle>(s.reference_path.c_str());
    run.context.reference = s.reference.get();
  }
  run.context.intervals = s.interval_list.get();
  if (s.mode != kModeNonTraversal && s.reference)
    s.reference->getContigs(run.contigs, run.contig_index);
  return -1;
}

long indexedReadCount(const RunState& run) { return 0; }

void closeRunInputs(RunState& run) {
  DriverSettings& s = run.settings;
  s.read_filters.clear();
  run.contigs.clear();  // the names belong to the reference
  run.contig_index.clear();
  run.context.reference = nullptr;
  s.reference.reset();
  run.context.intervals = nullptr;
  s.interval_list.reset();
}
