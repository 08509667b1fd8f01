#pragma once
// Read realignment of an active region: each read carried onto the
// reference through its best haplotype.

#include <cstddef>
#include <memory>
#include <vector>

#include "algo/assembly/haplotype.h"
#include "readdata/reads/read_clip.h"

class Read;

// Replaces the reads of clips [first, end) by their alignments to their
// best haplotypes (owned by `owned`); reads without one keep theirs. The
// best haplotype is the first highest in list order; a later one takes
// over only by more than `tieMargin`.
// Debug bit 16 checks that each CIGAR step keeps the read's length and
// throws std::logic_error naming the read when one does not.
void realignReadChunk(const std::vector<const Haplotype*>& haps, const std::vector<double>& readHap,
                      const Haplotype& refHap, std::vector<ReadClip>& clips,
                      std::vector<std::unique_ptr<Read>>& owned, size_t first, size_t end, int debug,
                      double tieMargin = 0);
