/*
 * Wraps each pool task body in run_or_exit; the init and done calls also run inside a
 * stage_work_scope.
 */
#include "driver/stage_tasks.h"

#include "algo/algo.h"
#include "base/coop.h"

void workerLoop(thread_coop* pool, std::vector<Algo*> algos) {
  run_or_exit([pool] { serve_while_running(*pool); });
}

void runAlgoInit(Algo* algo) {
  run_or_exit([algo] {
    stage_work_scope work;
    algo->init();
  });
}

void runAlgoDone(Algo* algo) {
  run_or_exit([algo] {
    stage_work_scope work;
    algo->done();
  });
}
