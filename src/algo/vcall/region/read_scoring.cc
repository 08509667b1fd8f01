/*
 * Turns the reads of a region into a matrix of log likelihoods, one row per clip and one column
 * per haplotype, and then realigns the reads by it. The order is fixed: clip the reads, size the
 * matrix and mark the unusable rows, run the pair HMM, and realign from the finished scores. Small
 * regions go through all of this inside their assembly task; others are left to a caller, which
 * can spread the same steps over the pool. Row l belongs to clip l throughout, so no step may drop
 * or reorder clips.
 */
#include "algo/vcall/region/read_scoring.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "algo/vcall/likelihood/pair_hmm.h"
#include "algo/vcall/region/read_realign.h"
#include "algo/vcall/region/region_debug.h"
#include "base/coop.h"
#include "base/message.h"
#include "base/profile.h"
#include "readdata/reads/read.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Read-haplotype pairs above which scoreReads leaves a region to its
// caller: a finished task waits, with up to twice as many tasks per engine
// as the pool has threads, for its turn, and its matrices with it.
constexpr size_t kMaxScoredCells = size_t(1) << 16;

}  // namespace

// Rounds up, so a call may slightly exceed `cells`: 12800 cells and 30 haplotypes give 427 reads,
// or 12810 pairs. With H = 0 the first test fails and nothing is divided by zero.
size_t pairHMMChunk(int cells, size_t H, size_t R) {
  if (cells > 0 && size_t(cells) < H * R) return (size_t(cells) + H - 1) / H;
  return R;
}

void clipExtendedReads(const AssemblyTask& task, const ScoringParam& scoring, std::vector<ReadClip>& clips) {
  PROFILE_SCOPE(timer, "clip_region");
  makeReadClips(uint32_t(task.extended.start), uint32_t(task.extended.end), task.param->min_base_qual, task.reads,
                clips, scoring.trim_soft_clip != 0);
  // Mates are linked across the whole list, so this has to follow the clipping that fills it.
  linkMateClips(clips);
}

// Needs H of at least 1 when there are clips, because the mark goes into the first column of a
// row.
size_t markUnusableReads(const std::vector<ReadClip>& clips, const ScoringParam& scoring, size_t H,
                         std::vector<double>& readHap) {
  const size_t R = clips.size();
  readHap.assign(R * H, 0.0);
  size_t usable = 0;
  for (size_t l = 0; l < R; ++l) {
    const ReadClip& c = clips[l];
    // All three conditions must hold; a clip of exactly 10 bases or a read exactly at min_map_qual
    // still counts.
    const bool ok = c.readEnd - c.readStart >= 10 && c.read->mapq >= scoring.min_map_qual &&
                    !(c.read->flagWord() & READ_FLAG_BAD_MATE);
    if (ok)
      ++usable;
    else
      readHap[l * H] = kNaN;
  }
  return usable;
}

size_t clipRegionReads(const AssemblyTask& task, const ScoringParam& scoring, size_t H,
                       std::vector<ReadClip>& clips, std::vector<double>& readHap) {
  clipExtendedReads(task, scoring, clips);
  return markUnusableReads(clips, scoring, H, readHap);
}

std::vector<Allele> haplotypeAlleles(const std::vector<std::unique_ptr<Haplotype>>& haps, int refIndex) {
  std::vector<Allele> alleles(haps.size());
  for (size_t h = 0; h < haps.size(); ++h) {
    // The allele borrows the haplotype's bases, so the haplotypes must outlive the returned list.
    alleles[h] = Allele::view(haps[h]->bases, int(haps[h]->len));
    alleles[h].refSuffix = int(h) == refIndex ? 1 : 0;
  }
  return alleles;
}

// `scored` is set only at the very end; every early return leaves it untouched, and partly filled
// members must not be taken for results.
void AssemblyTask::scoreReads() {
  const size_t H = haplotypes.size();
  // Debug lines of the scoring are written by the caller, in region order.
  if (H == 0 || regionDebugLevel(trimmed.contigName, uint32_t(trimmed.start), uint32_t(trimmed.end)) != 0) return;
  int refIndex = -1;
  for (size_t h = 0; h < H; ++h)
    if (haplotypes[h]->isRef) refIndex = int(h);
  if (refIndex < 0) return;
  clipExtendedReads(*this, *scoring, scoredClips);
  // The limit is 65536 pairs: with 128 haplotypes, 512 clips are still scored here and 513 are
  // not. Unusable clips count too, as they take up rows.
  if (scoredClips.size() * H > kMaxScoredCells) {
    // The caller scores a pile-up this deep in chunks over the pool, so
    // that pending tasks never hold large matrices.
    std::vector<ReadClip>().swap(scoredClips);
    return;
  }
  if (markUnusableReads(scoredClips, *scoring, H, readHap) == 0) return;
  const size_t R = scoredClips.size();
  const std::vector<Allele> hapAlleles = haplotypeAlleles(haplotypes, refIndex);
  const size_t chunk = pairHMMChunk(scoring->phmm_chunk_size, H, R);
  // At least one read is usable here, so R and the chunk are both above 0 and the loop advances.
  for (size_t first = 0; first < R; first += chunk) {
    PROFILE_SCOPE(timer, "pairhmm");
    pairHMM->computeLikelihoods(scoredClips, hapAlleles, readHap.data(), unsigned(first),
                                unsigned(std::min(R, first + chunk)), 0);
  }
  // A copy, because realignment overwrites the read and range of each clip while scoredClips keeps
  // the originals.
  realigned = scoredClips;
  realignedReads.resize(R);
  std::vector<const Haplotype*> hapList;
  for (auto& h : haplotypes) hapList.push_back(h.get());
  // Plain loop on the current thread: the task does not split its own work over the pool.
  for (size_t first = 0; first < R; first += kRealignChunk)
    realignReadChunk(hapList, readHap, *haplotypes[size_t(refIndex)], realigned, realignedReads, first,
                     std::min(R, first + kRealignChunk), 0);
  scored = true;
}

// A count equal to `chunk` is a single run and stays on the calling thread.
bool splitsOnPool(const thread_coop* pool, size_t count, size_t chunk) {
  return chunk != 0 && count > chunk && pool && pool->thread_count() >= 2;
}

// `fn` may run on several threads at once, so it must write only to what belongs to its own range.
// On one thread it gets the whole count in a single call, whatever `chunk` is.
void runChunks(thread_coop* pool, size_t count, size_t chunk, const std::function<void(size_t, size_t)>& fn) {
  if (!splitsOnPool(pool, count, chunk)) {
    if (count) fn(0, count);
    return;
  }
  coop_task_group chunks(pool);
  chunks.parallel_chunks(count, chunk, fn);
}

void scoreReadsInChunks(thread_coop* pool, const PairHMM& hmm, int cells, const std::vector<ReadClip>& clips,
                        const std::vector<Allele>& haps, std::vector<double>& readHap,
                        const GenomeLoc* debugRegion) {
  const size_t H = haps.size(), R = clips.size();
  const size_t chunk = pairHMMChunk(cells, H, R);
  // -1 sets every debug bit.
  const int debug = debugRegion ? -1 : 0;
  auto score = [&](size_t first, size_t end) {
    PROFILE_SCOPE(timer, "pairhmm");
    hmm.computeLikelihoods(clips, haps, readHap.data(), unsigned(first), unsigned(end), debug);
  };
  // `score` captures locals by reference, which works because runChunks waits for every run before
  // it returns.
  if (!debugRegion) {
    runChunks(pool, R, chunk, score);
    return;
  }
  // The diagnostic lines of chunks on several threads would cut into each
  // other: with them the chunks run here, one after the other.
  if (splitsOnPool(pool, R, chunk))
    print_message("CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", debugRegion->contigName,
                  debugRegion->start, debugRegion->end, static_cast<unsigned long>(R), static_cast<unsigned long>(H),
                  static_cast<unsigned long>((R + chunk - 1) / chunk));
  // The chunk is 0 only when there are no reads, and then the loop body does not run. The chunk
  // size is the same as without debugging: 1000 reads in chunks of 427 make three runs, the last
  // of 146.
  for (size_t first = 0; first < R; first += chunk) score(first, std::min(R, first + chunk));
}

void realignReadsInChunks(thread_coop* pool, const std::vector<std::unique_ptr<Haplotype>>& haps, int refIndex,
                          const std::vector<double>& readHap, const std::vector<ReadClip>& clips,
                          std::vector<ReadClip>& realigned, std::vector<std::unique_ptr<Read>>& realignedReads,
                          int debug) {
  // Both lists get their full length before any run starts; growing them later would move elements
  // that other threads are writing.
  realigned = clips;
  realignedReads.resize(clips.size());
  std::vector<const Haplotype*> hapList;
  for (auto& h : haps) hapList.push_back(h.get());
  runChunks(pool, clips.size(), kRealignChunk, [&](size_t first, size_t end) {
    realignReadChunk(hapList, readHap, *haps[size_t(refIndex)], realigned, realignedReads, first, end, debug);
  });
}

// `realigned` and `readHap` must come from the same clip list, since rows are matched by index
// alone.
void dumpReadHaplotypeScores(FILE* out, const std::vector<std::unique_ptr<Haplotype>>& haps,
                             const std::vector<ReadClip>& realigned, const std::vector<double>& readHap) {
  const size_t H = haps.size();
  for (const auto& h : haps) {
    const Haplotype& hp = *h;
    std::fprintf(out, "%s\t%d\t%lu\t%s\t%.*s\n", hp.isRef ? "REF" : "HAP", hp.loc.start + 1,
                 static_cast<unsigned long>(hp.len), hp.cigar.toString().c_str(), int(hp.len), hp.bases);
  }
  std::string cigar;
  for (size_t l = 0; l < realigned.size(); ++l) {
    const double* row = readHap.data() + l * H;
    // Unusable reads have no scores, so they get no line.
    if (std::isnan(row[0])) continue;
    const ReadClip& c = realigned[l];
    c.read->getCigarString(cigar);
    std::fprintf(out, "%s\t%u\t%d\t%s", c.read->name, c.refStart + 1, c.readEnd - c.readStart, cigar.c_str());
    for (size_t h = 0; h < H; ++h) std::fprintf(out, "\t%f", row[h]);
    std::fputc('\n', out);
  }
}
