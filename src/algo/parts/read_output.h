#pragma once
// The read writers (ReadWriter per engine, ParallelReadWriter per output)
// on the sharded-output road of sharded_output.h: the shard result they
// hand on, the sink that merges the parts into the output, and the two
// engine steps that open and close a shard's part.

#include <memory>
#include <string>
#include <vector>

#include "algo/parts/sharded_output.h"
#include "readdata/align/read_writer.h"

class FASTAHandle;

// A shard's part: its file and its index data, both owned. Deleting it
// through either base deletes all of it. Counts the default 1024 bytes
// against the scheduler's memory bound whatever the part's size.
class ReadShardResult : public Algo::Result, public ParallelReadWriter::Result {
 public:
  ReadShardResult(std::string path, WriterDataImpl* data)
      : ParallelReadWriter::Result(std::move(path), data) {}
};

// The index files of a read output, the one written first: the
// "output_index_file" option when given, else <path>.bai; <path>.bai
// always belongs to the output (an old one is removed).
// A CRAM output's are <path>.crai (or the option's name) and <path>.bai.
// Then every other index name a reader takes (alignmentIndexNames), so
// that none stays stale.
std::vector<std::string> readOutputIndexPaths(const std::string& path,
                                              const WriterOptions& options, bool cram = false);

// Merges parts into one output through a ParallelReadWriter that it makes
// in open() and releases in close(). The writer lives in the algo's
// `writer` slot (borrowed, as is `header`, which open() writes and
// nothing reads later).
class ReadOutputSink : public ShardedOutput::Sink {
 public:
  ReadOutputSink(std::unique_ptr<ParallelReadWriter>& writer, FASTAHandle* reference,
                 WriterOptions options, std::string format, BamHeader* header);
  // Drops a writer that close() never finished, so that nothing writes to
  // the output after ShardedOutput discards it. The slot must still exist.
  ~ReadOutputSink() override;

  void open(const OutputFile& file) override;
  // Takes a ReadShardResult (or a subclass) made by openReadPart's engines.
  void merge(Algo::Result* result) override;
  void close() override;

 private:
  std::unique_ptr<ParallelReadWriter>& writer_;
  FASTAHandle* reference_;
  WriterOptions options_;
  std::string format_;
  BamHeader* header_;
};

// Engine begin: opens `writer` on a new part file for the engine's shard
// (records only, each record's index entry kept) and, when the engine has
// a pool, compresses the part's blocks on it.
void openReadPart(ReadWriter& writer, const ShardedOutput& output, const Algo::Engine& engine,
                  BamHeader* header);

// Engine finish: closes the part and hands its path and index data to
// `into`, the shard's result.
void closeReadPart(ReadWriter& writer, ParallelReadWriter::Result& into);
