/*
 * Turns ranked graph paths into haplotypes aligned to the reference. addHaplotypesFromPaths first
 * drops duplicates and adds the reference path, then aligns the others one by one or, above the
 * pairwise limit, in sorted order with the batch aligner, passing along how much neighbours share
 * at their ends. On both routes acceptHaplotypeCigar decides what is added. checkReferencePath
 * stands apart and tests the graph itself, while haplotypeCigarsForPaths runs the same steps on
 * plain strings.
 */
#include "algo/assembly/graph/path_haplotypes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

#include "algo/align/sw_prefix.h"

using GRAPH::SeqEdge;
using GRAPH::SeqVertex;

namespace {

constexpr int32_t kPad = SMITHWATERMAN::kSWPadLength;

SeqEdge* firstRefOut(const SeqVertex* v) {
  for (SeqEdge* e : v->out)
    if (e->data.isRef) return e;
  return nullptr;
}

size_t commonPrefix(const Haplotype* a, const Haplotype* b) {
  size_t n = std::min(a->len, b->len), i = 0;
  while (i < n && a->bases[i] == b->bases[i]) ++i;
  return i;
}

// Counted independently of commonPrefix, so the two may overlap: ACACA and ACA share 3 bases at
// either end although the shorter has only 3. The caller has to cap the sum.
size_t commonSuffix(const Haplotype* a, const Haplotype* b) {
  size_t n = std::min(a->len, b->len), i = 0;
  while (i < n && a->bases[a->len - 1 - i] == b->bases[b->len - 1 - i]) ++i;
  return i;
}

// Byte order over the shorter length; a proper prefix first.
bool basesOrder(const Haplotype* a, const Haplotype* b) {
  size_t n = std::min(a->len, b->len);
  int c = std::memcmp(a->bases, b->bases, n);
  if (c != 0) return c < 0;
  return a->len < b->len;
}

}  // namespace

AlignScratch::~AlignScratch() { std::free(block); }

void checkReferencePath(const GRAPH::SeqGraph& g, const Haplotype& ref) {
  SeqVertex* source = GRAPH::findReferenceSource(g);
  if (!source) throw std::runtime_error("reference source vertex is NULL_Vertex");
  SeqVertex* sink = GRAPH::findReferenceSink(g);
  if (!sink) throw std::runtime_error("reference sink vertex is NULL_Vertex");
  std::string path = source->data.sequence;
  SeqEdge* e = firstRefOut(source);
  // A walk without a cycle takes fewer edges than there are vertices, so the step bound matters
  // only when reference edges form a loop, which would otherwise never end.
  for (size_t steps = 0; e && steps <= g.vertexCount(); ++steps) {
    SeqVertex* v = e->target;
    path += v->data.sequence;
    if (v == sink) break;
    e = firstRefOut(v);
  }
  // Compared over the reference's length; a longer path may go on.
  bool same = path.size() >= ref.len && path.compare(0, ref.len, ref.bases, ref.len) == 0;
  if (!same)
    throw std::runtime_error(
        "Mismatch between the reference haplotype and the reference path. for graph SeqBaseGraph_kmerSize=" +
        std::to_string(g.kmerSize) + "_ graph = " + path +
        " haplotype = " + std::string(ref.bases, ref.len));
}

bool acceptHaplotypeCigar(const Cigar& cigar, size_t refLen) {
  if (cigar.empty()) return false;
  for (CigarElement e : cigar)
    if (cigarElementCode(e) == BAM_CREF_SKIP) return false;
  // Inserted bases do not count: on a reference of 100 bases, 60M3I40M spans 100 and passes, while
  // 60M3I39M spans 99 and fails. A reference shorter than 30 bases accepts nothing.
  int32_t span = cigar.getReferenceLength();
  return span >= 30 && static_cast<size_t>(span) == refLen;
}

void addHaplotypesFromPaths(AssemblyResult* result, const std::vector<GraphPath>& paths,
                            AssembledHaplotypes& out, const Haplotype& ref,
                            int maxPairwiseHaplotypes, AlignScratch& scratch) {
  std::vector<std::unique_ptr<Haplotype>> fresh;
  std::set<const Haplotype*, HaplotypeBasesLess> seen;
  // `seen` holds bare pointers, so the reference haplotype must stay alive here until the loop
  // ends; freed earlier, later lookups would compare against released memory.
  std::vector<std::unique_ptr<Haplotype>> discard;
  size_t longest = 0;
  for (const GraphPath& p : paths) {
    // The haplotype borrows the path's bases, so `paths` must stay unchanged while it is in use.
    auto h = std::make_unique<Haplotype>(p.bases.data(), p.bases.size());
    h->isRef = p.isRef;
    // The first path with given bases wins. With paths ordered best first, that keeps the highest
    // score.
    if (out.contains(h.get()) || seen.count(h.get())) {
      discard.push_back(std::move(h));
      continue;
    }
    seen.insert(h.get());
    h->score = p.score;
    h->loc = ref.loc;
    // The reference path needs no alignment, skips the acceptance test and does not count towards
    // the pairwise limit.
    if (h->isRef) {
      h->cigar.clear();
      h->cigar.append(static_cast<int32_t>(ref.len), BAM_CMATCH);
      out.add(h.get(), result);
      discard.push_back(std::move(h));
      continue;
    }
    longest = std::max(longest, static_cast<size_t>(h->len));
    fresh.push_back(std::move(h));
  }
  discard.clear();

  const int32_t nRef = static_cast<int32_t>(ref.len);
  if (static_cast<int>(fresh.size()) <= maxPairwiseHaplotypes) {
    for (auto& h : fresh) {
      bool ok = computeSWCigar(ref.bases, nRef, h->bases, static_cast<int32_t>(h->len), h->cigar);
      if (ok && acceptHaplotypeCigar(h->cigar, ref.len)) out.add(h.get(), result);
    }
    return;
  }

  // The scratch is sized for the longest new haplotype, so it must be prepared after the loop
  // above has seen them all.
  prepareBatchScratch(scratch.size, scratch.block, nRef, static_cast<int32_t>(longest),
                      scratch.arrays);
  std::vector<Haplotype*> sorted;
  for (auto& h : fresh) sorted.push_back(h.get());
  // Sorting puts haplotypes with long common prefixes next to each other, which is what makes the
  // shares below worth computing. It also sets the order in which they are added.
  std::stable_sort(sorted.begin(), sorted.end(), basesOrder);
  // 0 and 1 are the values for a haplotype without a usable predecessor: the first one, and any
  // that follows a rejected one.
  int32_t prefixShare = 0, prevSuffixShare = 1;
  for (size_t i = 0; i < sorted.size(); ++i) {
    Haplotype* h = sorted[i];
    const int32_t n = static_cast<int32_t>(h->len);
    int32_t nextPrefixShare = 0, suffixShare = 0;
    if (i + 1 < sorted.size()) {
      const Haplotype* next = sorted[i + 1];
      nextPrefixShare = static_cast<int32_t>(commonPrefix(h, next)) + kPad;
      // Keeps the shared suffix clear of the shared prefix. Lengths 100 and 98 with 40 common
      // leading bases leave at most 57 - kPad for the suffix. The arithmetic is signed because
      // short or nearly equal haplotypes can push it below zero.
      int64_t bound = static_cast<int64_t>(std::min(h->len, next->len)) - 1 - nextPrefixShare;
      int64_t suffix = bound > 0 ? std::min<int64_t>(commonSuffix(h, next), bound) : 0;
      suffixShare = static_cast<int32_t>(suffix) + kPad;
      if (suffixShare < 3) suffixShare = 0;
    }
    // The end argument is the padded length less the suffix shared with the next haplotype: 100
    // bases with 20 shared give 80 + kPad.
    bool ok = computeSWCigarBatch(ref.bases, nRef, h->bases, n, prefixShare, n + 2 * kPad - suffixShare,
                                  prevSuffixShare, suffixShare, static_cast<int32_t>(longest),
                                  h->cigar, scratch.arrays);
    if (ok && acceptHaplotypeCigar(h->cigar, ref.len)) {
      out.add(h, result);
      // The shares describe this haplotype and the next, so they move on only when this one was
      // accepted; otherwise the next starts afresh.
      prefixShare = nextPrefixShare;
      prevSuffixShare = suffixShare;
    } else {
      prefixShare = 0;
      prevSuffixShare = 1;
    }
  }
}

std::map<std::string, std::string> haplotypeCigarsForPaths(
    const std::vector<std::pair<std::string, bool>>& sequences, const std::string& reference,
    int maxPairwiseHaplotypes, AlignScratch& scratch) {
  // The graph keeps a pointer to this counter, so it is declared before everything that may hold
  // the graph.
  int ids = 0;
  AssemblyResult* result = new AssemblyResult(AssemblyResult::USABLE, std::make_unique<GRAPH::SeqGraph>(25, &ids));
  AssembledHaplotypes held;
  Haplotype ref(reference.data(), reference.size());
  std::vector<GraphPath> paths;
  for (const auto& [s, isRef] : sequences) paths.push_back(GraphPath{0.0, s, isRef});
  addHaplotypesFromPaths(result, paths, held, ref, maxPairwiseHaplotypes, scratch);
  // If no haplotype was added, the holder never took the result and it must be deleted here.
  if (!held.holds(result)) delete result;
  std::map<std::string, std::string> out;
  for (const Haplotype* h : held.haplotypes) out[std::string(h->bases, h->len)] = h->cigar.toString();
  return out;
}
