// The aligners of the assembly code: the striped fill per kernel against
// the scalar fill on read-sized problems (150 read bases against 300 to 500
// reference bases), the batch aligner against one-by-one alignment of
// sorted haplotype sets, and computeSWCigar per haplotype for the one-event
// shortcut against a full realignment.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/align/smith_waterman.h"
#include "algo/align/sw_batch.h"
#include "algo/align/sw_prefix.h"
#include "algo/align/sw_striped.h"

using namespace SMITHWATERMAN;

namespace {

std::string randomBases(std::mt19937& rng, size_t n) {
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// A read of 150 bases from the middle of the reference with a SNP and a
// two-base deletion.
struct ReadProblem {
  std::string ref, read;
  explicit ReadProblem(int32_t refLen) {
    std::mt19937 rng(static_cast<uint32_t>(refLen));
    ref = randomBases(rng, static_cast<size_t>(refLen));
    read = ref.substr(static_cast<size_t>(refLen) / 2 - 75, 152);
    read[40] = read[40] == 'A' ? 'C' : 'A';
    read.erase(100, 2);
  }
};

using RowKernel = SimdVariant<StripedRowsKernel>;

// The row kernel at `index` of the table, null when this processor lacks it.
const RowKernel* rowKernel(int64_t index) {
  const RowKernel& v = *(stripedRowsKernels().begin() + index);
  return stripedRowsKernels().runs(v) ? &v : nullptr;
}

std::string alignWith(const char* kernel, const ReadProblem& p) {
  stripedRowsKernels().pin(kernel);
  SWPairwiseAlignment a(SOFTCLIP);
  Cigar c;
  SWAlignmentResult r(&c);
  a.align(r, p.ref.data(), static_cast<int32_t>(p.ref.size()), p.read.data(), static_cast<int32_t>(p.read.size()),
          kSWScores);
  stripedRowsKernels().unpin();
  return c.toString() + "@" + std::to_string(r.alignmentOffset);
}

// Fill alone: the matrices of one alignment, per kernel.
void BM_StripedFill(benchmark::State& state) {
  const RowKernel* kernel = rowKernel(state.range(0));
  if (!kernel) {
    state.SkipWithError("kernel not available on this processor");
    return;
  }
  const ReadProblem p(static_cast<int32_t>(state.range(1)));
  if (alignWith(kernel->name, p) != alignWith("scalar", p)) {
    state.SkipWithError("CIGAR differs from the scalar kernel's");
    return;
  }
  const int32_t rows = static_cast<int32_t>(p.ref.size()), cols = static_cast<int32_t>(p.read.size());
  const size_t stride = stripedStride(cols), span = stripedProfileSpan(stride);
  std::vector<int32_t> block(3 * (rows + 1) * stride + 5 * span + 64, 0);
  int32_t* base = block.data();
  while (reinterpret_cast<uintptr_t>(base) % 32) ++base;
  StripedMatrices m;
  m.stride = stride;
  m.cols = cols;
  m.H = base + kSWLanes;
  m.E = m.H + (rows + 1) * stride;
  m.F = m.E + (rows + 1) * stride;
  int32_t* prof = m.F + (rows + 1) * stride;
  const int32_t* profileOf[256];
  for (int k = 0; k < 5; ++k)
    for (int32_t j = 0; j < cols; ++j)
      prof[k * span + kSWLanes + j] = p.read[j] == "ACGTN"[k] ? kSWScores.match : kSWScores.mismatch;
  for (int b = 0; b < 256; ++b) profileOf[b] = prof + 4 * span + kSWLanes;
  for (int k = 0; k < 4; ++k) profileOf[static_cast<uint8_t>("ACGT"[k])] = prof + k * span + kSWLanes;
  initStripedRow0(m, kSWScores.gapOpen, kSWScores.gapExtend, false);
  for (auto _ : state) {
    fillStripedRows(kernel->kernel, m, p.ref.data(), profileOf, 1, rows, kSWScores.gapOpen, kSWScores.gapExtend,
                    false);
    benchmark::DoNotOptimize(m.H[rows * stride + cols]);
  }
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(rows) * cols, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(kernel->name);
}
// Row kernels by table index (0 avx2, 1 sse4.1, 2 scalar), scalar first.
BENCHMARK(BM_StripedFill)->ArgsProduct({{2, 1, 0}, {300, 400, 500}});

// Whole alignment (fill and backtrack) through the aligner object.
void BM_AlignRead(benchmark::State& state) {
  const RowKernel* kernel = rowKernel(state.range(0));
  if (!kernel) {
    state.SkipWithError("kernel not available on this processor");
    return;
  }
  const ReadProblem p(static_cast<int32_t>(state.range(1)));
  stripedRowsKernels().pin(kernel->name);
  SWPairwiseAlignment a(SOFTCLIP);
  Cigar c;
  for (auto _ : state) {
    c.clear();
    SWAlignmentResult r(&c);
    a.align(r, p.ref.data(), static_cast<int32_t>(p.ref.size()), p.read.data(), static_cast<int32_t>(p.read.size()),
            kSWScores);
    benchmark::DoNotOptimize(r.score);
  }
  stripedRowsKernels().unpin();
  state.counters["cells/s"] = benchmark::Counter(static_cast<double>(p.ref.size()) * p.read.size(),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::string(kernel->name) + " " + c.toString());
}
BENCHMARK(BM_AlignRead)->ArgsProduct({{2, 1, 0}, {300, 500}});

// The scalar fill with a back-trace matrix (the tie-marking aligner).
void BM_AlignReadTraceback(benchmark::State& state) {
  const ReadProblem p(static_cast<int32_t>(state.range(0)));
  SWPairwiseAlignmentWithAlterPath a(SOFTCLIP);
  Cigar c;
  for (auto _ : state) {
    c.clear();
    SWAlignmentResult r(&c);
    a.align(r, p.ref.data(), static_cast<int32_t>(p.ref.size()), p.read.data(), static_cast<int32_t>(p.read.size()),
            kSWScores);
    benchmark::DoNotOptimize(r.score);
  }
  state.counters["cells/s"] = benchmark::Counter(static_cast<double>(p.ref.size()) * p.read.size(),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AlignReadTraceback)->Arg(300)->Arg(500);

// A region of 300 reference bases and `count` distinct haplotypes with one
// to three events each, sorted by bases.
struct HaplotypeSet {
  std::string ref;
  std::vector<std::string> haps;
  int32_t maxLen = 0;
  explicit HaplotypeSet(size_t count) {
    std::mt19937 rng(static_cast<uint32_t>(count));
    ref = randomBases(rng, 300);
    std::set<std::string> unique;
    while (unique.size() < count) {
      std::string h = ref;
      const int events = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < events; ++e) {
        size_t at = 10 + rng() % (h.size() - 20);
        switch (rng() % 3) {
          case 0:
            h[at] = "ACGT"[rng() % 4];
            break;
          case 1:
            h.insert(at, randomBases(rng, 1 + rng() % 4));
            break;
          default:
            h.erase(at, 1 + rng() % 4);
        }
      }
      if (h != ref) unique.insert(h);
    }
    haps.assign(unique.begin(), unique.end());
    for (const std::string& h : haps) maxLen = std::max(maxLen, static_cast<int32_t>(h.size()));
  }
};

size_t commonPrefix(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size()), k = 0;
  while (k < n && a[k] == b[k]) ++k;
  return k;
}
size_t commonSuffix(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size()), k = 0;
  while (k < n && a[a.size() - 1 - k] == b[b.size() - 1 - k]) ++k;
  return k;
}

// The batch aligner with the row sharing the haplotype step works out.
void BM_BatchSorted(benchmark::State& state) {
  const HaplotypeSet set(static_cast<size_t>(state.range(0)));
  const int32_t P = kSWPadLength, nRef = static_cast<int32_t>(set.ref.size());
  size_t size = 0;
  void* block = nullptr;
  BatchAlignScratch ws;
  Cigar c;
  for (auto _ : state) {
    prepareBatchScratch(size, block, nRef, set.maxLen, ws);
    int32_t prefixShare = 0, prevSuffix = 1;
    for (size_t i = 0; i < set.haps.size(); ++i) {
      const std::string& h = set.haps[i];
      int32_t nextPrefix = 0, suffix = 0;
      if (i + 1 < set.haps.size()) {
        const std::string& next = set.haps[i + 1];
        nextPrefix = static_cast<int32_t>(commonPrefix(h, next)) + P;
        int32_t bound = static_cast<int32_t>(std::min(h.size(), next.size())) - 1 - nextPrefix;
        int32_t cs = bound > 0 ? std::min(static_cast<int32_t>(commonSuffix(h, next)), bound) : 0;
        suffix = cs + P;
      }
      const int32_t n = static_cast<int32_t>(h.size());
      bool ok = computeSWCigarBatch(set.ref.data(), nRef, h.data(), n, prefixShare, n + 2 * P - suffix, prevSuffix,
                                    suffix, set.maxLen, c, ws);
      prefixShare = ok ? nextPrefix : 0;
      prevSuffix = ok ? suffix : 1;
    }
  }
  std::free(block);
  // items: haplotypes aligned
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(set.haps.size()));
}
BENCHMARK(BM_BatchSorted)->Arg(64)->Arg(128);

// The same alignments one by one: each haplotype's padded sequences aligned
// whole with the vectorised aligner and finished the same way.
void BM_OneByOneWhole(benchmark::State& state) {
  const HaplotypeSet set(static_cast<size_t>(state.range(0)));
  const int32_t nRef = static_cast<int32_t>(set.ref.size());
  const std::string R = std::string(kSWPad) + set.ref + kSWPad;
  Cigar c;
  for (auto _ : state) {
    for (const std::string& h : set.haps) {
      const std::string Q = std::string(kSWPad) + h + kSWPad;
      c.clear();
      SWPairwiseAlignment a(SOFTCLIP);
      SWAlignmentResult r(&c);
      a.align(r, R.data(), static_cast<int32_t>(R.size()), Q.data(), static_cast<int32_t>(Q.size()), kSWScores);
      if (!r.isClipped())
        benchmark::DoNotOptimize(finishPaddedHaplotypeCigar(c, set.ref.data(), nRef, h.data(), static_cast<int32_t>(h.size())));
    }
  }
  // items: haplotypes aligned
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(set.haps.size()));
}
BENCHMARK(BM_OneByOneWhole)->Arg(64)->Arg(128);

// The batch aligner told nothing is shared: every row computed per haplotype.
void BM_BatchNoSharing(benchmark::State& state) {
  const HaplotypeSet set(static_cast<size_t>(state.range(0)));
  const int32_t P = kSWPadLength, nRef = static_cast<int32_t>(set.ref.size());
  size_t size = 0;
  void* block = nullptr;
  BatchAlignScratch ws;
  Cigar c;
  for (auto _ : state) {
    for (const std::string& h : set.haps) {
      prepareBatchScratch(size, block, nRef, set.maxLen, ws);
      const int32_t n = static_cast<int32_t>(h.size());
      benchmark::DoNotOptimize(computeSWCigarBatch(set.ref.data(), nRef, h.data(), n, 0, n + 2 * P, 1, 0, set.maxLen, c, ws));
    }
  }
  std::free(block);
  // items: haplotypes aligned
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(set.haps.size()));
}
BENCHMARK(BM_BatchNoSharing)->Arg(64)->Arg(128);

// computeSWCigar on each haplotype of the set (the path below 17 haplotypes).
void BM_PairwiseComputeSWCigar(benchmark::State& state) {
  const HaplotypeSet set(static_cast<size_t>(state.range(0)));
  const int32_t nRef = static_cast<int32_t>(set.ref.size());
  Cigar c;
  for (auto _ : state)
    for (const std::string& h : set.haps)
      benchmark::DoNotOptimize(computeSWCigar(set.ref.data(), nRef, h.data(), static_cast<int32_t>(h.size()), c));
  // items: haplotypes aligned
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(set.haps.size()));
}
BENCHMARK(BM_PairwiseComputeSWCigar)->Arg(64)->Arg(128);

// computeSWCigar per haplotype of 300 bases: a single SNP or a single
// insertion (the shortcut: no or almost no dynamic programming), against
// two events far apart (the stretch between the shared ends holds both, the
// result has more than three elements and the padded pair is realigned).
void BM_ComputeSWCigar(benchmark::State& state) {
  std::mt19937 rng(9);
  const std::string ref = randomBases(rng, 300);
  std::string alt = ref;
  switch (state.range(0)) {
    case 0:
      alt[150] = alt[150] == 'A' ? 'C' : 'A';
      state.SetLabel("one SNP");
      break;
    case 1:
      alt.insert(150, "GT");
      state.SetLabel("one insertion");
      break;
    default:
      alt[60] = alt[60] == 'A' ? 'C' : 'A';
      alt.erase(240, 3);
      state.SetLabel("two events: full realignment");
      break;
  }
  Cigar c;
  for (auto _ : state)
    benchmark::DoNotOptimize(computeSWCigar(ref.data(), 300, alt.data(), static_cast<int32_t>(alt.size()), c));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComputeSWCigar)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
