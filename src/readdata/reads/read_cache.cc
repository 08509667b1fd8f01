#include "readdata/reads/read_cache.h"

#include <algorithm>
#include <stdexcept>

#include "base/env_tunables.h"
#include "readdata/reads/flag_filter.h"
#include "readdata/reads/qualcal_filter.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_filter.h"
#include "readdata/bam/bam_format.h"

namespace {

// Exclusive end of a record while it is read: its alignment end, or one
// base for a record without CIGAR operations.
int64_t recordEnd(const BamRecord& r) {
  if (r.cigarCount == 0) return int64_t{r.pos} + 1;
  return bam_alignment_end(r, bam_record_cigar(r));
}

// A read without reference-consuming operations counts as one base.
uint32_t effectiveEnd(const Read* r) {
  return static_cast<uint32_t>(r->end == r->pos ? r->pos + 1 : r->end);
}

}  // namespace

ReadCache::ReadCache(const std::vector<BAMHandle*>& inputs)
    : header_(inputs), qualTransform_(std::make_unique<QualTransform>(header_)) {
  for (BAMHandle* h : inputs) {
    auto it = fetchStateFactories().find(h->formatName);
    if (it == fetchStateFactories().end())
      throw std::runtime_error("No reader for the " + h->formatName + " input " + h->path);
    readers_.emplace_back(it->second(h));
  }
  startCounts_.assign(readers_.size(), 0);
}

void ReadCache::countStarts(uint32_t begin, uint32_t end) {
  // Only records beyond filledEnd_ are still to come from the inputs.
  if (filledEnd_ > begin) clear();
  countBegin_ = begin;
  countEnd_ = end;
  startCounts_.assign(readers_.size(), 0);
}

ReadCache::~ReadCache() { deleteReads(); }

void ReadCache::deleteReads() {
  for (size_t i = readsHead_; i < reads_.size(); ++i) delete reads_[i];
  reads_.clear();
  readsHead_ = 0;
}

void ReadCache::clear() {
  deleteReads();
  windowStart_ = 0;
  filledEnd_ = 0;
}

const Contig* ReadCache::setContig(const char* name) {
  auto it = name ? header_.contigIndex.find(name) : header_.contigIndex.end();
  if (it == header_.contigIndex.end() || it->second < 0) {
    contig_ = -1;
    clear();
    return nullptr;
  }
  if (it->second != contig_) {
    clear();
    contig_ = it->second;
  }
  return &header_.contigs[it->second];
}

void ReadCache::fill(uint32_t start, uint32_t end) {
  if (start < windowStart_) {
    deleteReads();
    filledEnd_ = 0;
  }
  windowStart_ = start;
  const uint32_t c = filledEnd_;
  if (c >= end) return;
  const env_tunables& tun = startup_env_tunables();
  // 64-bit sums: a read-ahead or skip distance near the top of the range
  // must not wrap.
  uint64_t ahead = uint64_t{c} + static_cast<uint64_t>(std::max(tun.min_fill_size, 0));
  uint32_t d = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(end, ahead), UINT32_MAX));
  uint64_t skipLimit = uint64_t{c} + static_cast<uint64_t>(std::max(tun.min_skip_dist, 0));
  uint32_t from = c != 0 && start < skipLimit ? c : start;
  fillFromInputs(from, d, c);
  filledEnd_ = d;
}

bool ReadCache::behindWindow(const BamRecord& rec) const {
  return rec.pos < static_cast<int64_t>(windowStart_) && recordEnd(rec) <= windowStart_;
}

// Heap order: the entry whose record comes first (contig ignored) is on
// top; equal records leave in input order.
namespace {
bool comesAfter(const BAMHandle::FetchState* ra, int ia, const BAMHandle::FetchState* rb, int ib) {
  int c = bam_record_compare(*ra->record, *rb->record, 1, 0);
  if (c != 0) return c > 0;
  return ia > ib;
}
}  // namespace

void ReadCache::pushEntry(std::vector<HeapEntry>& heap, HeapEntry e) {
  heap.push_back(e);
  std::push_heap(heap.begin(), heap.end(), [](const HeapEntry& a, const HeapEntry& b) {
    return comesAfter(a.reader, a.input, b.reader, b.input);
  });
}

ReadCache::HeapEntry ReadCache::popEntry(std::vector<HeapEntry>& heap) {
  std::pop_heap(heap.begin(), heap.end(), [](const HeapEntry& a, const HeapEntry& b) {
    return comesAfter(a.reader, a.input, b.reader, b.input);
  });
  HeapEntry e = heap.back();
  heap.pop_back();
  return e;
}

void ReadCache::fillFromInputs(uint32_t from, uint32_t to, uint32_t previousEnd) {
  if (contig_ < 0 || readers_.empty()) return;
  auto seekInput = [&](size_t i) -> BAMHandle::FetchState* {
    int32_t tid = header_.tidMaps[i][contig_];
    if (tid < 0) return nullptr;
    BAMHandle::FetchState* r = readers_[i].get();
    r->seek(tid, static_cast<int>(from), static_cast<int>(to), static_cast<int>(previousEnd));
    return r;
  };
  if (readers_.size() == 1) {
    BAMHandle::FetchState* r = seekInput(0);
    if (!r) return;
    while (r->record) {
      countStart(*r->record, 0);
      if (!behindWindow(*r->record)) addRecord(*r->record, 0, *r);
      r->advance();
    }
    return;
  }
  std::vector<HeapEntry> heap;
  for (size_t i = 0; i < readers_.size(); ++i) {
    BAMHandle::FetchState* r = seekInput(i);
    if (r && r->record) pushEntry(heap, {r, static_cast<int>(i)});
  }
  while (!heap.empty()) {
    HeapEntry e = popEntry(heap);
    countStart(*e.reader->record, e.input);
    if (!behindWindow(*e.reader->record))
      addRecord(*e.reader->record, e.input, *e.reader);
    e.reader->advance();
    if (e.reader->record) pushEntry(heap, e);
  }
}

int64_t ReadCache::fillUnmapped(int64_t maxRecords) {
  deleteReads();
  std::vector<HeapEntry> heap;
  for (size_t i = 0; i < readers_.size(); ++i) {
    BAMHandle::FetchState* r = readers_[i].get();
    r->seek(-1, 0, 0, 0);
    if (r->record) pushEntry(heap, {r, static_cast<int>(i)});
  }
  int64_t taken = 0;
  while (!heap.empty() && taken < maxRecords) {
    HeapEntry e = popEntry(heap);
    addRecord(*e.reader->record, e.input, *e.reader);
    ++taken;
    e.reader->advance();
    if (e.reader->record) pushEntry(heap, e);
  }
  return taken;
}

void ReadCache::addRecord(const BamRecord& rec, int input, const BAMHandle::FetchState& seen) {
  ++processed_;
  if (rec.flag & dropMask_) return;
  ReadGroup* rg = header_.getReadGroup(rec, input, seen.rgOffset);
  // Groups whose insertion/deletion qualities get recalibrated need
  // BI/BD tags of their own to rewrite.
  std::unique_ptr<BAMRead> read(
      BAMRead::make(arena_, rec, rg, qualTransform_->needsIndelQuals(rg), input));
  read->origin = seen.recordOrigin;
  if (seen.pgOffset == kAuxAbsent) read->markWithoutPgTag();

  const std::vector<const char*>& names = header_.inputContigNames[input];
  // The merged index of the input's contig `tid`, or -1 when the merged
  // header does not name it.
  auto merged = [&](int32_t tid) -> int32_t {
    if (tid < 0 || static_cast<size_t>(tid) >= names.size()) return -1;
    auto it = header_.contigIndex.find(names[tid]);
    return it == header_.contigIndex.end() ? -1 : it->second;
  };
  if (contig_ >= 0) {
    if (read->tid == read->mateTid) {
      read->mateTid = contig_;
    } else if (read->mateTid >= 0 && merged(read->mateTid) >= 0) {
      read->mateTid = merged(read->mateTid);
    } else if (read->mateTid != -1) {
      read->flag |= kBamFlagMateUnmapped;
      read->mateTid = -1;
    }
    read->tid = contig_;
  } else {
    // Unplaced batches mix inputs too: their contig ids are translated the
    // same way, so a mate keeps its contig in multi-input output.
    if (read->tid >= 0) read->tid = merged(read->tid);
    if (read->mateTid >= 0) {
      int32_t m = merged(read->mateTid);
      if (m < 0) read->flag |= kBamFlagMateUnmapped;
      read->mateTid = m;
    }
  }

  Read* r = read.release();
  for (ReadFilter* f : filters_) {
    Read* next = f->filter(r);
    if (next != r) delete r;
    if (!next) return;
    r = next;
  }
  if (qualTransform_->active()) qualTransform_->filter(r);
  reads_.push_back(r);
}

uint64_t ReadCache::fetch(uint32_t start, uint32_t end, uint32_t mask, std::vector<Read*>& out) {
  if (windowStart_ >= end || start >= filledEnd_) return 0;
  sweep(start, end, mask & ~keepMask_, &out);
  return out.size();
}

void ReadCache::release() {
  // A read starting at or after the window start ends after it.
  sweep(windowStart_, windowStart_, 0, nullptr);
}

void ReadCache::sweep(uint32_t start, uint32_t end, uint32_t effectiveMask, std::vector<Read*>* out) {
  // Reads behind the window are deleted and their slots emptied; the ones
  // kept then close up towards the end of the scanned run, so the reads
  // after it never move.
  size_t i = readsHead_;
  size_t kept = 0, holes = 0;
  for (; i < reads_.size(); ++i) {
    Read* r = reads_[i];
    uint32_t e = effectiveEnd(r);
    if (e <= windowStart_) {
      delete r;
      reads_[i] = nullptr;
      if (kept == 0) {
        ++readsHead_;  // the spent prefix grows; nothing to move
      } else {
        ++holes;
      }
      continue;
    }
    if (static_cast<uint32_t>(r->pos) >= end) break;
    ++kept;
    if (out && e > start && !(r->flagWord() & effectiveMask)) out->push_back(r);
  }
  if (holes) {
    size_t w = i;
    for (size_t k = i; k-- > readsHead_;)
      if (reads_[k]) reads_[--w] = reads_[k];
    readsHead_ = w;
  }
  // Spent slots are dropped once they are the larger part.
  if (readsHead_ > 1024 && readsHead_ * 2 > reads_.size()) {
    reads_.erase(reads_.begin(), reads_.begin() + static_cast<std::ptrdiff_t>(readsHead_));
    readsHead_ = 0;
  }
}

uint64_t ReadCache::collect(uint32_t mask, std::vector<Read*>& out) {
  for (size_t i = readsHead_; i < reads_.size(); ++i)
    if (!(reads_[i]->flagWord() & mask)) out.push_back(reads_[i]);
  return out.size();
}

void ReadCache::setFilters(const std::vector<ReadFilter*>& filters) {
  for (ReadFilter* f : filters) {
    if (auto* flags = dynamic_cast<FlagFilter*>(f)) {
      dropMask_ |= flags->dropMask;
      keepMask_ |= flags->keepMask;
    } else {
      filters_.push_back(f);
    }
  }
}

uint64_t ReadCache::getIndexedReadCount() const {
  uint64_t n = 0;
  for (BAMHandle* h : header_.inputs) n += h->getIndexedReadCount();
  return n;
}
