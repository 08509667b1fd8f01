#pragma once
// The stretch of a read that a caller looks at inside a reference window,
// with poor-quality ends and adapter read-through removed, optionally
// linked to its mate's clip so that an overlap of the two mates is counted
// once. Also the list operations that take both reads of a fragment out of
// a read list together.
//
// Reference positions are 0-based, ends exclusive; read offsets count every
// base of the read, soft-clipped ones included. Clips live in a caller's
// vector and `mate` points into the same vector: do not resize or re-sort
// it after linking. Everything runs on the caller's thread.

#include <cstdint>
#include <list>
#include <vector>

#include "readdata/reads/read.h"

struct ReadClip {
  Read* read = nullptr;  // borrowed
  int32_t readStart = 0;
  int32_t readEnd = 0;
  uint32_t refStart = 0;
  uint32_t refEnd = 0;
  ReadClip* mate = nullptr;
  int32_t mateOffset = 0;     // from readStart, where the overlap with the mate begins
  int32_t overlapLength = 0;  // bases of that overlap
  uint32_t alignStart = 0;    // reference position taken as the read's start when
  uint32_t alignEnd = 0;      // mapping positions to offsets, and its end

  // The clip's readEnd - readStart qualities. Without a mate: a pointer
  // into the read. With one: a copy in `buffer` where the overlap is capped
  // at 20 where the mates agree and 0 where they differ.
  uint8_t* getQuals(uint8_t* buffer) const;
  // Links this clip and `other` when they overlap; true then.
  bool setMateOverlap(ReadClip& other);
  // By refStart, forward before reverse, name, flag, mapq, mateTid,
  // matePos, insertSize.
  bool operator<(const ReadClip& other) const;
};

// A mapped paired read whose mate is mapped on the other strand, with a
// non-zero insert size: the pairs whose fragment ends are known, so that
// bases read beyond the other end (adapter read-through) can be left out.
bool isFRPair(const Read& r);

// Clips every read with Read::makeClip into `clips` (cleared), sorted.
void makeReadClips(uint32_t winStart, uint32_t winEnd, int minQual, const std::vector<Read*>& reads,
                   std::vector<ReadClip>& clips, bool keepSoftClipsOut);

// Mates are two reads of one name, one read-group sample and one input
// file. mates[i] is the index of clip i's mate in `clips`, or -1.
void linkClipMates(const std::vector<ReadClip>& clips, std::vector<int32_t>& mates);

// The plain window clip of every overlapping read, sorted; the mates linked
// as linkClipMates does.
void makeRegionReadClips(uint32_t winStart, uint32_t winEnd, const std::vector<Read*>& reads,
                         std::vector<ReadClip>& clips, std::vector<int32_t>& mates);

// Links mate clips (as linkClipMates pairs them) whose reads have their mate
// before the clip's end, in vector order.
void linkMateClips(std::vector<ReadClip>& clips);

// Move both reads of a fragment (mates as linkClipMates pairs them) from
// `source` to the end of `target` (first the earlier, then the later);
// reads without a partner stay.
// Overlapping pairs: reads whose mate starts before their own end.
void extractOverlappingPairs(std::list<Read*>& source, std::list<Read*>& target);
// Paired reads (0x1) that overlap; a read starting at or after the end of
// the remembered one of its name replaces it.
void extractPairedReads(std::list<Read*>& source, std::list<Read*>& target);
// Paired reads whose flag word has no bit of `mask`.
void extractMatePairs(std::list<Read*>& source, std::list<Read*>& target, uint32_t mask);
