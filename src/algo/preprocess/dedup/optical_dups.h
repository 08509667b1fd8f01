#pragma once
// Optical duplicates: copies of a read pair that lie close together on the
// same tile of the flow cell, known from read names that end in
// ":<tile>:<x>:<y>" (with at least four ':' after the first character).

#include <cstdint>

#include "algo/preprocess/dedup/mate_fix.h"

class Read;

// The two reads of one record of a duplicate set; either may be null.
struct ReadPairRef {
  const Read* first;
  const Read* second;
};

// Tile and coordinates from a read name; false when it carries none.
bool parseNameCoordinates(const char* name, int32_t* tile, int32_t* x, int32_t* y);

// The number of optical duplicates among the `count` records of one
// duplicate set: per read group and tile (as a signed 16-bit number,
// negative tiles ignored), the points minus their clusters, where points
// at most `pixelDistance` apart in both x and y are linked and clusters
// are the connected groups. Counted only by the group that owns the first
// record's first read; 0 otherwise.
int32_t countOpticalDups(const ReadPairRef* set, int32_t count, const GroupBounds& bounds,
                         int32_t pixelDistance);
