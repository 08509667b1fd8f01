#pragma once
// Realigner: local realignment of reads around insertions and deletions.
// Per shard it finds realignment targets (known indels, known SNP pairs,
// the reads' own indels), realigns the reads of each target to the best
// alternative consensus when that improves them enough, and writes every
// read, changed or not, to one coordinate-sorted BAM through the
// ReadWriter road (parts, merge, index). Reads reach the part through a
// RealignMateFixer, which restores the order and the mate fields.
//
// Each engine reads 3500 bases beyond both ends of its shard, so reads near
// a seam are realigned alike by both neighbours; each read is written by
// the shard its final position lies in.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/preprocess/read_writer_algo.h"
#include "algo/preprocess/realign/aligned_read.h"
#include "algo/preprocess/realign/mate_fixer.h"
#include "algo/preprocess/realign/realign_targets.h"
#include "readdata/reference/region.h"

class VCFCache;

class Realigner : public ReadWriterAlgo {
 public:
  class Engine;

  // Options and set-up; throws std::invalid_argument (std::runtime_error
  // for an interval list that cannot be used) with the texts of the .cc.
  // In help mode prints the usage only.
  Realigner(AlgoContext* context, int32_t argc, char** argv);
  ~Realigner() override;

  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;

  std::vector<std::string> knownSitesPaths;  // command-line order
  int32_t chunkSize = 10000;  // consensus-read pairs per search task; <= 0 serial
  bool hasIntervalList = false;
  IntervalMap intervalMap;  // targets only inside these, when hasIntervalList
  bool allReadsSpecial = false;   // every read group 454, LS454 or IONTORRENT
  bool someReadsSpecial = false;  // at least one

 private:
  std::vector<std::unique_ptr<VCFCache>> knownSites_;
  friend class Engine;
};

class Realigner::Engine : public ReadWriterAlgo::Engine {
 public:
  Engine(EngineContext* context, Realigner* algo);
  ~Engine() override;

  void begin() override;
  void process(uint32_t window_begin, uint32_t window_end) override;

  // Realigned reads of one target, by read.
  using Realigned = std::unordered_map<Read*, std::unique_ptr<AlignedRead>>;

 private:
  // Hands the window's reads after the last emitted one to the fixer while
  // they end at or before `limit`.
  void emitUpTo(uint32_t limit);
  void emit(Read* read);
  void cleanTarget(const TargetEvent& target);
  void cleanReads(const TargetEvent& target, const std::vector<Read*>& reads, Realigned& realigned);
  void outputCleanedReads(const std::vector<Read*>& toClean, const std::vector<Read*>& notToClean,
                          Realigned& realigned);
  bool specialPlatform(const Read* read) const;

  Realigner* ra_;
  RealignMateFixer fixer_;
  TargetFinder finder_;
  std::vector<TargetEvent> pending_;
  uint32_t scanFrontier_ = 0;
  uint32_t widenedBegin_ = 0;
  uint32_t widenedEnd_ = 0;
  std::vector<std::unique_ptr<VCFCache>> known_;
  std::vector<Read*> window_;  // the window's reads, coordinate order
  size_t next_ = 0;            // first read of window_ not yet handed on
  Read* lastEmitted_ = nullptr;
  std::vector<Read*> scanReads_;
  std::vector<Read*> fetched_;  // the cache's reads for this window's scan and emission
};
