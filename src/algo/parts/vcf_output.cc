/*
 * Brings VCF records from shard engines into one output. An engine opens a temporary file through
 * its clone of the writer and closes it into a VcfShardResult; the sink then appends that file to
 * the master writer and deletes it. The sink must be opened before its first merge, because open
 * settles which writer merge and close use.
 */
#include "algo/parts/vcf_output.h"

#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "readdata/reference/part_end.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_header.h"

namespace {
// The start < end test keeps an empty or reversed block from giving a huge unsigned product. A
// block of 100 positions with 50 PLs counts 1600 + 200 = 1800 bytes.
uint64_t blockBytes(const GQBlock& b) {
  return (b.start < b.end ? 16ull * (b.end - b.start) : 0) + 4ull * b.pl.size();
}
}  // namespace

uint64_t VcfShardResult::size() const {
  uint64_t n = 1024 + blockBytes(firstBlock) + blockBytes(lastBlock);
  for (const GQBlock& b : leadBlocks) n += blockBytes(b);
  return n;
}

std::vector<std::string> vcfOutputIndexPaths(const std::string& path) { return vcfIndexNames(path); }

VcfOutputSink::VcfOutputSink(VCFWriter& writer, const VCFHeader& header,
                             std::vector<Contig> contigs)
    : contigs_(std::move(contigs)), writer_(&writer), header_(&header) {}

VcfOutputSink::VcfOutputSink(VCFWriter& writer, std::string headerText, std::vector<Contig> contigs)
    : contigs_(std::move(contigs)), writer_(&writer), headerText_(std::move(headerText)) {}

VCFWriter& VcfOutputSink::openWriter(const OutputFile& file) {
  writer_->open(file.writePath().c_str());
  return *writer_;
}

void VcfOutputSink::open(const OutputFile& file) {
  // Kept for merge and close, since a derived sink may make its writer only in openWriter.
  writer_ = &openWriter(file);
  // Messages and the index name the data file by its final name, which is
  // how readers know it.
  writer_->shownPath = file.path();
  writer_->index->indexedName = file.path();
  if (!contigs_.empty()) writer_->index->setContigs(contigs_);
  // A part for a merge ends with the line that shows it whole.
  if (!partStamp.empty()) writer_->endLine = kPartEndLine;
  if (header_ && partStamp.empty()) {
    writer_->writeHeader(*header_);
    return;
  }
  if (header_) {
    // Stamped in a copy, because the caller's header is borrowed and const.
    VCFHeader stamped = *header_;
    addPartStamp(stamped, partStamp);
    writer_->writeHeader(stamped);
    return;
  }
  std::string text = headerText_;
  if (!partStamp.empty()) {
    // Among the meta lines, before the column line.
    const size_t columns = text.rfind("#CHROM");
    // Text without a column line gets the stamp at its end.
    text.insert(columns == std::string::npos ? text.size() : columns, partStamp);
  }
  writer_->out->write(text.data(), text.size());
  // Flushing here makes a failed header write surface now, with the file's name, and not at a
  // later shard.
  if (writer_->out->flush() != 0 || writer_->out->error())
    throw std::runtime_error(writer_->name + ": failed to write vcf header to file " + file.path() + ", " +
                             writer_->out->error_string());
}

void VcfOutputSink::merge(Algo::Result* result) {
  // Only this output's engines make its results (closeVcfPart's kind).
  std::unique_ptr<VcfShardResult> part(static_cast<VcfShardResult*>(result));
  // The result goes along with the path because it carries the shard's contig index and edge
  // blocks. If this throws, the temporary file is not unlinked here.
  writer_->mergeTempFile(part.get(), part->tempPath.c_str());
  ::unlink(part->tempPath.c_str());
}

void VcfOutputSink::close() { writer_->close(); }

std::string openVcfPart(VCFWriter& clone, const ShardedOutput& output,
                        const Algo::Engine& engine) {
  std::string path = output.partPath(engine, 0);
  clone.open(path.c_str());
  clone.startContig(engine.context->shard.contig);
  return path;
}

void closeVcfPart(VCFWriter& clone, const std::string& tempPath, VcfShardResult& into) {
  // The contig is ended while the clone is still open; the path is recorded only once the close
  // has returned.
  clone.endContig(&into);
  clone.close();
  into.tempPath = tempPath;
}
