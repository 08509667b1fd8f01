#pragma once
// Everything one driver run owns between parsing and shutdown, handed to
// the stages that open the inputs and traverse them.

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "driver/driver_settings.h"
#include "readdata/align/bam_handle.h"
#include "readdata/reference/contig.h"
#include "readdata/reads/read_cache.h"

class thread_coop;

struct RunState {
  DriverSettings settings;
  AlgoContext context;  // the run-wide context every algo points at
  std::unique_ptr<thread_coop> pool;
  std::vector<std::unique_ptr<Algo>> algos;  // command-line order
  std::vector<std::unique_ptr<BAMHandle>> inputs;  // -i, with their indexes
  std::unique_ptr<ReadCache> cache;  // over all inputs; null without inputs
  int uncountedInputs = 0;  // inputs whose index cannot count their reads
  RunSummary summary;
  // The run's contigs in traversal order and name -> position; empty in
  // non-traversal runs. Names are borrowed from the reference (or are the
  // static "NO_COOR").
  std::vector<Contig> contigs;
  std::map<std::string, int> contig_index;
  // Text written to stderr as one block: first the run log, later the
  // interval line and the profile report.
  std::ostringstream log;

  RunState();
  ~RunState();
  std::vector<Algo*> algoList() const;
};
