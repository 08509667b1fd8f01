#include "readdata/bam/bam_writer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "base/error.h"
#include "base/error_format.h"
#include "readdata/bam/bam_format.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/stream/bgzf_format.h"
#include "readdata/stream/bgzf_handle.h"

namespace {

// Entries go to a builder in batches so that a record costs one append.
constexpr size_t kEntryBatch = 1024;

constexpr int64_t kLinearWindowMask = ~int64_t{(1 << 14) - 1};

[[noreturn]] void throwWriteError(const std::string& path, BGZFHandle* stream) {
  throw ComponentError(ErrorKind::output, "BAM",
                       format_text("Failed to write to %s: %s\n", path.c_str(),
                                   stream ? stream->error_string() : "not open"),
                       "file write error");
}

[[noreturn]] void throwSortError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void throwSortError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat_text(fmt, ap);
  va_end(ap);
  throw std::runtime_error(text);
}

void addEntry(BamIndexHelper& builder, const BamIndexEntry& e, int64_t shift) {
  if (builder.bi_add(e.tid, e.begin, e.end, static_cast<uint32_t>(e.flag), e.position + shift,
                     nullptr) == -2)
    throw std::runtime_error("Failed to add read to bam index\n");
}

void bamOnBlockWritten(void* arg, uint64_t block, int64_t offset) {
  static_cast<BamWriter*>(arg)->onBlockWritten(block, offset);
}

}  // namespace

BamIndexData::~BamIndexData() = default;

void createIndexBuilder(const std::string& path, BamHeader* header, int32_t writeHeader,
                        int32_t level, std::unique_ptr<BAMImpl>& bam, const std::string& indexPath,
                        std::unique_ptr<BamIndex>& index, std::unique_ptr<BamIndexHelper>& builder,
                        int32_t withIndex) {
  bam = std::make_unique<BAMImpl>(path);
  bam->open(level < 0 ? std::string("w") : "w" + std::to_string(level));
  if (!header || !writeHeader) return;
  bam->setHeader(header);
  try {
    bam->writeHeader();
  } catch (...) {
    bam->setHeader(nullptr);
    throw;
  }
  bam->setHeader(nullptr);
  if (!withIndex) return;
  if (!BamIndex::checkContigLengths(header))
    throw std::runtime_error(
        error_format("Failed to create bam index, contig length out of range\n"));
  index = std::make_unique<BamIndex>(indexPath, "0");
  index->resize(header->targetCount);
  builder = std::make_unique<BamIndexHelper>(*index, bam->tell());
}

void addWriterData(BamIndexHelper& builder, const BamIndexData* data, int64_t shift) {
  if (!data) return;
  if (data->partial) {
    builder.merge_one(*data->partial, data->partialTid, shift, 1);
    return;
  }
  for (const BamIndexEntry& e : data->entries) addEntry(builder, e, shift);
}

BamWriter::BamWriter(const std::string& p, const WriterOptions& o) : ReadWriter(p, o) {}

BamWriter::~BamWriter() {
  if (bam_) {
    try {
      bam_->close();
    } catch (const std::exception&) {
      // The owner never closed the file; its content is lost either way.
    }
  }
}

void BamWriter::resetPending() {
  pending_.entries.clear();
  pending_.partial.reset();
  pending_.partialTid = -1;
  perBlock_.clear();
}

void BamWriter::open(const char* p, BamHeader* header, int32_t whole, int32_t index) {
  ReadWriter::open(p, header, whole, index);
  header_ = header;
  wholeFile = whole;
  filePath = p ? p : path;
  indexPath_ = filePath + ".bai";
  if (wholeFile && withIndex) {
    auto it = options.find("output_index_file");
    if (it != options.end()) indexPath_ = it->second;
  }
  delete data;
  data = nullptr;
  pool_ = nullptr;
  index_.reset();
  builder_.reset();
  resetPending();
  hasLast_ = false;
  createIndexBuilder(filePath, header, wholeFile, level, bam_, indexPath_, index_, builder_,
                     withIndex);
}

void BamWriter::writeBlocks(thread_coop* pool) {
  if (!bam_) return;
  if (bam_->flushBlocks(pool, &bamOnBlockWritten, this) < 0) throwWriteError(filePath, bam_->stream);
  pool_ = bam_->stream->compressesInParallel() ? pool : nullptr;
}

int BamWriter::write(const BamRecord& record) {
  if (withIndex && bam_) {
    // Make room first, so the position taken is where the record really
    // begins: the next block's start when it does not fit in this one,
    // also for a record longer than one block.
    int64_t size = int64_t{record.dataLength} + 4 + kBamCoreSize;
    if (bam_->stream->flushTry(static_cast<int>(std::min<int64_t>(size, 1 << 30))) < 0)
      throwWriteError(filePath, bam_->stream);
    addIndexEntry(record);
  }
  if (!bam_) throwWriteError(filePath, nullptr);
  return bam_->writeRecord(record);
}

void BamWriter::checkOrder(const BamRecord& r) {
  // The same rules and texts as the index builder's, which sees only
  // positions.
  if (hasLast_ && static_cast<uint32_t>(lastTid_) > static_cast<uint32_t>(r.tid))
    throwSortError("Read %s is not sorted: refID %d > refID %d\n", bam_record_name(r), lastTid_,
                   r.tid);
  if (hasLast_ && r.tid >= 0 && r.tid == lastTid_ && lastPos_ > r.pos)
    throwSortError("Read %s is not sorted: %u > %u on refID %d\n", bam_record_name(r),
                   static_cast<uint32_t>(lastPos_), static_cast<uint32_t>(r.pos), r.tid);
  hasLast_ = true;
  lastTid_ = r.tid;
  lastPos_ = r.pos;
}

void BamWriter::addIndexEntry(const BamRecord& r) {
  checkOrder(r);
  int32_t end = r.pos + 1;
  if (r.cigarCount) {
    end = bam_alignment_end(r, bam_record_cigar(r));
    // A CIGAR without reference bases still occupies one position.
    if (end <= r.pos) end = r.pos + 1;
  }
  BamIndexEntry e{r.tid, r.pos, end, r.flag, 0};
  if (pool_) {
    e.position = bam_->stream->pendingTell();
    perBlock_[static_cast<uint64_t>(-e.position) >> 16].push_back(e);
    return;
  }
  e.position = bam_->tell();
  pending_.entries.push_back(e);
  if (pending_.entries.size() >= kEntryBatch) flushIndexEntries();
}

void BamWriter::onBlockWritten(uint64_t block, int64_t offset) {
  if (!withIndex) return;
  auto it = perBlock_.find(block);
  if (it == perBlock_.end()) return;
  for (BamIndexEntry& e : it->second) {
    e.position = (offset << 16) | ((-e.position) & 0xffff);
    pending_.entries.push_back(e);
  }
  perBlock_.erase(it);
  if (pending_.entries.size() >= kEntryBatch) flushIndexEntries();
}

void BamWriter::flushIndexEntries() {
  if (!withIndex || pending_.entries.empty()) return;
  BamIndexHelper* b = builder_.get();
  if (!b) {
    if (!pending_.partial) {
      const BamIndexEntry& first = pending_.entries.front();
      // One contig per part; its linear index starts at the 16 kb window
      // of the part's first read.
      pending_.partialTid = first.tid;
      pending_.partial = std::make_unique<BamIndexHelper>(1, 0, first.tid < 0 ? 0 : first.tid);
      pending_.partial->posBase =
          first.begin < 0 ? 0 : static_cast<int32_t>(first.begin & kLinearWindowMask);
    }
    b = pending_.partial.get();
  }
  for (const BamIndexEntry& e : pending_.entries) addEntry(*b, e, 0);
  pending_.entries.clear();
}

void BamWriter::finishIndexEntries() {
  if (pool_) {
    if (bam_->flushBlocks(nullptr, nullptr, nullptr) < 0) throwWriteError(filePath, bam_->stream);
    pool_ = nullptr;
    // The block still being gathered will be written inline at the
    // current address.
    if (!perBlock_.empty()) onBlockWritten(perBlock_.begin()->first, bam_->tell() >> 16);
  }
  flushIndexEntries();
}

void BamWriter::close() {
  if (!bam_) return;
  finishIndexEntries();
  if (withIndex) bam_->flush();
  int64_t end = bam_->tell();
  std::unique_ptr<BAMImpl> bam = std::move(bam_);
  bam->close();  // last block, end-of-file marker and fclose, all checked
  bam.reset();
  if (!withIndex) return;
  if (wholeFile) {
    if (!builder_) return;
    builder_->finish(((end >> 16) + kBgzfEofSize) << 16, 0);
    index_->noCoorCount = builder_->noCoorCount;
    builder_.reset();
    std::unique_ptr<BamIndex> index = std::move(index_);
    index->save(indexPath_);
    return;
  }
  if (pending_.partial) pending_.partial->finish(end, 1);
  auto* d = new BamIndexData;
  d->entries = std::move(pending_.entries);
  d->partial = std::move(pending_.partial);
  d->partialTid = pending_.partialTid;
  resetPending();
  data = d;
}
