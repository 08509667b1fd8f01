/*
 * Keeps a histogram of int32 values, small ones in a direct array and the rest in a table made on
 * first need, and picks a codec from it. The choice asserts that nsamp equals the sum of both
 * parts, so adding and removing must move them together.
 */
#include "readdata/cram/cram_stats.h"

#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/message.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_fd.h"

cram_stats* cram_stats_new() {
  // Zeroed memory is the valid empty state: no counts and a null h.
  auto* st = static_cast<cram_stats*>(std::calloc(1, sizeof(cram_stats)));
  return st;
}

void cram_stats_add_other(cram_stats* st, int32_t val) {
  ++st->nsamp;
  if (!st->h) st->h = new (std::nothrow) OpenAddressTable<int32_t, int32_t>;
  if (!st->h) return;
  auto [b, fresh] = st->h->insert(val);
  if (b == st->h->end()) return;
  ++st->h->value(b);
}

void cram_stats_del(cram_stats* st, int32_t val) {
  --st->nsamp;
  // The cast turns negatives into huge numbers (-1 becomes 4294967295), so one comparison also
  // keeps them out of the array.
  if (static_cast<uint32_t>(val) < 1024) {
    --st->freqs[val];
    assert(st->freqs[val] >= 0);
    return;
  }
  auto b = st->h ? st->h->find(val) : 0;
  if (st->h && b != st->h->end()) {
    if (--st->h->value(b) == 0) st->h->erase(b);
  } else {
    print_message("Failed to remove val %d from cram_stats\n", val);
    // Undoes the decrement made on entry, since no count changed.
    ++st->nsamp;
  }
}

int cram_stats_encoding(cram_fd* fd, cram_stats* st) {
  int64_t ntot = 0;
  int nvals = 0;
  int32_t minVal = INT_MAX, maxVal = 0;
  for (int i = 0; i < 1024; ++i) {
    if (!st->freqs[i]) continue;
    ntot += st->freqs[i];
    ++nvals;
    if (i < minVal) minVal = i;
    if (i > maxVal) maxVal = i;
  }
  if (st->h) {
    st->h->forEach([&](int32_t v, int32_t n) {
      ntot += n;
      ++nvals;
      if (v < minVal) minVal = v;
      if (v > maxVal) maxVal = v;
    });
  }
  st->nvals = nvals;
  assert(ntot == st->nsamp);
  if (nvals <= 1) return E_HUFFMAN;
  if (fd && fd->verbose > 1)
    print_message("Range = %d..%d, nvals=%d, ntot=%d\n", minVal, maxVal, nvals, static_cast<int>(ntot));
  // Tested before the distinct count, so BETA needs 200 to 256 samples: 220 different values give
  // BETA, 300 give EXTERNAL.
  if (st->nsamp > 256) return E_EXTERNAL;
  if (nvals > 199) return E_BETA;
  return E_HUFFMAN;
}

void cram_stats_dump(cram_stats* st) {
  print_message("cram_stats:\n");
  for (int i = 0; i < 1024; ++i)
    if (st->freqs[i]) print_message("\t%d\t%d\n", i, st->freqs[i]);
  if (st->h) st->h->forEach([](int32_t v, int32_t n) { print_message("\t%d\t%d\n", v, n); });
}

void cram_stats_free(cram_stats* st) {
  if (!st) return;
  // The table came from new, the struct from calloc.
  delete st->h;
  std::free(st);
}
