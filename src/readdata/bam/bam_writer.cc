/*
 * Writes BAM records to a BGZF stream and pairs each one with the file position at which it
 * begins, so that an index can be built alongside. A record goes through write(), which either
 * writes it at once or holds it while a whole compressed input block might be copied instead. Both
 * ways lead to addIndexEntry(), whose batches reach the file's own builder or, for a part, a
 * partial builder. The two share the pending entries and pool_, which decides whether positions
 * are final or still counted by block number. open() comes before the first write, and close()
 * settles held records and positions before it finishes the index or leaves the part's data in
 * `data`.
 */
#include "readdata/bam/bam_writer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/error.h"
#include "base/error_format.h"
#include "readdata/bam/bam_format.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/bam/input_blocks.h"
#include "readdata/stream/block_codec.h"
#include "readdata/stream/crc32.h"
#include "readdata/stream/bgzf_format.h"
#include "readdata/stream/bgzf_handle.h"

namespace {

// Entries go to a builder in batches so that a record costs one append.
constexpr size_t kEntryBatch = 1024;

// Clears the low 14 bits, rounding a position down to its 16384-base window: 20000 becomes 16384.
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

// Only -2 is turned into an error; the -1 that bi_add gives at the first unplaced record is a
// normal result. Entries carry no read name, hence the null.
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
  // The object is handed to the caller's pointer before the open, so a failed open still leaves it
  // there for clean-up.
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
  // Detached after success and failure alike, so that `bam` keeps no pointer to the caller's
  // header.
  bam->setHeader(nullptr);
  if (!withIndex) return;
  createOutputIndex(header, indexPath, bam->tell(), index, builder);
}

void createOutputIndex(BamHeader* header, const std::string& indexPath, int64_t start,
                       std::unique_ptr<BamIndex>& index, std::unique_ptr<BamIndexHelper>& builder) {
  if (!BamIndex::checkContigLengths(header))
    throw std::runtime_error(
        error_format("Failed to create bam index, contig length out of range\n"));
  index = std::make_unique<BamIndex>(indexPath, "0");
  index->resize(header->targetCount);
  // The builder fills the arrays inside *index, so the index must stay alive while the builder is
  // in use.
  builder = std::make_unique<BamIndexHelper>(*index, start);
}

// A partial builder is merged whole into its contig; entries are replayed singly only when there
// is none. For a part placed at file offset 1000 the shift is 1000 << 16 = 65536000, which moves
// the block address and leaves the offset within the block alone.
void addWriterData(BamIndexHelper& builder, const BamIndexData* data, int64_t shift) {
  if (!data) return;
  if (data->partial) {
    builder.merge_one(*data->partial, data->partialTid, shift, 1);
    return;
  }
  for (const BamIndexEntry& e : data->entries) addEntry(builder, e, shift);
}

BamWriter::BamWriter(const std::string& p, const WriterOptions& o) : ReadWriter(p, o) {}

void BamWriter::reuseInputs(std::shared_ptr<const InputBytes> inputs) {
  // Inputs of another type give null here, which write() takes as no reuse.
  inputs_ = std::dynamic_pointer_cast<const BamInputBlocks>(std::move(inputs));
}

// Closes the stream directly rather than through close(): held records are dropped and no index is
// saved. Exceptions stop here because one leaving a destructor would end the program.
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
  run_.active = false;
  run_.records.clear();
  run_.held = 0;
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
  // Without a header, or with wholeFile 0, builder_ stays null; flushIndexEntries() then collects
  // into a partial builder.
  createIndexBuilder(filePath, header, wholeFile, level, bam_, indexPath_, index_, builder_,
                     withIndex);
}

void BamWriter::writeBlocks(thread_coop* pool) {
  if (!bam_) return;
  if (bam_->flushBlocks(pool, &bamOnBlockWritten, this) < 0) throwWriteError(filePath, bam_->stream);
  // From here on pool_ also tells how positions are counted: nextPosition(), addIndexEntry() and
  // finishRun() all read it and must agree.
  pool_ = bam_->stream->compressesInParallel() ? pool : nullptr;
}

int BamWriter::write(const BamRecord& record) { return write(record, RecordOrigin{}); }

int BamWriter::write(const BamRecord& record, const RecordOrigin& origin) {
  if (!bam_) throwWriteError(filePath, nullptr);
  if (withIndex) checkOrder(record);
  // Held records go out before the one that breaks the run, which keeps the file in order. That
  // record may then begin a run of its own.
  if (run_.active && !continuesRun(origin)) releaseRun();
  if (!run_.active && (!inputs_ || !beginRun(origin))) return writeNow(record);
  return holdRecord(record);
}

int64_t BamWriter::nextPosition() {
  return pool_ ? bam_->stream->pendingTell() : bam_->tell();
}

int BamWriter::writeNow(const BamRecord& record) {
  if (withIndex) {
    // Make room first, so the position taken is where the record really
    // begins: the next block's start when it does not fit in this one,
    // also for a record longer than one block.
    int64_t size = int64_t{record.dataLength} + 4 + kBamCoreSize;
    // The size is capped because flushTry takes an int.
    if (bam_->stream->flushTry(static_cast<int>(std::min<int64_t>(size, 1 << 30))) < 0)
      throwWriteError(filePath, bam_->stream);
    addIndexEntry(entryOf(record), nextPosition());
  }
  return bam_->writeRecord(record);
}

bool BamWriter::continuesRun(const RecordOrigin& origin) const {
  // With the input block at 5000 and 300 bytes held, the next record must come from (5000 << 16) |
  // 300 = 327680300. A skipped or inserted record therefore ends the run.
  return origin.input == run_.input && origin.offset == ((run_.block << 16) | run_.held);
}

bool BamWriter::beginRun(const RecordOrigin& origin) {
  // Non-zero low 16 bits mean the record starts inside its block, so the block could not be
  // covered from its first byte.
  if (origin.offset < 0 || (origin.offset & 0xffff) != 0 || !inputs_->reusable(origin.input))
    return false;
  if (!run_.compressed) {
    run_.compressed.reset(new uint8_t[kBgzfMaxBlockSize]);
    run_.bytes.reset(new uint8_t[kBgzfMaxBlockSize]);
  }
  int size = inputs_->readBlock(origin.input, origin.offset >> 16, run_.compressed.get());
  if (size < 0) return false;
  // A gzip member ends with its uncompressed size. Zero is refused as there is nothing to cover,
  // and the upper limit keeps the held records within `bytes`.
  uint32_t payload = bgzfLoad32(run_.compressed.get() + size - 4);
  if (payload == 0 || payload > kBgzfMaxBlockSize) return false;
  run_.active = true;
  run_.input = origin.input;
  run_.block = origin.offset >> 16;
  run_.blockSize = size;
  run_.payload = static_cast<int32_t>(payload);
  run_.held = 0;
  run_.records.clear();
  return true;
}

int BamWriter::holdRecord(const BamRecord& record) {
  const int64_t size = int64_t{record.dataLength} + 4 + kBamCoreSize;
  // With a payload of 1000 and 900 bytes held, a record of 136 bytes would reach 1036 and releases
  // the run; one of 100 fills it exactly and leads to finishRun().
  if (run_.held + size > run_.payload) {
    // The record runs past the input block: it cannot be part of it.
    releaseRun();
    return writeNow(record);
  }
  uint8_t* at = run_.bytes.get() + run_.held;
  bam_record_core_bytes(record, record.dataLength, at);
  if (record.dataLength) std::memcpy(at + 4 + kBamCoreSize, record.data, record.dataLength);
  BamIndexEntry e{};
  if (withIndex) e = entryOf(record);
  run_.records.push_back({e, run_.held, static_cast<int32_t>(size)});
  run_.held += static_cast<int32_t>(size);
  if (run_.held == run_.payload) finishRun();
  return static_cast<int>(size);
}

void BamWriter::finishRun() {
  const uint8_t* block = run_.compressed.get();
  const int size = run_.blockSize;
  const int32_t n = run_.held;
  // The checksum first: a block whose records were changed (flags,
  // qualities) costs no inflate.
  bool same = bgzfLoad32(block + size - 4) == static_cast<uint32_t>(n) &&
              bgzfLoad32(block + size - 8) ==
                  static_cast<uint32_t>(fast_crc32(0, run_.bytes.get(), n));
  if (same) {
    if (!inflater_) {
      inflater_ = std::make_unique<BlockInflater>();
      decoded_.reset(new uint8_t[kBgzfMaxBlockSize]);
    }
    // The input may have changed since it was read: only bytes that
    // inflate to exactly what is written here are taken.
    int64_t len = inflater_->ok()
                      ? inflater_->inflate(block + kBgzfHeaderSize,
                                           static_cast<size_t>(size - kBgzfHeaderSize - kBgzfTrailerSize),
                                           decoded_.get(), kBgzfMaxBlockSize)
                      : -1;
    same = len == n && std::memcmp(decoded_.get(), run_.bytes.get(), static_cast<size_t>(n)) == 0;
  }
  if (!same) {
    releaseRun();
    return;
  }
  run_.active = false;
  // The block gathered so far is compressed as usual; the input block
  // follows it.
  if (bam_->stream->flush() < 0) throwWriteError(filePath, bam_->stream);
  // Positions are taken after the flush and before the append, while the next position is still
  // the start of the copied block.
  if (withIndex) {
    const int64_t base = nextPosition();
    // A pending position counts down; a virtual offset up.
    for (const HeldRecord& h : run_.records)
      addIndexEntry(h.entry, pool_ ? base - h.begin : base + h.begin);
  }
  if (bam_->stream->appendBlock(block, size) < 0) throwWriteError(filePath, bam_->stream);
  run_.records.clear();
  run_.held = 0;
  ++reusedBlocks_;
}

void BamWriter::releaseRun() {
  // The held bytes are written from the buffer, since the caller's records may be gone by now.
  run_.active = false;
  for (const HeldRecord& h : run_.records) {
    // As writeNow: room first, then the position, then the bytes.
    if (bam_->stream->flushTry(h.size) < 0) throwWriteError(filePath, bam_->stream);
    if (withIndex) addIndexEntry(h.entry, nextPosition());
    if (bam_->stream->write(run_.bytes.get() + h.begin, static_cast<size_t>(h.size)) != h.size)
      throwWriteError(filePath, bam_->stream);
  }
  run_.records.clear();
  run_.held = 0;
}

// Contigs compare as unsigned, so tid -1 ranks above every real contig and unplaced reads must
// come last. Positions are compared only within one placed contig, and equal ones pass.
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

BamIndexEntry BamWriter::entryOf(const BamRecord& r) const {
  // A read without a CIGAR covers one base: position 100 gives [100, 101).
  int32_t end = r.pos + 1;
  if (r.cigarCount) {
    end = bam_alignment_end(r, bam_record_cigar(r));
    // A CIGAR without reference bases still occupies one position.
    if (end <= r.pos) end = r.pos + 1;
  }
  return BamIndexEntry{r.tid, r.pos, end, r.flag, 0};
}

void BamWriter::addIndexEntry(BamIndexEntry e, int64_t position) {
  e.position = position;
  if (pool_) {
    // Pending positions are negative: -196908 is block 3 (196908 >> 16), offset 300. Entries wait
    // under their block number until its file address is known.
    perBlock_[static_cast<uint64_t>(-position) >> 16].push_back(e);
    return;
  }
  pending_.entries.push_back(e);
  if (pending_.entries.size() >= kEntryBatch) flushIndexEntries();
}

void BamWriter::onBlockWritten(uint64_t block, int64_t offset) {
  if (!withIndex) return;
  auto it = perBlock_.find(block);
  if (it == perBlock_.end()) return;
  for (BamIndexEntry& e : it->second) {
    // Combines the real block address with the offset kept in the pending position: -196908 in a
    // block written at 5000 becomes 327680300.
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
      // The contig number serves as tidBase, so a builder with a single slot accepts it; unplaced
      // reads use base 0.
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
  // Must follow the step above, which may have added the last block's entries.
  flushIndexEntries();
}

void BamWriter::close() {
  if (!bam_) return;
  // Releasing adds both bytes and index entries, so it comes before the entries are finished and
  // the end is measured.
  if (run_.active) releaseRun();
  finishIndexEntries();
  if (withIndex) bam_->flush();
  int64_t end = bam_->tell();
  // Moving the stream out first leaves bam_ null even if closing throws, so neither a second
  // close() nor the destructor closes it again.
  std::unique_ptr<BAMImpl> bam = std::move(bam_);
  bam->close();  // last block, end-of-file marker and fclose, all checked
  bam.reset();
  if (!withIndex) return;
  if (wholeFile) {
    if (!builder_) return;
    // The end offset counts the end-of-file marker that bam->close() has just written.
    builder_->finish(((end >> 16) + kBgzfEofSize) << 16, 0);
    // Copied before the builder is destroyed on the next line.
    index_->noCoorCount = builder_->noCoorCount;
    builder_.reset();
    std::unique_ptr<BamIndex> index = std::move(index_);
    index->save(indexPath_);
    return;
  }
  // A part ends at its own last data and is left untidied, since addWriterData() merges it into
  // another builder.
  if (pending_.partial) pending_.partial->finish(end, 1);
  auto* d = new BamIndexData;
  d->entries = std::move(pending_.entries);
  d->partial = std::move(pending_.partial);
  d->partialTid = pending_.partialTid;
  resetPending();
  // `data` owns the object; the next open() deletes whatever is still there.
  data = d;
}
