#pragma once
// Plain-text outputs on the sharded road, built from the shards' part
// files. An output with a part stamp (a part of a --shard run, for a
// merge) ends with the part end line (readdata/reference/part_end.h).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/output/failure_scratch.h"
#include "algo/output/output_file.h"
#include "algo/parts/held_text.h"
#include "algo/parts/sharded_output.h"
#include "readdata/reference/contig.h"

class thread_coop;
class VcfSorter;

// The header at open, each shard's part file appended at merge in shard
// order (inside the kernel where the files allow it), every write and the
// close checked. Failures name the algo and the file.

class TextPartSink : public ShardedOutput::Sink {
 public:
  TextPartSink(std::string algo, std::string header);
  ~TextPartSink() override;

  void open(const OutputFile& file) override;
  void close() override;

 protected:
  // Appends the part file and removes it; an empty path adds nothing.
  void appendPart(const std::string& partPath);
  // Appends a part handed in memory or as stretches of a writer's part
  // file (held_text.h); checked like a part.
  void appendHeld(const HeldText& held);
  // Writes text of the sink's own between parts (checked like the parts).
  void writeText(const char* data, size_t n) { write(data, n); }

 private:
  void copyRest(FILE* in);
  void copyStretch(const SpillFile& file, const HeldText::Stretch& stretch);
  [[noreturn]] void failRead(const std::string& path, int err) const;
  void write(const char* data, size_t n);
  [[noreturn]] void fail(int err) const;

  std::string algo_;
  std::string header_;
  std::string path_;
  FILE* out_ = nullptr;
};


// Part files of locus-keyed lines (contig, POS, ... tab-separated) in any
// order: each part goes through a VcfSorter into the output, which comes out
// sorted by contig order and position, with its index. `contigs` must
// outlive the sink; the sorter's chunk files go into a directory of their
// own under the run's temp dir `tempDir` (see scratchParentFor), removed at
// close and by a run that fails before it. With `endsParts`, a stamped
// output (a part for a merge) ends with the part end line; files read by
// other readers (score files) keep none.
class SortedPartSink : public ShardedOutput::Sink {
 public:
  SortedPartSink(std::string algo, const std::vector<Contig>& contigs, int32_t chunkRecords,
                 thread_coop* pool, std::string tempDir, bool endsParts = false);
  ~SortedPartSink() override;

  void open(const OutputFile& file) override;
  void close() override;

 protected:
  // Sorts the part's lines in and removes the file; an empty path adds
  // nothing. Throws std::invalid_argument
  // "<algo>: cannot open file <part>, <error>" when it cannot be opened.
  void appendPart(const std::string& partPath);

 private:
  std::string algo_;
  const std::vector<Contig>& contigs_;
  int32_t chunkRecords_;
  thread_coop* pool_;
  std::string tempDir_;
  bool endsParts_;
  ScratchDir chunks_;
  std::unique_ptr<VcfSorter> sorter_;
};

// A sink (TextPartSink or SortedPartSink) for an algo whose results carry
// their part file as `partPath`, and, for a TextPartSink, possibly their
// text in memory as `held` (a HeldText) before it.
template <class SinkType, class ResultType>
class PartSinkOf : public SinkType {
 public:
  using SinkType::SinkType;
  void merge(Algo::Result* result) override {
    std::unique_ptr<ResultType> owned(static_cast<ResultType*>(result));
    if constexpr (requires { owned->held; }) this->appendHeld(owned->held);
    this->appendPart(owned->partPath);
  }
};

template <class ResultType>
using TextPartSinkOf = PartSinkOf<TextPartSink, ResultType>;
template <class ResultType>
using SortedPartSinkOf = PartSinkOf<SortedPartSink, ResultType>;
