#pragma once
// Dedup: the second pass of duplicate marking. Rewrites the input reads to
// one sorted, indexed BAM exactly as the ReadWriter algo does and, on the
// way, with function
//   "dedup" (default): marks duplicates 0x400 (or leaves them out with
//     --rmdup), learning about mates outside the read window from the
//     score files of LocusCollector (--score_info); --fixmate also fixes
//     mate bits and, with --fixisize, insert sizes;
//   "fixmate": fixes mate information only;
//   --dup_read_name: marks (or removes) the reads listed in name files.
// Counts reads per library and writes the metrics file (--metrics); with
// --output_dup_read_name writes the duplicates' names instead of reads.
// A run without inputs and with --merge adds up partial metrics files of
// sharded runs.
//
// Each engine works on windows lagged by the read-ahead distance, with the
// reads of the read-behind and read-ahead margins as partners; a read is
// written by the group it starts in.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/preprocess/dedup/dedup_metrics.h"
#include "algo/preprocess/dedup/dup_marker.h"
#include "algo/preprocess/dedup/mate_fix.h"
#include "algo/preprocess/dedup/mate_info.h"
#include "algo/preprocess/dedup/score_file.h"
#include "algo/preprocess/read_writer_algo.h"
#include "algo/output/output_file.h"
#include "readdata/stream/io_handle.h"

class ReadNameFilter;
class StringMdbSet;

class Dedup : public ReadWriterAlgo {
 public:
  class Engine;
  class Result;

  // Options and set-up; throws std::invalid_argument for every refused
  // command (see the .cc). In help mode prints the usage only.
  Dedup(AlgoContext* context, int32_t argc, char** argv);
  ~Dedup() override;

  // Adds the shard's counters, histograms and duplicate names, then
  // appends its part; takes the result.
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
  // Opens the outputs: the reads, or the duplicate-name file under a
  // temporary name (output_file.h).
  void init() override;
  // Ends the read output, prints the report, writes the metrics and the
  // duplicate names, and moves the name file into place; throws when a
  // file fails.
  void done() override;

  // Null when a name filter drops the read (its name is listed).
  Read* filterRead(Read* read) const;

  int32_t function = 0;  // 0 "dedup", 1 "fixmate", 2 name list
  int32_t rmdup = 0;
  int32_t fixmate = 0;   // non-zero: mate fixing
  int32_t fixisize = 0;
  int32_t pixelDistance = 100;  // -1 without metrics
  int32_t opticalHistogram = 0;
  bool outputDupReadName = false;
  bool mergeRun = false;
  DupMarker marker;
  std::string metricsPath;
  std::string dupNamePath;
  std::vector<std::string> scoreInfoPaths;
  std::vector<std::string> nameFiles;
  std::vector<int32_t> libraryOf;  // by read-group index
  std::vector<std::string> libraryNames;
  DedupCounters counters;
  std::vector<Histogram> histograms;
  uint64_t mateMissing = 0;  // owned reads whose distant mate had no line

 private:
  std::vector<std::unique_ptr<ScoreFile>> scoreReaders_;
  std::vector<std::unique_ptr<ReadNameFilter>> nameFilters_;
  std::unique_ptr<OutputFile> dupNameFile_;  // discarded unless committed
  std::unique_ptr<IOHandle> dupNameText_;
  std::unique_ptr<StringMdbSet> dupNameSet_;
  friend class Engine;
};

class Dedup::Result : public ReadWriterAlgo::Result {
 public:
  Result(std::string path, WriterDataImpl* data) : ReadWriterAlgo::Result(std::move(path), data) {}
  DedupCounters counters;
  std::vector<Histogram> histograms;
  std::vector<std::string> dupNames;  // byte order
  uint64_t mateMissing = 0;
};

class Dedup::Engine : public ReadWriterAlgo::Engine {
 public:
  Engine(EngineContext* context, Dedup* algo);
  ~Engine() override;

  void begin() override;
  void process(uint32_t window_begin, uint32_t window_end) override;
  void processNoCoor() override;
  Algo::Result* finish() override;
  // Marks or fixes the group [begin, end) of `reads` and writes the reads
  // it owns.
  void processGroup(uint32_t begin, uint32_t end, const std::list<Read*>& reads);

 private:
  // Applies the read's recorded fix to its record, counting what changed.
  void applyFix(const Read* read, BamRecord& record, int32_t library);
  int32_t libraryOf(const Read* read) const;

  Dedup* dd_;
  DedupCounters counters_;
  std::vector<Histogram> histograms_;
  std::vector<Read*> fetched_;
  std::list<Read*> reads_;
  DuplicateSet dups_;
  std::set<std::string> dupNames_;
  MateFixMap fixes_;
  MateInfoByVcf mates_;
  std::vector<std::unique_ptr<ScoreLines>> readers_;
  std::vector<const VCFLine*> lines_;
  uint64_t mateMissing_ = 0;
};
