/*
 * Builds .bai data from records fed in file order and joins parts indexed separately. bi_add takes
 * each record with the virtual offset where it begins, checks the sort order, fills the linear
 * index and keeps one chunk open until the bin changes; finish closes the last chunk and tidies.
 * merge_one adds one contig of a part with its offsets shifted, and merge feeds it a part contig
 * by contig, so parts must come in file order. BamIndex::build runs bi_add up to the first
 * unplaced read, then finish, then checks the tail.
 */
#include "readdata/bam/bam_index_builder.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "base/env_tunables.h"
#include "base/error.h"
#include "base/error_format.h"
#include "base/message.h"
#include "readdata/bam/bai_format.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/bam/bam_format.h"

// When set, no statistics bins are written, and an index built so cannot tell its reads per
// contig.
bool bam_index_disable_max_bin = startup_env_tunables().disable_bam_max_bin;

namespace {

// Marks a linear window that no record has reached, until finish fills it.
constexpr uint64_t kUnsetWindow = ~uint64_t{0};

[[noreturn]] void throwSortError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void throwSortError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat_text(fmt, ap);
  va_end(ap);
  throw std::runtime_error(text);
}

bool indexDump() {
  return startup_env_tunables().bam_index_dump;
}

}  // namespace

// Writes straight into the index, which must outlive the helper and be resized first, since its
// contig count is taken here.
BamIndexHelper::BamIndexHelper(BamIndex& index, int64_t startOffset, int32_t base)
    : tidBase(base),
      contigCount(index.contigCount),
      saveOffset(startOffset),
      contigBegin(startOffset),
      contigEnd(startOffset),
      binMaps(&index.binMaps),
      linear(&index.linear) {}

// Collects a part in maps of its own. binMaps and linear point at members, so a copied helper
// would still refer to the original's maps.
BamIndexHelper::BamIndexHelper(int32_t contigs, int64_t startOffset, int32_t base)
    : tidBase(base),
      contigCount(contigs),
      saveOffset(startOffset),
      contigBegin(startOffset),
      contigEnd(startOffset),
      binMaps(&ownBins),
      linear(&ownLinear),
      ownBins(contigs),
      ownLinear(contigs) {}

// The count is delivered only here, so the target must still exist when the helper goes.
BamIndexHelper::~BamIndexHelper() {
  if (noCoorTarget) *noCoorTarget = noCoorCount;
}

void BamIndexHelper::appendChunk(int32_t tid, int32_t bin, int64_t beg, int64_t end) {
  // Chunks only ever belong to a contig of this builder; unplaced records
  // have none.
  if (tid < tidBase || tid - tidBase >= contigCount) return;
  bins(tid)[bin].emplace_back(beg, end);
}

// Must run once per contig, offsets before counts: readers take the second pair as the counts and
// contigReadCount accepts exactly two pairs.
void BamIndexHelper::writeStats(int32_t tid, int64_t endOffset) {
  if (bam_index_disable_max_bin) return;
  appendChunk(tid, kBaiStatsBin, contigBegin, endOffset);
  appendChunk(tid, kBaiStatsBin, static_cast<int64_t>(mappedCount),
              static_cast<int64_t>(unmappedCount));
}

// Returns 0 for an accepted record, -1 when an unplaced one opens a new bin, which tells build
// that the placed reads are over, and -2 when out of range. Wrong order throws. Since offset is
// where this record begins, it is also where the previous one ended.
int BamIndexHelper::bi_add(int32_t tid, int32_t beg, int32_t end, uint32_t flag, int64_t offset,
                           const char* name) {
  if (indexDump())
    print_message("bi_add: %d %d %d %d %lld\n", tid, beg, end, flag,
                 static_cast<long long>(offset));
  const char* nm = name ? name : "";
  if (tid < 0) {
    ++noCoorCount;
    if (firstNoCoorOffset == -1) firstNoCoorOffset = offset;
  }
  int bin = static_cast<uint16_t>(bam_reg2bin(beg, end));
  if (bin > kBaiMaxRealBin || (tid >= 0 && (tid < tidBase || tid - tidBase >= contigCount))) {
    print_message("Read %s with refID %d alignments (%u, %u) are out of range for bam index\n",
                 nm, tid, static_cast<uint32_t>(beg) + 1, static_cast<uint32_t>(end));
    return -2;
  }
  if (tid >= 0 && noCoorCount > 0) {
    // A placed record after unplaced ones: the file is not sorted.
    throwSortError("Read %s is not sorted: refID %d > refID %d\n", nm, -1, tid);
  }
  // Clearing lastBin forces a new chunk even if both contigs use the same bin number. The unsigned
  // test after it makes -1 the largest refID, so unplaced reads sort last.
  if (tid > lastTid || (tid < 0 && lastTid >= 0)) {
    lastTid = tid;
    lastBin = -1;
    firstBin = bin;
  } else if (static_cast<uint32_t>(lastTid) > static_cast<uint32_t>(tid)) {
    throwSortError("Read %s is not sorted: refID %d > refID %d\n", nm, lastTid, tid);
  } else {
    if (tid >= 0 && lastPos > beg)
      throwSortError("Read %s is not sorted: %u > %u on refID %d\n", nm,
                     static_cast<uint32_t>(lastPos), static_cast<uint32_t>(beg), tid);
    if (firstBin == -1) firstBin = bin;
  }
  if (tid >= 0) {
    std::vector<uint64_t>& L = lin(tid);
    // Only the first record to reach a window sets it, which is the lowest offset in sorted input.
    // With posBase 0, a record from 16000 to 33000 covers windows 0 to 2 (32999 >> 14).
    int64_t wBeg = std::max<int64_t>(0, (int64_t{beg} - posBase) >> kBaiLinearShift);
    int64_t wEnd = (int64_t{end} - posBase - 1) >> kBaiLinearShift;
    if (wEnd >= static_cast<int64_t>(L.size())) L.resize(wEnd + 1, kUnsetWindow);
    for (int64_t w = wBeg; w <= wEnd; ++w)
      if (L[w] == kUnsetWindow) L[w] = static_cast<uint64_t>(offset);
  }
  // A chunk covers a run of records in one bin. Records at 100 and 200 in one bin and 300 in
  // another store (100, 300) and open a chunk at 300.
  if (bin != lastBin) {
    if (saveBin != -1) appendChunk(saveTid, saveBin, saveOffset, offset);
    // The contig changed. Its statistics must be written before the counts are cleared and
    // contigBegin moves on.
    if (lastBin == -1 && saveTid != -1) {
      contigEnd = offset;
      writeStats(saveTid, offset);
      mappedCount = unmappedCount = 0;
      contigBegin = contigEnd;
    }
    saveOffset = offset;
    lastBin = saveBin = bin;
    saveTid = tid;
    if (tid < 0) return -1;
  }
  if (flag & kBamFlagUnmapped)
    ++unmappedCount;
  else
    ++mappedCount;
  lastPos = beg;
  return 0;
}

// Closing and tidying can be run apart: a non-zero noTidy only closes, and an endOffset of -1 with
// noTidy 0 only tidies.
void BamIndexHelper::finish(int64_t endOffset, int noTidy) {
  if (!(endOffset == -1 && noTidy == 0)) {
    int64_t close = firstNoCoorOffset != -1 ? firstNoCoorOffset : endOffset;
    if (saveTid >= 0) {
      appendChunk(saveTid, saveBin, saveOffset, close);
      writeStats(saveTid, close);
    } else if (lastTid >= 0 && !bam_index_disable_max_bin && lastTid - tidBase < contigCount) {
      // No chunk is open, as after merge_one, which stores finished chunks. The last chunk and the
      // statistics are stretched to the end instead.
      BamBinMap& m = bins(lastTid);
      auto last = m.find(lastBin);
      auto st = m.find(kBaiStatsBin);
      if (last != m.end() && !last->second.empty() && st != m.end() && !st->second.empty()) {
        last->second.back().second = close;
        st->second.front().second = close;
      }
    }
    if (noTidy) return;
  }
  for (int32_t i = 0; i < contigCount; ++i) {
    for (auto& [bin, chunks] : (*binMaps)[i]) {
      if (bin == kBaiStatsBin) continue;
      if (chunks.empty()) {
        chunks.emplace_back(0, 0);
        continue;
      }
      // Joins neighbours that meet in one BGZF block, which has to be unpacked for either. In
      // block/offset form, 1/0-2/10 and 2/500-3/0 become 1/0-3/0.
      size_t keep = 0;
      for (size_t k = 1; k < chunks.size(); ++k) {
        if (chunks[keep].second >> 16 == chunks[k].first >> 16)
          chunks[keep].second = chunks[k].second;
        else
          chunks[++keep] = chunks[k];
      }
      chunks.resize(keep + 1);
    }
    std::vector<uint64_t>& L = (*linear)[i];
    // Going upwards carries an offset across a gap of any length: {unset, 500, unset, 900} becomes
    // {0, 500, 500, 900}.
    for (size_t k = 0; k < L.size(); ++k)
      if (L[k] == kUnsetWindow) L[k] = k ? L[k - 1] : 0;
  }
}

// Takes the part's first contig as contig tid; a negative tid takes over only the unplaced reads.
// Returns -1 when tid is outside this builder or the part has no contig.
int BamIndexHelper::merge_one(BamIndexBaseHelper& otherBase, int tid, int64_t shift, int flag) {
  auto& o = static_cast<BamIndexHelper&>(otherBase);
  noCoorCount += o.noCoorCount;
  if (tid < 0) {
    if (firstNoCoorOffset == -1 && o.firstNoCoorOffset != -1)
      firstNoCoorOffset = o.firstNoCoorOffset + shift;
    return 0;
  }
  if (tid > lastTid) {
    lastTid = tid;
    lastBin = -1;
  } else if (static_cast<uint32_t>(lastTid) > static_cast<uint32_t>(tid)) {
    throwSortError("Reads are not sorted: refID %d > refID %d\n", lastTid, tid);
  } else if (lastPos > o.lastPos) {
    throwSortError("Reads are not sorted: %u > %u on refID %d\n", static_cast<uint32_t>(lastPos),
                   static_cast<uint32_t>(o.lastPos), tid);
  }
  if (tid < tidBase || tid - tidBase >= contigCount || o.contigCount < 1) return -1;
  const std::vector<uint64_t>& src = (*o.linear)[0];
  std::vector<uint64_t>& dst = lin(tid);
  // A part counts its windows from posBase: with 32768 its window 0 lands in window 2 here.
  size_t start = static_cast<size_t>(std::max(0, o.posBase >> kBaiLinearShift));
  if (dst.size() < start + src.size()) dst.resize(start + src.size(), kUnsetWindow);
  for (size_t k = 0; k < src.size(); ++k) {
    if (src[k] == kUnsetWindow || (flag == 0 && src[k] == 0)) continue;
    if (dst[start + k] == kUnsetWindow) dst[start + k] = src[k] + shift;
  }
  BamBinMap& mine = bins(tid);
  for (const auto& [bin, chunksIn] : (*o.binMaps)[0]) {
    std::vector<BamChunk> in = chunksIn;
    if (bin == kBaiStatsBin) {
      // Only the first pair holds offsets; shifting the counts would corrupt them.
      if (!in.empty()) in[0] = {in[0].first + shift, in[0].second + shift};
    } else {
      for (BamChunk& c : in) c = {c.first + shift, c.second + shift};
    }
    auto have = mine.find(bin);
    // The contig spans parts: (100,200) (10,2) and a shifted (200,350) (5,1) give (100,350)
    // (15,3).
    if (bin == kBaiStatsBin && have != mine.end() && !have->second.empty()) {
      if (!in.empty()) have->second[0].second = in[0].second;
      if (in.size() > 1 && have->second.size() > 1) {
        have->second[1].first += in[1].first;
        have->second[1].second += in[1].second;
      }
      continue;
    }
    size_t from = 0;
    if (bin == lastBin && bin == o.firstBin && have != mine.end() && !have->second.empty() &&
        !in.empty()) {
      have->second.back().second = in[0].second;  // the chunk runs across the part boundary
      from = 1;
    }
    std::vector<BamChunk>& out = mine[bin];
    out.insert(out.end(), in.begin() + from, in.end());
  }
  lastBin = o.lastBin;
  lastPos = o.lastPos;
  return 0;
}

// merge_one reads only a part's first contig, so each one is copied into a helper of its own.
// Those copies carry no unplaced count, which the last call adds once.
void BamIndexHelper::merge(BamIndexBaseHelper& otherBase, int64_t shift) {
  auto& o = static_cast<BamIndexHelper&>(otherBase);
  for (int32_t i = 0; i < o.contigCount; ++i) {
    if ((*o.binMaps)[i].empty()) continue;
    int32_t tid = o.tidBase + i;
    BamIndexHelper part(1, 0, tid);
    part.ownBins[0] = (*o.binMaps)[i];
    part.ownLinear[0] = (*o.linear)[i];
    part.lastPos = o.lastPos;
    part.saveOffset = part.contigBegin = part.contigEnd = 0;
    merge_one(part, tid, shift, 0);
  }
  if (o.noCoorCount) merge_one(o, -1, shift, 0);
}

int BamIndex::build(const std::string& bamPath) {
  BAMImpl bam(bamPath);
  bam.open("r");
  bam.readHeader();
  if (!bam.header) return 1;
  if (!checkContigLengths(bam.header))
    throw std::runtime_error(
        error_format("Failed to create bam index, contig length out of range\n"));
  resize(bam.header->targetCount);
  // The first record begins here, right after the header.
  int64_t offset = bam.tell();
  BamIndexHelper helper(*this, offset);
  BamRecord* r = nullptr;
  // Frees the record on every way out, throws included. It refers to the pointer itself because
  // readRecord may set it.
  struct FreeRecord {
    BamRecord*& r;
    ~FreeRecord() { bam_record_destroy(r); }
  } freeRecord{r};
  int64_t placedEnd = -1;
  for (;;) {
    if (bam.readRecord(&r) == 0) break;
    // A record without a CIGAR takes one base: pos 99 gives end 100.
    int32_t end = r->cigarCount ? bam_alignment_end(*r, bam_record_cigar(*r)) : r->pos + 1;
    int res = helper.bi_add(r->tid, r->pos, end, r->flag, offset, bam_record_name(*r));
    if (res == -2) throw std::runtime_error("Failed to add read to bam index\n");
    if (res == -1) {
      placedEnd = offset;
      break;
    }
    // Read after bi_add, which needs this record's begin; the new value is the next one's.
    offset = bam.tell();
  }
  helper.finish(placedEnd >= 0 ? placedEnd : offset, 0);
  if (placedEnd >= 0) {
    // Every record after the first unplaced one must be unplaced too.
    while (bam.readRecord(&r) > 0) {
      if (r->tid >= 0) throw std::runtime_error("BAM file " + bamPath + " is corrupted\n");
      // bi_add has already counted the first unplaced read, so this goes on from the second.
      ++helper.noCoorCount;
    }
  }
  noCoorCount = helper.noCoorCount;
  bam.close();
  return 0;
}
