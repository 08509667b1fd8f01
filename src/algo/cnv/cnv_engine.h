#pragma once
// The counting engine of CNV, one per walker thread. Each read is counted
// in the window that holds its start, once for every padded target it
// overlaps, in the column of its read group's sample. Unmapped and
// duplicate reads are not fetched (unless the driver's read filters let
// them through); reads without bases or without aligned length are not
// counted, nor reads whose read group names no sample (they are tallied).

#include <cstdint>
#include <map>
#include <vector>

#include "algo/cnv/cnv.h"

class Read;

// Counts of one shard: target row to one count per sample column; only
// targets that received reads have an entry.
class CNV::Result : public Algo::Result {
 public:
  std::map<int32_t, std::vector<int64_t>> counts;
  int64_t readsWithoutSample = 0;
};

class CNV::Engine : public Algo::Engine {
 public:
  Engine(EngineContext* context, CNV* algo);

  void begin() override;
  void process(uint32_t windowBegin, uint32_t windowEnd) override;
  Algo::Result* finish() override;

 private:
  std::vector<int64_t>& countsOf(int32_t target);

  CNV* cnv_;
  std::map<int32_t, std::vector<int64_t>> counts_;
  int64_t readsWithoutSample_ = 0;
  // The header's sample number (ReadGroup::sampleIndex) to matrix column.
  std::vector<int32_t> columnOfSample_;
  const CNV::ContigTargets* targets_ = nullptr;
  const char* contig_ = nullptr;
  uint32_t cursor_ = 0;
  std::vector<Read*> reads_;
  std::vector<const IntervalListEntry*> hits_;
};
