#pragma once
// Everything one driver run owns between parsing and shutdown, handed to
// the stages that open the inputs and traverse them.

#include <memory>
#include <sstream>
#include <vector>

#include "algo/algo.h"
#include "driver/driver_settings.h"
#include "readdata/bam_handle.h"

class thread_coop;

struct RunState {
  DriverSettings settings;
  AlgoContext context;  // the run-wide context every algo points at
  std::unique_ptr<thread_coop> pool;
  std::vector<std::unique_ptr<Algo>> algos;  // command-line order
  std::vector<std::unique_ptr<BAMHandle>> inputs;  // -i, with their indexes
  int uncountedInputs = 0;  // inputs whose index cannot count their reads
  RunSummary summary;
  // Text written to stderr as one block: first the run log, later the
  // interval line and the profile report.
  std::ostringstream log;

  RunState();
  ~RunState();
  std::vector<Algo*> algoList() const;
};
