#include "algo/vcall/genotype/genotype_index.h"

#include <cassert>

namespace {

// Exact C(n, k), saturating at UINT64_MAX; each intermediate
// r * (n - k + i) / i is itself a binomial coefficient and they grow with i,
// so once one passes the bound the answer does too.
uint64_t choose(int64_t n, int64_t k) {
  if (k < 0 || n < 0 || k > n) return 0;
  if (k > n - k) k = n - k;
  unsigned __int128 r = 1;
  for (int64_t i = 1; i <= k; ++i) {
    r = r * static_cast<uint64_t>(n - k + i) / static_cast<uint64_t>(i);
    if (r > UINT64_MAX) return UINT64_MAX;
  }
  return static_cast<uint64_t>(r);
}

}  // namespace

GenotypeIndex::GenotypeIndex(size_t altCount, int p) : counts(altCount + 1, 0) { reset(p); }

void GenotypeIndex::reset(int p) {
  for (int& c : counts) c = 0;
  counts[0] = p;
  ploidy = p;
  index = p == 0 ? -1 : 0;
}

void GenotypeIndex::next() {
  const size_t n = counts.size();
  if (n < 2) {
    // One allele has one genotype only.
    index = -1;
    return;
  }
  if (counts[0] > 0) {
    --counts[0];
    ++counts[1];
    ++index;
    return;
  }
  for (size_t j = 1; j + 1 < n; ++j) {
    if (counts[j] > 0) {
      counts[0] = counts[j] - 1;
      counts[j] = 0;
      ++counts[j + 1];
      ++index;
      return;
    }
  }
  counts[n - 1] = 0;
  index = -1;
}

void GenotypeIndex::set(size_t allele, int c) {
  assert(c >= 0);
  counts[allele] = c;
  index = -1;
}

void GenotypeIndex::recalc() {
  int sum = 0;
  for (int c : counts) sum += c;
  ploidy = sum;
  if (sum == 0) {
    index = -1;
    return;
  }
  const int m = static_cast<int>(counts.size()) - 1;
  int64_t pos = static_cast<int64_t>(choose(sum + m, m));
  int e = sum - counts[m];
  int j = m;
  while (e > 0) {
    pos -= static_cast<int64_t>(choose(e - 1 + j, j));
    --j;
    if (j < 0) break;
    e -= counts[j];
  }
  index = static_cast<int>(pos - 1);
  assert(index >= 0);
}

uint64_t GenotypeIndex::genotypeCount(int alleles, int p) { return choose(p + alleles - 1, p); }
