#include "driver/run_inputs.h"

#include <cstdio>
#include <memory>
#include <string>

#include "base/sysutil.h"
#include "driver/run_state.h"
#include "readdata/bam_handle.h"

// The reference is opened first, then the alignment inputs with their
// indexes. The read cache and the recalibration tables are not opened here
// yet: their paths stay in the settings and the context keeps null pointers.
int openRunInputs(RunState& run) {
  DriverSettings& s = run.settings;
  if (!s.reference_path.empty()) {
    // Throws std::invalid_argument after printing why; the caller prints
    // the exception text and ends the run with status 1.
    s.reference = std::make_unique<FASTAHandle>(s.reference_path.c_str());
    run.context.reference = s.reference.get();
  }
  run.context.intervals = s.interval_list.get();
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
  run.inputs.clear();
  s.read_filters.clear();
  run.context.reference = nullptr;
  s.reference.reset();
  run.context.intervals = nullptr;
  s.interval_list.reset();
}
