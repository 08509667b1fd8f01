#pragma once
// Walker: one per pool thread during the execute stage. Takes shards from
// the Sharder, moves its reads along each shard window by window, lets one
// engine per algo process every window (or every batch of unplaced reads),
// and publishes the engines' results. Merger: on a thread of its own, hands
// the published results to their algos in genome order.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/reference/contig.h"

class Algo;
class ContigReadTally;
class Sharder;
class thread_coop;
struct DriverSettings;

class Walker {
 public:
  // Everything is borrowed and must outlive run(); `algos` is copied. With
  // a tally, the reads that start in each shard are added to it.
  Walker(Sharder* scheduler, const std::vector<Contig>* contigs,
         const std::map<std::string, int>* contig_index, const DriverSettings* settings,
         std::vector<Algo*> algos, thread_coop* pool, int32_t thread_index,
         ContigReadTally* tally = nullptr);

  // Runs run(); a std::exception escaping it is printed and ends the
  // process with status 255.
  void operator()();
  // Processes shards until the scheduler has none left for this walker.
  void run();

 private:
  Sharder* scheduler_;
  const std::vector<Contig>* contigs_;
  const std::map<std::string, int>* contig_index_;
  const DriverSettings* settings_;
  std::vector<Algo*> algos_;
  thread_coop* pool_;
  int32_t thread_index_;
  ContigReadTally* tally_;
};

class Merger {
 public:
  Merger(Sharder* scheduler, std::vector<Algo*> algos);
  // Runs run() with the same failure path as the walkers.
  void operator()();
  // Returns once every shard of the run has been merged.
  void run();

 private:
  Sharder* scheduler_;
  std::vector<Algo*> algos_;
};
