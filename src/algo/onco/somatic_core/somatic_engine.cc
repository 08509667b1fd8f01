// The assembly somatic engine's shard walk and its activity screen.

#include "algo/onco/somatic_core/somatic_engine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "algo/vcall/core/call_fields.h"
#include "algo/vcall/region/region_debug.h"
#include "base/message.h"
#include "base/profile.h"
#include "readdata/reads/read.h"
#include "readdata/reference/contig.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

// Unmapped, secondary, QC-failed, duplicate reads and reads without a
// mapping quality (255).
constexpr uint32_t kReadMask = 0x40704;

// Row of quality 30: entries 1..7 at [0..6].
const double* q30() { return oncoQualTable().data() + 30 * 7; }

// Applied to the neighbours of a match block: for these kinds the touching base counts as
// non-reference. Kind 4 is the one the walk in lociCalc treats as a deletion.
bool indelOrClip(uint32_t kind) { return kind == 2 || kind == 4 || kind == 16; }

}  // namespace

// Needs t.tumorFrac from the fraction test, and scores every observation as quality 30, whatever
// the base's own quality. With fraction 0.1 a non-reference base adds about 2.478 to the
// alt-minus-reference difference and a reference base takes off about 0.0457, so 2 such bases
// among 20 give a LOD near 4.13.
void addTumorObservation(LocusTally& t, bool nonReference) {
  const double* q = q30();
  const double f = t.tumorFrac;
  // The alt model's non-reference term is the chance of this one wrong
  // base, e/3, as the reference model's is.
  if (nonReference) {
    t.tumorAltLL += std::log10(f * q[3] + (1 - f) * q[4]);
    t.tumorRefLL += q[2];
  } else {
    t.tumorAltLL += std::log10(f * q[5] + (1 - f) * q[3]);
    t.tumorRefLL += q[0];
  }
}

// The caller takes reference minus het as the normal LOD. A reference base raises it by about
// 0.301 and a non-reference base lowers it by about 3.301, so 20 reference bases and 1 other give
// about 2.72.
void addNormalObservation(LocusTally& t, bool nonReference) {
  const double* q = q30();
  if (nonReference) {
    t.normalHetLL += q[6];
    t.normalRefLL += q[2];
    ++t.normalAlt;
  } else {
    t.normalRefLL += q[0];
    t.normalHetLL += q[1];
  }
}

SomaticAssemblyCaller::Engine::Engine(EngineContext* ctx, SomaticAssemblyCaller* a)
    : VariantCallAlgo::Engine(ctx, a), SomaticAssemblyCaller::Param(a->param) {
  tumorSampleId = a->tumorSampleId;
  normalSampleId = a->normalSampleId;
  // Each engine copies the readers, because begin points them at its own shard's contig while
  // other threads may be on another one.
  for (const auto& r : a->cosmicReaders) cosmicReaders.push_back(std::make_unique<VCFCache>(*r));
  for (const auto& r : a->ponReaders) ponReaders.push_back(std::make_unique<VCFCache>(*r));
}

SomaticAssemblyCaller::Engine::~Engine() {
  // Left open only when a failure unwound the shard; its part is failure
  // scratch of the run.
  if (areaInfoShardFile) std::fclose(areaInfoShardFile);
}

// Without a contig the length is 0, so fetchReference clips every request to nothing and returns
// 0.
uint32_t SomaticAssemblyCaller::Engine::contigLength() const { return context->contig ? context->contig->length : 0; }

// Fills `out` with the bases of the 0-based half-open range, cut at the contig end, and returns
// their number. An empty range gives 0 and an empty buffer; a failed read throws.
int SomaticAssemblyCaller::Engine::fetchReference(uint32_t start, uint32_t end, std::vector<char>& out) {
  end = std::min(end, contigLength());
  if (start >= end) {
    out.clear();
    return 0;
  }
  out.resize(end - start);
  PROFILE_SCOPE(timer, "fetch_ref");
  const int n = context->reference->fetch(context->shard.contig, start, end, out.data());
  // Without its bases a window or region would be screened or called
  // against nothing.
  if (n < 0)
    throw std::runtime_error(algo->name + ": cannot read the reference bases of " + context->shard.contig + ":" +
                             std::to_string(start + 1) + "-" + std::to_string(end) + " from " +
                             context->reference->getPath());
  // A short read shrinks the buffer, so its size and the returned count agree.
  out.resize(size_t(n));
  return n;
}

void SomaticAssemblyCaller::Engine::begin() {
  VariantCallAlgo::Engine::begin();
  const Shard& sh = context->shard;
  activityMap.reset(sh.range ? sh.range->begin : sh.begin);
  // The margin is at least the 100 bases by which process lags. For shard 10000 to 20000 and a
  // margin of 100, the span runs from 9900 to 20700, contig length permitting.
  const uint32_t c = std::max<uint32_t>(100, activityMap.maxExtension());
  span_begin = sh.begin > c ? sh.begin - c : 0;
  // The sum is taken in 64 bits, since near the top of the 32-bit range it would wrap and cut the
  // span short.
  span_end = uint32_t(std::min<uint64_t>(contigLength(), uint64_t(sh.end) + c + 600));
  prevBegin = prevEnd = sh.begin;
  depthTracker.reset(span_begin, uint32_t(resample_read_len));
  for (auto& r : cosmicReaders) r->setContig(sh.contig);
  for (auto& r : ponReaders) r->setContig(sh.contig);
  if (caller()->areaInfo.declared()) {
    areaInfoShardPath = caller()->areaInfo.partPath(*this, 0);
    areaInfoShardFile = std::fopen(areaInfoShardPath.c_str(), "w");
    if (!areaInfoShardFile)
      throw std::runtime_error(algo->name + ": Failed to open areainfo file " + areaInfoShardPath + ", " +
                               std::strerror(errno));
  }
}

// Screening runs 100 bases behind the traversal, and one window's lagged end is the next one's
// lagged begin, so positions are screened without gap or overlap. Traversal 10000 to 11000 screens
// 9900 to 10900.
void SomaticAssemblyCaller::Engine::process(uint32_t a, uint32_t b) {
  const Shard& sh = context->shard;
  const uint32_t lagBegin = a > 100 ? a - 100 : 0, lagEnd = b > 100 ? b - 100 : 0;
  // The first window also screens the lead-in, when the margin chosen in begin is wider than the
  // lag.
  if (a == sh.begin && span_begin < lagBegin) lociCalc(span_begin, lagBegin);
  lociCalc(lagBegin, lagEnd);
  // The last window makes up the lag and runs on to the end of the span, so activity that crosses
  // the shard end is seen.
  if (b == sh.end && lagEnd < span_end) lociCalc(lagEnd, span_end);
  cutActiveRegions();
}

Algo::Result* SomaticAssemblyCaller::Engine::finish() {
  const Shard& sh = context->shard;
  // Closing the map at the end of the interval settles the activity still pending, which the
  // second cut then turns into regions.
  activityMap.closeAt(sh.range ? sh.range->end : sh.end);
  cutActiveRegions();
  if (areaInfoShardFile) {
    FILE* f = areaInfoShardFile;
    // The member is cleared before the close, so that the destructor does not close the file again
    // if the throw below unwinds.
    areaInfoShardFile = nullptr;
    const bool failed = std::fflush(f) != 0 || std::ferror(f);
    // errno is saved at once because fclose may overwrite it. In the test below fclose comes
    // first, so the file is closed even when the flush has failed.
    const int err = errno;
    if (std::fclose(f) != 0 || failed)
      throw std::runtime_error(algo->name + ": failed to write area info part " + areaInfoShardPath + ", " +
                               std::strerror(failed ? err : errno));
  }
  auto result = std::make_unique<SomaticAssemblyCaller::Result>();
  result->areaInfoShardPath = areaInfoShardPath;
  result->vcf.reset(VariantCallAlgo::Engine::finish());
  areaInfoShardPath.clear();
  return result.release();
}

// Screens one window in passes over the same reads: count tumour bases, test the fraction, score
// the tumour, then score the normal. A locus is alive while its flag is 0, and each test only sets
// flags, so later passes skip what earlier ones refused.
void SomaticAssemblyCaller::Engine::lociCalc(uint32_t start, uint32_t end) {
  if (start >= end) return;
  const int fetched = fetchReference(start, end, refBuffer);
  if (fetched < 1) return;
  const size_t n = size_t(fetched);
  const uint32_t stop = start + uint32_t(n);
  windowReads.clear();
  {
    PROFILE_SCOPE(timer, "fetch");
    fetchEvidenceReads(start, stop, kReadMask, windowReads);
  }
  tallies.assign(n, LocusTally());
  locusFlags.assign(n, 0);
  candidatePrefix.assign(n + 1, 0);
  tumorPassedPrefix.assign(n + 1, 0);
  candidates.clear();
  tumorPassed.clear();
  activity.assign(n, 0.0);
  extension.assign(n, 0);
  depth.assign(n, 0);
  const uint8_t* codes = oncoBaseCodeTable();
  // A deletion has no base quality and is taken as 30, so it counts exactly when 30 would pass the
  // strict test `quality > min_base_qual`.
  const bool deletionsCount = min_base_qual <= 29;

  // Per read base lines of the positions whose debug level has bit 0x80;
  // the window's lines are kept together under the debug lock.
  const Shard& shard = context->shard;
  std::vector<bool> traceBase;
  std::unique_lock<std::recursive_mutex> traceLock;
  if (regionDebugLevel(shard.contig, start, stop) & 0x80) {
    traceBase.assign(n, false);
    for (size_t i = 0; i < n; ++i)
      traceBase[i] = (regionDebugLevel(shard.contig, start + uint32_t(i), start + uint32_t(i) + 1) & 0x80) != 0;
    // The lock is held until the function returns; the mutex is recursive because the locus lines
    // further down lock it again on the same thread.
    traceLock = std::unique_lock<std::recursive_mutex>(debugOutputMutex());
  }
  // Walks the match and deletion blocks of `r` inside its fragment window
  // and [start, stop), calling visit(p, base offset or -1 for a deletion,
  // non-reference); `stage` numbers the walk in the debug lines.
  auto walk = [&](Read* r, int stage, auto&& visit) {
    auto trace = [&](uint32_t p, int32_t o, bool nonRef) {
      if (traceBase.empty() || !traceBase[p - start]) return;
      const char base = o < 0 ? 'D' : r->getBases()[o];
      const int q = o < 0 ? 30 : r->getQuals()[o];
      print_message("lociCalcSingleRead%d %s %d %c %d %c\n", stage, r->name ? r->name : "", int(r->mapq), base, q,
                    nonRef ? 'N' : 'R');
    };
    unsigned lo = start, hi = stop;
    clipWindowToInsert(*r, lo, hi);
    if (lo >= hi) return;
    const char* bases = r->getBases();
    ReadBlockIter it;
    r->initBlocks(it, lo, hi, 5);
    while (r->nextBlock(it)) {
      if (it.kind == 4) {
        for (int32_t p = it.refBegin; p < it.refEnd; ++p) {
          trace(uint32_t(p), -1, true);
          visit(uint32_t(p), -1, true);
        }
        continue;
      }
      if (it.kind != 1) continue;
      const bool before = indelOrClip(uint32_t(it.kindBefore)), after = indelOrClip(it.kindAfter);
      for (int32_t p = it.refBegin; p < it.refEnd; ++p) {
        const int32_t o = it.readBegin + (p - it.refBegin);
        // An insertion or clip has no reference position of its own, so the match base next to it
        // carries the evidence, even when it equals the reference. A block over 100 to 150
        // followed by an insertion marks position 149.
        const bool edge = (p == it.refBegin && before) || (p + 1 == it.refEnd && after);
        const bool nonRef = edge || bases[o] != refBuffer[size_t(p) - start];
        trace(uint32_t(p), o, nonRef);
        visit(uint32_t(p), o, nonRef);
      }
    }
  };
  auto isTumor = [&](const Read* r) {
    return readSample(*r) == tumorSampleId && r->mapq >= active_min_map_qual;
  };

  if (!windowReads.empty()) {
    PROFILE_SCOPE(timer, "calc");
    // Counting.
    for (Read* r : windowReads) {
      if (!isTumor(r)) continue;
      const uint8_t* quals = r->getQuals();
      walk(r, 1, [&](uint32_t p, int32_t o, bool nonRef) {
        LocusTally& t = tallies[p - start];
        // Depth counts before the quality test, so it includes deletions and low-quality bases
        // that the fraction leaves out.
        ++t.depth;
        if (o < 0) {
          if (deletionsCount) ++t.tumorAlt;
          return;
        }
        if (quals[o] <= min_base_qual) return;
        if (nonRef)
          ++t.tumorAlt;
        else
          ++t.tumorRef;
      });
    }
    // Fraction test.
    for (size_t i = 0; i < n; ++i) {
      LocusTally& t = tallies[i];
      if (codes[uint8_t(refBuffer[i])] == 4) {
        locusFlags[i] = LOCUS_NOT_ACGT;
      } else if (t.tumorRef + t.tumorAlt == 0) {
        locusFlags[i] = LOCUS_NO_TUMOR_BASES;
      } else {
        t.tumorFrac = double(t.tumorAlt) / (t.tumorRef + t.tumorAlt);
        if (t.tumorFrac < double(min_tumor_allele_frac))
          locusFlags[i] = LOCUS_LOW_FRACTION;
        else
          candidates.push_back(start + uint32_t(i));
      }
      // Entry i + 1 holds the number of live loci up to and including i, so the difference of two
      // entries tells whether a range has any.
      candidatePrefix[i + 1] = candidatePrefix[i] + (locusFlags[i] == 0);
    }
    // The window end closes the list as a sentinel; the loops over it stop one entry early.
    candidates.push_back(stop);
    // Tumour scoring over the candidates.
    auto coversAny = [&](const std::vector<int>& prefix, const Read* r) {
      // Read ends are clamped to the window, so the prefix indices stay within 0 to n, also for
      // negative positions.
      const uint32_t a = std::max<uint32_t>(uint32_t(std::max(r->pos, 0)), start);
      const uint32_t b = std::min<uint32_t>(uint32_t(std::max(r->end, 0)), stop);
      return a < b && prefix[a - start] != prefix[b - start];
    };
    // Scoring needs a second pass because the alt model uses the finished fraction. It repeats the
    // counting pass's quality and deletion tests, so both see the same bases.
    for (Read* r : windowReads) {
      if (!isTumor(r) || !coversAny(candidatePrefix, r)) continue;
      const uint8_t* quals = r->getQuals();
      walk(r, 2, [&](uint32_t p, int32_t o, bool nonRef) {
        const size_t i = p - start;
        if (locusFlags[i] != 0) return;
        if (o < 0) {
          if (deletionsCount) addTumorObservation(tallies[i], true);
          return;
        }
        if (quals[o] > min_base_qual) addTumorObservation(tallies[i], nonRef);
      });
    }
    // Tumour test.
    for (size_t k = 0; k + 1 < candidates.size(); ++k) {
      const size_t i = candidates[k] - start;
      if (locusFlags[i] != 0) continue;
      LocusTally& t = tallies[i];
      t.tumorLOD = t.tumorAltLL - t.tumorRefLL;
      if (t.tumorLOD > double(min_init_tumor_lod))
        tumorPassed.push_back(candidates[k]);
      else
        locusFlags[i] = LOCUS_LOW_TUMOR_LOD;
    }
    tumorPassed.push_back(stop);
    // Built again after the tumour test, so the normal pass skips reads that cover only loci
    // already refused.
    for (size_t i = 0; i < n; ++i) tumorPassedPrefix[i + 1] = tumorPassedPrefix[i] + (locusFlags[i] == 0);
    // Normal scoring and test.
    if (!ignore_normal_lod_loc) {
      for (Read* r : windowReads) {
        // Any read that is not the tumour's counts as normal here, and the mapping-quality limit
        // of isTumor does not apply.
        if (readSample(*r) == tumorSampleId || !coversAny(tumorPassedPrefix, r)) continue;
        const uint8_t* quals = r->getQuals();
        walk(r, 3, [&](uint32_t p, int32_t o, bool nonRef) {
          const size_t i = p - start;
          if (locusFlags[i] != 0) return;
          LocusTally& t = tallies[i];
          // Bit 0 records that a normal read covered the locus, even if its base is then dropped
          // for quality.
          t.marks |= 1;
          ++t.depth;
          if (o < 0) {
            if (deletionsCount) addNormalObservation(t, true);
            return;
          }
          if (quals[o] > min_base_qual) addNormalObservation(t, nonRef);
        });
      }
      const bool normalNamed = !caller()->normal_sample.empty();
      for (size_t k = 0; k + 1 < tumorPassed.size(); ++k) {
        const size_t i = tumorPassed[k] - start;
        if (locusFlags[i] != 0) continue;
        LocusTally& t = tallies[i];
        t.normalLOD = t.normalRefLL - t.normalHetLL;
        const bool pass = t.normalLOD > min_noramlLOD_active && t.normalAlt < max_normalAlt_active;
        // Failing the normal test refuses the locus only when a normal is named and a read covered
        // it; an uncovered locus stays active on the tumour evidence alone.
        if (!pass && normalNamed && (t.marks & 1)) locusFlags[i] = LOCUS_NORMAL_EVIDENCE;
      }
    }
  }
  // Activity only inside the traversal interval; depth everywhere.
  const Shard& sh = context->shard;
  const uint32_t ib = sh.range ? sh.range->begin : 0, ie = sh.range ? sh.range->end : UINT32_MAX;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t p = start + uint32_t(i);
    // Without reads the tests above are skipped and every flag is still 0, so the last condition
    // keeps an empty window from becoming active throughout.
    if (p >= ib && p < ie && locusFlags[i] == 0 && !windowReads.empty()) activity[i] = 1.0;
    depth[i] = uint32_t(tallies[i].depth);
  }
  // Per-position lines of the screen, for positions of a dbgloc region
  // with level bit 0x40 that have tumour bases.
  if (regionDebugLevel(sh.contig, start, stop) & 0x40) {
    std::lock_guard<std::recursive_mutex> lock(debugOutputMutex());
    for (size_t i = 0; i < n; ++i) {
      const uint32_t p = start + uint32_t(i);
      if (p < ib || p >= ie || !(regionDebugLevel(sh.contig, p, p + 1) & 0x40)) continue;
      // The flags are checked in the order the tests ran, so a locus prints its lines up to the
      // test that refused it.
      if (locusFlags[i] & (LOCUS_NOT_ACGT | LOCUS_LOW_FRACTION | LOCUS_NO_TUMOR_BASES)) continue;
      const LocusTally& t = tallies[i];
      print_message("At locus %s:%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f\n", sh.contig, int(p) + 1, t.tumorFrac,
                    t.tumorAltLL, t.tumorRefLL, t.tumorLOD);
      if (locusFlags[i] & LOCUS_LOW_TUMOR_LOD) continue;
      print_message("At locus %s:%d nonRefInNormal=%d normalLOD=%.6f - %.6f=%.6f\n", sh.contig, int(p) + 1,
                    t.normalAlt, t.normalRefLL, t.normalHetLL, t.normalLOD);
      if (locusFlags[i] & LOCUS_NORMAL_EVIDENCE) continue;
      print_message(t.marks & 1 ? "Locus %s:%d is active after check normal.\n"
                                : "Locus %s:%d is active without normal.\n",
                    sh.contig, int(p) + 1);
    }
  }
  PROFILE_SCOPE(timer, "tracker");
  // The extensions are all zero, so the screen itself asks for no widening around an active
  // position.
  activityMap.add(start, stop, activity.data(), extension.data());
  depthTracker.update(start, stop, depth.data());
}

// Takes the regions the activity map can already settle and processes them in order. It runs after
// every window, and once more from finish for what remained open.
void SomaticAssemblyCaller::Engine::cutActiveRegions() {
  PROFILE_SCOPE(timer, "region");
  const Shard& sh = context->shard;
  const uint32_t ib = sh.range ? sh.range->begin : 0, ie = sh.range ? sh.range->end : UINT32_MAX;
  uint32_t b = 0, e = 0;
  while (activityMap.nextActiveRegion(&b, &e, kMinRegion, kMaxRegion)) {
    const uint32_t from = std::max(b, ib), to = std::min(e, ie);
    // A region wholly outside the interval leaves from >= to and is skipped; otherwise no piece is
    // longer than kMaxRegion, and the last one may be shorter.
    for (uint32_t p = from; p < to; p += kMaxRegion) processRegion(p, std::min(to, p + kMaxRegion));
  }
  // Reads that end before the unsettled activity less the padding are no
  // longer needed.
  const uint32_t keep = e > kRegionPadding ? e - kRegionPadding : 0;
  // The maximum lets the span begin only move forward; if no region end was reported, e is 0 and
  // nothing changes.
  span_begin = std::max(span_begin, keep);
}
