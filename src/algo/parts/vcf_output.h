#pragma once
// The VCF writers (VCFWriter, GVCFWriter) on the sharded-output road of
// sharded_output.h: the shard result an engine hands on, the sink that
// appends each shard's temporary VCF to the output (joining reference
// blocks across shard seams for a GVCFWriter), and the two engine steps
// that open and close a shard's temporary file through the engine's clone
// of the output writer. A caller needs only:
//
//   constructor  output.declare(this, path, vcfOutputIndexPaths(path))
//   init         writer = new GVCFWriter(name) (flags set, not opened);
//                output.open(make_unique<VcfOutputSink>(*writer, header))
//   engine       clone = writer->clone() (after init);
//                begin:  tempPath = openVcfPart(*clone, output, *this)
//                write records to clone->out under VCFWriter::IndexUpdater
//                finish: r = new VcfShardResult; blocks into r;
//                        closeVcfPart(*clone, *r); return r
//   merge        output.merge(result)
//   done         output.finish()  (closes the writer, which saves the index)

#include <cstdint>
#include <string>
#include <vector>

#include "algo/parts/sharded_output.h"
#include "readdata/reference/contig.h"
#include "readdata/vcf/gvcf_writer.h"

class VCFHeader;

// A shard's temporary VCF: the contig index of its records, the reference
// blocks at its edges (GVCF output) and the file's path.
class VcfShardResult : public Algo::Result, public GVCFWriter::Result {
 public:
  // 1024, plus 16 bytes per position of each handed-over block (lead
  // blocks too) and 4 per kept per-position PL, so that long reference
  // stretches count against the scheduler's bound.
  uint64_t size() const override;

  std::string tempPath;
};

// The index files of a VCF output: <path>.tbi, <path>.csi and <path>.idx.
// The writer writes the one of the output's kind; the others are removed
// as stale.
std::vector<std::string> vcfOutputIndexPaths(const std::string& path);

// The one sink of every VCF output: opens `writer` (the algo's master,
// borrowed, flags set but not opened) on the output, gives its index the
// contigs and writes the header; then appends shards and closes the writer
// at the end. An output with more files than one (the callers' split
// groups) derives from it and makes its writer when the output opens.
class VcfOutputSink : public ShardedOutput::Sink {
 public:
  // `header` is borrowed and read in open() only. With `contigs` empty the
  // index learns the contigs from the records.
  VcfOutputSink(VCFWriter& writer, const VCFHeader& header, std::vector<Contig> contigs = {});
  // A header that is text already (complete lines, the column line
  // included): written as it is, and flushed before the first shard.
  VcfOutputSink(VCFWriter& writer, std::string headerText, std::vector<Contig> contigs = {});

  void open(const OutputFile& file) override;
  // Takes a VcfShardResult (or subclass) made through closeVcfPart.
  void merge(Algo::Result* result) override;
  void close() override;

 protected:
  // For a sink whose writer is made in openWriter.
  explicit VcfOutputSink(const VCFHeader& header) : header_(&header) {}
  // Opens the writer on `file`'s write path and returns it (it must stay
  // alive until close()); it may set contigs_ for the index. By default the
  // writer given at construction.
  virtual VCFWriter& openWriter(const OutputFile& file);

  std::vector<Contig> contigs_;

 private:
  VCFWriter* writer_ = nullptr;
  const VCFHeader* header_ = nullptr;  // null: headerText_
  std::string headerText_;
};

// Engine begin: opens `clone` (the engine's VCFWriter::clone of the master)
// on a new temporary file for the engine's shard and starts the shard's
// contig. Returns the file's path.
std::string openVcfPart(VCFWriter& clone, const ShardedOutput& output, const Algo::Engine& engine);

// Engine finish: hands the shard's contig index to `into`, closes the
// temporary file and records its path in `into`. The caller has filled the
// blocks of `into` (GVCF output) before or after.
void closeVcfPart(VCFWriter& clone, const std::string& tempPath, VcfShardResult& into);
