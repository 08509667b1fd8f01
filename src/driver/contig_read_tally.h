#pragma once
// The reads a run met per contig and input, summed over the walkers, held
// against the counts the inputs' indexes record. A file cut at a block
// boundary and given back its end-of-file marker reads as a shorter,
// complete file; only the index still knows how many reads each contig
// held.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/reference/contig.h"

class InputHeader;
struct TraversalList;

class ContigReadTally {
 public:
  // Adds one shard's counts (one per input, in input order) to `contig`.
  // Any thread.
  void add(const char* contig, const std::vector<uint64_t>& counts);

  // For every contig of `contigs` that the traversal ranges of `list`
  // cover from 0 to its length, and every input whose index counts that
  // contig's reads: a message for the first input that gave fewer reads
  // than its index records; empty when none did. Call once the walkers are
  // done.
  std::string shortfall(const std::vector<Contig>& contigs, const TraversalList& list,
                        const InputHeader& header) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<uint64_t>> counts_;  // contig -> per input
};
