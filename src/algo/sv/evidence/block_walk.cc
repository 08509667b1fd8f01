/*
 * Walks a read's CIGAR and hands out its operations cut to a reference window, and computes the
 * window that keeps a walk inside the read's own fragment. BlockWalk first narrows the bounds it
 * is given to the read; each next() then moves one cursor forward, so a walk can be used once.
 */
#include "algo/sv/evidence/block_walk.h"

#include <algorithm>
#include <cstdlib>

#include "readdata/reads/read.h"

namespace {
// The four kinds a walk returns; the other operations count as kind 0.
constexpr uint32_t kWalkKinds = kCigarMatch | kCigarInsertion | kCigarDeletion | kCigarSoftClip;
}  // namespace

BlockWalk::BlockWalk(const Read& read, int64_t winBegin, int64_t winEnd, uint32_t mask)
    : ops_(read.cigar),
      count_(read.cigarCount),
      cursor_(read.cigar, read.cigarCount, read.pos, 0),
      winBegin_(std::max<int64_t>(winBegin, read.pos)),
      winEnd_(std::min<int64_t>(winEnd, read.end)),
      mask_(mask) {}

bool BlockWalk::next(CigarBlock& b) {
  // Equality lets an insertion or clip standing at winEnd_ through; a match starting there is cut
  // to zero length below and dropped.
  while (!stopped_ && !cursor_.done() && cursor_.ref() <= winEnd_) {
    const uint32_t kind = cursor_.kind() & kWalkKinds;
    b.before = lastKind_;
    // Recorded before the mask test, so `before` also reports neighbours of kinds the caller did
    // not ask for.
    lastKind_ = kind;
    b.kind = kind;
    b.refBegin = cursor_.ref();
    b.refEnd = cursor_.refEnd();
    b.readBegin = cursor_.read();
    b.readEnd = cursor_.readEnd();
    const bool readKind = cursor_.consumesRead();
    const int index = cursor_.index();
    cursor_.next();
    if (!(kind & mask_)) continue;
    const bool coversRef = b.refEnd > b.refBegin;
    if (winBegin_ > b.refEnd || (coversRef && b.refEnd == winBegin_)) continue;
    if (b.refBegin < winBegin_) {
      // With the window starting at 100, a match from reference 90 at read offset 5 now starts at
      // offset 15; a deletion uses no read bases, so its offset stays.
      if (readKind) b.readBegin += winBegin_ - b.refBegin;
      b.refBegin = winBegin_;
      b.before = kind;
    }
    if (b.refEnd > winEnd_) {
      if (readKind) b.readEnd -= b.refEnd - winEnd_;
      b.refEnd = winEnd_;
      b.after = kind;
      stopped_ = true;
    } else if (index + 1 < count_) {
      const uint32_t k = cigarKind(bam_cigar_op(bam_cigar_word(ops_, index + 1))) & kWalkKinds;
      b.after = k ? k : kBlockOtherKind;
    } else {
      b.after = 0;
    }
    // A zero-length operation makes no block.
    if (b.refEnd > b.refBegin || b.readEnd > b.readBegin) return true;
  }
  return false;
}

void fragmentWindow(const Read& read, int64_t& begin, int64_t& end) {
  begin = read.pos;
  end = read.end;
  const uint16_t f = read.flag;
  const bool reverse = f & 0x10, mateReverse = f & 0x20;
  if (!(f & 0x1) || (f & 0x4) || (f & 0x8) || read.insertSize == 0 || reverse == mateReverse)
    return;
  if (reverse) {
    if (int64_t{read.end} > int64_t{read.matePos} + 1) begin = std::max<int64_t>(begin, read.matePos);
  } else if (int64_t{read.pos} <= int64_t{read.matePos} + read.insertSize) {
    end = std::min<int64_t>(end, int64_t{read.pos} + std::llabs(int64_t{read.insertSize}));
  }
}
