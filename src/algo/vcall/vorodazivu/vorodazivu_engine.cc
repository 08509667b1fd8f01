/*
 * Turns reads into per-position activity for one shard at a time and passes it on to region
 * cutting. begin() derives the read span from the shard, process() computes activity for
 * successive stretches of that span and then cuts regions, and finish() closes the activity map
 * and flushes what is pending. computeActivity() does the numeric work in member buffers that it
 * resets on entry, so one engine can handle only one stretch at a time. Its results go to the
 * activity map and the depth tracker, which receive the same stretches in the same order.
 */
#include "algo/vcall/vorodazivu/vorodazivu_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "algo/assembly/assembly_result.h"
#include "algo/assembly/readthreading/read_threading_assembler.h"
#include "algo/assembly/trimmer.h"
#include "base/logging.h"
#include "base/profile.h"
#include "readdata/bam/bam_format.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"
#include "readdata/reference/contig.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

// Unmapped, secondary, QC-failed, duplicate reads and reads without a
// mapping quality (255).
constexpr uint32_t kReadMask = 0x40704;

// A read without a read group, or with an index outside the sample list, counts for sample 0, so
// the result can index the per-sample arrays.
int sampleOf(const Read* r, size_t samples) {
  const int s = r->readGroup ? r->readGroup->sampleIndex : 0;
  return s >= 0 && size_t(s) < samples ? s : 0;
}

}  // namespace

void activitySpan(const Read& r, uint32_t start, uint32_t end, uint32_t& from, uint32_t& to) {
  int64_t b = std::max<int64_t>(start, r.pos), e = std::min<int64_t>(end, r.end);
  // Negative insert sizes count as short too: only the strand decides
  // which end of the read can run past the fragment.
  if (isFRPair(r) && r.insertSize <= 100) {
    // A reverse read is cut at its mate's start, which changes nothing when the mate starts at or
    // before it. That is why ordinary pairs with large negative insert sizes pass through here
    // unharmed.
    if (r.flag & kBamFlagReverse) {
      if (int64_t(r.end) > int64_t(r.matePos) + 1) b = std::max<int64_t>(b, r.matePos);
    } else if (int64_t(r.matePos) + r.insertSize >= r.pos) {
      // With a forward read over [1000, 1100), its mate at 1000 and an insert size of 80, the end
      // becomes 1080 and the last 20 positions are dropped.
      e = std::min<int64_t>(e, int64_t(r.pos) + std::abs(int64_t(r.insertSize)));
    }
  }
  from = uint32_t(std::max<int64_t>(b, 0));
  to = uint32_t(std::max<int64_t>(e, 0));
}

// ---- Engine ----

Vorodazivu::Engine::Engine(EngineContext* ctx, Vorodazivu* vzAlgo)
    : VariantCallAlgo::Engine(ctx, vzAlgo), Vorodazivu::Param(vzAlgo->param), assemblies(ctx->pool) {
  sampleGenotypes.resize(header->samples.size());
}

Vorodazivu::Engine::~Engine() {
  // Tasks are left only when a failure unwinds the walker: their results
  // are of no use, but the assemblies still running use them.
  for (const auto& t : tasks) t->cancelled.store(true);
  assemblies.wait();
}

// Zero without a contig, which makes fetchReference() return 0 and computeActivity() stop before
// it touches any buffer.
uint32_t Vorodazivu::Engine::contigLength() const { return context->contig ? context->contig->length : 0; }

GenomeLoc Vorodazivu::Engine::loc(uint32_t b, uint32_t e) const {
  GenomeLoc l;
  l.start = int32_t(b);
  l.end = int32_t(e);
  l.contigName = context->shard.contig;
  return l;
}

void Vorodazivu::Engine::begin() {
  VariantCallAlgo::Engine::begin();
  const Shard& sh = context->shard;
  activity.reset(sh.range ? sh.range->begin : sh.begin);
  const uint32_t c = std::max<uint32_t>(activity.maxExtension(), kPadding);
  readStart = sh.begin > c ? sh.begin - c : 0;
  // The sum is taken in 64 bits so that a shard end near the 32-bit limit cannot wrap before it is
  // capped at the contig's length.
  readEnd = std::min<uint64_t>(contigLength(), uint64_t(sh.end) + c + 600);
  span_begin = readStart;
  // The first gap's padded cell may begin before that.
  if (emitMode == EMIT_GVCF) span_begin = std::min(span_begin, paddedCellBegin(sh.begin));
  span_end = readEnd;
  lastPieceBegin = coveredEnd = sh.begin;
  readsFilledTo = 0;
  depthTracker.reset(readStart, uint32_t(resample_read_len));
}

// Activity trails the window by kPadding: window [10400, 10900) computes [10300, 10800). The first
// window adds the lead-in from readStart and the last one the tail up to readEnd, so adjoining
// windows cover the span without gap or overlap. readStart never lies past a2, because begin()
// steps back by at least kPadding.
void Vorodazivu::Engine::process(uint32_t a, uint32_t b) {
  const Shard& sh = context->shard;
  const uint32_t a2 = a > kPadding ? a - kPadding : 0, b2 = b > kPadding ? b - kPadding : 0;
  // The walker has read up to the window's end, and for the last window
  // of the shard up to the end of the span.
  readsFilledTo = b == sh.end ? UINT32_MAX : b;
  if (a == sh.begin && readStart < a2) computeActivity(readStart, a2);
  if (a2 < b2) computeActivity(a2, b2);
  if (b == sh.end && b2 < readEnd) computeActivity(b2, readEnd);
  cutRegions(false);
}

Algo::Result* Vorodazivu::Engine::finish() {
  const Shard& sh = context->shard;
  // The map is closed before the final cut, and the read limit is lifted so that no pending task
  // is held back for reads still to come.
  activity.closeAt(sh.range ? sh.range->end : sh.end);
  readsFilledTo = UINT32_MAX;
  cutRegions(true);
  return VariantCallAlgo::Engine::finish();
}

int Vorodazivu::Engine::fetchReference(uint32_t start, uint32_t end, std::vector<char>& out) {
  end = std::min(end, contigLength());
  if (start >= end) {
    out.clear();
    return 0;
  }
  out.resize(end - start);
  PROFILE_SCOPE(timer, "fetch_ref");
  const int n = context->reference->fetch(context->shard.contig, start, end, out.data());
  // A short or failed read would feed garbage to every model downstream.
  if (n != int(end - start))
    throw std::runtime_error(algo->name + ": cannot read the reference bases of " +
                             context->shard.contig + ":" + std::to_string(start + 1) + "-" +
                             std::to_string(end) + " from " + context->reference->getPath());
  return n;
}

void Vorodazivu::Engine::fetchReads(uint32_t start, uint32_t end, std::vector<Read*>& out) {
  out.clear();
  if (!context->cache || start >= end) return;
  PROFILE_SCOPE(timer, "fetch");
  std::vector<Read*> all;
  fetchEvidenceReads(start, end, kReadMask, all);
  for (Read* r : all)
    if (r->mapq >= min_map_qual) out.push_back(r);
}

void Vorodazivu::Engine::computeActivity(uint32_t start, uint32_t end) {
  if (start >= end) return;
  const int len = fetchReference(start, end, refBases);
  if (len < 1) return;
  // The stretch ends at f, not end, when the contig stops earlier; the buffers hold only n
  // positions.
  const uint32_t f = start + uint32_t(len);
  const size_t n = size_t(len);
  const int P = vz()->activityPloidy();
  const size_t samples = sampleGenotypes.size();
  // Laid out by sample, then position, then genotype. With 500 positions and P = 2, sample 1 at
  // position 10 starts at (500 + 10) * 3 = 1530.
  sampleLikelihoods.assign(samples * n * size_t(P + 1), 0.0);
  depth.assign(n, 0);
  extension.assign(n, 0);
  activityValues.assign(n, 0.0);
  std::vector<Read*> reads;
  {
    PROFILE_SCOPE(timer, "fetch");
    fetchEvidenceReads(start, f, kReadMask, reads);
  }
  const double* const rows = vz()->activityRow(0);  // row q at rows + q * stride
  const size_t stride = size_t(P + 1);
  for (Read* r : reads) {
    if (r->mapq < min_map_qual) continue;
    double* lk = sampleLikelihoods.data() + size_t(sampleOf(r, samples)) * n * size_t(P + 1);
    uint32_t rb = 0, re = 0;
    activitySpan(*r, start, f, rb, re);
    if (rb >= re) continue;
    // Depth counts the whole span, including positions whose base is later skipped for low
    // quality.
    for (uint32_t p = rb; p < re; ++p) ++depth[p - start];
    int L = 0, T = 0;
    r->countClippedQuals(L, T, 29);
    const char* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    ReadBlockIter it;
    r->initBlocks(it, rb, re, 5);
    // Adds one observation to all P + 1 genotypes. A non-reference one reads the row backwards, so
    // for P = 2 it adds row[2], row[1], row[0].
    auto observe = [&](uint32_t p, int q, bool ref, bool clipEdge) {
      const double* row = rows + size_t(q) * stride;
      double* at = lk + size_t(p - start) * stride;
      if (P == 2) {
        // The diploid rows, written out: this is the walker's busiest loop.
        at[0] += ref ? row[0] : row[2];
        at[1] += row[1];
        at[2] += ref ? row[2] : row[0];
      } else {
        for (int k = 0; k <= P; ++k) at[k] += ref ? row[k] : row[P - k];
      }
      if (ref) return;
      // The top bit marks a position with non-reference evidence; the low 31 bits remain the
      // depth. Only marked positions are genotyped below.
      depth[p - start] |= 0x80000000u;
      if (clipEdge) {
        const int c = ++extension[p - start];
        // Running mean of L + T over the clip-edge observations: 10 and then 20 give 10, then 10 +
        // (20 - 10) / 2 = 15.
        activityValues[p - start] += (double(L + T) - activityValues[p - start]) / c;
      }
    };
    while (r->nextBlock(it)) {
      if (it.kind == 4) {
        // These positions count as non-reference at a fixed quality of 30, which passes the same q
        // > min_base_qual test as real bases only while the minimum is at most 29.
        if (min_base_qual <= 29)
          for (int32_t p = it.refBegin; p < it.refEnd; ++p) observe(uint32_t(p), 30, false, false);
        continue;
      }
      if (it.kind != 1) continue;
      const bool indelBefore = it.kindBefore == 2 || it.kindBefore == 4 || it.kindBefore == 16;
      const bool indelAfter = it.kindAfter == 2 || it.kindAfter == 4 || it.kindAfter == 16;
      auto visit = [&](int32_t p) {
        const int32_t o = it.readBegin + (p - it.refBegin);
        const int q = quals[o];
        if (q <= min_base_qual) return;
        const bool first = p == it.refBegin, last = p + 1 == it.refEnd;
        // An end base beside such a neighbour counts as non-reference even when it equals the
        // reference, so the event leaves evidence on an aligned position.
        const bool edge = (first && indelBefore) || (last && indelAfter);
        const bool match = bases[o] == refBases[size_t(p) - start] && !edge;
        const bool clipEdge = (first && it.kindBefore == 16) || (last && it.kindAfter == 16);
        observe(uint32_t(p), q, match, clipEdge);
      };
      // The block's two ends see its neighbours; the bases between are
      // plain matches or mismatches.
      if (it.refBegin >= it.refEnd) continue;
      visit(it.refBegin);
      // Both pointers are shifted so that a reference position indexes them directly.
      const char* const readAt = bases + (it.readBegin - it.refBegin);
      const uint8_t* const qualAt = quals + (it.readBegin - it.refBegin);
      for (int32_t p = it.refBegin + 1; p + 1 < it.refEnd; ++p) {
        const int q = qualAt[p];
        if (q <= min_base_qual) continue;
        const bool match = readAt[p] == refBases[size_t(p) - start];
        if (P == 2 && match) {  // observe() of a diploid match, inline
          const double* row = rows + size_t(q) * 3;
          double* at = lk + size_t(p - start) * 3;
          at[0] += row[0];
          at[1] += row[1];
          at[2] += row[2];
        } else {
          observe(uint32_t(p), q, match, false);
        }
      }
      // A block of one base was already visited as both first and last; the test keeps it from
      // counting twice.
      if (it.refEnd - 1 > it.refBegin) visit(it.refEnd - 1);
    }
  }
  // Depth outside the traversal interval does not count.
  const Shard& sh = context->shard;
  const uint32_t ib = sh.range ? sh.range->begin : 0, ie = sh.range ? sh.range->end : UINT32_MAX;
  // Zeroing also clears the top-bit mark, so positions outside the interval are not genotyped.
  for (uint32_t p = start; p < f; ++p)
    if (p < ib || p >= ie) depth[p - start] = 0;

  // Until now these two buffers held the clip-edge means and counts. They are copied out and
  // zeroed before taking their final meaning, so a position without a call stays at activity 0.
  std::vector<double> means(activityValues);
  std::fill(activityValues.begin(), activityValues.end(), 0.0);
  std::vector<int> clipCounts(extension);
  std::fill(extension.begin(), extension.end(), 0);
  if (!reads.empty()) {
    PROFILE_SCOPE(timer, "active");
    for (size_t i = 0; i < n; ++i) {
      if (!(depth[i] & 0x80000000u)) continue;
      depth[i] &= 0x7fffffffu;
      bool any = false;
      for (size_t s = 0; s < samples; ++s) {
        const double* l = sampleLikelihoods.data() + (s * n + i) * size_t(P + 1);
        GenotypeLikelihoods& g = sampleGenotypes[s];
        g.sample = int(s);
        g.ploidy = P;
        g.likelihoods.clear();
        // A zero sum is taken as no observation: the sample keeps an empty likelihood list, and a
        // position where this holds for all samples is skipped.
        if (l[0] == 0) continue;
        any = true;
        const double best = *std::max_element(l, l + P + 1);
        // The best genotype becomes 0 and the others are rounded to steps of 0.1: a difference of
        // -1.234 becomes -1.2.
        for (int k = 0; k <= P; ++k) g.likelihoods.push_back(std::round((l[k] - best) * -10) * -0.1);
      }
      if (!any) continue;
      std::vector<Allele> alts = altAlleles;
      double qual = 0;
      const int r = calcVariantQual(alts, sampleGenotypes, &qual, EMIT_VARIANT, true,
                                    std::min(callConf, 4.0), std::min(emitConf, 4.0));
      if (r > 0) {
        // A quality of 10 gives activity 0.9, and 20 gives 0.99.
        activityValues[i] = 1 - std::pow(10.0, -qual / 10);
        extension[i] = clipCounts[i] > 0 && means[i] > 6 ? int(means[i]) : 0;
      }
    }
    for (size_t i = 0; i < n; ++i) depth[i] &= 0x7fffffffu;
  }
  if (given) {
    std::vector<const VCFLine*> lines;
    given->advance(readStart, f);
    given->fetch(start, f, lines);
    for (const VCFLine* line : lines) {
      // A line can overlap the stretch yet start outside it; skipping it keeps the index below
      // within the buffers.
      if (line->pos < start || line->pos >= f) continue;
      // A line cut short before FILTER still gets its region, where it is
      // reported as not called.
      const char* filter = line->column(4);
      if (*filter && std::strcmp(filter, ".") && std::strcmp(filter, "PASS")) continue;
      // Runs after the genotyping so that a given site overrides the computed value, even where
      // there are no reads.
      activityValues[line->pos - start] = 1.0;
      extension[line->pos - start] = 0;
    }
  }
  PROFILE_SCOPE(timer, "tracker");
  activity.add(start, f, activityValues.data(), extension.data());
  depthTracker.update(start, f, depth.data());
}
