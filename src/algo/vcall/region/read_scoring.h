#pragma once
// Scoring an active region's reads against its haplotypes: the reads
// clipped to the region, the haplotypes as pair-HMM alleles, and the
// chunking of the pair HMM and of realignment, on the calling thread or
// over the pool. A caller that scores on its own thread and
// AssemblyTask::scoreReads on a pool thread use these same steps, so their
// numbers agree bit for bit.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "algo/assembly/haplotype.h"
#include "algo/vcall/region/assembly_task.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_record.h"

class PairHMM;
class Read;
class thread_coop;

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

// Whether runChunks(pool, count, chunk, ...) hands the work to the pool:
// more than one run of a non-zero `chunk`, and a pool of two threads or
// more.
bool splitsOnPool(const thread_coop* pool, size_t count, size_t chunk);

// fn(first, end) over [0, count): in runs of `chunk` as tasks of the pool
// when splitsOnPool, else in one call on this thread. Returns once every
// run has finished, also after a failure, and rethrows the first failure.
void runChunks(thread_coop* pool, size_t count, size_t chunk, const std::function<void(size_t, size_t)>& fn);

// Scores the clips against the haplotypes into `readHap` (as
// markUnusableReads sized it; NaN-first rows are skipped) in runs of
// pairHMMChunk(cells, H, R) reads over the pool. With `debugRegion` (the
// region named in the lines) the pair HMM prints its lines for every read
// and haplotype on standard error, after a "CHUNK" line when the work would
// be split; the runs then go on this thread in order, so that lines stay
// whole.
void scoreReadsInChunks(thread_coop* pool, const PairHMM& hmm, int cells, const std::vector<ReadClip>& clips,
                        const std::vector<Allele>& haps, std::vector<double>& readHap,
                        const GenomeLoc* debugRegion);

// `realigned` and `realignedReads` as realignReadChunk leaves them for all
// the clips (`realigned` starts as a copy of `clips`), in runs of
// kRealignChunk reads over the pool.
void realignReadsInChunks(thread_coop* pool, const std::vector<std::unique_ptr<Haplotype>>& haps, int refIndex,
                          const std::vector<double>& readHap, const std::vector<ReadClip>& clips,
                          std::vector<ReadClip>& realigned, std::vector<std::unique_ptr<Read>>& realignedReads,
                          int debug);

// Debug dump on `out`: a line per haplotype (REF or HAP, 1-based start,
// length, CIGAR, bases), then per scored read its name, 1-based start,
// clip length and realigned CIGAR, and its scores against the haplotypes.
void dumpReadHaplotypeScores(FILE* out, const std::vector<std::unique_ptr<Haplotype>>& haps,
                             const std::vector<ReadClip>& realigned, const std::vector<double>& readHap);
