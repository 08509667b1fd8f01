#pragma once
// Debug dumps of chosen regions, named by the dbgloc environment variable:
// "<region>[,<region>...][#level]", a region "*" naming every contig.

#include <cstdint>
#include <mutex>

// Reads dbgloc (once per caller construction); a region that cannot be
// parsed is skipped with a warning.
void loadDebugLocations();

// The region debug level from the dbgloc list (0 when no listed region
// overlaps [begin, end) on `contig`). Its bits select the dumps on standard
// error: any level the region lines, 2 the read clips, 4 the assembly
// (read-threading clips and graphs, feature-graph lines, haplotypes,
// trimming), 8 the pair-HMM lines, 16 the read-by-haplotype table and the
// realigned-CIGAR checks, 32 the k-mer graph after each threaded read.
int regionDebugLevel(const char* contig, uint32_t begin, uint32_t end);

// Held while a region's debug dump is written, so that the dumps of
// different threads do not interleave. Recursive: the engine thread runs
// queued assembly tasks while it waits for its pair-HMM chunks.
std::recursive_mutex& debugOutputMutex();
