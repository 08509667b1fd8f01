#pragma once
// Progress and debug lines of the walkers. Lines from different threads
// never interleave: each is written whole, under one process-wide mutex.

// Writes `text` to standard error with one write(2). Standard input is
// never written to, whatever it is connected to.
void writeProgressText(const char* text);
