/*
 * Runs the traversal from contig list to finished merge. The contigs and optional interval and
 * shard maps become a traversal list, whose ranges the sharder holds for the pool's walkers and a
 * separate merger thread. Walkers finish first, then the merger is joined, and only then is the
 * shared read tally compared with the input header.
 */
#include "driver/execute_stage.h"

#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "base/coop.h"
#include "base/message.h"
#include "driver/contig_read_tally.h"
#include "driver/driver.h"
#include "driver/run_state.h"
#include "driver/sharder.h"
#include "driver/traversal_list.h"
#include "driver/walker.h"

void runExecuteStage(RunState& run) {
  DriverSettings& s = run.settings;
  std::vector<Algo*> algos = run.algoList();

  // Starting from false for an empty list keeps a run without algos from turning the NO_COOR
  // contig off.
  bool all_skip = !algos.empty();
  for (Algo* algo : algos) all_skip = all_skip && algo->skipNoCoor();
  if (all_skip) s.skip_no_coor = 1;
  else if (!s.skip_no_coor) appendNoCoorContig(run.contigs, run.contig_index);

  TraversalList list;
  buildTraversalIntervals(run.contigs, s.interval_list ? &s.interval_map : nullptr, list);
  buildTraversalRanges(s.mode == kModeShardedTraversal ? &s.shard_map : nullptr, list);
  // Intervals that add up to zero bases still run, without the log line; only a list with no
  // intervals ends here.
  if (list.bases > 0) {
    run.log << "contig: " << list.intervals.size() << " intervals " << list.bases << " bases\n";
  } else if (list.intervals.empty()) {
    print_message("Empty input intervals\n");
    exitWhileThreadsRun(1);
  }

  Sharder sharder(list.ranges, s);
  Merger merger(&sharder, algos);
  std::thread merger_thread;
  startThreads(s.thread_count, [&] { merger_thread = std::thread([&merger] { merger(); }); });
  std::vector<std::unique_ptr<Walker>> walkers;
  std::vector<std::future<void>> futures;
  ContigReadTally tally;
  for (int32_t i = 0; i < s.thread_count; ++i) {
    walkers.push_back(std::make_unique<Walker>(&sharder, &run.contigs, &run.contig_index, &s,
                                               algos, run.pool.get(), i, &tally));
    // The raw pointer stays valid while the vector grows, since only the unique_ptr moves.
    Walker* walker = walkers.back().get();
    futures.push_back(run.pool->submit([walker] { (*walker)(); }));
  }
  for (auto& f : futures) f.get();
  walkers.clear();
  merger_thread.join();
  if (run.cache) {
    // Before the done stage, so that no output is finished as if complete.
    std::string missing = tally.shortfall(run.contigs, list, run.cache->header());
    if (!missing.empty()) {
      print_message("%s\n", missing.c_str());
      exitWhileThreadsRun(255);
    }
  }
}
