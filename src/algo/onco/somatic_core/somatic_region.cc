// The assembly somatic region pipeline (reads, assembly, trimming) and the
// region calculation (events, pair-HMM scores, realignment, area info).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include "algo/onco/somatic_core/somatic_engine.h"
#include "algo/vcall/core/call_fields.h"
#include "algo/vcall/likelihood/pair_hmm.h"
#include "algo/vcall/region/assembly_task.h"
#include "algo/vcall/region/read_realign.h"
#include "algo/vcall/region/read_scoring.h"
#include "algo/vcall/region/region_debug.h"
#include "base/coop.h"
#include "base/message.h"
#include "base/profile.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

// Passed unchanged to fetchEvidenceReads. The mapping-quality limit is no part of that call:
// processRegion and clipUsable apply min_map_qual themselves.
constexpr uint32_t kReadMask = 0x40704;
// The quiet NaN with the sign bit set marks a clip that is not scored.
const double kNotScored = -std::numeric_limits<double>::quiet_NaN();

// The test is case-sensitive, so N and lower-case bases fail. A length of zero passes, so an event
// with an empty reference or alternate side is not dropped on that account.
bool plainBases(const char* s, int n) {
  for (int i = 0; i < n; ++i)
    if (s[i] != 'A' && s[i] != 'C' && s[i] != 'G' && s[i] != 'T') return false;
  return true;
}

}  // namespace

// A clip shorter than 30 bases fails for both samples. Past that, a normal read passes at any
// mapping quality and with a bad mate, while a tumour read must reach minMapQual and have no
// bad-mate flag.
bool clipUsable(const ReadClip& clip, int normalSample, int minMapQual) {
  if (clip.readEnd - clip.readStart < 30) return false;
  if (readSample(*clip.read) == normalSample) return true;
  return clip.read->mapq >= minMapQual && !(clip.read->flagWord() & READ_FLAG_BAD_MATE);
}

// Coordinates are half-open. A region starting at or past the shard's end is still taken when it
// touches the previous region and that one began inside the shard's end. With shard 1000-2000 and
// previous region 1900-2000, region 2000-2100 is taken and 2001-2100 is not. processRegion then
// records 2000 as prevBegin, which is no longer below 2000, so the chain stops after one such
// region. An empty previous range means there was none.
bool shardOwnsRegion(uint32_t b, uint32_t e, uint32_t shardBegin, uint32_t shardEnd, uint32_t prevBegin,
                     uint32_t prevEnd) {
  if (e <= shardBegin) return false;
  if (b >= shardEnd) return prevBegin < prevEnd && b <= prevEnd && prevBegin < shardEnd;
  return true;
}

// Cuts the clips into half-open ranges, the last one possibly shorter: 10 clips with a chunk of 4
// give 0-4, 4-8 and 8-10. Without haplotypes all clips form one range, and without clips the list
// is empty. The chunk must not be zero while there are clips, or the loop would not move on.
std::vector<std::pair<size_t, size_t>> pairHMMTaskRanges(int chunkCells, size_t haplotypes, size_t clips) {
  std::vector<std::pair<size_t, size_t>> ranges;
  const size_t chunk = haplotypes ? pairHMMChunk(chunkCells, haplotypes, clips) : clips;
  for (size_t first = 0; first < clips; first += chunk) ranges.emplace_back(first, std::min(clips, first + chunk));
  return ranges;
}

// Allows one error for every 50 bases begun, capped by maxErrorPerRead, at 4 score units each. For
// 120 bases, 2.4 rounds up to 3, giving -12; with a cap of 2 it is -8.
double poorReadThreshold(int clipLength, double maxErrorPerRead) {
  return -4 * std::min(std::ceil(0.02 * clipLength), maxErrorPerRead);
}

// One haplotype at or above the threshold is enough to keep the row. NaN compares false, so an
// unscored row would count as poor; both callers test for NaN before they ask.
bool isPoorRow(const double* row, size_t haplotypes, double threshold) {
  for (size_t h = 0; h < haplotypes; ++h)
    if (row[h] >= threshold) return false;
  return true;
}

// Lets the scored clips vote for their best haplotype and measures how spread out the votes are.
// The size of order is also the row width of likelihoods, so it must list the haplotypes
// completely. False means that no clip was scored, and the shares must then not be computed from a
// total of zero.
bool calcEntropy(const std::vector<int>& order, const std::vector<double>& likelihoods,
                 const std::vector<ReadClip>& clips, double maxErrorPerRead, EntropyCounts& counts) {
  const size_t H = order.size();
  counts = EntropyCounts();
  std::vector<int> perHaplotype(H, 0);
  for (size_t i = 0; i < clips.size(); ++i) {
    const double* row = likelihoods.data() + i * H;
    // The H test comes first, because without haplotypes the table has no first cell to read. A
    // NaN there marks the whole row as not scored, and the clip does not enter the total.
    if (H == 0 || std::isnan(row[0])) continue;
    ++counts.total;
    const ReadClip& c = clips[i];
    if (isPoorRow(row, H, poorReadThreshold(c.readEnd - c.readStart, maxErrorPerRead))) {
      ++counts.poor;
      continue;
    }
    int best = -1;
    // A later haplotype wins only by more than 1e-6, so near ties stay with the one that comes
    // first in order. calcRegion sorts that order by falling haplotype score.
    for (int h : order)
      if (best < 0 || row[h] > row[best] + 1e-6) best = h;
    ++perHaplotype[size_t(best)];
  }
  if (counts.total == 0) return false;
  const double N = counts.total;
  // Natural-log entropy over the votes, where a poor clip counts as a class of its own with share
  // 1/N. With four clips, two on one haplotype, one on another and one poor, the three terms are
  // 0.347 each, about 1.04 in total.
  for (int c : perHaplotype)
    if (c > 0) counts.entropy -= c / N * std::log(c / N);
  counts.entropy -= counts.poor * (1 / N) * std::log(1 / N);
  // Counts the clips that two haplotypes can explain: votes of 5, 3 and 1 give 8. With fewer than
  // three haplotypes that is simply the clips that are not poor, and sorted[1] might not exist.
  if (H >= 3) {
    std::vector<int> sorted = perHaplotype;
    std::sort(sorted.rbegin(), sorted.rend());
    counts.diploid = sorted[0] + sorted[1];
  } else {
    counts.diploid = counts.total - counts.poor;
  }
  return true;
}

// Adds the haplotypes' differences from ref to events, keyed by start position. An entry's
// haplotype number is the index in haplotypes, which is also the index in alleles and the column
// in the likelihood table. alleles is cleared here but events is not: with givenOnly, the keys
// already in the map choose which positions may receive entries.
void buildVariants(const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes,
                   SomaticAssemblyCaller::VarMap& events, std::vector<Allele>& alleles, bool givenOnly) {
  alleles.clear();
  std::vector<HaplotypeEvent> found;
  for (size_t h = 0; h < haplotypes.size(); ++h) {
    const Haplotype& hap = *haplotypes[h];
    found.clear();
    hap.computeEvents(ref, found);
    bool havePrevious = false;
    uint32_t previousStart = 0;
    for (const HaplotypeEvent& ev : found) {
      const int64_t off = int64_t(ev.start) - ref.loc.start;
      const int refLen = ev.end - ev.start;
      // Events that reach outside the reference haplotype are dropped, since their reference bases
      // could not be read from it. The 64-bit offset keeps a start before ref.loc.start negative
      // instead of letting it wrap.
      if (off < 0 || off + refLen > int64_t(ref.len)) continue;
      const char* refBases = ref.bases + off;
      const char* altBases = hap.bases + ev.offset;
      if (!plainBases(refBases, refLen) || !plainBases(altBases, int(ev.length))) continue;
      const uint32_t start = uint32_t(ev.start);
      // Uses count because operator[] would create the position it is asking about.
      if (givenOnly && !events.count(start)) continue;
      // A second event at the same start in one haplotype widens the first entry instead of adding
      // another, so a haplotype has at most one entry per run of equal starts. Lengths 1/1
      // followed by 1/4 become 1/4. havePrevious is reset for the next haplotype, which guarantees
      // that back() is this haplotype's own entry.
      if (havePrevious && previousStart == start) {
        SomaticAssemblyCaller::VarMapEntry& last = events[start].back();
        last.ref.len = std::max(last.ref.len, refLen);
        last.alt.len = std::max(last.alt.len, int(ev.length));
        continue;
      }
      SomaticAssemblyCaller::VarMapEntry entry;
      entry.haplotype = int(h);
      entry.ref = Allele::view(refBases, refLen);
      entry.alt = Allele::view(altBases, int(ev.length));
      entry.alt.refSuffix = ev.type == HaplotypeEvent::SNP ? 0 : int(0x80000000u);
      events[start].push_back(entry);
      havePrevious = true;
      previousStart = start;
    }
    // Added even for a haplotype without events, because alleles must stay aligned with haplotypes
    // by index.
    Allele a = Allele::view(hap.bases, int(hap.len));
    a.refSuffix = hap.isRef ? 1 : 0;
    alleles.push_back(a);
  }
}

// Marks a rejected clip by a NaN in the first cell of its row, the cell that calcEntropy and
// calcRegion test. It therefore needs at least one haplotype; processRegion returns before scoring
// when assembly leaves none.
void SomaticAssemblyCaller::Engine::prefilterReads(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                                          std::vector<int>& clipstatus, std::vector<double>& likelihoods) {
  const size_t H = haplotypes.size();
  for (size_t i = 0; i < clips.size(); ++i) {
    if (clipUsable(clips[i], normalSampleId, min_map_qual))
      clipstatus[i] |= CLIP_PASS_BASE_FILTER;
    else
      likelihoods[i * H] = kNotScored;
  }
}

// Takes one active region from reads to calls: padded reference and reads, clips, assembly, then
// calcRegion. The previous region's bounds are updated only for regions this shard takes, since
// shardOwnsRegion decides about the next one from them.
void SomaticAssemblyCaller::Engine::processRegion(uint32_t b, uint32_t e) {
  const Shard& sh = context->shard;
  if (!shardOwnsRegion(b, e, sh.begin, sh.end, prevBegin, prevEnd)) return;
  prevBegin = b;
  prevEnd = e;
  // A region over a shard seam is processed by both shards; its outputs
  // are the shard's that holds its first position.
  regionOwned = b >= sh.begin && b < sh.end;
  AssemblyTask task;
  auto loc = [&](uint32_t s, uint32_t t) {
    GenomeLoc l;
    l.start = int32_t(s);
    l.end = int32_t(t);
    l.contigName = sh.contig;
    return l;
  };
  // The subtraction is unsigned and would wrap to a huge position near the contig's start, hence
  // the test.
  const uint32_t xb = b > kRegionPadding ? b - kRegionPadding : 0;
  const uint32_t xe = std::min(e + kRegionPadding, contigLength());
  task.region = loc(b, e);
  // The window is as long as the bases actually obtained, which may be fewer than asked for. A
  // result of zero or less gives an empty window and no read fetch.
  const int n = fetchReference(xb, xe, task.refBases);
  task.padded = loc(xb, xb + uint32_t(std::max(n, 0)));
  std::vector<Read*> reads;
  if (n > 0) {
    PROFILE_SCOPE(timer, "fetch_region");
    fetchEvidenceReads(xb, xb + uint32_t(n), kReadMask, reads);
  }
  for (Read* r : reads)
    if (r->mapq >= min_map_qual) task.reads.push_back(r);
  {
    PROFILE_SCOPE(timer, "clip_region");
    makeReadClips(xb, xb + uint32_t(std::max(n, 0)), min_base_qual, task.reads, task.clips, false);
    linkMateClips(task.clips);
  }
  task.depth = int(depthTracker.minWindowMean(b, e));
  depthTracker.trim(e);
  task.param = this;
  task.assemble();  // assembles and trims; the reads are scored here
  if (task.haplotypes.empty()) return;
  PROFILE_SCOPE(timer, "calc_region");
  // Assembly saw only reads of at least min_map_qual; scoring gets the whole fetched set. This is
  // what lets clipUsable keep normal reads of low mapping quality.
  task.reads = std::move(reads);
  calcRegion(task);
}

// Fills a table with one row per clip and one column per haplotype. Both output vectors are reset
// here, and prefilterReads must run before scoring so that computeLikelihoods receives the table
// with the rejected rows already marked.
void SomaticAssemblyCaller::Engine::pairhmm(const GenomeLoc& region, const std::vector<Allele>& haplotypes,
                                   const std::vector<ReadClip>& clips, int debug, std::vector<int>& clipstatus,
                                   std::vector<double>& likelihoods) {
  const size_t H = haplotypes.size(), R = clips.size();
  clipstatus.assign(R, 0);
  likelihoods.assign(R * H, 0.0);
  prefilterReads(haplotypes, clips, clipstatus, likelihoods);
  const PairHMM& hmm = *caller()->pairHMM;
  const int trace = debug & 8 ? -1 : 0;
  auto score = [&](size_t first, size_t end) {
    PROFILE_SCOPE(timer, "pairhmm");
    hmm.computeLikelihoods(clips, haplotypes, likelihoods.data(), unsigned(first), unsigned(end), trace);
  };
  const size_t chunk = H ? pairHMMChunk(phmm_chunk_size, H, R) : R;
  if (trace) {
    // Traced cells of tasks on several threads would cut into each other:
    // the chunks run here, one after the other (the caller holds the
    // debug lock).
    print_message("+%s:%u-%u R%luxH%lu\n", region.contigName, region.start, region.end,
                  static_cast<unsigned long>(R), static_cast<unsigned long>(H));
    for (size_t first = 0; first < R; first += chunk) score(first, std::min(R, first + chunk));
    return;
  }
  // Every task finishes before the table can go, also after a failure;
  // the first failure is then rethrown.
  runChunks(context->pool, R, chunk, score);
}

// Turns the assembled haplotypes into events, scores the clips against them, realigns the reads
// and hands the lot to calcTNInfo. The order of task.haplotypes fixes the columns of the
// likelihood table and the haplotype numbers in events, so it must not change on the way.
void SomaticAssemblyCaller::Engine::calcRegion(AssemblyTask& task) {
  const GenomeLoc& region = task.trimmed;
  const GenomeLoc& span = task.extended;
  std::vector<const Haplotype*> haplotypes;
  const Haplotype* ref = nullptr;
  for (const auto& h : task.haplotypes) {
    haplotypes.push_back(h.get());
    if (h->isRef && !ref) ref = h.get();
  }
  // Events are differences from the reference haplotype, so without one there is nothing to call.
  if (!ref) return;
  if (dbsnp) dbsnp->advance(uint32_t(span.start), uint32_t(span.end));
  for (auto& r : cosmicReaders) r->advance(uint32_t(span.start), uint32_t(span.end));
  for (auto& r : ponReaders) r->advance(uint32_t(span.start), uint32_t(span.end));

  VarMap events;
  std::vector<Allele> alleles;
  {
    PROFILE_SCOPE(timer, "build_variants");
    buildVariants(*ref, haplotypes, events, alleles, false);
  }
  std::vector<ReadClip> clips;
  std::vector<int> mates;
  {
    PROFILE_SCOPE(timer, "clip_region");
    // Both branches fill clips and mates for the extended span. The first clips by base quality
    // and must sort before it links mates, since sorting later would move clips under links
    // already made.
    if (clip_by_minbq) {
      makeReadClips(uint32_t(span.start), uint32_t(span.end), min_base_qual, task.reads, clips, false);
      std::sort(clips.begin(), clips.end());
      linkClipMates(clips, mates);
    } else {
      makeRegionReadClips(uint32_t(span.start), uint32_t(span.end), task.reads, clips, mates);
    }
  }
  const int debug = regionDebugLevel(region.contigName, uint32_t(region.start), uint32_t(region.end));
  // Held until calcRegion returns, calcTNInfo included, so that one region's debug text stays
  // together. The mutex is recursive, so code called from here may lock it again on this thread.
  std::unique_lock<std::recursive_mutex> debugLock;
  if (debug > 0) debugLock = std::unique_lock<std::recursive_mutex>(debugOutputMutex());
  if (debug & 32) dumpReadClips(message_stream(), clips);
  std::vector<int> clipstatus;
  std::vector<double> likelihoods;
  pairhmm(region, alleles, clips, debug, clipstatus, likelihoods);

  const size_t H = haplotypes.size(), R = clips.size();
  std::vector<ReadClip> realigned = clips;
  // Sized up front so that chunks on several threads fill their own slots without growing the
  // vector. It owns the realigned reads and must live until calcTNInfo has returned.
  std::vector<std::unique_ptr<Read>> realignedReads(R);
  {
    PROFILE_SCOPE(timer, "realign");
    runChunks(context->pool, R, kRealignChunk, [&](size_t first, size_t end) {
      realignReadChunk(haplotypes, likelihoods, *ref, realigned, realignedReads, first, end, debug & 16, 1e-4);
    });
  }
  // The error allowance follows the length of the realigned clip, not of the one that was scored.
  // Rows marked as not scored never get the flag.
  for (size_t i = 0; i < R; ++i) {
    const double* row = likelihoods.data() + i * H;
    const ReadClip& c = realigned[i];
    if (H && !std::isnan(row[0]) &&
        !isPoorRow(row, H, poorReadThreshold(c.readEnd - c.readStart, max_error_per_read)))
      clipstatus[i] |= CLIP_PASS_HAPLOTYPE_FILTER;
  }
  if (debug & 16) dumpReadHaplotypeScores(message_stream(), task.haplotypes, realigned, likelihoods);
  if (areaInfoShardFile && regionOwned) {
    // The stable sort keeps haplotypes of equal score in assembly order, so ties in calcEntropy
    // are settled the same way each time. When no clip was scored, no row is written.
    std::vector<int> order(H);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return haplotypes[size_t(a)]->score > haplotypes[size_t(b)]->score; });
    EntropyCounts counts;
    if (calcEntropy(order, likelihoods, realigned, max_error_per_read, counts)) writeAreaInfo(region, counts);
  }
  PROFILE_SCOPE(timer, "call_region");
  calcTNInfo({region, *ref, realigned, alleles, mates, likelihoods, events, clipstatus, debug});
}

// The start is printed 1-based and the end as it stands, so the half-open region 999-1200 reads
// 1000 to 1200. c.total must not be zero, which the result of calcEntropy ensures.
void SomaticAssemblyCaller::Engine::writeAreaInfo(const GenomeLoc& region, const EntropyCounts& c) {
  const double total = c.total;
  if (std::fprintf(areaInfoShardFile, "%s\t%d\t%d\t%d\t%d\t%d\t%f\t%f\t%f\n", region.contigName, region.start + 1,
                   region.end, c.total, c.diploid, c.poor, c.diploid / total, c.poor / total, c.entropy) < 0)
    throw std::runtime_error(algo->name + ": failed to write area info part " + areaInfoShardPath + ", " +
                             std::strerror(errno));
}
