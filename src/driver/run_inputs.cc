#include "driver/run_inputs.h"

#include <cstdio>
#include <memory>
#include <string>

#include "base/sysutil.h"
#include "driver/run_state.h"
#include "readdata/bam_handle.h"

// The reference and the alignment inputs (with their indexes) are opened
// here. The read cache and the recalibration tables are not yet: the
// context keeps null pointers for them, and the contig list comes from the
// reference alone (the inputs' merged header is not built yet).
int openRunInputs(RunState& run) {
  DriverSettings& s = run.settings;
  if (!s.reference_path.empty()) {
    // Throws std::invalid_argument after printing why; the caller prints
    // the exception text and ends the run with status 1.
    s.reference = std::make_unique<FASTAHandle>(s.reference_path.c_str());
    run.context.reference = s.reference.get();
  }
  if (!s.input_paths.empty()) {
    std::vector<std::string>& sizes = run.summary["input file size"];
    for (const std::string& path : s.input_paths)
      sizes.push_back(std::to_string(static_cast<long>(file_size(path.c_str()))));
  }
  for (const std::string& path : s.input_paths) {
    std::unique_ptr<BAMHandle> h(openBamInput(path, run.context.reference, true));
    if (!h->setOptions(s.format_options)) return 1;
    if (!h->hasReadCount()) ++run.uncountedInputs;
    run.inputs.push_back(std::move(h));
  }
  run.context.intervals = s.interval_list.get();
  if (s.mode != kModeNonTraversal && s.reference)
    s.reference->getContigs(run.contigs, run.contig_index);
  return -1;
}

long indexedReadCount(const RunState& run) {
  if (run.uncountedInputs > 0) return -1;
  long n = 0;
  for (const auto& h : run.inputs) n += static_cast<long>(h->getIndexedReadCount());
  return n;
}

void closeRunInputs(RunState& run) {
  DriverSettings& s = run.settings;
  for (auto& input : run.inputs) input.reset();  // input order
  run.inputs.clear();
  s.read_filters.clear();
  run.contigs.clear();  // the names belong to the reference
  run.contig_index.clear();
  run.context.reference = nullptr;
  if (s.reference) releaseCramReference(s.reference.get());
  s.reference.reset();
  run.context.intervals = nullptr;
  s.interval_list.reset();
}
