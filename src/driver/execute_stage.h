#pragma once
// The execute stage of a traversal run: building the traversal list,
// cutting it into shards, and running the walkers and the merger on the
// pool. Called between the init and done stages in traversal modes only,
// with the pool threads running.

struct RunState;

void runExecuteStage(RunState& run);
