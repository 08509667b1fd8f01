#pragma once
// The contract between the driver and every analysis: an Algo lives for the
// whole run, hands one Engine to each walker thread, and receives one Result
// per shard, in genome order, through merge().

#include <cstdint>
#include <string>

#include "algo/algo_context.h"

// The run's command line as an output records it (a SAM @PG CL tag, a VCF
// header's CommandLine): the driver's line (AlgoContext::command_line),
// " --algo" and each of the algo's words `argv` (its name first), joined by
// blanks, every control character a blank (one_line_text), so that a name
// holding a tab or a newline keeps the header one line per record and one
// field per tag.
std::string recordedCommandLine(const std::string& driverLine, int32_t argc, char** argv);

class Algo {
 public:
  class Engine;
  class Result;

  // The context is borrowed and must outlive the algo. Supports traversal
  // only until a derived class widens `modes`.
  Algo(AlgoContext* context, const char* name);
  virtual ~Algo();

  // Checks that the run mode is supported; derived init() calls it first.
  // Throws std::runtime_error otherwise.
  virtual void init();
  // Takes ownership of `result`. Called from one thread, in shard order.
  virtual void merge(const Shard& shard, Result* result) = 0;
  // `index` is the algo's position on the command line. Called concurrently
  // from walker threads.
  virtual Engine* newEngine(EngineContext* context, int32_t index) = 0;
  virtual void releaseEngine(Engine* engine, int32_t index);
  // True when the algo has no use for unplaced reads.
  virtual bool skipNoCoor();
  virtual void done();
  virtual void summary(RunSummary& summary);
  // The exit status the algo asks for once done() has returned: 0 for a
  // complete result. The run then shuts down as usual and ends with the
  // first non-zero status of its algos, in command-line order.
  virtual int32_t exitStatus() const;

  // Creates an empty file (mode 0600, makeOwn) named after `name` (its
  // directory part dropped) in `dir`, with "_" and six unique characters
  // inserted before the last `suffix_len` characters, and returns its
  // path. A long name is shortened from its front to fit `dir`, leaving
  // kTempfileRoom bytes for files a writer names after it (its index). An
  // empty `dir` returns `name` and creates nothing. Throws a
  // ComponentError (output) with the folder and the system error when the
  // file cannot be created, and std::invalid_argument when the base name
  // is not longer than the suffix.
  static std::string tempfile(const std::string& dir, const std::string& name,
                              int32_t suffix_len);
  // What a writer may add to a tempfile's name: an index's suffix (".tbi",
  // ".crai"), a mapper's ".fq", the sorter's ".gz.tbi".
  static constexpr size_t kTempfileRoom = 8;

  AlgoContext* context;  // borrowed
  std::string name;      // as written on the command line
  std::string tag;       // copied in by the builder; '_' prefix = unlisted
  uint32_t modes;        // bit n: run mode n supported; bit 31: help
  // The options that change records, each with the value the run uses
  // (defaults filled in, the options' settle rules applied, output paths
  // left out), in the order of the option table; set by AlgoOptions::parse
  // in a sharded traversal, for the stamp a --shard part records.
  std::vector<PartSetting> recordSettings;
  // False for an algo that reads no -i input (a joint caller of GVCFs):
  // its parts leave the driver's read settings (-q, --read_filter,
  // --skip_no_coor) out of their stamp, as nothing it writes depends on them.
  bool readsAlignments = true;
};

// One per algo and walker; used by one thread at a time.
class Algo::Engine {
 public:
  Engine(EngineContext* context, Algo* algo);
  virtual ~Engine();

  // Sets the span to the context's current shard. Derived engines call it
  // first and may widen the span to see reads around the shard.
  virtual void begin();
  virtual void process(uint32_t window_begin, uint32_t window_end) = 0;
  virtual void processNoCoor();
  // Returns the shard's result, owned by the caller.
  virtual Result* finish() = 0;

  // Per-shard temporary file: "_<shard number>" goes before the last
  // `suffix_len` characters of `file`, then Algo::tempfile in the run's
  // temp dir.
  std::string tempfile(const std::string& file, int32_t suffix_len) const;

  EngineContext* context;  // borrowed
  Algo* algo;              // borrowed
  // Positions whose reads the engine needs for the current shard; an engine
  // may raise span_begin during process() to release earlier reads.
  uint32_t span_begin = 0;
  uint32_t span_end = 0;
};

// One per shard and algo.
class Algo::Result {
 public:
  virtual ~Result();
  // Bytes held, counted against the scheduler's memory capacity.
  virtual uint64_t size() const;
};
