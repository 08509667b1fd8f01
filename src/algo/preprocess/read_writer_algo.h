#pragma once
// ReadWriterAlgo ("ReadWriter"): writes every read of the traversal, mapped
// reads in genome order and then the unplaced ones, to one sorted, indexed
// BAM file. Each engine writes the reads of its shard into a part file of
// its own; the merge appends the parts in shard order (the road of
// sharded_output.h, with the read writers of read_output.h). Also the base
// of the algos that rewrite reads on their way to an output: they keep the
// header, the writers, the parts and the merge, and change what engines
// write.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/parts/read_output.h"
#include "algo/parts/sharded_output.h"
#include "readdata/align/bam_record.h"
#include "readdata/align/read_writer.h"

class Read;

class AlgoOptions;

class ReadWriterAlgo : public Algo {
 public:
  class Engine;
  // A shard's part: its file and index data (see ReadShardResult).
  using Result = ReadShardResult;

  // The "ReadWriter" algo from its command-line group: argv[0] is the
  // name, then options and exactly one output file. Throws
  // std::invalid_argument for unknown options, a missing or extra output
  // word, a bad --bam_compression and a run without alignment input. In
  // help mode prints the usage and parses nothing.
  ReadWriterAlgo(AlgoContext* context, int32_t argc, char** argv);
  // For subclasses: traversal mode only, no output until they set one.
  ReadWriterAlgo(AlgoContext* context, const char* name);
  ~ReadWriterAlgo() override;

  // Builds the output header and opens the output under its temporary
  // name (its header is written now). Throws std::invalid_argument for a
  // missing input, an unknown --output_format, CRAM output and
  // an output that is the same file as an input.
  void init() override;
  // Appends the shard's part to the output; takes the result.
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
  bool skipNoCoor() override { return false; }
  // Ends the output: end-of-file marker, close and index, then moves it
  // into place; throws when any of them fails (no output is left then).
  void done() override;
  // "output file size": the output's size in bytes (-1 unreadable).
  void summary(RunSummary& summary) override;

  static const char* const kVersion;

  BamHeaderPtr outputHeader;          // built by init, freed by done
  std::string commandLine;            // the CL of the output's @PG line
  // Sets commandLine: the run's command line as recorded
  // (recordedCommandLine).
  void setCommandLine(int32_t argc, char** argv);
  std::string outputPath;             // empty: the algo writes no reads
  std::string outputFormat;           // "bam" or "cram" after init
  WriterOptions writerOptions;
  std::unique_ptr<ParallelReadWriter> outputWriter;  // made by init, released by done
  // What the engines' part writers may reuse of the inputs; set by init.
  std::shared_ptr<const InputBytes> inputBytes;
  // The road the parts take to outputPath; declared after outputWriter,
  // whose slot its sink uses until the end.
  ShardedOutput output;

 protected:
  // Names outputPath (with its index) as the algo's output; constructors
  // call it once outputPath and writerOptions are set.
  void declareOutput();
  // Adds the writer's option rows (bam_compression, output_format,
  // cram_write_options) to `options`, bound to writerOptions and
  // outputFormat.
  void addWriterOptions(AlgoOptions& options);
  // Checks the options once parsed; throws std::invalid_argument.
  void checkOptions() const;

 public:
  // Where the interval that begins at `begin` on `contig` may take reads
  // from: the end of the previous interval on the contig, or 0. Valid
  // after init.
  uint32_t previousIntervalEnd(const char* contig, uint32_t begin) const;

 private:
  // Per contig, the ends of the run's --interval entries in order; empty
  // without --interval.
  std::map<std::string, std::vector<uint32_t>> intervalEnds_;
};

class ReadWriterAlgo::Engine : public Algo::Engine {
 public:
  // partWriter is made when the algo has an output.
  Engine(EngineContext* context, ReadWriterAlgo* algo);
  ~Engine() override;

  // Opens a new part file for the shard.
  void begin() override;
  // Writes the reads that start in the window (the first window of an
  // interval also those starting in the gap after the previous interval).
  void process(uint32_t window_begin, uint32_t window_end) override;
  // Writes every read of the batch of unplaced reads.
  void processNoCoor() override;
  // Closes the part and hands it on.
  Algo::Result* finish() override;
  // Every record of the engine reaches its part through here; `origin`
  // says where it was read when it may equal the input's bytes there.
  virtual void writeRecord(const BamRecord& record, const RecordOrigin& origin = {});
  static RecordOrigin originOf(const Read& read);
  // Writes the read's record, from the read's own block when it can.
  void writeRead(Read& read);

  std::unique_ptr<ReadWriter> partWriter;

 protected:
  ReadWriterAlgo* rwAlgo;
  BamRecord record_{};  // reused for every read; its data block grows
  std::vector<Read*> reads_;
};
