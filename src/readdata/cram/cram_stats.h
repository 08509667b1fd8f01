#pragma once

#include <cstdint>

#include "readdata/cram/open_table.h"

struct cram_fd;

// Counts of the values one data series of a container will carry, from
// which the series' codec is chosen and set up. Owned by the container;
// touched only by the task that encodes it.
struct cram_stats {
  int32_t freqs[1024];  // values 0..1023
  // Every other value (negative, or 1024 and above) -> its count; an entry
  // exists only while its count is at least 1.
  OpenAddressTable<int32_t, int32_t>* h;
  int32_t nsamp;  // values counted, added minus removed
  int32_t nvals;  // distinct values, written by cram_stats_encoding
};

cram_stats* cram_stats_new();
// Counts a value outside 0..1023.
void cram_stats_add_other(cram_stats* st, int32_t val);
// Inline: called for every value of every record.
inline void cram_stats_add(cram_stats* st, int32_t val) {
  if (static_cast<uint32_t>(val) < 1024) {
    ++st->nsamp;
    ++st->freqs[val];
  } else {
    cram_stats_add_other(st, val);
  }
}
// Uncounts a value added before; a large value never added prints "Failed
// to remove val <v> from cram_stats" and leaves the counts unchanged.
void cram_stats_del(cram_stats* st, int32_t val);
// The codec id for the series (HUFFMAN for 0 or 1 distinct values,
// EXTERNAL above 256 values, BETA for 200 or more distinct values, else
// HUFFMAN); stores nvals. Prints the range when fd's verbosity is above 1.
int cram_stats_encoding(cram_fd* fd, cram_stats* st);
void cram_stats_dump(cram_stats* st);
void cram_stats_free(cram_stats* st);
