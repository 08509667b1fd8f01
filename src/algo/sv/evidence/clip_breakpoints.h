#pragma once
// Soft-clip breakpoints: the second half of a window's evidence pass. The
// clipped ends of tumour reads are clustered by breakpoint; per cluster
// side a consensus clip supported by enough reads is built; every read of
// the window without a clipped end then tests it (a tumour read that
// continues into the clip adds support, one that agrees only in part moves
// the breakpoint; a normal read that carries the clip vetoes it); each
// surviving consensus becomes one breakpoint.
//
// Everything lives for one call; clips and aligned parts point into the
// reads' own bases, which the caller's cache keeps for the call.

#include <cstdint>
#include <vector>

#include "algo/sv/evidence_files.h"
#include "algo/sv/sv_param.h"

class Read;

// One window of the pass (0-based, exclusive ends): breakpoints are taken
// in [begin, end); the reads were fetched over [fetchBegin, fetchEnd),
// which holds the window.
struct EvidenceWindow {
  uint32_t begin = 0, end = 0;
  uint32_t fetchBegin = 0, fetchEnd = 0;
};

// The tumour depth per position of [fetchBegin, fetchEnd): every read of
// `tumorSample` counts over the part of [pos, end) inside the range.
std::vector<int64_t> tumorDepth(const std::vector<Read*>& reads, int32_t tumorSample,
                                const EvidenceWindow& window);

// The breakpoints of the window, ascending by position (equal positions by
// type, ref and alt). `depth` as tumorDepth gives it. A read is a tumour
// read when its read group's sample index is `tumorSample`.
std::vector<ClipBreakpoint> findClipBreakpoints(const std::vector<Read*>& reads,
                                                int32_t tumorSample, const SVParam& param,
                                                const EvidenceWindow& window,
                                                const std::vector<int64_t>& depth);

// True when `read` belongs to the sample numbered `sample`.
bool isSampleRead(const Read& read, int32_t sample);
