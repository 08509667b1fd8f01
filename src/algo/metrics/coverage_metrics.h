#pragma once
// CoverageMetrics: read depth at every locus of the traversal, per read
// group pooled into the groups of one or more partitions (sample, read
// group, library, platform, center), written as the per-locus depth file,
// and depth histograms per group over every traversal interval, every gene
// of an optional RefSeq table and the whole run, written by done as the
// summary reports beside it (coverage_reports.cc).
//
// The per-locus file goes through the sharded output road: each engine
// hands its shard's lines to the merger in memory (a bounded pool of
// chunks) or, when they do not fit, in a part file; the merger appends
// them in shard order. Reports are written under temporary names and moved into
// place at done; a failed run leaves none of them.
//
// Threads: engines run in parallel and read only the algo's constant state
// (options, partitions, bins, read-group keys); merge runs on the merger
// thread one call at a time and is the only writer of the accumulators
// before done.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/metrics/coverage_stats.h"
#include "algo/metrics/metric_table.h"
#include "algo/parts/held_text.h"
#include "algo/parts/sharded_output.h"
#include "readdata/reads/read_pairs.h"

class RefSeqTable;
class Read;
struct ReadBlockIter;

class CoverageMetrics : public Algo {
 public:
  class Engine;
  class Result;

  // Throws std::invalid_argument "<name>: ..." for option and input errors.
  CoverageMetrics(AlgoContext* context, int32_t argc, char** argv);
  ~CoverageMetrics() override;

  // Refuses an output that is a run input and creates it with its header.
  void init() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
  // Flushes the last interval, writes the reports and moves the per-locus
  // file and the reports into place.
  void done() override;

  // Names used in headers and report paths.
  std::string partitionName(int32_t mask) const;
  std::string groupName(const GroupKey& group) const;
  std::string reportPath(int32_t mask, const char* suffix) const;

  // Options.
  int32_t minMapQual = -1;
  int32_t maxMapQual = 2147483647;
  int32_t minBaseQual = -1;
  int32_t maxBaseQual = 127;
  int32_t countType = 0;
  bool omitBaseOutput = false;
  bool printBaseCounts = false;
  bool omitLocusStat = false;
  bool omitIntervalStat = false;
  bool omitSampleStat = false;
  bool includeRefN = false;
  bool ignoreDelSites = false;
  bool includeDel = false;
  bool overlappingTranscriptCountMultiple = false;
  std::vector<int32_t> covThresholds;
  std::set<int32_t> partitions;
  HistogramBins bins;

  // Distinct values of each attribute in header order, and each read
  // group's value indexes, by read-group index.
  std::vector<std::string> attributeNames[kAttrCount];
  std::vector<ReadGroupKey> readGroupKeys;

  // Per partition (ascending mask): its groups in key order, and for each
  // read group (by index) the index of its group in that list.
  struct PartitionTable {
    int32_t mask = 0;
    std::vector<GroupKey> groups;
    std::vector<int32_t> groupOfReadGroup;
  };
  std::vector<PartitionTable> partitionTables;

  CoverageStats total;
  std::unique_ptr<RefSeqTable> geneTable;
  std::vector<GeneCoverage> genes;

 private:
  void parsePartition(const char* value);
  void buildAttributes();
  void buildGenes();
  std::string locusHeader() const;

  // One traversal interval is complete: its interval summary rows, its
  // interval medians and its share of the genes.
  void finishInterval(const TraversalInterval& interval, const CoverageStats& stats);
  void writeSummary();
  void writeStatistics();
  void writeCumulativeCoverage();
  void writeIntervalStatistics();
  void writeGeneSummary();
  // The report of (mask, suffix), made in the constructor.
  MetricsReport& report(int32_t mask, const char* suffix);

  std::string outputPath_;
  ShardedOutput output_;
  // Chunks that hold the shards' per-locus lines on their way to the merge.
  std::shared_ptr<TextChunkPool> linePool_;
  CoverageStats current_;
  bool haveInterval_ = false;
  TraversalInterval currentInterval_;
  std::string currentContig_;  // owns currentInterval_'s name
  std::map<int32_t, std::vector<DepthHistogram>> intervalRanks_;
  std::set<int32_t> intervalSummaryStarted_;
  std::set<int32_t> geneSummaryStarted_;
  // Every report the options leave in, declared up front so that none can
  // be one of the run's inputs; only the written ones are committed.
  std::map<std::pair<int32_t, std::string>, std::unique_ptr<MetricsReport>> reports_;
  // The output is the null device: no report is made.
  bool reportsNowhere_ = false;
  std::set<MetricsReport*> written_;
};

class CoverageMetrics::Result : public Algo::Result {
 public:
  // The shard's per-locus lines: held in memory or as a stretch of the
  // walker's part file; partPath stays empty.
  HeldText held;
  std::string partPath;
  CoverageStats stats;
};

class CoverageMetrics::Engine : public Algo::Engine {
 public:
  Engine(EngineContext* context, CoverageMetrics* algo);
  ~Engine() override;

  // Starts the shard's per-locus lines (unless they are omitted).
  void begin() override;
  // Counts the window [windowBegin, windowEnd). Throws a ComponentError
  // when the reference cannot be read.
  void process(uint32_t windowBegin, uint32_t windowEnd) override;
  // Hands the shard's lines and statistics on; throws when a write to
  // its part file failed.
  Algo::Result* finish() override;

 private:
  struct Block;
  // The read's counted stretch of [b, e): the window clip, then the clip
  // of a short fragment's read-through. False when nothing is left.
  bool clip(const Read& read, uint32_t& start, uint32_t& end) const;
  bool mapqPasses(const Read& read) const;
  // Makes ref_ (from refStart_) hold the reference of the window [b, e)
  // with kRefMargin bases on each side, clipped to the contig, and returns
  // the end of those bases; 0 when the contig has none of them. Throws a
  // ComponentError when they cannot be read.
  uint32_t fetchReference(uint32_t b, uint32_t e);
  void countReads(const std::vector<Read*>& reads);
  void countPairs(const std::vector<Read*>& pairs);
  // Counts [from, to) of a block of `read` whose reference start is
  // `refBegin` and read start `readBegin`.
  void countBlock(Read& read, int32_t kind, int32_t from, int32_t to, int32_t refBegin,
                  int32_t readBegin);
  void countOverlap(Read& a, const Block& ba, Read& b, const Block& bb, int32_t from, int32_t to);
  void countLocus(uint32_t p);
  // countLocus over the whole window when every partition has one group,
  // whose depth then is the locus total, and no base counts are printed.
  void countSingleGroupLoci();
  // Appends countLocus's per-locus line in that case: the locus text
  // (locusText_) and the rest of the line for `total`.
  void writeSingleGroupLine(size_t locusLen, int64_t total);
  void buildSingleGroupTails();
  // Adds the loci counted by countSingleGroupLoci into groupStats_ and
  // rankStats_.
  void foldSingleGroupStats();

  CoverageMetrics* cov_;
  uint32_t windowBegin_ = 0;
  uint32_t countedEnd_ = 0;
  // Reference bases of refContig_ from refStart_: refFetched_ of them,
  // read for [refStart_, refAskedEnd_) (fewer at the contig's end).
  // Windows whose stretch lies inside that take them from here.
  const char* refContig_ = nullptr;
  uint32_t refStart_ = 0;
  uint32_t refAskedEnd_ = 0;
  uint32_t refFetched_ = 0;
  std::string ref_;
  size_t readGroups_ = 0;
  // Per read group, counter, window position: each counter's row is
  // contiguous so a block's depths are one run of adds.
  std::vector<int32_t> counts_;
  // Per quality byte: 1 when it passes the base quality bounds.
  uint8_t qualPass_[256] = {};
  // Exactly the qualities below 128 pass (the default bounds).
  bool highBitFails_ = false;
  // Counters summed into the groups per locus: the depth alone unless
  // base counts are printed.
  int32_t groupCounters_ = 1;
  bool singleGroups_ = false;  // every partition table has exactly one group
  // "<contig>:" of the shard in its first locusPrefixLen_ characters, then
  // room to copy it in blocks.
  std::string locusPrefix_;
  size_t locusPrefixLen_ = 0;
  // Single-group lines: "<contig>:<position>" of the locus in hand, with
  // room for 20 digits and a block copy; the position is counted up in
  // place from locus to locus instead of formatted.
  std::vector<char> locusText_;
  // Single-group line ends by total below kCachedTails: total d's text is
  // tails_[tailAt_[d], tailAt_[d + 1]), none when both are 0; tails_ ends
  // with room to copy in blocks.
  static constexpr int32_t kCachedTails = 1024;
  std::vector<char> tails_;
  std::vector<uint32_t> tailAt_;
  // Per read group, window position and one past the window: the depth
  // changes by steps_[i] at position i. A block whose every base passes
  // adds a step up at its start and one down at its end instead of one
  // to each locus; the steps are summed into the depth row once the
  // window's reads are counted. Used when exactly the qualities below 128
  // pass and no base counts are printed (usesSteps_).
  std::vector<int32_t> steps_;
  bool usesSteps_ = false;
  std::vector<Read*> reads_;
  // The window's reads split for --count_type, kept between windows.
  std::vector<Read*> singles_, pairs_;
  MatePairTable pairTable_;
  std::vector<int32_t> groupCounts_;  // per partition table group, counter
  std::vector<int32_t> groupBase_;    // first group of each partition in groupCounts_
  std::vector<int32_t> depths_;       // scratch for the rank sort
  // The shard's per-locus lines, held for the merge or in the walker's
  // part file; none with --omit_base_output.
  ShardTextWriter lines_;
  bool writesLines_ = false;
  size_t maxLine_ = 0;   // longest possible per-locus line of the shard
  // The shard's statistics, per partition table and group (converted into
  // CoverageStats at finish).
  int64_t loci_ = 0;
  int64_t depthSum_ = 0;
  // countSingleGroupLoci's loci per depth bin, their count and depth sum,
  // added into every group and rank histogram at finish: with one group
  // per partition they all see the same depths.
  std::vector<int64_t> singleBins_;
  int64_t singleLoci_ = 0;
  int64_t singleDepthSum_ = 0;
  std::vector<std::vector<GroupCoverage>> groupStats_;
  std::vector<std::vector<DepthHistogram>> rankStats_;
};
