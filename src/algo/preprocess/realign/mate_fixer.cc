/*
 * Holds realigned reads in output order until their mates have been seen, brings the mate fields
 * of both into agreement and passes the records to a writer. addRead looks the read up by name in
 * a table of waiting mates, fixes the pair, buffers the read and periodically writes out those
 * that need wait no longer. Fixes are made on the fields of BufferedRead and reach the record only
 * in writeOut. Entries are owned by the buffer, or by written_ when they were written but their
 * mate is still awaited; the name table only points at them. reset must precede the reads of a
 * shard and flushAtShardEnd must follow them.
 */
#include "algo/preprocess/realign/mate_fixer.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>

#include "readdata/align/record_flags.h"
#include "readdata/reads/read.h"

namespace {

bool unmapped(const BamRecord& r) { return r.flag & kBamFlagUnmapped; }

const uint8_t* recordCigar(const BamRecord& r) { return bam_record_cigar(r); }

int32_t alignmentEnd(const BamRecord& r) {
  return r.cigarCount ? bam_alignment_end(r, recordCigar(r)) : r.pos;
}

// Reference span of a record; 1 without CIGAR operations.
int32_t span(const BamRecord& r) { return r.cigarCount ? alignmentEnd(r) - r.pos : 1; }

// The outermost base on the read's 5' side: the start for a forward read, the last aligned base
// for a reverse one. A reverse read at 100 with 50M gives 149.
int32_t fivePrime(const BamRecord& r) {
  if (!(r.flag & kBamFlagReverse)) return r.pos;
  return r.cigarCount ? alignmentEnd(r) - 1 : r.pos;
}

std::string cigarText(const BamRecord& r) {
  std::string out;
  cigarToString(r.cigarCount, recordCigar(r), out);
  return out;
}

// A pair member that may still meet its mate in the buffer.
bool waitsForMate(const BamRecord& r, int32_t maxInsertSize) {
  const uint16_t f = r.flag;
  if (!(f & kBamFlagPaired)) return false;
  // When both mates are unmapped there is nothing to fix, so such a read never waits.
  if ((f & (kBamFlagUnmapped | kBamFlagMateUnmapped)) == (kBamFlagUnmapped | kBamFlagMateUnmapped))
    return false;
  // The contigs are compared only when the mate is mapped; a read whose mate is unmapped may wait
  // whatever its mateTid.
  if (!(f & kBamFlagMateUnmapped) && r.tid != r.mateTid) return false;
  return r.insertSize >= -maxInsertSize && r.insertSize <= maxInsertSize;
}

// Drops the first MC, MQ and PG fields (as bam_aux_find sees them: before
// any damaged field) found in one walk, then appends MC and MQ when given:
// the fields a written read's mate fix leaves, in the order it leaves them.
void rewriteMateTags(BamRecord& r, const std::string* mateCigar, const uint8_t* mateQuality) {
  uint8_t* found[3] = {nullptr, nullptr, nullptr};  // MC, MQ, PG
  if (r.data) {
    uint8_t* p = bam_record_aux(r);
    uint8_t* end = r.data + r.dataLength;
    // A field has two tag bytes, a type byte and its value, so fewer than three remaining bytes
    // cannot hold one.
    while (p + 3 <= end) {
      const int64_t size = bam_aux_value_size(p + 2, end);
      if (size < 0) break;
      const int k = p[0] == 'M' && p[1] == 'C' ? 0 : p[0] == 'M' && p[1] == 'Q' ? 1 : p[0] == 'P' && p[1] == 'G' ? 2 : -1;
      if (k >= 0 && !found[k]) found[k] = p;
      p += 3 + size;
    }
  }
  // Highest first: a deletion moves only the fields after it.
  std::sort(found, found + 3, std::greater<>());
  for (uint8_t* f : found)
    if (f) bam_aux_delete(r, f + 2);
  // The length includes the terminating NUL that a Z field carries.
  if (mateCigar && bam_aux_add_tag(r, "MC", 'Z', static_cast<int>(mateCigar->size() + 1), mateCigar->c_str()) != 0)
    throw std::bad_alloc();
  if (mateQuality && bam_aux_add_tag(r, "MQ", 'C', 1, mateQuality) != 0) throw std::bad_alloc();
}

}  // namespace

// The other initialisers read through record because rec has been moved from, so record must be
// declared before those members. The copied fields can then be fixed and sorted on while the
// record keeps its input values.
BufferedRead::BufferedRead(BamRecordPtr rec, bool changed, RecordOrigin from)
    : record(std::move(rec)),
      origin(from),
      contig(static_cast<uint32_t>(record->tid)),
      reverse(record->flag & kBamFlagReverse),
      position(static_cast<uint32_t>(record->pos)),
      matePosition(static_cast<uint32_t>(record->matePos)),
      insertSize(record->insertSize),
      bin(record->bin),
      modified(changed) {}

bool bufferedReadLess(const BufferedRead& a, const BufferedRead& b) {
  // Contigs compare unsigned, so a tid of -1 becomes the largest value and sorts last; positions
  // below compare signed.
  if (a.contig != b.contig) return a.contig < b.contig;
  if (a.position != b.position) return static_cast<int32_t>(a.position) < static_cast<int32_t>(b.position);
  if (a.reverse != b.reverse) return !a.reverse;
  const BamRecord &x = *a.record, &y = *b.record;
  if (int c = std::strcmp(bam_record_name(x), bam_record_name(y))) return c < 0;
  if (x.flag != y.flag) return x.flag < y.flag;
  if (x.mapq != y.mapq) return x.mapq < y.mapq;
  if (x.mateTid != y.mateTid) return static_cast<uint32_t>(x.mateTid) < static_cast<uint32_t>(y.mateTid);
  if (a.matePosition != b.matePosition)
    return static_cast<int32_t>(a.matePosition) < static_cast<int32_t>(b.matePosition);
  if (a.insertSize != b.insertSize) return a.insertSize < b.insertSize;
  if (a.bin != b.bin) return a.bin < b.bin;
  // The names are equal by now, so their length is taken off and only the bytes from the CIGAR on
  // are compared, shorter data first.
  const int64_t lx = bam_record_core_data_size(x) - x.nameLength;
  const int64_t ly = bam_record_core_data_size(y) - y.nameLength;
  if (lx != ly) return lx < ly;
  return std::memcmp(recordCigar(x), recordCigar(y), static_cast<size_t>(lx)) < 0;
}

// Copies each read's placement into the other's mate fields. An unmapped read also takes over its
// mapped mate's position, which puts the pair together in the output. M's position can therefore
// change, and since position is a sort key, a caller must take M out of the buffer first in that
// case.
void fixMates(BufferedRead& M, BufferedRead& E) {
  const BamRecord &m = *M.record, &r = *E.record;
  M.fixed = E.fixed = true;
  const bool mu = unmapped(m), ru = unmapped(r);
  if (mu && ru) {
    // noMateQuality makes writeOut leave MQ off; the CIGAR text stays empty as well, which leaves
    // MC off.
    M.noMateQuality = E.noMateQuality = true;
  } else if (mu) {
    M.position = M.matePosition = E.matePosition = static_cast<uint32_t>(r.pos);
    M.bin = static_cast<uint16_t>(bam_reg2bin(r.pos, int64_t{r.pos} + span(m)));
    M.mateCigar = cigarText(r);
    M.mateMappingQuality = r.mapq;
    E.noMateQuality = true;
  } else if (ru) {
    E.position = E.matePosition = M.matePosition = static_cast<uint32_t>(m.pos);
    E.bin = static_cast<uint16_t>(bam_reg2bin(m.pos, int64_t{m.pos} + span(r)));
    E.mateCigar = cigarText(m);
    E.mateMappingQuality = m.mapq;
    M.noMateQuality = true;
  } else {
    M.matePosition = static_cast<uint32_t>(r.pos);
    E.matePosition = static_cast<uint32_t>(m.pos);
    M.mateCigar = cigarText(r);
    E.mateCigar = cigarText(m);
    M.mateMappingQuality = r.mapq;
    E.mateMappingQuality = m.mapq;
  }
  if (!mu && !ru && m.tid == r.tid) {
    const int64_t d = int64_t{fivePrime(r)} - fivePrime(m);
    // Both ends are counted, so the distance grows by one away from zero: 5' ends at 100 and 349
    // give 250 for M and -250 for E. Equal ends give 1 for M.
    M.insertSize = static_cast<int32_t>(d >= 0 ? d + 1 : d - 1);
    E.insertSize = -M.insertSize;
  } else {
    M.insertSize = E.insertSize = 0;
  }
}

RealignMateFixer::RealignMateFixer(Writer write, int32_t maxInsert, int32_t hold, int32_t maxBuf)
    : maxInsertSize(maxInsert), holdDistance(hold), maxBuffered(maxBuf), write_(std::move(write)) {}

RealignMateFixer::~RealignMateFixer() = default;

void RealignMateFixer::reset(const char* contig, uint32_t begin, uint32_t end, uint32_t start) {
  buffer_.clear();
  forMateMatching_.clear();
  written_.clear();
  contig_ = contig;
  shardBegin_ = begin;
  shardEnd_ = end;
  watermark = start;
  addCount_ = 0;
  lastFlushPosition = -1;
}

void RealignMateFixer::printEntryLine(FILE* out, const BufferedRead& e) const {
  BamRecord shown = *e.record;  // shares the data block; only core fields differ
  shown.pos = static_cast<int32_t>(e.position);
  shown.matePos = static_cast<int32_t>(e.matePosition);
  shown.insertSize = e.insertSize;
  printReadLine(out, shown, false);
}

void RealignMateFixer::insertNearEnd(std::unique_ptr<BufferedRead> entry) {
  // Reads come nearly in order: those at one place arrive in input order,
  // not in output order. The place a plain insertion picks (after every
  // read that does not sort after this one) is then found by stepping back
  // over the few newest reads, which are at hand, rather than down the
  // whole tree; a read that arrives far out of order takes the plain way.
  constexpr int kMaxSteps = 32;
  auto at = buffer_.end();
  for (int step = 0; at != buffer_.begin() && step < kMaxSteps; ++step) {
    auto before = std::prev(at);
    // Every read from at onwards sorts after the new one. The first read that does not marks the
    // place, so equal reads keep their order of arrival.
    if (!bufferedReadLess(*entry, **before)) {
      buffer_.insert(at, std::move(entry));
      return;
    }
    at = before;
  }
  if (at == buffer_.begin())
    buffer_.insert(at, std::move(entry));
  else
    buffer_.insert(std::move(entry));
}

RealignMateFixer::Buffer::iterator RealignMateFixer::findInBuffer(const BufferedRead* entry) {
  auto [it, end] = buffer_.equal_range(entry);
  // Different reads can compare equal, so the address decides which entry is meant.
  for (; it != end; ++it)
    if (it->get() == entry) return it;
  return buffer_.end();
}

RealignMateFixer::MateTable::iterator RealignMateFixer::eraseMateEntry(MateTable::iterator it) {
  BufferedRead* entry = it->second;
  entry->inMateTable = false;
  auto next = forMateMatching_.erase(it);
  // For a written entry this destroys the read itself, so its flag is read before and no caller
  // may use the pointer afterwards.
  if (entry->written) written_.erase(entry);
  return next;
}

void RealignMateFixer::writeOut(std::unique_ptr<BufferedRead> entry) {
  BufferedRead& e = *entry;
  BamRecord& r = *e.record;
  // Reads outside the shard's half-open range are not written, yet they pass through the buffer so
  // that mates inside it can be fixed.
  if (e.position >= shardBegin_ && e.position < shardEnd_) {
    if (trace) {
      std::fputs("writeOut read:", trace);
      printEntryLine(trace, e);
      std::fputc('\n', trace);
    }
    if (e.fixed) {
      r.pos = static_cast<int32_t>(e.position);
      r.matePos = static_cast<int32_t>(e.matePosition);
      r.insertSize = e.insertSize;
      r.bin = e.bin;
      const uint8_t mq = e.mateMappingQuality;
      rewriteMateTags(r, e.mateCigar.empty() ? nullptr : &e.mateCigar, e.noMateQuality ? nullptr : &mq);
    } else {
      // A read that was never paired here keeps its own mate fields and loses only PG.
      bam_aux_remove_pg(r);
    }
    write_(r, e.origin);
  }
  // The name table still points at this entry, so ownership moves to written_; otherwise the entry
  // is freed on return.
  if (e.inMateTable) {
    e.written = true;
    const BufferedRead* key = entry.get();
    written_.emplace(key, std::move(entry));
  }
}

void RealignMateFixer::addRead(std::unique_ptr<BufferedRead> entry, bool canFlush) {
  // The raw pointer stays valid when the entry moves into the buffer, as only the owner changes.
  BufferedRead* E = entry.get();
  const BamRecord& r = *E->record;
  if (trace) {
    std::fputs("addRead for read:", trace);
    printReadLine(trace, r, false);
    std::fprintf(trace, "\n isModified:%c canFlush:%c\n", E->modified ? 't' : 'f', canFlush ? 't' : 'f');
  }
  // Output up to the watermark has already gone out, so an earlier read would break the order. One
  // exactly at the watermark is still accepted.
  if (E->position < watermark)
    throw std::runtime_error(std::string("Realigner: read ") + bam_record_name(r) + " at " +
                             contig_ + ":" + std::to_string(uint64_t{E->position} + 1) +
                             " reached the output after reads up to " +
                             std::to_string(uint64_t{watermark} + 1) + " were written");

  if (canFlush && buffer_.size() >= static_cast<size_t>(maxBuffered)) {
    int32_t last = -1;
    while (!buffer_.empty()) {
      // Elements of a set are const in place; extracting the node is what allows the owning
      // pointer to be moved out.
      auto node = buffer_.extract(buffer_.begin());
      if (trace) {
        std::fputs("flush read:", trace);
        printEntryLine(trace, *node.value());
        std::fputc('\n', trace);
      }
      last = static_cast<int32_t>(node.value()->position);
      writeOut(std::move(node.value()));
    }
    if (last != -1) lastFlushPosition = last;
    for (auto it = forMateMatching_.begin(); it != forMateMatching_.end();) {
      // After the drain, only modified reads go on waiting for their mates. The others are dropped
      // from the table, which also frees those kept in written_.
      if (it->second->modified) {
        ++it;
        continue;
      }
      if (trace) std::fprintf(trace, "forMateMatching.erase (B): %s\n", it->first.c_str());
      it = eraseMateEntry(it);
    }
  }

  const uint16_t f = r.flag;
  // Secondary and supplementary records share the name of their primary, so they are kept out of
  // the table lest they be taken for a mate.
  if ((f & kBamFlagPaired) && !(f & (kBamFlagSecondary | kBamFlagSupplementary))) {
    auto found = forMateMatching_.find(std::string_view(bam_record_name(r)));
    if (found != forMateMatching_.end()) {
      BufferedRead* M = found->second;
      const bool mu = unmapped(*M->record), ru = unmapped(r);
      const bool mWritten = M->written;
      if (trace) {
        std::fputs("mate read:", trace);
        printEntryLine(trace, *M);
        std::fprintf(trace, "\n isModified:%c\n", M->modified ? 't' : 'f');
      }
      if (!ru && !mu) {
        if (trace) std::fputs("doNotFixMates:f\nreQueueMate:f\n", trace);
        fixMates(*M, *E);
      } else if (!ru && mu) {
        if (trace) std::fputs("doNotFixMates:f\n", trace);
        if (!mWritten) {
          // The fix gives M the position of its mapped mate, so it is taken out before its sort
          // key changes and then inserted anew. The node keeps the entry alive, and M stays valid
          // meanwhile.
          auto node = buffer_.extract(findInBuffer(M));
          if (trace) std::fputs("reQueueMate:t\n", trace);
          fixMates(*M, *E);
          buffer_.insert(std::move(node));
          if (trace) {
            std::fputs("insert mate to bamOutputBuff:", trace);
            printEntryLine(trace, *M);
            std::fputc('\n', trace);
          }
        } else {
          if (trace) std::fputs("reQueueMate:f\n", trace);
          // M has already gone to the writer, so the changes to it have no effect on the output;
          // the fix serves E.
          fixMates(*M, *E);
        }
      } else if (ru && !mu) {
        if (!mWritten) {
          if (trace) std::fputs("doNotFixMates:f\nreQueueMate:f\n", trace);
          // E is not buffered yet, so it can take M's position here and be sorted by it below.
          fixMates(*M, *E);
        } else if (trace) {
          std::fputs("doNotFixMates:t\n", trace);
        }
      } else if (trace) {
        std::fputs("doNotFixMates:t\n", trace);
      }
      if (trace) std::fprintf(trace, "forMateMatching.erase (C): %s\n", found->first.c_str());
      eraseMateEntry(found);
    } else if (waitsForMate(r, maxInsertSize)) {
      forMateMatching_.emplace(bam_record_name(r), E);
      E->inMateTable = true;
      if (trace) std::fprintf(trace, "forMateMatching add (D): %s\n", bam_record_name(r));
    }
  }

  // Comes after the mate fix, which may have changed the position that the buffer sorts by.
  insertNearEnd(std::move(entry));
  if (trace) {
    std::fputs("insert read to bamOutputBuff:", trace);
    printEntryLine(trace, *E);
    std::fputc('\n', trace);
  }

  // The buffer is checked only on every 1000th read, which spreads the cost of the check.
  if (++addCount_ % 1000 == 0) {
    const int32_t P = r.pos;
    const int32_t hold = 2 * holdDistance;
    while (!buffer_.empty()) {
      const BufferedRead& F = **buffer_.begin();
      const BamRecord& fr = *F.record;
      const bool mateMayCome = waitsForMate(fr, maxInsertSize) &&
                               int64_t{static_cast<int32_t>(F.matePosition)} + hold >= P;
      // With holdDistance 500, hold is 1000. At P = 5000 a first read at 3500 goes out, unless its
      // mate is awaited at 4000 or beyond. The loop stops at the first read that must wait,
      // because passing it would break the output order.
      if (mateMayCome || int64_t{P} <= int64_t{static_cast<int32_t>(F.position)} + hold) {
        if (trace) {
          std::fputs("stop emit read:", trace);
          printEntryLine(trace, F);
          std::fputc('\n', trace);
        }
        break;
      }
      if (trace) {
        std::fputs("emit read:", trace);
        printEntryLine(trace, F);
        std::fputc('\n', trace);
      }
      // Taken before the extraction, since writeOut may free the entry that F refers to.
      watermark = F.position;
      auto node = buffer_.extract(buffer_.begin());
      writeOut(std::move(node.value()));
    }
  }
  if (trace) std::fputs("Done add Read\n", trace);
}

// Writes everything left in sorted order, whether or not a mate was still awaited. Entries kept
// for the name table stay in written_ until reset clears them.
void RealignMateFixer::flushAtShardEnd() {
  if (trace) std::fputs("flush at shard end\n", trace);
  while (!buffer_.empty()) {
    auto node = buffer_.extract(buffer_.begin());
    if (trace) {
      std::fputs("flush read:", trace);
      printEntryLine(trace, *node.value());
      std::fputc('\n', trace);
    }
    writeOut(std::move(node.value()));
  }
}
