#include "driver/walker.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

#include "algo/algo.h"
#include "base/coop.h"
#include "base/profile.h"
#include "base/sysutil.h"
#include "driver/contig_read_tally.h"
#include "driver/driver_settings.h"
#include "driver/progress_line.h"
#include "driver/sharder.h"
#include "driver/walker_reads.h"
#include "readdata/align/bam_handle.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fasta_handle.h"

namespace {

// Unplaced reads are handed to the engines in batches of at most this many.
constexpr uint64_t kNoCoorBatch = 100000;

// Releases the engines through their algos, in algo order, whatever way
// the walker leaves.
struct EngineSet {
  std::vector<Algo*>& algos;
  std::vector<Algo::Engine*> engines;
  ~EngineSet() {
    for (size_t j = 0; j < engines.size(); ++j)
      algos[j]->releaseEngine(engines[j], static_cast<int32_t>(j));
  }
};

// The walker's reference copy: its CRAM reference cache goes with it.
struct ReferenceCopyDeleter {
  void operator()(FASTAHandle* copy) const {
    releaseCramReference(copy);
    delete copy;
  }
};

}  // namespace

Walker::Walker(Sharder* scheduler, const std::vector<Contig>* contigs,
               const std::map<std::string, int>* contig_index, const DriverSettings* settings,
               std::vector<Algo*> algos, thread_coop* pool, int32_t thread_index,
               ContigReadTally* tally)
    : scheduler_(scheduler),
      contigs_(contigs),
      contig_index_(contig_index),
      settings_(settings),
      algos_(std::move(algos)),
      pool_(pool),
      thread_index_(thread_index),
      tally_(tally) {}

void Walker::operator()() {
  run_or_exit([this] { run(); });
}

void Walker::run() {
  static profile_counter* const advance_counter = profile_get("advance");
  static profile_counter* const no_coor_counter = profile_get("exec_no_coor");

  std::unique_ptr<FASTAHandle, ReferenceCopyDeleter> reference;
  if (settings_->reference) reference.reset(new FASTAHandle(*settings_->reference));
  WalkerReads reads(*settings_, *contigs_, reference.get());

  EngineContext context;
  context.mode = settings_->mode;
  context.reference = reference.get();
  context.cache = reads.cache();
  context.intervals = settings_->interval_list.get();
  context.command_line = settings_->command_line;
  context.temp_dir = settings_->temp_dir;
  context.pool = pool_;

  EngineSet set{algos_, {}};
  for (size_t j = 0; j < algos_.size(); ++j)
    set.engines.push_back(algos_[j]->newEngine(&context, static_cast<int32_t>(j)));
  std::vector<Algo::Engine*>& engines = set.engines;

  uint64_t previous_reads = 0;
  Shard& shard = context.shard;
  while (scheduler_->getShard(shard, thread_index_)) {
    // From its part file's creation to its result: a failure elsewhere
    // stops the shard at its next window.
    std::optional<stage_work_scope> work(std::in_place);
    profile_times start;
    profile_sample(&start);
    double wall_start = settings_->debug != 0 ? wall_time() : 0;

    const Contig* contig = reads.cache() ? reads.setContig(shard.contig) : nullptr;
    if (!contig) {
      auto found = contig_index_->find(shard.contig);
      if (found == contig_index_->end())
        throw std::runtime_error(std::string("Unknown contig ") + shard.contig);
      contig = &(*contigs_)[found->second];
    }
    context.contig = contig;

    uint32_t lo = shard.end, hi = shard.begin;
    for (Algo::Engine* engine : engines) {
      engine->begin();
      lo = std::min(lo, engine->span_begin);
      hi = std::max(hi, engine->span_end);
    }

    if (!isNoCoorContig(shard.contig)) {
      lo = std::max(lo, contig->start);
      hi = std::min(hi, contig->length);
      const uint64_t step = settings_->window_step > 0 ? settings_->window_step : 1;
      const bool counting = tally_ && reads.cache();
      if (counting) reads.cache()->countStarts(shard.begin, shard.end);
      // 64-bit window arithmetic: a shard ending near 2^32 must not wrap.
      for (uint64_t w = shard.begin; w < shard.end; w += step) {
        work->stop_point();
        uint32_t e = static_cast<uint32_t>(std::min<uint64_t>(w + step, shard.end));
        uint32_t limit = e == shard.end ? hi : e;
        // The fill starts from the reading that ended the engine's last
        // step and hands its end on to its first, when it times itself
        // that way: one reading between two steps. The readings handed
        // on but not taken are withdrawn, and with several engines the
        // last one's too, since the next one's untimed work follows it.
        uint64_t handover = 0;
        if (limit > lo && reads.cache()) {
          profile_timer timer(advance_counter, profile_resume);
          reads.fill(lo, limit);
          handover = timer.stop_and_hand_on();
        }
        for (Algo::Engine* engine : engines) engine->process(static_cast<uint32_t>(w), e);
        if (engines.size() > 1) {
          profile_withdraw();
        } else if (handover) {
          profile_withdraw(handover);
        }
        lo = e;
        for (Algo::Engine* engine : engines) lo = std::min(lo, engine->span_begin);
      }
      if (counting) tally_->add(shard.contig, reads.cache()->startCounts());
    } else if (reads.cache()) {
      profile_timer timer(no_coor_counter);
      while (reads.fillUnmapped(kNoCoorBatch) > 0) {
        work->stop_point();
        for (Algo::Engine* engine : engines) engine->processNoCoor();
      }
    }

    work->stop_point();
    std::vector<std::unique_ptr<Algo::Result>> results;
    for (Algo::Engine* engine : engines) results.emplace_back(engine->finish());

    profile_times end;
    profile_sample(&end);
    uint64_t shard_reads = reads.processedCount() - previous_reads;
    if (settings_->debug != 0) {
      char line[1024];
      double seconds = wall_time() - wall_start;
      int mem = static_cast<int>(peak_rss() / 1048576);
      if (settings_->debug > 10)
        snprintf(line, sizeof line, "%d: %s:%u-%u finished in %.3f s, mem = %dM\n",
                 shard.shard_number, shard.contig, shard.begin, shard.end, seconds, mem);
      else
        snprintf(line, sizeof line, "%d: %s:%u-%u finished in %.3f s, %ld reads, mem = %dM\n",
                 shard.shard_number, shard.contig, shard.begin, shard.end, seconds,
                 static_cast<long>(shard_reads), mem);
      writeProgressText(line);
    }

    // The shard's files are written; back-pressure may hold publish for as
    // long as the merger takes.
    work.reset();
    scheduler_->publish(shard, std::move(results), end.user - start.user, end.sys - start.sys);

    // Work the engines' writers queued (compression and the like) is done
    // here between shards, by the thread that produced it.
    thread_coop::task_type task;
    while (pool_ && pool_->dequeue(task, 0)) thread_coop::run_nested(task);
    previous_reads = reads.processedCount();
  }
}

Merger::Merger(Sharder* scheduler, std::vector<Algo*> algos)
    : scheduler_(scheduler), algos_(std::move(algos)) {}

void Merger::operator()() {
  run_or_exit([this] { run(); });
}

void Merger::run() {
  std::vector<ShardResults> taken;
  while (scheduler_->take(taken)) {
    for (ShardResults& entry : taken) {
      stage_work_scope work;
      uint64_t bytes = 0;
      for (const auto& r : entry.results)
        if (r) bytes += r->size();
      for (size_t j = 0; j < algos_.size() && j < entry.results.size(); ++j)
        if (entry.results[j]) algos_[j]->merge(entry.shard, entry.results[j].release());
      scheduler_->release(bytes);
    }
    taken.clear();
  }
}
