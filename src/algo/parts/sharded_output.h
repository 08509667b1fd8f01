#pragma once
// The one road of an algo's output file: each engine writes the shard in
// hand into a part file of its own, the merger appends the parts to the
// output in shard order, and done finishes the output and moves it into
// place. A writer family plugs in through a Sink (bam_sharded_output.h,
// vcf_sharded_output.h); an algo holds one ShardedOutput per output and
// forwards to it:
//
//   constructor  declare(this, path, indexPaths)         names the output
//   init         open(sink)                              temp output + header
//   engine begin partPath(engine, n)                     the shard's part file
//   merge        merge(result)                           append, in shard order
//   done         finish()                                end, index, rename
//
// The output is an OutputFile: written under a temporary name, renamed
// over the final path only once complete. Parts go to the run's temp dir
// or, without one, to a private directory beside the output; every name is
// unique, so concurrent runs never share a part. A run that fails leaves no
// temporary output behind (failure_scratch.h).
//
// Threads: open and finish run once each (init and done stages), merge on
// the merger thread one call at a time, partPath on walker threads
// concurrently.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/output/output_file.h"
#include "algo/output/run_declarations.h"

class ShardedOutput {
 public:
  // The writer family's side of one output.
  class Sink {
   public:
    virtual ~Sink();
    // Creates the output at file.writePath() with its header; an index goes
    // to file.writePathOf(<one of file.indexPaths()>).
    virtual void open(const OutputFile& file) = 0;
    // Appends one shard's part and takes the result, which came from an
    // engine of the same output (so its type is the one this sink's engines
    // make); removes the part file.
    virtual void merge(Algo::Result* result) = 0;
    // Writes the end of the output and its index and closes it; throws on
    // any failed write.
    virtual void close() = 0;

    // The part stamp line (merge_parts.h) the output's header carries, set
    // before open(); empty: none. Sinks of outputs without a merge mode
    // never get one.
    std::string partStamp;
  };

  // No output until declare().
  ShardedOutput();
  // An output not finished is discarded.
  ~ShardedOutput();
  ShardedOutput(const ShardedOutput&) = delete;
  ShardedOutput& operator=(const ShardedOutput&) = delete;

  // Names the output and its index files and declares them as outputs of
  // `algo` for the same-file checks (run_declarations.h); algos call it from their
  // constructor, before the driver checks the run's files. An empty path
  // leaves the algo without this output: every call then does nothing.
  void declare(const Algo* algo, std::string path, std::vector<std::string> indexPaths);

  bool declared() const { return file_ != nullptr; }
  const std::string& path() const;
  Sink* sink() const { return sink_.get(); }

  // Refuses an output that is the same file as a run input (throws
  // std::invalid_argument, see checkRunFiles), then creates the temporary
  // output and opens `sink` on it, with `partStamp` (partStampFor of the
  // algo, for outputs a merge mode joins) in its header.
  void open(std::unique_ptr<Sink> sink, std::string partStamp = {});

  // A new, empty part file for the engine's current shard, named after the
  // output with "_<shard number>_" and six unique characters before its
  // last `suffixLen` characters.
  std::string partPath(const Algo::Engine& engine, int32_t suffixLen) const;

  // Appends a shard's part and takes the result; null is ignored.
  void merge(Algo::Result* result);

  // Closes the sink and moves the output and its index into place. On a
  // failure nothing of the new output remains and the error is rethrown.
  void finish();

 private:
  void removePartDir();

  const Algo* algo_ = nullptr;
  std::unique_ptr<OutputFile> file_;
  std::unique_ptr<Sink> sink_;
  std::string partDir_;     // where parts go
  bool ownPartDir_ = false; // partDir_ was made here and is removed here
};
