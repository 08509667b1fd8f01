#include "driver/run_inputs.h"

#include <cstdio>
#include <string>

#include "base/sysutil.h"
#include "driver/run_state.h"
#include "readdata/bam_handle.h"

// Alignment inputs are opened with their indexes. The reference, the read
// cache and the recalibration tables are not opened here yet: their paths
// stay in the settings and the context keeps null pointers.
int openRunInputs(RunState& run) {
  DriverSettings& s = run.settings;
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
  run.inputs.clear();
  run.settings.read_filters.clear();
}
