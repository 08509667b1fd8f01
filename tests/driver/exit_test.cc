#include <gtest/gtest.h>
#include <unistd.h>

#include "algo/algo.h"
#include "base/coop.h"
#include "driver/driver.h"
#include "driver/stage_tasks.h"

namespace {

// Stands for every static object that running threads still use: if its
// destructor runs, the exit status tells.
struct ExitWitness {
  bool armed = false;
  ~ExitWitness() {
    if (armed) _exit(42);
  }
};
ExitWitness witness;

TEST(DriverExitDeathTest, ExitWithPoolThreadsRunningSkipsStaticDestructors) {
  EXPECT_EXIT(
      {
        witness.armed = true;
        static thread_coop pool(nullptr);
        coop_run_flag = 1;
        pool.add_thread([] { workerLoop(&pool, {}); });
        pool.submit([] { fputs("task ran\n", stderr); }).wait();
        exitWhileThreadsRun(1);
      },
      testing::ExitedWithCode(1), "task ran");
}

}  // namespace
