/*
 * Counts observations and errors of bases by quality, context and cycle, apart for mismatches,
 * insertions and deletions, in one flat cell array per read group. countWindow cuts reads to their
 * countable shape; prepareRead marks their events and queues alignment inputs, finishWindow aligns
 * the queue as one batch, and countRead turns alignment doubt into fractional errors and adds the
 * cells. The queue, shapes and buffers are members reused from window to window, so one object
 * serves one thread at a time. The cell layout must be settled before the first read is counted,
 * and add() joins only objects of equal layout.
 */
#include "algo/preprocess/qualcal/qualcal_counts.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "base/message.h"
#include "readdata/align/input_header.h"
#include "readdata/align/record_flags.h"
#include "readdata/reads/read.h"
#include "readdata/reference/range_refusal.h"

using qualcal::QualCalCell;

// The slots start as null pointers; countRead allocates a group's cells when its first read is
// counted.
QualCalCounts::QualCalCounts(int32_t readGroupSlots) {
  computeLayout();
  cellArrays.resize(static_cast<size_t>(std::max(readGroupSlots, 0)));
}

// Each of the three event blocks holds one total cell, one cell per quality, then the quality rows
// by context and the quality rows by cycle. addBases steps through a block in the same order, so
// the two must change together.
void QualCalCounts::computeLayout() {
  const int32_t M = args.maximumCycleValue;
  minCycle = -M;
  maxCycle = M;
  cycleCells = cycleWidth() * qualcal::kQualityCount;
  for (int e = 0; e < 3; ++e)
    blockSize[e] = 1 + qualcal::kQualityCount + contextWidth(e) * qualcal::kQualityCount + cycleCells;
  cellsPerReadGroup = blockSize[0] + blockSize[1] + blockSize[2];
}

// The cell count of a read group is kept in 32 bits, so this solves the size formula for the
// largest cycle value that still fits. The sums are done in 64 bits, and both divisions round
// down, which keeps the result on the fitting side.
int32_t QualCalCounts::maxCycleLimit() const {
  int64_t fixed = 0;
  for (int e = 0; e < 3; ++e)
    fixed += 1 + qualcal::kQualityCount + int64_t{contextWidth(e)} * qualcal::kQualityCount;
  // 3 * (2M + 2) * 94 + fixed <= INT32_MAX
  int64_t m = ((int64_t{INT32_MAX} - fixed) / (3 * qualcal::kQualityCount) - 2) / 2;
  return static_cast<int32_t>(m);
}

// Changing the value moves the block and row offsets, while arrays already allocated keep their
// size. It therefore has to happen before any counting. An unchanged value returns before the
// range check.
void QualCalCounts::setMaxCycle(int32_t value) {
  if (value == args.maximumCycleValue) return;
  if (value < 1 || value > maxCycleLimit())
    throw std::invalid_argument(outOfRangeText("QualCal", "cycle_val_max", std::to_string(value), "1",
                                               std::to_string(maxCycleLimit())));
  args.maximumCycleValue = value;
  computeLayout();
}

// Indexes follow first appearance, and a repeated name gets its earlier index. The array list only
// grows here, so slots reserved by the constructor stay.
int32_t QualCalCounts::addReadGroup(const std::string& name) {
  auto it = readGroupMap_.find(name);
  if (it != readGroupMap_.end()) return it->second;
  int32_t index = static_cast<int32_t>(readGroupNames.size());
  readGroupMap_[name] = index;
  readGroupNames.push_back(name);
  if (cellArrays.size() < readGroupNames.size()) cellArrays.resize(readGroupNames.size());
  return index;
}

// The -1 returned here fits the test in countWindow, which drops reads whose platform is negative.
int32_t QualCalCounts::platformIndex(const std::string& platform) {
  int32_t code = qualcal::platformCode(platform);
  if (code == 1 || code < 0) {
    print_message("Warning: Unsupported platform: %s, no recalibration will be performed. \n",
            platform.c_str());
    return -1;
  }
  return code;
}

// Takes over an array where this side has none, which saves both the copy and a second allocation;
// otherwise it sums cell by cell. Both sides must share one layout, since cells are matched by
// plain index. The source list ends up empty.
void QualCalCounts::addArrays(std::vector<CellArray>& arrays) {
  const size_t n = std::min(arrays.size(), cellArrays.size());
  for (size_t i = 0; i < n; ++i) {
    if (!arrays[i]) continue;
    if (!cellArrays[i]) {
      cellArrays[i] = std::move(arrays[i]);
      continue;
    }
    Cell* to = cellArrays[i].get();
    const Cell* from = arrays[i].get();
    for (int32_t c = 0; c < cellsPerReadGroup; ++c) {
      to[c].observations += from[c].observations;
      to[c].errors += from[c].errors;
    }
    arrays[i].reset();
  }
  arrays.clear();
}

// addArrays leaves the other object's list empty; the resize gives it null slots again, so that it
// can go on counting from zero.
void QualCalCounts::add(QualCalCounts& other) { addArrays(other.cellArrays); other.cellArrays.resize(cellArrays.size()); }

// ------------------------------------------------------------ read shape

// The counted part of a read: the bases between its soft clips that lie in
// the adaptor window, with the operations between them.
struct QualCalCounts::ReadShape {
  struct Block {
    char kind;  // 'M', 'I' or 'D'
    int32_t length;
    int32_t readBegin;  // read offset of the first base (M, I)
    int32_t refBegin;   // contig position (for I: the base after it)
  };
  std::vector<Block> blocks;
  int32_t first = 0;   // read offset of the first counted base
  int32_t length = 0;  // counted bases
  int32_t alignStart = 0;
  int32_t alignEnd = 0;
  int32_t spanBegin = 0;
  int32_t spanEnd = 0;

  // False for a read with a skipped region or nothing to count.
  bool build(const Read& read, uint32_t contigLength);
  // Counted offset of contig position `target` (see maskSites).
  int32_t offsetOf(int32_t target) const;
};

bool QualCalCounts::ReadShape::build(const Read& read, uint32_t contigLength) {
  blocks.clear();
  // A read stored without bases shows no base to count.
  if (!read.hasBases()) return false;
  // wb and we bound the counted contig positions, we excluded. They begin as the whole alignment
  // and are narrowed only for pairs whose mates lie on opposite strands.
  int64_t wb = read.pos, we = read.end;
  const uint16_t f = read.flag;
  const bool reverse = f & kBamFlagReverse;
  // Bases past the other end of the fragment are adaptor, not genome.
  if (read.insertSize != 0 && (f & kBamFlagPaired) && !(f & kBamFlagUnmapped) &&
      !(f & kBamFlagMateUnmapped) && reverse != bool(f & kBamFlagMateReverse)) {
    // A forward read ends where the fragment does: at position 100 with insert size 50 and
    // alignment end 200, we becomes 150. A reverse read is cut on its left instead, at the mate's
    // position.
    if (!reverse) {
      if (int64_t{read.pos} <= int64_t{read.matePos} + read.insertSize)
        we = std::min<int64_t>(we, int64_t{read.pos} + std::abs(int64_t{read.insertSize}));
    } else if (int64_t{read.matePos} + 1 < read.end) {
      wb = std::max<int64_t>(read.pos, read.matePos);
    }
  }
  // r walks the contig and q the read. Both advance by the full operation even when only part of
  // it falls in the window, so later offsets stay right.
  int64_t r = read.pos;
  int32_t q = 0;
  for (int i = 0; i < read.cigarCount; ++i) {
    uint32_t w = read.cigarOp(i);
    uint32_t op = w & 0xf;
    int32_t n = static_cast<int32_t>(w >> 4);
    switch (op) {
      case 0: case 7: case 8: {  // M = X
        // The read offset moves with the clipped start: with r = 100, q = 5 and wb = 110, the
        // block begins at contig position 110 and read offset 15.
        int64_t lo = std::max(r, wb), hi = std::min(r + n, we);
        if (hi > lo)
          blocks.push_back({'M', static_cast<int32_t>(hi - lo), static_cast<int32_t>(q + (lo - r)),
                            static_cast<int32_t>(lo)});
        r += n;
        q += n;
        break;
      }
      case 1:  // I
        // An insertion has no contig length, so it is kept whole or not at all; one sitting
        // exactly on either edge of the window is kept.
        if (r >= wb && r <= we && n > 0) blocks.push_back({'I', n, q, static_cast<int32_t>(r)});
        q += n;
        break;
      case 2: {  // D
        int64_t lo = std::max(r, wb), hi = std::min(r + n, we);
        if (hi > lo) blocks.push_back({'D', static_cast<int32_t>(hi - lo), q, static_cast<int32_t>(lo)});
        r += n;
        break;
      }
      case 3: {  // N
        int64_t lo = std::max(r, wb), hi = std::min(r + n, we);
        // Only a skipped region that reaches into the window refuses the read; one wholly in the
        // cut-off part does no harm.
        if (hi > lo) return false;
        r += n;
        break;
      }
      case 4: q += n; break;  // S
      default: break;         // H, P, B
    }
  }
  while (!blocks.empty() && blocks.front().kind == 'D') blocks.erase(blocks.begin());
  while (!blocks.empty() && blocks.back().kind == 'D') blocks.pop_back();
  // Deletions at either end were removed because no counted base lies beyond them. The first and
  // last blocks therefore hold bases, which the offsets below rely on.
  if (blocks.empty()) return false;
  const Block& a = blocks.front();
  const Block& z = blocks.back();
  first = a.readBegin;
  // Clipping only takes bases from the ends, so the blocks are contiguous in the read and the last
  // block's end gives the length.
  length = z.readBegin + z.length - first;
  alignStart = a.refBegin;
  // For a closing insertion, refBegin is already the position after the last aligned base, so
  // alignEnd is exclusive in both cases.
  alignEnd = z.kind == 'M' ? z.refBegin + z.length : z.refBegin;
  // A leading or trailing insertion may belong a few bases further out.
  const int32_t lead = a.kind == 'I' && first == 0 ? a.length : 0;
  // Only insertions that touch the very end of the read widen the span. For 2I48M at position 100,
  // the span begins at 100 - 3 - 2 = 95.
  const int32_t trail = z.kind == 'I' && first + length == read.length ? z.length : 0;
  constexpr int32_t kHalfBand = 3;
  spanBegin = static_cast<int32_t>(std::max<int64_t>(0, int64_t{alignStart} - kHalfBand - lead));
  spanEnd = static_cast<int32_t>(
      std::min<int64_t>(contigLength, int64_t{alignEnd} + kHalfBand + trail));
  return length > 0;
}

// Walks the blocks with w as the number of counted bases passed. For 10M2D10M at 100, position 112
// gives offset 10, and position 111, inside the deletion, gives 9. Positions outside the alignment
// give 0, so the caller handles sites that run past the end itself.
int32_t QualCalCounts::ReadShape::offsetOf(int32_t target) const {
  if (target < alignStart) return 0;
  int32_t w = 0;
  for (const Block& b : blocks) {
    if (b.kind == 'M') {
      if (target >= b.refBegin && target < b.refBegin + b.length) return w + target - b.refBegin;
      w += b.length;
    } else if (b.kind == 'I') {
      w += b.length;
    } else if (target >= b.refBegin && target < b.refBegin + b.length) {
      return std::max(w - 1, 0);  // a site inside a deletion: the base before it
    }
  }
  return 0;
}

QualCalCounts::~QualCalCounts() = default;

bool QualCalCounts::referenceSpan(const Read& read, uint32_t contigLength, uint32_t& begin,
                                  uint32_t& end) {
  // One shape per thread keeps its block storage between calls. The outputs are written only when
  // the result is true.
  thread_local ReadShape shape;
  if (!shape.build(read, contigLength)) return false;
  begin = static_cast<uint32_t>(shape.spanBegin);
  end = static_cast<uint32_t>(shape.spanEnd);
  return true;
}

// ------------------------------------------------------------ counting

void QualCalCounts::countWindow(const char* reference, uint32_t refStart, uint32_t refLength,
                                const SiteIntervals& sites, const std::vector<Read*>& reads,
                                uint32_t contigLength, const ReadGroupEntries& entries) {
  // Reads are taken in three steps so that the alignments of a window run
  // side by side: events and alignment inputs of every read, the
  // alignments, then the counting. Counts are sums of integers, so the
  // order changes nothing.
  const Window window{reference, refStart, refLength, &sites};
  beginWindow();
  for (Read* read : reads) {
    if (!read->readGroup) continue;
    int32_t index = read->readGroup->index;
    if (index < 0 || static_cast<size_t>(index) >= entries.size()) continue;
    auto [table, platform] = entries[index];
    if (table < 0 || platform < 0) continue;
    // Shapes outlive the window so that their block vectors are reused. A read refused by build,
    // or dropped by prepareRead, does not advance pendingCount_, and the next read takes over its
    // slot.
    if (pendingCount_ == shapes_.size()) shapes_.emplace_back();
    ReadShape& shape = shapes_[pendingCount_];
    if (!shape.build(*read, contigLength)) continue;
    // A read whose cycles cannot be counted stops the run: everything
    // before it is counted first, nothing after it is looked at.
    const bool fails = qualcal::isDiscretePlatform(platform)
                           ? shape.length > args.maximumCycleValue
                           : !qualcal::isFlowPlatform(platform);
    if (fails) {
      // finishWindow resets pendingCount_ to 0, while the shape just built sits in slot `at`.
      // prepareRead looks in slot pendingCount_, hence the swap; the read then forms a window of
      // its own.
      const size_t at = pendingCount_;
      finishWindow(window);
      std::swap(shapes_[at], shapes_[pendingCount_]);  // the read's shape to the first slot
    }
    prepareRead(*read, window, table, platform);
    if (fails) finishWindow(window);
  }
  finishWindow(window);
}

// Each run of uncertain bases, widened by one base on either side, shares its events evenly. Flags
// 0 1 0 0 0 with uncertainty 0 5 5 0 0 give lo = 0 and hi = 3, so four bases get 0.25 each and the
// last stays 0.
void spreadErrors(const uint8_t* flags, const int32_t* uncertainty, int32_t length,
                  double* errors) {
  for (int32_t i = 0; i < length; ++i) errors[i] = flags[i];
  int32_t i = 0;
  while (i < length) {
    if (uncertainty[i] == 0) {
      ++i;
      continue;
    }
    int32_t a = i;
    while (i < length && uncertainty[i] != 0) ++i;
    int32_t lo = std::max(a - 1, 0), hi = i < length ? i : length - 1;
    double sum = 0;
    // The sum reads the flags, not the errors written so far. A certain base between two runs
    // belongs to both and ends with the later run's average.
    for (int32_t j = lo; j <= hi; ++j) sum += flags[j];
    double average = sum / (hi - lo + 1);
    for (int32_t j = lo; j <= hi; ++j) errors[j] = average;
  }
}

void QualCalCounts::beginWindow() {
  // Clearing keeps the capacity, so later windows seldom allocate.
  pending_.clear();
  pendingCount_ = 0;
  flagBuffer_.clear();
  refCodes_.clear();
  queryCodes_.clear();
  baqStates_.clear();
  baqQualities_.clear();
}

void QualCalCounts::prepareRead(Read& read, const Window& window, int32_t table, int32_t platform) {
  const ReadShape& shape = shapes_[pendingCount_];
  const int32_t L = shape.length;
  const uint16_t flag = read.flag;
  const bool reverse = flag & kBamFlagReverse;
  const char* bases = read.basesAt(shape.first, shape.first + L).data();

  // Events: mismatches, and insertions and deletions on the base before
  // them in sequencing order.
  const size_t flagsAt = flagBuffer_.size();
  // Three stretches of L flags, one per event type, are appended as zeros. The offset is stored
  // rather than a pointer because the next read may move the buffer.
  flagBuffer_.resize(flagsAt + static_cast<size_t>(L) * 3, 0);
  uint8_t* flags = flagBuffer_.data() + flagsAt;
  uint8_t* events[3] = {flags, flags + L, flags + 2 * L};
  PendingRead pending;
  pending.read = &read;
  pending.table = table;
  pending.platform = platform;
  pending.flagsAt = flagsAt;
  int32_t* eventCount = pending.eventCount;
  {
    int32_t w = 0;
    for (size_t b = 0; b < shape.blocks.size(); ++b) {
      const ReadShape::Block& block = shape.blocks[b];
      if (block.kind == 'M') {
        for (int32_t i = 0; i < block.length; ++i) {
          // Base codes are compared instead of letters, so two letters with the same code are no
          // mismatch.
          if (qualcal::baseIndex(bases[w + i]) != qualcal::baseIndex(window.base(block.refBegin + i))) {
            events[0][w + i] = 1;
            ++eventCount[0];
          }
        }
        w += block.length;
      } else if (block.kind == 'I') {
        // For 10M2I10M, a forward read flags base 9, and a reverse read flags base 12, which was
        // sequenced just before the insertion. The test on w before and after the addition serves
        // the two strands. eventCount counts flagged bases, so two operations on one base count
        // once.
        if (!reverse && w > 0 && !events[1][w - 1]) events[1][w - 1] = 1, ++eventCount[1];
        w += block.length;
        if (reverse && w < L && !events[1][w]) events[1][w] = 1, ++eventCount[1];
      } else {
        // For 10M2D10M, this is base 9 on the forward strand and base 10 on the reverse.
        int32_t at = reverse ? w : w - 1;
        if (b > 0 && at >= 0 && at < L && !events[2][at]) events[2][at] = 1, ++eventCount[2];
      }
    }
  }

  if (eventCount[0] + eventCount[1] + eventCount[2] > 0) {
    if (flag & (kBamFlagUnmapped | kBamFlagQcFail | kBamFlagDuplicate)) {
      // Takes back this read's flags; since pendingCount_ has not moved, nothing of the read stays
      // in the window.
      flagBuffer_.resize(flagsAt);
      return;
    }
    if (L == 1) {
      print_message("Warning: query length is 1. Skip this read\n");
      flagBuffer_.resize(flagsAt);
      return;
    }
    // The alignment's inputs; it runs with the window's other reads.
    const int32_t spanLength = shape.spanEnd - shape.spanBegin;
    // Offsets again, as these buffers grow with later reads. queryAt also addresses the states and
    // qualities, which are resized in step with the query codes.
    pending.refAt = refCodes_.size();
    pending.queryAt = queryCodes_.size();
    refCodes_.resize(pending.refAt + spanLength);
    for (int32_t k = 0; k < spanLength; ++k)
      refCodes_[pending.refAt + k] = qualcal::baseIndex(window.base(shape.spanBegin + k));
    queryCodes_.resize(pending.queryAt + L);
    for (int32_t i = 0; i < L; ++i) queryCodes_[pending.queryAt + i] = qualcal::baseIndex(bases[i]);
    baqStates_.resize(pending.queryAt + L);
    baqQualities_.resize(pending.queryAt + L);
    pending.aligned = true;
  }
  // Reads without events are queued too, unaligned: they add observations but no errors.
  pending.shape = pendingCount_++;
  pending_.push_back(pending);
}

void QualCalCounts::finishWindow(const Window& window) {
  // Pointers into the shared buffers are taken only now, when no read will be added and the
  // buffers no longer move.
  jobs_.clear();
  for (const PendingRead& pending : pending_) {
    if (!pending.aligned) continue;
    const ReadShape& shape = shapes_[pending.shape];
    BaqJob job;
    job.ref = refCodes_.data() + pending.refAt;
    job.refLength = shape.spanEnd - shape.spanBegin;
    job.query = queryCodes_.data() + pending.queryAt;
    job.quals = pending.read->qualsAt(shape.first, shape.first + shape.length).data();
    job.queryLength = shape.length;
    job.state = baqStates_.data() + pending.queryAt;
    job.quality = baqQualities_.data() + pending.queryAt;
    jobs_.push_back(job);
  }
  if (!jobs_.empty()) baqAlignBatch(jobs_, baqScratch_, baqOrder_);
  for (const PendingRead& pending : pending_) countRead(pending, window);
  // The queue is emptied last, because countRead still needs the flags, states and qualities.
  beginWindow();
}

void QualCalCounts::countRead(const PendingRead& pending, const Window& window) {
  Read& read = *pending.read;
  const ReadShape& shape = shapes_[pending.shape];
  const int32_t table = pending.table;
  const int32_t L = shape.length;
  const uint16_t flag = read.flag;
  const bool reverse = flag & kBamFlagReverse;
  const char* bases = read.basesAt(shape.first, shape.first + L).data();
  const uint8_t* quals = read.qualsAt(shape.first, shape.first + L).data();
  const char* insCodes = read.getInsQuals() + shape.first;
  const char* delCodes = read.getDelQuals() + shape.first;
  const uint8_t* flags = flagBuffer_.data() + pending.flagsAt;
  const int32_t* eventCount = pending.eventCount;

  // Read only for event types that have events, and then filled whole by
  // spreadErrors.
  if (errors_.size() < static_cast<size_t>(L) * 3) errors_.resize(static_cast<size_t>(L) * 3);
  // A read with any event has been aligned by now, so errors_ gets filled for each event type
  // whose count is not zero.
  if (pending.aligned) {
    const int32_t* state = baqStates_.data() + pending.queryAt;
    const uint8_t* baqQuality = baqQualities_.data() + pending.queryAt;
    uncertainty_.assign(L, 0);
    constexpr int kBaqMinQuality = 4;
    int32_t w = 0;
    for (const ReadShape::Block& block : shape.blocks) {
      if (block.kind == 'D') continue;
      if (block.kind == 'M') {
        for (int32_t i = 0; i < block.length; ++i) {
          const int32_t at = w + i;
          // States count reference offsets from spanBegin, where the alignment's reference starts.
          // With spanBegin 97, a base placed at 100 expects offset 3, which is state 12 for a
          // match.
          const int32_t expected = block.refBegin + i - shape.spanBegin;
          int baq = kBaqMinQuality;
          if ((state[at] & 3) == 0 && (state[at] >> 2) == expected)
            baq = std::min<int>(quals[at], baqQuality[at]);
          // Zero means the alignment confirms the base's place at least as surely as its own
          // quality. Quality 30 with alignment quality 22 leaves 8. Bases of insertions keep 0.
          // spreadErrors asks only whether the value is zero.
          uncertainty_[at] = quals[at] - baq;
        }
      }
      w += block.length;
    }
    for (int e = 0; e < 3; ++e)
      if (eventCount[e] > 0)
        spreadErrors(flags + e * L, uncertainty_.data(), L, errors_.data() + e * L);
  }

  // make_unique zeroes the cells, so a group without counted reads costs no memory.
  if (!cellArrays[table]) cellArrays[table] = std::make_unique<Cell[]>(cellsPerReadGroup);
  Cell* cells = cellArrays[table].get();

  keys_.resize(static_cast<size_t>(L) * 4);
  int32_t* substitution = keys_.data();
  int32_t* indelCycles = substitution + L;
  int32_t* contexts = indelCycles + L;
  const qualcal::CycleKeyRange range{args.maximumCycleValue, minCycle, maxCycle,
                                     2 * args.maximumCycleValue + 1};
  // Flag 0x80 marks the last read of a pair in the SAM format; it counts here only when the read
  // is paired.
  qualcal::cycleKeys(bases, L, pending.platform, (flag & kBamFlagPaired) && (flag & 0x80), reverse,
                     range, true, substitution, indelCycles);
  int32_t tail = 0, middle = 0;
  qualcal::contextRange(quals, L, args.contextTailQuality, &tail, &middle);

  skip_.assign(L, 0);
  for (const auto& [s, e] : *window.sites) {
    // Sites are half-open contig intervals, compared in 64 bits because their ends are unsigned
    // and the shape's are signed.
    if (int64_t{e} <= shape.alignStart || int64_t{s} >= shape.alignEnd) continue;
    int32_t from = int64_t{s} < shape.alignStart ? 0 : shape.offsetOf(static_cast<int32_t>(s));
    // The last covered position is looked up and one added, so inserted bases inside a site are
    // masked too. For 10M2I10M at 100 and site 109 to 111, offsets 9 to 12 are skipped. A site
    // running past the alignment masks up to the last base.
    int32_t to = int64_t{e} <= shape.alignEnd ? shape.offsetOf(static_cast<int32_t>(e) - 1) + 1 : L;
    for (int32_t i = std::max(from, 0); i < std::min(to, L); ++i) skip_[i] = 1;
  }
  // The base's own quality decides for all three event types, whatever its insertion and deletion
  // codes are.
  for (int32_t i = 0; i < L; ++i)
    if (quals[i] < minCountQuality || qualcal::baseIndex(bases[i]) > 3) skip_[i] = 1;

  for (int e = 0; e < 3; ++e) {
    // Insertions and deletions usually share one context size and so the
    // keys.
    if (e == 0 || args.contextSize(e) != args.contextSize(e - 1))
      qualcal::contextKeys(L, args.contextSize(e), bases, tail, middle, reverse, contexts);
    const uint8_t* codes = e == 0 ? quals
                                  : reinterpret_cast<const uint8_t*>(e == 1 ? insCodes : delCodes);
    accumulate(cells + blockStart(e), e, L, codes, contexts, e == 0 ? substitution : indelCycles,
               eventCount[e] > 0 ? errors_.data() + e * L : nullptr);
  }
}

namespace {

// The cells of one event's bases (see QualCalCounts::accumulate); without
// errors only observations move.
template <bool kErrors>
void addBases(QualCalCounts::Cell* block, int32_t W, int32_t C, int32_t length, const uint8_t* skip,
              const uint8_t* codes, const int32_t* contexts, const int32_t* cycles,
              const double* errors) {
  using Cell = QualCalCounts::Cell;
  constexpr int32_t nQ = qualcal::kQualityCount;
  // Walks the block in the order computeLayout laid down. A context or cycle cell is found at code
  // times row width plus key; keys are not checked here, so they must lie within W and C.
  Cell& group = block[0];
  Cell* quality = block + 1;
  Cell* context = quality + nQ;
  Cell* cycle = context + static_cast<size_t>(nQ) * W;
  double sum = 0;
  uint64_t observations = 0;
  // Neighbouring bases often share their quality cell (indel codes nearly
  // always): a run is added once, not base by base through memory.
  int32_t runCode = -1;
  uint64_t runObservations = 0;
  int64_t runErrors = 0;
  Cell* byContextOfRun = nullptr;  // the run's code's rows of context and cycle cells
  Cell* byCycleOfRun = nullptr;
  auto closeRun = [&] {
    if (runCode < 0) return;
    quality[runCode].observations += runObservations;
    if (kErrors) quality[runCode].errors += runErrors;
  };
  for (int32_t i = 0; i < length; ++i) {
    if (skip[i]) continue;
    ++observations;
    const int32_t c = codes[i];
    if (kErrors) sum += errors[i];
    // Such a base has already been added to the group total but has no quality row, so the total
    // can exceed the sum of the quality cells.
    if (c > qualcal::kMaxQuality) continue;
    // Skipped bases do not end a run; only a different code does. The codes are unsigned, so the
    // initial -1 matches none of them and the first counted base opens a run.
    if (c != runCode) {
      closeRun();
      runCode = c;
      runObservations = 0;
      runErrors = 0;
      byContextOfRun = context + static_cast<size_t>(c) * W;
      byCycleOfRun = cycle + static_cast<size_t>(c) * C;
    }
    ++runObservations;
    Cell& byContext = byContextOfRun[contexts[i]];
    Cell& byCycle = byCycleOfRun[cycles[i]];
    ++byContext.observations;
    ++byCycle.observations;
    if (kErrors) {
      const double e = errors[i];
      // Errors are stored as scaled integers, which makes sums independent of the order of reads
      // and engines.
      const int64_t fixed = e != 0.0 ? static_cast<int64_t>(std::nearbyint(e * qualcal::kErrorScale)) : 0;
      runErrors += fixed;
      byContext.errors += fixed;
      byCycle.errors += fixed;
    }
  }
  // The last run is still held in the local sums and would be lost without this call.
  closeRun();
  group.observations += observations;
  // The total is rounded once per read, the other cells once per base, so they may differ
  // slightly. If the scale were 1000, three errors of 1/3 would add 1000 here but 999 to the
  // quality cells.
  if (kErrors) group.errors += static_cast<int64_t>(std::nearbyint(sum * qualcal::kErrorScale));
}

}  // namespace

// Relies on skip_ as countRead has just filled it for the same read. A null `errors` selects the
// variant without any error arithmetic in its loop.
void QualCalCounts::accumulate(Cell* block, int32_t event, int32_t length, const uint8_t* codes,
                               const int32_t* contexts, const int32_t* cycles,
                               const double* errors) {
  if (errors)
    addBases<true>(block, contextWidth(event), cycleWidth(), length, skip_.data(), codes, contexts,
                   cycles, errors);
  else
    addBases<false>(block, contextWidth(event), cycleWidth(), length, skip_.data(), codes, contexts,
                    cycles, nullptr);
}
