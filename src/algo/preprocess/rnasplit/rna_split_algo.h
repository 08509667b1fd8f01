#pragma once
// RNASplitReadsAtJunction: rewrites RNA alignments to one sorted, indexed
// BAM as the ReadWriter algo does, cutting every read at its N operators
// into one record per section, hard-clipping short overhangs into junctions
// seen nearby that do not match the reference (junction_split.h), and
// optionally mapping one mapping quality to another (--reassign_mapq, for
// the 255 some aligners give unique hits). Reports, per traversal step, how
// many pieces and distinct junctions it handled.
//
// Each window processes the range [o, m) lagged by the read-ahead margin
// behind the window end, so that reads reaching ra bases beyond the range
// are already cached; the last window of a shard processes up to its end.
// Together the ranges cover each shard exactly, and a piece is written by
// the range it starts in, so every piece is written once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/preprocess/rnasplit/junction_split.h"
#include "algo/preprocess/read_writer_algo.h"
#include "algo/preprocess/rnasplit/step_histogram.h"

class RNASplitReadsAtJunction : public ReadWriterAlgo {
 public:
  class Engine;
  class Result;

  // Throws std::invalid_argument for every refused command: unknown
  // options or missing values, bad numbers, a bad --reassign_mapq, a
  // missing or extra output word, a missing reference or input. In help
  // mode prints the usage only.
  RNASplitReadsAtJunction(AlgoContext* context, int32_t argc, char** argv);
  ~RNASplitReadsAtJunction() override;

  // Adds the shard's histograms, then appends its part; takes the result.
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
  // Ends the output, prints the largest step counts on stderr and writes
  // the histogram files.
  void done() override;

  int32_t readbehind = 600;  // bases behind a window end whose reads stay cached
  int32_t readahead = 300;   // lag of the processed range, and its read margin
  bool ignoreOverhang = false;
  int32_t overhangMaxBases = 40;
  int32_t overhangMaxMismatches = 1;
  int32_t reassignFrom = -1;  // -1: no reassignment
  int32_t reassignTo = -1;
  std::string readsHistPath;
  std::string splicesHistPath;
  StepHistogram readsPerStep;
  StepHistogram splicesPerStep;

 private:
  // Created by the constructor, written and moved into place by done.
  std::unique_ptr<OutputFile> readsHistFile_;
  std::unique_ptr<OutputFile> splicesHistFile_;
};

class RNASplitReadsAtJunction::Result : public ReadWriterAlgo::Result {
 public:
  Result(std::string path, WriterDataImpl* data) : ReadWriterAlgo::Result(std::move(path), data) {}
  StepHistogram readsPerStep;
  StepHistogram splicesPerStep;
};

class RNASplitReadsAtJunction::Engine : public ReadWriterAlgo::Engine {
 public:
  Engine(EngineContext* context, RNASplitReadsAtJunction* algo);
  ~Engine() override;

  // Widens the span by the read-behind and read-ahead margins.
  void begin() override;
  // Fetches the step's reference and reads and writes the pieces that
  // start in the processed range. Throws std::runtime_error, naming the
  // contig and range, when the reference cannot be read there.
  void process(uint32_t window_begin, uint32_t window_end) override;
  Algo::Result* finish() override;

 private:
  void splitAndWrite(uint32_t o, uint32_t m);

  RNASplitReadsAtJunction* rs_;
  std::vector<char> refBases_;
  int64_t refStart_ = 0;
  int64_t refEnd_ = 0;
  OverhangFixer overhang_;
  std::vector<Read*> fetched_;
  std::vector<SplitPiece> pieces_;
  // One record per written piece of a step; data blocks kept for reuse.
  std::vector<BamRecord> records_;
  std::vector<uint32_t> order_;
  StepHistogram readsPerStep_;
  StepHistogram splicesPerStep_;
};
