#pragma once
// What the pool threads run during the stages: their main loop and the
// init/done task bodies. A std::exception escaping any of them is printed
// and ends the process with status 255 at once, without clean-up.

#include <vector>

class Algo;
class thread_coop;

// Main function of every pool thread: serves pool tasks (waiting at most
// 1000 ms at a time) while the run flag is set, then returns so the thread
// drains its queues until the pool is joined.
void workerLoop(thread_coop* pool, std::vector<Algo*> algos);

void runAlgoInit(Algo* algo);
void runAlgoDone(Algo* algo);
