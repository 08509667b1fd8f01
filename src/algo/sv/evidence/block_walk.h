#pragma once
// The CIGAR block walk the evidence passes share: the operations of chosen
// kinds inside a reference window, each with the kinds of its neighbours,
// and the fragment clamp that keeps a walk inside the read's own fragment.

#include <cstdint>

#include "readdata/align/cigar_cursor.h"

class Read;

// One operation of the walk, cut to the window. Reference and read ends are
// exclusive; read offsets count soft-clipped bases.
struct CigarBlock {
  int64_t refBegin = 0, refEnd = 0;
  int64_t readBegin = 0, readEnd = 0;
  uint32_t kind = 0;  // kCigarMatch, kCigarInsertion, kCigarDeletion or kCigarSoftClip
  // The kind of the operation before: 0 when there is none or it is a hard
  // clip, skip, pad or back; the block's own kind when it was cut at the
  // window's start.
  uint32_t before = 0;
  // The kind of the operation after: 0 when the block is the last
  // operation, kBlockOtherKind for a hard clip, skip, pad or back; the
  // block's own kind when it was cut at the window's end.
  uint32_t after = 0;
};
inline constexpr uint32_t kBlockOtherKind = 0x80000000u;

// Walks the blocks of `mask` kinds of `read` inside [winBegin, winEnd),
// already narrowed to the read's [pos, end). Blocks wholly before the
// window are passed over; an insertion or clip standing exactly at the
// window's start or end is inside it. The walk stops after a block cut at
// the window's end.
class BlockWalk {
 public:
  BlockWalk(const Read& read, int64_t winBegin, int64_t winEnd, uint32_t mask);
  // The next block, false when the walk is done.
  bool next(CigarBlock& block);

 private:
  const void* ops_;
  int count_;
  CigarCursor cursor_;
  int64_t winBegin_, winEnd_;
  uint32_t mask_;
  uint32_t lastKind_ = 0;
  bool stopped_ = false;
};

// The walk window of `read`: [pos, end), narrowed to its fragment when the
// read is paired, read and mate are mapped on opposite strands and the
// insert size is not 0 (a read that runs past its mate's start reads
// adapter bases there): a reverse read whose end lies beyond mate position
// + 1 starts no earlier than the mate; a forward read that starts at most
// at mate position + insert size ends no later than pos + |insert size|.
void fragmentWindow(const Read& read, int64_t& begin, int64_t& end);
