#pragma once
// Overlapping mate pairs over a vector of reads, for callers that pair the
// reads of every window: the vector form of extractOverlappingPairs
// (read_clip.h), with the same mate key (name, input file, read-group
// sample); defined beside it in read_clip.cc.

#include <cstdint>
#include <vector>

class Read;

// The name table splitOverlappingPairs keeps between calls: once it has
// grown, pairing a window allocates nothing.
struct MatePairTable {
  std::vector<int32_t> slots;  // index into the reads, -1 empty, -2 removed
  std::vector<uint8_t> paired;
};

// `pairs` gets what extractOverlappingPairs would move to its target, in the
// same order, `singles` what it would leave in its source; both are cleared
// first. Reads are borrowed.
void splitOverlappingPairs(const std::vector<Read*>& reads, std::vector<Read*>& singles,
                           std::vector<Read*>& pairs, MatePairTable& table);
