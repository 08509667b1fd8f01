// Regions of the Vorodazivu engine: cutting active regions into tasks,
// assembling them, calling their sites, reference confidence for the
// stretches between calls, and holding records for phasing.

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "algo/assembly/assembly_result.h"
#include "algo/align/cigar_ops.h"
#include "algo/align/smith_waterman.h"
#include "algo/assembly/featuregraph/feature_graph_assembler.h"
#include "algo/assembly/readthreading/read_threading_assembler.h"
#include "algo/assembly/trimmer.h"
#include "algo/vcall/genotype/genotype_index.h"
#include "algo/vcall/region/phaser.h"
#include "algo/vcall/vorodazivu/vorodazivu_engine.h"
#include "base/coop.h"
#include "base/log_math.h"
#include "base/logging.h"
#include "base/message.h"
#include "base/profile.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/contig.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

Logger logger("Vorodazivu");
constexpr uint32_t kPadding = 100;
constexpr uint32_t kMinRegion = 50;
constexpr uint32_t kMaxRegion = 300;
const std::string kLongAlt =
    "has an ALT longer than an active region (" + std::to_string(kMaxRegion) + " bases)";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

int sampleOf(const Read* r, size_t samples) {
  const int s = r->readGroup ? r->readGroup->sampleIndex : 0;
  return s >= 0 && size_t(s) < samples ? s : 0;
}

// Length of the longest ALT (a REF is bounded by the padded region).
size_t longestAlt(const VCFLine& line) {
  size_t longest = 0;
  for (const char* a = line.column(2);;) {
    const char* comma = std::strchr(a, ',');
    longest = std::max(longest, comma ? size_t(comma - a) : std::strlen(a));
    if (!comma) return longest;
    a = comma + 1;
  }
}

bool plainBases(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::strchr("ACGTNacgtn", c)) return false;
  return true;
}

}  // namespace

// ---- tasks ----

void Vorodazivu::Engine::cutRegions(bool flush) {
  PROFILE_SCOPE(timer, "region");
  const Shard& sh = context->shard;
  uint32_t s = 0, e = 0;
  while (activity.nextActiveRegion(&s, &e, kMinRegion, kMaxRegion)) {
    const uint32_t ib = sh.range ? sh.range->begin : 0, ie = sh.range ? sh.range->end : UINT32_MAX;
    const uint32_t b = std::max(s, ib), en = std::min(e, ie);
    for (uint32_t p = b; p < en; p += kMaxRegion) makeTask(p, std::min(en, p + kMaxRegion));
  }
  if (emitMode == EMIT_GVCF && coveredEnd < e && coveredEnd < sh.end) {
    const uint32_t gapEnd = std::min(e, sh.end);
    auto gap = std::make_unique<AssemblyTask>();
    gap->gap = loc(coveredEnd, gapEnd);
    gap->region = loc(gapEnd, gapEnd);
    gap->padded = gap->region;
    gap->param = this;
    tasks.push_back(std::move(gap));
    lastPieceBegin = coveredEnd = gapEnd;
  }
  // Evaluate, in order, every task whose assembly is done.
  while (!tasks.empty() && (!tasks.front()->future.valid() ||
                            tasks.front()->future.wait_for(std::chrono::seconds(0)) == std::future_status::ready))
    finishFirstTask();
  // Bound the pending tasks; while waiting, run queued pool work here.
  thread_coop* pool = context->pool;
  const size_t limit = flush ? 0
                       : assemble_qlen >= 0 ? size_t(assemble_qlen)
                                            : 2 * (pool ? pool->thread_count() : 1);
  while (tasks.size() > limit) {
    if (tasks.front()->future.valid() && pool) {
      thread_coop::task_type job;
      while (tasks.front()->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
             pool->dequeue(job, 0))
        thread_coop::run_nested(job);
    }
    finishFirstTask();
  }
}

void Vorodazivu::Engine::finishFirstTask() {
  std::unique_ptr<AssemblyTask> task = std::move(tasks.front());
  tasks.pop_front();
  if (task->future.valid()) task->future.get();  // rethrows a failed assembly
  calcRegion(task.get());
  const uint32_t rs = uint32_t(task->region.end) > kPadding ? uint32_t(task->region.end) - kPadding : 0;
  readStart = std::max(readStart, rs);
  // The cache keeps every read a pending task borrows; its window only
  // moves forward.
  const uint32_t keep =
      tasks.empty() ? readStart : std::min<uint32_t>(readStart, uint32_t(tasks.front()->padded.start));
  span_begin = std::max(span_begin, keep);
}

void Vorodazivu::Engine::makeTask(uint32_t b, uint32_t e) {
  const Shard& sh = context->shard;
  // A piece is made by every shard it overlaps; each shard writes only
  // the records and blocks of its own positions (callHaplotypes), so a
  // piece that straddles a shard edge is never written twice.
  if (e <= sh.begin || b >= sh.end) return;
  if (b < coveredEnd && e <= coveredEnd) return;
  std::unique_ptr<AssemblyTask> task = std::make_unique<AssemblyTask>();
  const uint32_t clen = contigLength();
  task->gap = loc(coveredEnd, std::max(coveredEnd, b));
  task->region = loc(b, e);
  task->padded = loc(b > kPadding ? b - kPadding : 0, std::min(clen, e + kPadding));
  task->gvcf = emitMode == EMIT_GVCF;
  task->param = this;
  task->scoring = this;
  lastPieceBegin = b;
  task->depth = int(depthTracker.minWindowMean(b, e));
  depthTracker.trim(e);

  fetchReference(uint32_t(task->padded.start), uint32_t(task->padded.end), task->refBases);
  fetchReads(uint32_t(task->padded.start), uint32_t(task->padded.end), task->reads);
  {
    PROFILE_SCOPE(timer, "clip_region");
    makeReadClips(uint32_t(task->padded.start), uint32_t(task->padded.end), min_base_qual, task->reads,
                  task->clips, trim_soft_clip != 0);
    linkMateClips(task->clips);
  }
  if (given) {
    std::vector<const VCFLine*> lines;
    given->fetch(b, e, lines);
    bool used = false;
    for (const VCFLine* line : lines) {
      if (line->pos < b || line->pos >= e) continue;
      // A piece over a shard edge is made by both shards; the shard that
      // holds the record warns.
      const bool own = line->pos >= sh.begin && line->pos < sh.end;
      const char* filter = line->column(4);
      if (*filter && std::strcmp(filter, ".") && std::strcmp(filter, "PASS")) continue;
      const GivenFault fault = givenRecordFault(*line);
      if (fault != GivenFault::kNone && own) warnGivenRecord(logger, *line, fault);
      // A site without a callable ALT stays a reference site.
      if (fault != GivenFault::kNone && fault != GivenFault::kNoCallableAlt) continue;
      // The haplotypes of an ALT longer than any active region would grow
      // the assembly and the likelihoods with it.
      if (fault == GivenFault::kNone && longestAlt(*line) > kMaxRegion) {
        if (own) warnGivenRecord(logger, *line, kLongAlt.c_str());
        continue;
      }
      std::string ref = line->column(1);
      std::vector<std::string> alts;
      const std::string altText = line->column(2);
      if (altText != ".") {
        size_t at = 0;
        while (at <= altText.size()) {
          size_t comma = altText.find(',', at);
          if (comma == std::string::npos) comma = altText.size();
          std::string a = altText.substr(at, comma - at);
          at = comma + 1;
          if (plainBases(a)) alts.push_back(a);
        }
      }
      uint32_t p = line->pos;
      if (!plainBases(ref)) continue;
      if (alts.empty()) {
        ref.resize(1);
        if (p + 1 > uint32_t(task->padded.end)) continue;
        task->variants[p].push_back({-1, ref, ""});
        used = true;
        continue;
      }
      // Common suffix, then common prefix, keeping one base in each.
      auto minLen = [&] {
        size_t m = ref.size();
        for (auto& a : alts) m = std::min(m, a.size());
        return m;
      };
      while (minLen() > 1) {
        const char c = ref.back();
        bool all = true;
        for (auto& a : alts) all = all && a.back() == c;
        if (!all) break;
        ref.pop_back();
        for (auto& a : alts) a.pop_back();
      }
      while (minLen() > 1) {
        bool all = true;
        for (auto& a : alts) all = all && a[0] == ref[0];
        if (!all) break;
        ref.erase(0, 1);
        for (auto& a : alts) a.erase(0, 1);
        ++p;
      }
      if (p + ref.size() > uint32_t(task->padded.end)) {
        if (own) warnGivenRecord(logger, *line, "reaches beyond its active region");
        continue;
      }
      bool differs = false;
      for (auto& a : alts) differs = differs || a != ref;
      if (!differs) continue;
      for (auto& a : alts) task->variants[p].push_back({-1, ref, a});
      used = true;
    }
    if (!used) return;
  }
  coveredEnd = std::max(coveredEnd, e);
  thread_coop* pool = context->pool;
  if (assemble_qlen != 0 && pool && pool->thread_count() >= 2) {
    // Bases are decoded on first use; decode them here so that the pool
    // thread and this one never both write them.
    for (Read* r : task->reads) r->getBases();
    task->pairHMM = vz()->pairHMM.get();
    AssemblyTask* t = task.get();
    task->future = assemblies.submit([t] {
      if (!t->cancelled.load()) t->assemble();
    });
  }
  tasks.push_back(std::move(task));
}

// ---- evaluation ----

void Vorodazivu::Engine::calcRegion(AssemblyTask* task) {
  // Inactive stretches are cut on a fixed grid of the contig, so that a
  // position's stretch, and with it the window its reads are clipped to,
  // is the same wherever the gap was split (shard seams, window steps).
  if (emitMode == EMIT_GVCF && task->gap.start < task->gap.end)
    for (uint32_t p = uint32_t(task->gap.start); p < uint32_t(task->gap.end);) {
      const uint32_t cellEnd = (p / kMaxRegion + 1) * kMaxRegion;
      const uint32_t e = std::min(uint32_t(task->gap.end), cellEnd);
      calcInactive(p, e);
      p = e;
    }
  if (task->state == 0) task->assemble();
  if (task->state != 1) throw std::logic_error("task->state == 1");
  task->state = 2;
  if (task->region.start >= task->region.end) return;
  if (!task->haplotypes.empty()) {
    dbsnpLines.clear();
    if (dbsnp) {
      PROFILE_SCOPE(timer, "fetch_db");
      dbsnp->advance(uint32_t(task->trimmed.start), uint32_t(task->trimmed.end));
      dbsnp->fetch(uint32_t(task->trimmed.start), uint32_t(task->trimmed.end), dbsnpLines);
    }
    PROFILE_SCOPE(timer, "calc_region");
    callHaplotypes(task);
  } else if (emitMode == EMIT_GVCF) {
    PROFILE_SCOPE(timer, "calc_inactive");
    refConfidence(uint32_t(task->region.start), uint32_t(task->region.end), task->clips,
                  uint32_t(task->region.end) + kPadding);
  }
}

void Vorodazivu::Engine::calcInactive(uint32_t start, uint32_t end) {
  const Shard& sh = context->shard;
  // The padded window is that of the whole grid cell, not of the part of
  // it that this gap and this shard hold.
  const uint32_t cell = start / kMaxRegion * kMaxRegion;
  const uint32_t ps = cell > kPadding ? cell - kPadding : 0;
  const uint32_t pe = uint32_t(std::min<uint64_t>(contigLength(), uint64_t(cell) + kMaxRegion + kPadding));
  start = std::max(start, sh.begin);
  end = std::min(end, sh.end);
  if (start >= end) return;
  std::vector<Read*> reads;
  fetchReads(ps, pe, reads);
  std::vector<ReadClip> clips;
  {
    PROFILE_SCOPE(timer, "clip_region");
    makeReadClips(ps, pe, min_base_qual, reads, clips, trim_soft_clip != 0);
    linkMateClips(clips);
  }
  const GenomeLoc padded = loc(ps, pe);
  const int debug = regionDebugLevel(padded.contigName, ps, pe);
  std::unique_lock<std::recursive_mutex> debugLock;
  if (debug > 0) {
    debugLock = std::unique_lock<std::recursive_mutex>(debugOutputMutex());
    print_message("@%s:%u-%u %s:%u-%u\n", padded.contigName, start + 1, end, padded.contigName, ps + 1, pe);
    if (debug & 2) dumpReadClips(message_stream(), clips);
  }
  PROFILE_SCOPE(timer, "calc_inactive");
  refConfidence(start, end, clips, pe);
}

namespace {

// out[j] = summed quality of the mismatches between read[ro + j ..] and
// ref[fo + j ..] up to the end of their overlap; j in [0, n).
void sumMismatchQualsFrom(const char* read, const uint8_t* quals, int32_t ro, int32_t readEnd,
                          const char* ref, int32_t fo, int32_t refLen, int32_t n, int32_t* out) {
  const int32_t a = std::min(readEnd - ro, refLen - fo);
  if (a < n) {
    for (int32_t j = std::max(a, 0); j < n; ++j) out[j] = 0;
    n = std::max(a, 0);
  }
  int32_t sum = 0;
  for (int32_t j = n; j < a; ++j)
    if (read[ro + j] != ref[fo + j]) sum += quals[ro + j];
  for (int32_t j = n - 1; j >= 0; --j) {
    if (read[ro + j] != ref[fo + j]) sum += quals[ro + j];
    out[j] = sum;
  }
}

}  // namespace

void markIndelInformative(const char* read, const uint8_t* quals, int32_t ro, int32_t readEnd, const char* ref,
                          int32_t fo, int32_t refLen, int32_t n, std::vector<int32_t>& out) {
  out.assign(size_t(2 * std::max(n, 0)), 0);
  const int32_t a = std::min(readEnd - ro, refLen - fo);
  if (a < 11) {
    std::fill(out.begin(), out.begin() + n, -1);
    return;
  }
  int32_t m = n;
  if (a - 10 < m) {
    std::fill(out.begin() + (a - 10), out.begin() + n, -1);
    m = a - 10;
  }
  int32_t* base = out.data();
  int32_t* shifted = out.data() + n;
  sumMismatchQualsFrom(read, quals, ro, readEnd, ref, fo, refLen, m, base);
  for (int32_t d = 1; d <= 10; ++d)
    for (int kind = 0; kind < 2; ++kind) {
      sumMismatchQualsFrom(read, quals, ro + (kind == 0 ? d : 0), readEnd, ref, fo + (kind == 1 ? d : 0), refLen,
                           m, shifted);
      for (int32_t j = 0; j < m; ++j)
        if (base[j] >= 0 && base[j] >= shifted[j]) base[j] = -1;
    }
}

void Vorodazivu::Engine::refConfidence(uint32_t start, uint32_t end, const std::vector<ReadClip>& clips,
                                       uint32_t windowEnd) {
  const Shard& sh = context->shard;
  start = std::max(start, sh.begin);
  end = std::min({end, sh.end, contigLength()});
  if (start >= end) return;
  // The window reaches past the stretch: indel evidence looks ahead.
  std::vector<char> window;
  fetchReference(start, std::max(end, std::min(contigLength(), windowEnd)), window);
  const int32_t windowLen = int32_t(window.size());
  const int P = ploidy;
  const size_t n = end - start;
  refLikelihoods.assign(n * size_t(P + 1), 0.0);
  refDepth.assign(n, 0);
  std::vector<int> informative(n, 0);
  std::vector<uint8_t> qualBuffer;
  std::vector<int32_t> marks;
  const double* row30 = vz()->refModelRow(30);
  for (const ReadClip& c : clips) {
    Read* r = c.read;
    if (c.readEnd - c.readStart < 10 || r->mapq < min_map_qual || (r->flagWord() & READ_FLAG_BAD_MATE)) continue;
    const uint32_t s = std::max(start, c.refStart), e = std::min(end, c.refEnd);
    if (s >= e) continue;
    const char* rb = r->getBases();
    qualBuffer.resize(size_t(r->length) + 1);
    const uint8_t* cq = c.getQuals(qualBuffer.data());  // qualities from c.readStart
    // Qualities indexed by read offset.
    std::vector<uint8_t> q(size_t(r->length), 0);
    for (int32_t o = c.readStart; o < c.readEnd; ++o) q[size_t(o)] = cq[o - c.readStart];
    // One ungapped run of the read over [i0, i0 + len) from read offset o0;
    // its first (last) position is next to an indel when indelBefore
    // (indelAfter).
    auto addRun = [&](int32_t i0, int32_t o0, int32_t len, bool indelBefore, bool indelAfter) {
      if (o0 < c.readStart) {
        i0 += c.readStart - o0;
        len -= c.readStart - o0;
        o0 = c.readStart;
      }
      len = std::min(len, c.readEnd - o0);
      if (len <= 0) return;
      markIndelInformative(rb, q.data(), o0, c.readEnd, window.data(), i0 - int32_t(start), windowLen, len, marks);
      for (int32_t t = 0; t < len; ++t) {
        const size_t x = size_t(i0 + t) - start;
        const bool last = t == len - 1;
        if (marks[size_t(t)] >= 0 && !(last && indelAfter)) ++informative[x];
        const int qual = q[size_t(o0 + t)];
        if (qual <= 6) continue;
        const bool nonRef = rb[o0 + t] != window[x] || (t == 0 && indelBefore) || (last && indelAfter);
        const double* row = vz()->refModelRow(qual);
        double* at = refLikelihoods.data() + x * size_t(P + 1);
        for (int k = 0; k <= P; ++k) at[k] += nonRef ? row[P - k] : row[k];
        ++refDepth[x];
      }
    };
    // Soft-clipped bases inside the clip are read bases like any other,
    // placed where they would align without a gap.
    const uint32_t alignStart = uint32_t(r->pos), alignEnd = uint32_t(r->end);
    if (e < alignStart) {
      addRun(int32_t(s), c.readStart + int32_t(s - c.refStart), int32_t(e - s), false, false);
      continue;
    }
    if (s > alignEnd) {
      addRun(int32_t(s), int32_t(s) + c.readEnd - int32_t(c.refEnd), int32_t(e - s), false, false);
      continue;
    }
    ReadBlockIter it;
    r->initBlocks(it, s, e, 21);
    while (r->nextBlock(it)) {
      if (it.kind == 4) {
        for (int32_t p = it.refBegin; p < it.refEnd; ++p) {
          double* at = refLikelihoods.data() + size_t(p - int32_t(start)) * size_t(P + 1);
          for (int k = 0; k <= P; ++k) at[k] += row30[P - k];
          ++refDepth[size_t(p) - start];
        }
        continue;
      }
      if (it.kind == 16) {
        if (it.readBegin == 0 && uint32_t(it.refBegin) == alignStart && s < alignStart)
          addRun(int32_t(s), c.readStart + int32_t(s - c.refStart), int32_t(alignStart - s), false, false);
        else if (uint32_t(it.refBegin) == alignEnd && e > alignEnd)
          addRun(int32_t(alignEnd), c.readEnd - int32_t(c.refEnd - alignEnd), int32_t(e - alignEnd), false, false);
        continue;
      }
      if (it.kind != 1) continue;
      // The run of this block that lies inside the clip.
      int32_t i0 = it.refBegin, o0 = it.readBegin;
      if (o0 < c.readStart) {
        i0 += c.readStart - o0;
        o0 = c.readStart;
      }
      const int32_t i1 = std::min<int32_t>(it.refEnd, i0 + (c.readEnd - o0));
      if (i0 >= i1) continue;
      const bool indelBefore = (it.kindBefore == 2 || it.kindBefore == 4) && uint32_t(i0) != c.refStart;
      const bool indelAfter = (it.kindAfter == 2 || it.kindAfter == 4) && uint32_t(i1) != c.refEnd;
      addRun(i0, o0, i1 - i0, indelBefore, indelAfter);
    }
  }
  // A confident reference call is worth no more than the reads that could
  // have shown a small indel there.
  const double* indel = vz()->refModelIndelRow();
  for (size_t x = 0; x < n; ++x) {
    double* at = refLikelihoods.data() + x * size_t(P + 1);
    if (at[0] == 0) continue;
    double o = std::numeric_limits<double>::infinity();
    for (int k = 1; k <= P; ++k) {
      at[k] = std::min(at[k], at[0]);
      o = std::min(o, at[0] - at[k]);
    }
    const int cnt = std::min(informative[x], 40);
    if (o > cnt * (indel[0] - indel[1]))
      for (int k = 0; k <= P; ++k) at[k] = cnt * indel[k];
  }
  addRefConfidence(start, end, window.data(), refDepth.data(), refLikelihoods.data(), P);
}

namespace {

// An ALT of a site: its bases extended with reference bases to the site's
// longest REF, how many of them are such reference bases, and the
// haplotypes that carry it.
struct SiteAllele {
  std::string bases;
  int refSuffix = 0;
  std::vector<int> haplotypes;
  bool given = false;
};

// The reference base at 0-based `p`, from the task's padded region; 'N'
// outside it.
char refBaseAt(const AssemblyTask& task, int64_t p) {
  const int32_t padStart = task.padded.start;
  const int64_t i = p - padStart;
  return i >= 0 && size_t(i) < task.refBases.size() ? task.refBases[size_t(i)] : 'N';
}

// The candidate sites of a region: the given alleles, then every event of
// each other haplotype against the reference one (with given alleles, only
// events at their positions). Events outside their haplotype or with bases
// other than ACGT are left out.
VarMap candidateSites(const AssemblyTask& task, int refIndex, bool given) {
  const std::vector<std::unique_ptr<Haplotype>>& haps = task.haplotypes;
  const Haplotype& refHap = *haps[size_t(refIndex)];
  VarMap vars = task.variants;
  PROFILE_SCOPE(timer, "build_variants");
  std::vector<HaplotypeEvent> events;
  auto plain = [](const std::string& t) { return t.find_first_not_of("ACGT") == std::string::npos; };
  for (int h = 0; h < int(haps.size()); ++h) {
    if (h == refIndex) continue;
    events.clear();
    haps[size_t(h)]->computeEvents(refHap, events);
    const Haplotype& hp = *haps[size_t(h)];
    int32_t lastStart = -1;
    int32_t lastOffset = 0;
    for (const HaplotypeEvent& ev : events) {
      if (given && !vars.count(uint32_t(ev.start))) continue;
      if (ev.offset < 0 || uint64_t(ev.offset) + uint64_t(ev.length) > hp.len) continue;
      std::string ref;
      for (int32_t p = ev.start; p < (ev.type == HaplotypeEvent::INSERTION ? ev.start + 1 : ev.end); ++p)
        ref += refBaseAt(task, p);
      std::string alt(hp.bases + ev.offset, size_t(ev.length));
      if (!plain(ref) || !plain(alt)) continue;
      if (ev.start == lastStart) {
        // Two events of one haplotype at one position (a substitution
        // and an indel) make one entry spanning both.
        VarEntry& last = vars[uint32_t(ev.start)].back();
        const size_t refLen = std::max(last.ref.size(), ref.size());
        const size_t altLen = std::max(last.alt.size(), alt.size());
        last.ref.clear();
        for (size_t k = 0; k < refLen; ++k) last.ref += refBaseAt(task, int64_t(ev.start) + int64_t(k));
        if (uint64_t(lastOffset) + altLen <= hp.len) last.alt.assign(hp.bases + lastOffset, altLen);
        continue;
      }
      vars[uint32_t(ev.start)].push_back({h, ref, alt, ev.type != HaplotypeEvent::SNP});
      lastStart = ev.start;
      lastOffset = ev.offset;
    }
  }
  return vars;
}

// Debug dump of the haplotypes and of every scored read: its realigned
// CIGAR and its scores against the haplotypes.
void dumpReadHaplotypeScores(const std::vector<std::unique_ptr<Haplotype>>& haps,
                             const std::vector<ReadClip>& realigned, const std::vector<double>& readHap) {
  const size_t H = haps.size();
  for (const auto& h : haps) {
    const Haplotype& hp = *h;
    print_message("%s\t%d\t%lu\t%s\t%.*s\n", hp.isRef ? "REF" : "HAP", hp.loc.start + 1,
                 static_cast<unsigned long>(hp.len), hp.cigar.toString().c_str(), int(hp.len), hp.bases);
  }
  std::string cigar;
  for (size_t l = 0; l < realigned.size(); ++l) {
    const double* row = readHap.data() + l * H;
    if (std::isnan(row[0])) continue;
    const ReadClip& c = realigned[l];
    c.read->getCigarString(cigar);
    print_message("%s\t%u\t%d\t%s", c.read->name, c.refStart + 1, c.readEnd - c.readStart, cigar.c_str());
    for (size_t h = 0; h < H; ++h) print_message("\t%f", row[h]);
    print_message("\n");
  }
}

}  // namespace

// One candidate site of a region on its way to a record.
struct RegionSite {
  uint32_t pos = 0;
  size_t refLen = 0;                // the longest REF among the site's entries
  std::vector<SiteAllele> alleles;  // the ALTs
  std::vector<int> refHaps;         // the haplotypes that carry none of them
  bool allSnp = true;
  size_t A = 0;  // the ALTs and, in gvcf mode, <NON_REF>
  // Per read A + 1 log10 likelihoods: REF, the ALTs, <NON_REF>. NaN first:
  // the read does not count at this site.
  std::vector<double> readAllele;
  std::vector<GenotypeLikelihoods> genotypes;  // per sample, in VCF order
};

// What the sites of one region share while they are written: the position
// the reference blocks go on from, the allele texts the records point
// into, and the phaser when the region is phased.
struct RegionOutput {
  uint32_t refconfPos = 0;
  std::deque<std::string> siteText;
  std::unique_ptr<Phaser> phaser;
};

namespace {

// The site's alleles from its entries at `p`. False when none gives it a
// REF (with given alleles only the given entries do).
bool collectSiteAlleles(const AssemblyTask& task, uint32_t p, const std::vector<VarEntry>& entries,
                        int H, bool given, bool gvcf, RegionSite& site) {
  size_t m = 0;
  for (const VarEntry& v : entries)
    if (!given || v.haplotype < 0) m = std::max(m, v.ref.size());
  if (m == 0) return false;
  site.pos = p;
  site.refLen = m;
  std::vector<SiteAllele>& alleles = site.alleles;
  std::vector<bool> used(size_t(H), false);
  for (const VarEntry& v : entries) {
    if (v.alt.empty()) continue;
    if (v.haplotype >= 0) {
      used[size_t(v.haplotype)] = true;
      if (given && v.ref.size() > m) continue;
    }
    SiteAllele a;
    a.bases = v.alt;
    if (v.indel) a.bases[0] = refBaseAt(task, int64_t(p));
    for (size_t k = v.ref.size(); k < m; ++k) a.bases += refBaseAt(task, int64_t(p) + int64_t(k));
    a.refSuffix = int(m - v.ref.size());
    auto found = std::find_if(alleles.begin(), alleles.end(), [&](const SiteAllele& x) { return x.bases == a.bases; });
    if (found == alleles.end()) {
      if (given && v.haplotype >= 0) continue;
      a.given = v.haplotype < 0;
      if (v.haplotype >= 0) a.haplotypes.push_back(v.haplotype);
      alleles.push_back(a);
    } else if (v.haplotype >= 0) {
      found->haplotypes.push_back(v.haplotype);
    }
    site.allSnp = site.allSnp && v.ref.size() == 1 && v.alt.size() == 1;
  }
  for (int h = 0; h < H; ++h)
    if (!used[size_t(h)]) site.refHaps.push_back(h);
  site.A = alleles.size() + (gvcf ? 1 : 0);
  return true;
}

// Read-by-allele likelihoods: for a read whose clip, widened by its
// clipped ends and 2 bases, reaches the site, each allele gets the best
// score of the haplotypes carrying it; <NON_REF> gets the second best of
// those scores (minus infinity with one allele).
void readAlleleLikelihoods(RegionSite& site, const std::vector<ReadClip>& clips, const std::vector<double>& readHap,
                           int H, bool gvcf) {
  const size_t R = clips.size(), A = site.A;
  const int64_t p = site.pos, m = int64_t(site.refLen);
  site.readAllele.assign(R * (A + 1), kNaN);
  for (size_t l = 0; l < R; ++l) {
    const double* row = readHap.data() + l * size_t(H);
    if (std::isnan(row[0])) continue;
    const ReadClip& c = clips[l];
    const int64_t us = int64_t(c.refStart) - c.readStart - 2;
    const int64_t ue = int64_t(c.refEnd) + (c.read->length - c.readEnd) + 2;
    if (ue <= p || us >= p + m) continue;
    double* out = site.readAllele.data() + l * (A + 1);
    auto best = [&](const std::vector<int>& list) {
      double b = kMinusInf;
      for (int h : list) b = std::max(b, row[h]);
      return b;
    };
    out[0] = best(site.refHaps);
    for (size_t k = 0; k < site.alleles.size(); ++k) out[k + 1] = best(site.alleles[k].haplotypes);
    if (gvcf) {
      double first = kMinusInf, second = kMinusInf;
      for (size_t k = 0; k < A; ++k) {
        if (out[k] >= first) {
          second = first;
          first = out[k];
        } else if (out[k] > second) {
          second = out[k];
        }
      }
      out[A] = A > 1 ? second : kMinusInf;
    }
  }
}

// Keeps the maxAlts ALTs best supported by the reads (the earlier one on a
// tie), with their likelihood columns; <NON_REF> is not one of them and
// always stays. Nothing to do when maxAlts is 0 or not below the count.
void keepBestAlleles(RegionSite& site, size_t R, int maxAlts, bool gvcf) {
  std::vector<SiteAllele>& alleles = site.alleles;
  if (maxAlts <= 0 || size_t(maxAlts) >= alleles.size()) return;
  const size_t A = site.A;
  const std::vector<double>& mat = site.readAllele;
  std::vector<double> totals(alleles.size(), 0.0);
  for (size_t l = 0; l < R; ++l) {
    const double* L = mat.data() + l * (A + 1);
    if (std::isnan(L[0])) continue;
    for (size_t k = 0; k < alleles.size(); ++k) totals[k] += L[k + 1];
  }
  std::vector<size_t> order(alleles.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return totals[x] > totals[y]; });
  std::vector<bool> chosen(alleles.size(), false);
  for (size_t i = 0; i < size_t(maxAlts); ++i) chosen[order[i]] = true;
  std::vector<size_t> keep = {0};
  std::vector<SiteAllele> kept;
  for (size_t k = 0; k < alleles.size(); ++k)
    if (chosen[k]) {
      keep.push_back(k + 1);
      kept.push_back(alleles[k]);
    }
  if (gvcf) keep.push_back(A);
  const size_t A2 = keep.size() - 1;
  std::vector<double> m2(R * (A2 + 1), kNaN);
  for (size_t l = 0; l < R; ++l)
    for (size_t i = 0; i < keep.size(); ++i) m2[l * (A2 + 1) + i] = mat[l * (A + 1) + keep[i]];
  alleles.swap(kept);
  site.readAllele.swap(m2);
  site.A = A2;
}

// Genotype likelihoods per sample in VCF order from the read-by-allele
// likelihoods, as phred-rounded log10 values relative to the best genotype;
// a sample without a read at the site gets none.
void genotypeLikelihoods(RegionSite& site, const std::vector<ReadClip>& clips, size_t samples, int ploidy) {
  const size_t A = site.A;
  std::vector<GenotypeLikelihoods>& gls = site.genotypes;
  gls.assign(samples, GenotypeLikelihoods());
  for (size_t s = 0; s < samples; ++s) {
    gls[s].sample = int(s);
    gls[s].ploidy = ploidy;
  }
  std::vector<std::vector<double>> sums(samples);
  std::vector<bool> hasData(samples, false);
  GenotypeIndex gi(A, ploidy);
  const size_t G = GenotypeIndex::genotypeCount(int(A + 1), ploidy);
  for (size_t s = 0; s < samples; ++s) sums[s].assign(G, 0.0);
  for (size_t l = 0; l < clips.size(); ++l) {
    const double* L = site.readAllele.data() + l * (A + 1);
    if (std::isnan(L[0])) continue;
    const size_t s = size_t(sampleOf(clips[l].read, samples));
    hasData[s] = true;
    std::vector<double>& out = sums[s];
    if (ploidy == 2) {
      size_t g = 0;
      for (size_t j = 0; j <= A; ++j)
        for (size_t i = 0; i <= j; ++i) out[g++] += approx_log10_sum_log10(L[i], L[j]) - log10_int(2);
    } else {
      gi.reset(ploidy);
      for (size_t g = 0; g < G && gi.index >= 0; ++g, gi.next()) {
        double acc = kMinusInf;
        for (size_t a = 0; a <= A; ++a)
          if (gi.counts[a] > 0) acc = approx_log10_sum_log10(acc, L[a] + log10_int(gi.counts[a]));
        out[size_t(gi.index)] += acc - log10_int(ploidy);
      }
    }
  }
  for (size_t s = 0; s < samples; ++s) {
    if (!hasData[s]) continue;
    const double best = *std::max_element(sums[s].begin(), sums[s].end());
    for (double v : sums[s]) gls[s].likelihoods.push_back(std::round((v - best) * -10) * -0.1);
  }
}

}  // namespace

static std::vector<bool> bestHaplotypePair(const std::vector<double>& readHap, size_t R, int H);

// A region's sites in six steps: the candidate sites from the haplotypes,
// the reads scored against every haplotype, the reads realigned to their
// best haplotypes, and per site the read-by-allele likelihoods, the best
// alleles and the genotype likelihoods, before its record is written.
void Vorodazivu::Engine::callHaplotypes(AssemblyTask* task) {
  PROFILE_SCOPE(timer, "call_region");
  const Shard& sh = context->shard;
  const std::vector<std::unique_ptr<Haplotype>>& haps = task->haplotypes;
  const int H = int(haps.size());
  const bool gvcf = emitMode == EMIT_GVCF;
  int refIndex = -1;
  for (int h = 0; h < H; ++h)
    if (haps[size_t(h)]->isRef) refIndex = h;
  if (refIndex < 0) {
    // Without the reference among the haplotypes no site can be called
    // against it: the region is handled as inactive.
    logger.log(LOG_WARN, "%s:%d-%d: no reference haplotype after trimming; region treated as inactive",
               task->region.contigName, task->region.start + 1, task->region.end);
    if (gvcf) refConfidenceRange(task, uint32_t(task->region.start), uint32_t(task->region.end));
    return;
  }
  const VarMap vars = candidateSites(*task, refIndex, given != nullptr);

  // Reads of the extended trimmed region against every haplotype; a task
  // scored with its assembly hands over the same clips and numbers.
  std::vector<ReadClip> clips;
  std::vector<double> readHap;
  if (task->scored) {
    clips.swap(task->scoredClips);  // the mate links move with the buffer
    readHap.swap(task->readHap);
  } else if (clipRegionReads(*task, *this, size_t(H), clips, readHap) == 0) {
    if (gvcf) refConfidenceRange(task, uint32_t(task->region.start), uint32_t(task->region.end));
    return;
  }
  const size_t R = clips.size();
  // Held from the first debug line to the end of the region.
  const GenomeLoc& trimmed = task->trimmed;
  const int debug = regionDebugLevel(trimmed.contigName, uint32_t(trimmed.start), uint32_t(trimmed.end));
  std::unique_lock<std::recursive_mutex> debugLock;
  if (debug & (8 | 16)) debugLock = std::unique_lock<std::recursive_mutex>(debugOutputMutex());
  if (debug & 8)
    print_message("+%s:%u-%u R%luxH%lu\n", trimmed.contigName, trimmed.start, trimmed.end,
                 static_cast<unsigned long>(R), static_cast<unsigned long>(H));
  if (!task->scored)
    pairHMMCompute(clips, haplotypeAlleles(haps, refIndex), readHap, debug & 8 ? &trimmed : nullptr);

  // The annotators see the reads as aligned to their best haplotypes.
  std::vector<ReadClip> realigned;
  std::vector<std::unique_ptr<Read>> realignedReads;
  if (task->scored) {
    realigned.swap(task->realigned);
    realignedReads.swap(task->realignedReads);
  } else {
    realigned = clips;
    realignedReads.resize(R);
    std::vector<const Haplotype*> hapList;
    for (auto& h : haps) hapList.push_back(h.get());
    runChunks(R, kRealignChunk, [&](size_t first, size_t end) {
      realignReadChunk(hapList, readHap, *haps[size_t(refIndex)], realigned, realignedReads, first, end, debug);
    });
  }
  if (debug & 16) dumpReadHaplotypeScores(haps, realigned, readHap);

  RegionOutput out;
  out.refconfPos = std::max(uint32_t(task->region.start), sh.begin);
  const uint32_t regionEnd = std::min(uint32_t(task->region.end), sh.end);
  if (gvcf && phasing != 0) {
    phasingActive = true;
    out.phaser = std::make_unique<Phaser>(H, refIndex, phasingBuffer, gvcf, bestHaplotypePair(readHap, R, H));
  }
  // With phasing every site of the region is called so that phase groups
  // and their IDs do not depend on where the shard edges fall; sites of
  // other shards only take part in the phasing and are not written.
  const bool all = out.phaser != nullptr;
  const uint32_t lo = all ? uint32_t(trimmed.start) : std::max(uint32_t(trimmed.start), sh.begin);
  const uint32_t hi = all ? uint32_t(trimmed.end) : std::min(uint32_t(trimmed.end), sh.end);
  // Every site is called, also one that starts inside the REF of the
  // record before it (a SNP on one haplotype under a deletion on the other).
  for (auto vit = vars.lower_bound(lo); vit != vars.end() && vit->first < hi; ++vit) {
    RegionSite site;
    if (!collectSiteAlleles(*task, vit->first, vit->second, H, given != nullptr, gvcf, site)) continue;
    readAlleleLikelihoods(site, clips, readHap, H, gvcf);
    keepBestAlleles(site, R, max_alt_alleles, gvcf);
    genotypeLikelihoods(site, clips, sampleGenotypes.size(), ploidy);
    writeSite(task, site, clips, realigned, out);
  }
  if (out.phaser) {
    out.phaser->finish(header->samples.empty() ? "" : header->samples[0].c_str());
    out.phaser.reset();
    flushHeld();
  }
  if (gvcf && out.refconfPos < regionEnd) refConfidenceRange(task, out.refconfPos, regionEnd);
}

void Vorodazivu::Engine::writeSite(AssemblyTask* task, RegionSite& site, const std::vector<ReadClip>& clips,
                                   const std::vector<ReadClip>& realigned, RegionOutput& out) {
  const Shard& sh = context->shard;
  const uint32_t p = site.pos;
  const size_t m = site.refLen;
  const bool mine = p >= sh.begin && p < sh.end;
  const int32_t padStart = task->padded.start;
  std::deque<std::string>& siteText = out.siteText;
  std::vector<SiteAllele>& alleles = site.alleles;
  std::vector<double>& mat = site.readAllele;
  const size_t A = site.A;

  // The ALT alleles as the core sees them.
  siteText.emplace_back(std::string(task->refBases.data() + (p - uint32_t(padStart)),
                                    std::min(m, task->refBases.size() - (p - uint32_t(padStart)))));
  std::vector<Allele> alts;
  for (SiteAllele& a : alleles) {
    siteText.push_back(a.bases);
    Allele x = Allele::view(siteText.back().data(), int(siteText.back().size()));
    alts.push_back(x);
  }
  if (emitMode == EMIT_GVCF) alts.push_back(Allele::NON_REF);
  if (alts.empty()) {
    if (emitMode == EMIT_ALL && mine) {
      Allele ref = Allele::view(siteText[siteText.size() - 1].data(), 1);
      outputVariant(int(p), &ref, &alts, &site.genotypes, nullptr, kNaN, &realigned, mat.data());
      out.refconfPos = std::max(out.refconfPos, p + 1);
    }
    return;
  }
  double qual = 0;
  const int result = calcVariantQual(alts, site.genotypes, &qual, emitMode, site.allSnp, callConf, emitConf);
  if (result == 0 && !given) return;

  if (emitMode == EMIT_GVCF && mine && out.refconfPos < p) refConfidenceRange(task, out.refconfPos, p);
  for (size_t l = 0; l < clips.size(); ++l) {
    const ReadClip& c = clips[l];
    const int64_t us = int64_t(c.refStart) - c.readStart;
    const int64_t ue = int64_t(c.refEnd) + (c.read->length - c.readEnd);
    if (ue <= int64_t(p) || us >= int64_t(p + m)) mat[l * (A + 1)] = kNaN;
  }
  // Drop the reference bases every written ALT carries at its end.
  int s = int(m) - 1;
  for (size_t k = 0; k < alleles.size(); ++k)
    if (result <= 0 || alts[k].len > 0) s = std::min(s, alleles[k].refSuffix);
  for (size_t k = 0; k < alleles.size(); ++k)
    if (alts[k].len > 0) alts[k].len -= s;
  const std::string& refText = siteText[siteText.size() - 1 - alleles.size()];
  Allele ref = Allele::view(refText.data(), int(m) - s);
  if (mine) {
    outputVariant(int(p), &ref, &alts, &site.genotypes, nullptr, qual, &realigned, mat.data());
    // A site inside an earlier deletion must not pull the position back:
    // the blocks would cover the deletion's bases a second time.
    out.refconfPos = std::max(out.refconfPos, p + uint32_t(m - size_t(s)));
  } else {
    holdShadow(int(p), ref, alts);
    // A call of the previous shard that reaches into this one covers
    // those positions as it does in a run without the seam: no block of
    // this shard starts inside it.
    if (p < sh.begin) out.refconfPos = std::max(out.refconfPos, p + uint32_t(m - size_t(s)));
  }
  if (out.phaser) {
    std::vector<std::vector<int>> carriers;
    carriers.push_back(site.refHaps);
    for (SiteAllele& a : alleles) carriers.push_back(a.haplotypes);
    // Blocks written around the call may follow it in the buffer.
    long index = long(phasingBuffer.size()) - 1;
    while (index >= 0 && (phasingBuffer[size_t(index)].pos != int(p) ||
                          (phasingBuffer[size_t(index)].alts.size() == 1 &&
                           phasingBuffer[size_t(index)].alts[0] == Allele::NON_REF)))
      --index;
    if (index >= 0) out.phaser->phase(alts, carriers, index);
  }
}

static std::vector<bool> bestHaplotypePair(const std::vector<double>& readHap, size_t R, int H) {
  // The diploid haplotype pair the reads support best; the sum over reads
  // of log10((10^L_i + 10^L_j) / 2).
  std::vector<bool> pair(size_t(H), false);
  if (H <= 0) return pair;
  double best = kMinusInf;
  int bi = 0, bj = 0;
  for (int i = 0; i < H; ++i)
    for (int j = i; j < H; ++j) {
      double sum = 0;
      for (size_t l = 0; l < R; ++l) {
        const double* row = readHap.data() + l * size_t(H);
        if (std::isnan(row[0])) continue;
        sum += approx_log10_sum_log10(row[i], row[j]);
      }
      if (sum > best) {
        best = sum;
        bi = i;
        bj = j;
      }
    }
  pair[size_t(bi)] = pair[size_t(bj)] = true;
  return pair;
}

void Vorodazivu::Engine::refConfidenceRange(AssemblyTask* task, uint32_t from, uint32_t to) {
  refConfidence(from, to, task->clips, uint32_t(task->region.end) + kPadding);
}

void Vorodazivu::Engine::writeRecord(VCFRecord& record) {
  const bool block = record.alts.size() == 1 && record.alts[0] == Allele::NON_REF;
  if (!phasingActive || (block && phasingBuffer.empty())) {
    VariantCallAlgo::Engine::writeRecord(record);
    return;
  }
  // A held record must not point into buffers reused before it is written.
  phasingBuffer.push_back(record);
  phasingShadow.push_back(0);
  VCFRecord& held = phasingBuffer.back();
  heldText.emplace_back(held.ref.seq, size_t(held.ref.len));
  held.ref.seq = heldText.back().data();
  for (Allele& a : held.alts) {
    if (a == Allele::NON_REF) continue;
    heldText.emplace_back(a.seq, size_t(a.len));
    a.seq = heldText.back().data();
  }
}

void Vorodazivu::Engine::holdShadow(int pos, const Allele& ref, const std::vector<Allele>& alts) {
  VCFRecord r;
  r.chrom = context->shard.contig;
  r.pos = pos;
  r.ref = ref;
  for (const Allele& a : alts)
    if (a.len > 0) r.alts.push_back(a);
  const bool was = phasingActive;
  phasingActive = true;
  writeRecord(r);  // copies the allele text
  phasingActive = was;
  phasingShadow.back() = 1;
}

void Vorodazivu::Engine::flushHeld() {
  phasingActive = false;
  for (size_t i = 0; i < phasingBuffer.size(); ++i)
    if (!phasingShadow[i]) VariantCallAlgo::Engine::writeRecord(phasingBuffer[i]);
  phasingBuffer.clear();
  phasingShadow.clear();
  heldText.clear();
}

bool Vorodazivu::Engine::splitsOnPool(size_t count, size_t chunk) const {
  const thread_coop* pool = context->pool;
  return chunk != 0 && count > chunk && pool && pool->thread_count() >= 2;
}

void Vorodazivu::Engine::runChunks(size_t count, size_t chunk, const std::function<void(size_t, size_t)>& fn) {
  thread_coop* pool = context->pool;
  if (!splitsOnPool(count, chunk)) {
    if (count) fn(0, count);
    return;
  }
  // The chunks use `fn` and the caller's buffers: every one has run before
  // this returns, also when a submission fails.
  coop_task_group chunks(pool);
  std::vector<std::future<void>> futures;
  for (size_t first = 0; first < count; first += chunk) {
    const size_t end = std::min(count, first + chunk);
    futures.push_back(chunks.submit([&fn, first, end] { fn(first, end); }));
  }
  chunks.wait();
  std::exception_ptr failure;
  for (std::future<void>& f : futures) {
    try {
      f.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void Vorodazivu::Engine::pairHMMCompute(const std::vector<ReadClip>& clips, const std::vector<Allele>& haps,
                                        std::vector<double>& out, const GenomeLoc* debugRegion) {
  const PairHMM& hmm = *vz()->pairHMM;
  const size_t H = haps.size(), R = clips.size();
  const size_t chunk = pairHMMChunk(phmm_chunk_size, H, R);
  const int debug = debugRegion ? -1 : 0;
  auto score = [&](size_t first, size_t end) {
    PROFILE_SCOPE(timer, "pairhmm");
    hmm.computeLikelihoods(clips, haps, out.data(), unsigned(first), unsigned(end), debug);
  };
  if (!debugRegion) {
    runChunks(R, chunk, score);
    return;
  }
  // The diagnostic lines of chunks on several threads would cut into each
  // other: with them the chunks run here, one after the other.
  if (splitsOnPool(R, chunk))
    print_message("CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", debugRegion->contigName,
                 debugRegion->start, debugRegion->end, static_cast<unsigned long>(R), static_cast<unsigned long>(H),
                 static_cast<unsigned long>((R + chunk - 1) / chunk));
  for (size_t first = 0; first < R; first += chunk) score(first, std::min(R, first + chunk));
}
