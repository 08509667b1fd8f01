#pragma once
// The banded alignment behind the fractional errors of QualCalCounts: a pair
// hidden Markov model, global in the read, local in the reference, whose
// posteriors say how sure each read base is of its reference position.
//
// baqAlign is the reference: one read at a time. The batch form runs many
// reads at once, one read per vector lane, each lane doing exactly the
// arithmetic of baqAlign in the same order, so both give the same bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/simd_choice.h"

// `ref` and `query` are coded 0..3 (4 for any other letter), `quals` the
// base qualities (any value; above 93 is taken as 93). Fills, for each
// query base, the state (4 * reference offset + 0 match / 1 insertion) and
// its alignment quality, capped at the base's own quality (all a caller
// comparing the two needs).
void baqAlign(const uint8_t* ref, int32_t refLength, const uint8_t* query, const uint8_t* quals,
              int32_t queryLength, int32_t* state, uint8_t* quality);

// One read of a batch: the arguments of baqAlign. The arrays belong to the
// caller and must stay put until the batch is done.
struct BaqJob {
  const uint8_t* ref = nullptr;
  int32_t refLength = 0;
  const uint8_t* query = nullptr;
  const uint8_t* quals = nullptr;
  int32_t queryLength = 0;
  int32_t* state = nullptr;
  uint8_t* quality = nullptr;
};

// The half-width of the band baqAlign uses for a job.
int32_t baqBandWidth(int32_t refLength, int32_t queryLength);

// Working memory of the lane kernels, kept from batch to batch by its
// owner (one per thread).
struct BaqLaneScratch {
  std::vector<double> buffer;
};

// Runs up to `lanes` jobs of one band width (`count` of them, at least one)
// at once. A kernel's lane count is fixed; unused lanes cost as much as used
// ones.
using BaqLanesKernel = void (*)(const BaqJob* const* jobs, int32_t count, BaqLaneScratch& scratch);

struct BaqLanes {
  int32_t lanes;  // 1 for the scalar twin
  BaqLanesKernel kernel;
};

// The lane kernels, "avx512" (8 reads), "avx2" (4 reads) and the scalar
// twin "scalar" (baqAlign on each job); baqAlignBatch runs the one chosen
// at start-up (simd_choice.h).
SimdChoice<BaqLanes>& baqLaneKernels();

// baqAlign for every job, through the chosen kernel: jobs of one band width
// and similar lengths share a run. `order` is scratch.
void baqAlignBatch(const std::vector<BaqJob>& jobs, BaqLaneScratch& scratch,
                   std::vector<const BaqJob*>& order);
