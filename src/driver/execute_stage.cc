#include "driver/execute_stage.h"

#include "driver/run_state.h"

// No shard is traversed yet: the stage is timed and returns, so traversal
// runs go straight from init to done. A failure found here after the pool
// has started must leave through exitWhileThreadsRun (driver/driver.h).
void runExecuteStage(RunState& run) {}
