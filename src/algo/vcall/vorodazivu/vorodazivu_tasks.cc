// Tasks of the Vorodazivu engine: cutting active regions into pieces with
// their given alleles, one AssemblyTask each (and one for the stretch
// without calls after the last), evaluating them in order as their
// assemblies and reads come in, and how far back the walker's read cache
// must reach for the tasks still pending.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "algo/vcall/region/event_map.h"
#include "algo/vcall/vorodazivu/vorodazivu_engine.h"
#include "base/coop.h"
#include "base/logging.h"
#include "base/profile.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

Logger logger("Vorodazivu");
const std::string kLongAlt = "has an ALT longer than an active region (" +
                             std::to_string(Vorodazivu::Engine::kMaxRegion) + " bases)";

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

}  // namespace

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
  // A task whose reads are not all in the cache yet waits for the next
  // window, however early its assembly is done.
  auto readsIn = [this] {
    uint32_t b = 0, e = 0;
    taskReadSpan(*tasks.front(), &b, &e);
    return e <= readsFilledTo;
  };
  // Evaluate, in order, every task whose assembly is done.
  while (!tasks.empty() && readsIn() &&
         (!tasks.front()->future.valid() ||
          tasks.front()->future.wait_for(std::chrono::seconds(0)) == std::future_status::ready))
    finishFirstTask();
  // Bound the pending tasks; while waiting, run queued pool work here.
  // The tasks still short of reads lie within a cell of the window's end,
  // so they stretch the bound by a few at most.
  thread_coop* pool = context->pool;
  const size_t limit = flush ? 0
                       : assemble_qlen >= 0 ? size_t(assemble_qlen)
                                            : 2 * (pool ? pool->thread_count() : 1);
  while (tasks.size() > limit && readsIn()) {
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
  // A read the window has passed is gone, and whether it was would depend
  // on when this ran. The window only moves forward.
  span_begin = std::max(span_begin, keptReadsBegin(readStart, tasks, coveredEnd, emitMode == EMIT_GVCF));
}

uint32_t Vorodazivu::Engine::paddedCellBegin(uint32_t p) {
  const uint32_t cell = p / kMaxRegion * kMaxRegion;
  return cell > kPadding ? cell - kPadding : 0;
}

uint32_t Vorodazivu::Engine::readSpanBegin(const AssemblyTask& task, bool gvcf) {
  const uint32_t b = uint32_t(task.padded.start);
  if (!gvcf || task.gap.start >= task.gap.end) return b;
  return std::min(b, paddedCellBegin(uint32_t(task.gap.start)));
}

uint32_t Vorodazivu::Engine::keptReadsBegin(uint32_t readStart, const std::list<std::unique_ptr<AssemblyTask>>& pending,
                                            uint32_t coveredEnd, bool gvcf) {
  // Not only the first pending task: a short piece that follows its
  // neighbour without a gap pads from inside its cell, while the gap after
  // it pads from that cell's start, up to 300 bases earlier.
  uint32_t keep = readStart;
  for (const auto& task : pending) keep = std::min(keep, readSpanBegin(*task, gvcf));
  // A gap not made yet begins at coveredEnd; the pieces after it pad from
  // no earlier than readStart.
  if (gvcf) keep = std::min(keep, paddedCellBegin(coveredEnd));
  return keep;
}

void Vorodazivu::Engine::taskReadSpan(const AssemblyTask& task, uint32_t* begin, uint32_t* end) const {
  *begin = readSpanBegin(task, emitMode == EMIT_GVCF);
  *end = uint32_t(task.padded.end);
  if (emitMode != EMIT_GVCF || task.gap.start >= task.gap.end) return;
  // The cells calcInactive reads, as it pads them.
  const uint32_t last = (uint32_t(task.gap.end) - 1) / kMaxRegion * kMaxRegion;
  *end = std::max(*end, uint32_t(std::min<uint64_t>(contigLength(), uint64_t(last) + kMaxRegion + kPadding)));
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
      const GivenEntry entry = addGivenAlleles(line->pos, line->column(1), line->column(2),
                                               uint32_t(task->padded.end), task->variants);
      if (entry == GivenEntry::kBeyondEnd && own) warnGivenRecord(logger, *line, "reaches beyond its active region");
      used = used || entry == GivenEntry::kAdded;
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
