#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/vcf/gvcf_block.h"
#include "readdata/vcf/vcf_writer.h"

// The variant callers' writer. On top of VCFWriter it joins reference
// blocks across shard seams: each shard hands over its first block and the
// block still open at its end; the master keeps one pending block and
// writes a block only once it can no longer grow.
//
// In a sharded run (`sharded`) the output is a partial file: each contig's
// first written block goes out as a temporary block line in front of the
// contig's indexed range, and the block pending at the end as a tail block
// line after it, so that merge(file) can rejoin blocks across partial
// files. With no blocks at all it writes what VCFWriter writes.
class GVCFWriter : public VCFWriter {
 public:
  struct Result : VCFWriter::Result {
    GQBlock firstBlock;  // the shard's first block, not in its temp file
    GQBlock lastBlock;   // the block open at the shard's end, not in the file
    // Copies, with per-position PLs, of the block lines the shard wrote
    // near its start, in file order: a record of the previous shard that
    // reaches into this one can end inside such a line, which is then cut.
    std::vector<GQBlock> leadBlocks;
  };

  explicit GVCFWriter(const std::string& name);

  void merge(VCFWriter::Result* result, IOHandle* temp) override;
  VCFWriter* clone() override;
  // Appends a partial output of a sharded run, also one without records
  // (its blocks still join). Other files are refused: their blocks cannot
  // be joined. Block lines out of order are reported with the file and the
  // line.
  void merge(const char* file) override;
  void mergeOpened(const char* file, IOHandle* in, GenomeIndex* fileIndex) override;
  using VCFWriter::merge;

  // Writes one block and empties it at its end. mode 0: as a record with an
  // index entry (an empty block writes nothing); 1: as a block line outside
  // the index; -1: as a block line after which the open contig's indexed
  // range starts.
  void writeBlock(GQBlock& block, int mode);

  GQBlock pending;  // carried across shard seams; empty when start >= end
  bool headLinePending = false;

 protected:
  // Blocks that break their order when a shard is joined: the joined
  // blocks' invariant text, and whether the join of the shard's first and
  // last block failed (rather than that of the pending and first block).
  struct BlockOrderError : std::logic_error {
    BlockOrderError(const std::string& what, bool last) : std::logic_error(what), lastBlock(last) {}
    bool lastBlock;
  };

  void writeBlockLine(GQBlock& block, const std::string& contig);
  // Finds the shard's first record at or after the pending block's start,
  // drops earlier records from the copy and cuts the pending block there.
  void skipRecordsBeforePending(Result& r, IOHandle* temp);
  // After a shard whose last record reaches past its end, `pending` is
  // that record's span: start = the span's end, end = the record's start.
  // The shard's blocks are cut to begin after the span and its records
  // kept from the record's start on; the span carries on when the shard
  // ends inside it.
  void placeAfterSpan(Result& r, IOHandle* temp);
  // Takes the leading lines that begin inside the span off the temp file:
  // records that begin before lastRecord and block lines that end inside
  // the span are dropped; later records are kept, and a block line that
  // reaches past the span is cut to begin after it, both into `spanLines`.
  // A block line that reaches past the span without a lead block copy
  // stops the scan and stays whole.
  void skipLinesInSpan(Result& r, IOHandle* temp, uint32_t lastRecord, uint32_t spanEnd);
  // Writes and empties `spanLines`.
  void writeSpanLines();
  // One line of a temp file without its line end; false at its end.
  bool readTempLine(IOHandle* temp, std::string& line);
  [[noreturn]] void failInput(const char* file) const;
  // 1-based number of the line that starts at `offset` of `file`; 0 when
  // the file cannot be read up to it.
  long lineNumberAt(const char* file, long offset) const;

 private:
  // A line kept from inside a span: a record line (text with its line end)
  // or a cut block.
  struct SpanLine {
    std::string text;
    uint32_t begin = 0;
    uint32_t end = 0;
    GQBlock block;  // used when text is empty
  };
  std::vector<SpanLine> spanLines;
};

// Joins two blocks of one contig, b1 before b2. When they join, the joined
// block ends up in b2 and b1 becomes empty at its old start.
void mergeGQBlock(GQBlock& b1, GQBlock& b2);
