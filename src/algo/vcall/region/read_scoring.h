#pragma once
// Scoring an active region's reads against its haplotypes: the reads
// clipped to the region, the haplotypes as pair-HMM alleles, and the
// chunking of the pair HMM and of realignment. A caller that scores on its
// own thread and AssemblyTask::scoreReads on a pool thread use these same
// steps, so their numbers agree bit for bit.

#include <cstddef>
#include <memory>
#include <vector>

#include "algo/assembly/haplotype.h"
#include "algo/vcall/region/assembly_task.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_record.h"

// The read options of the scoring, under the names of the caller options
// that set them.
struct ScoringParam {
  int min_map_qual = 20;
  int phmm_chunk_size = 12800;
  int trim_soft_clip = 0;
};

// Reads per realignment chunk.
inline constexpr size_t kRealignChunk = 200;

// Reads per pair-HMM call when R reads are scored against H haplotypes:
// about `cells` read-haplotype pairs per call (cells <= 0: all R at once).
size_t pairHMMChunk(int cells, size_t H, size_t R);

// Clips the reads of the task's extended region into `clips` (bases below
// task.param->min_base_qual masked, soft clips trimmed by
// scoring.trim_soft_clip) and links mates.
void clipExtendedReads(const AssemblyTask& task, const ScoringParam& scoring, std::vector<ReadClip>& clips);

// Sizes `readHap` to a row of H zero scores per clip. A clip of fewer than
// 10 bases, or of a read below scoring.min_map_qual or with a bad mate,
// gets NaN in its row's first entry, which keeps it from being scored.
// Returns the count of the others.
size_t markUnusableReads(const std::vector<ReadClip>& clips, const ScoringParam& scoring, size_t H,
                         std::vector<double>& readHap);

// clipExtendedReads, then markUnusableReads; returns the usable count.
size_t clipRegionReads(const AssemblyTask& task, const ScoringParam& scoring, size_t H,
                       std::vector<ReadClip>& clips, std::vector<double>& readHap);

// The haplotypes as pair-HMM alleles (viewing their bases); the reference
// one, at refIndex, carries a reference suffix of 1.
std::vector<Allele> haplotypeAlleles(const std::vector<std::unique_ptr<Haplotype>>& haps, int refIndex);
