/*
 * Links dead-end branches back to the reference by one new edge. An attempt gathers its state in a
 * DanglingMerge: it walks from the dead end to the vertex shared with the reference, walks the
 * reference from there, spells both paths as strings, aligns them and, if the cigar is simple,
 * calls the join step. Both paths begin with the shared vertex, and a string position is also a
 * path position, which lets the join steps turn cigar lengths into vertices.
 */
#include "algo/assembly/graph/dangling_branches.h"

#include <algorithm>
#include <stdexcept>

#include "algo/align/smith_waterman.h"

using GRAPH::KmerEdge;
using GRAPH::KmerVertex;

namespace {

// Scores of branch-to-reference alignments: mismatches and gaps are
// expensive, so only near-identical branches align simply.
constexpr SMITHWATERMAN::SWScoreSet kDanglingScores{25, -50, -110, -6};

bool tooWeak(const KmerEdge* e, int pruneFactor) {
  return static_cast<int32_t>(e->data.pruningWeight()) < pruneFactor;
}

char lastBase(const KmerVertex* v) { return v->data.kmer->bases[v->data.kmer->length - 1]; }

}  // namespace

// Dropping a final deletion makes the cigar end at the last branch base, so 5M3D becomes 5M with a
// reference length of 5 instead of 8.
void DanglingBranchRecoverer::align(DanglingMerge& m) {
  m.cigar.clear();
  SMITHWATERMAN::SWAlignmentResult result(&m.cigar);
  SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::LEADING_AS_GAPS);
  sw.align(result, m.referenceBases.data(), static_cast<int32_t>(m.referenceBases.size()),
           m.danglingBases.data(), static_cast<int32_t>(m.danglingBases.size()), kDanglingScores);
  if (!m.cigar.empty() && cigarElementCode(m.cigar.back()) == BAM_CDEL) m.cigar.pop_back();
}

// Walks up from the tail's end and returns the path with the branch vertex first. A weak edge
// discards all that was gathered below it: for a-b-c-t with a weak edge into t and a branching,
// the result is a, b, c. False when the walk stops at a vertex with fewer than two out-edges.
bool DanglingBranchRecoverer::pathUpToBranch(KmerVertex* v, int pruneFactor,
                                             std::vector<KmerVertex*>& path) {
  path.clear();
  KmerVertex* cur = v;
  // Bounded by the vertex count: the graphs are acyclic, but a cycle must
  // not hang the walk.
  for (size_t steps = 0; cur->in.size() == 1 && cur->out.size() <= 1 && steps <= graph.vertexCount();
       ++steps) {
    KmerEdge* e = cur->in[0];
    if (tooWeak(e, pruneFactor))
      path.clear();
    else
      path.push_back(cur);
    cur = e->source;
  }
  path.push_back(cur);
  std::reverse(path.begin(), path.end());
  return cur->out.size() >= 2;
}

// A reference edge wins; failing that, the single out-edge that does not enter `branch`, so that
// the fallback does not follow the dangling path itself. Null, when none or several are left, ends
// the walk.
KmerVertex* DanglingBranchRecoverer::nextReferenceVertex(KmerVertex* v, const KmerVertex* branch) {
  for (KmerEdge* e : v->out)
    if (e->data.isRef) return e->target;
  KmerEdge* only = nullptr;
  int count = 0;
  for (KmerEdge* e : v->out) {
    bool intoBranch = branch && std::find(branch->in.begin(), branch->in.end(), e) != branch->in.end();
    if (!intoBranch) {
      only = e;
      ++count;
    }
  }
  return count == 1 ? only->target : nullptr;
}

bool DanglingBranchRecoverer::recoverTail(KmerVertex* v, int pruneFactor, int minDanglingLength) {
  if (!v->out.empty()) throw std::runtime_error("recover dangling tail for vertex out-degree > 0");
  DanglingMerge m;
  if (!pathUpToBranch(v, pruneFactor, m.danglingPath)) return false;
  // The path includes the shared vertex, hence the + 1: a minimum of 4 needs five vertices.
  if (m.danglingPath.empty() || GRAPH::isReferenceSource(graph, m.danglingPath[0]) ||
      static_cast<int>(m.danglingPath.size()) < std::max(1, minDanglingLength) + 1)
    return false;
  const KmerVertex* branch = m.danglingPath.size() > 1 ? m.danglingPath[1] : nullptr;
  for (KmerVertex* r = m.danglingPath[0]; r && m.referencePath.size() <= graph.vertexCount();
       r = nextReferenceVertex(r, branch))
    m.referencePath.push_back(r);
  for (KmerVertex* x : m.danglingPath) m.danglingBases += lastBase(x);
  for (KmerVertex* x : m.referencePath) m.referenceBases += lastBase(x);
  align(m);
  if (m.cigar.empty() || m.cigar.size() > 3 || cigarElementCode(m.cigar.back()) != BAM_CMATCH)
    return false;
  return joinTail(m);
}

// Finds the run of s equal bases at the branch's end and links the vertex before it to the
// reference vertex where the run starts. For 8M with the only mismatch at index 3, s is 4,
// altIndex 3 and refIndex 4: the edge goes from danglingPath[3] to referencePath[4].
bool DanglingBranchRecoverer::joinTail(DanglingMerge& m) {
  if (m.cigar.empty() || cigarElementCode(m.cigar.back()) != BAM_CMATCH)
    throw std::runtime_error("The last cigar is not M");
  int lastRef = m.cigar.getReferenceLength() - 1;
  int s = 0;
  for (int a = static_cast<int>(m.danglingBases.size()) - 1, r = lastRef;
       a >= 0 && r >= 0 && r < static_cast<int>(m.referenceBases.size()) &&
       m.danglingBases[a] == m.referenceBases[r];
       --a, --r)
    ++s;
  s = std::min(s, cigarElementLength(m.cigar.back()));
  if (s == 0) return false;
  int altIndex = std::max(m.cigar.getReadLength() - s - 1, 0);
  int refIndex = lastRef - s + 1;
  // After a leading deletion and a full match, altIndex is clamped to the shared vertex, whose own
  // base is the one aligned at refIndex. The edge must go one further: 2D4M with s = 4 gives
  // refIndex 2, raised to 3.
  if (cigarElementCode(m.cigar.front()) == BAM_CDEL &&
      cigarElementLength(m.cigar.front()) + s == lastRef + 1)
    ++refIndex;
  // Joining at the branch point itself would close a cycle through it.
  if (refIndex == 0) return false;
  if (altIndex >= static_cast<int>(m.danglingPath.size()) ||
      refIndex >= static_cast<int>(m.referencePath.size()))
    return false;
  GRAPH::addEdgeOnce(graph, m.danglingPath[altIndex], m.referencePath[refIndex],
                     graph.createEdge(false, 1));
  return true;
}

void DanglingBranchRecoverer::recoverDanglingTails(int pruneFactor, int minDanglingLength) {
  for (KmerVertex* v = graph.firstVertex(); v; v = v->next)
    if (v->out.empty() && !GRAPH::isReferenceSink(graph, v))
      recoverTail(v, pruneFactor, minDanglingLength);
}

// Mirror of pathUpToBranch: after the reversal, index 0 is the first vertex on the reference and
// the back is the farthest one not cut off by a weak edge.
bool DanglingBranchRecoverer::pathDownToReference(KmerVertex* v, int pruneFactor,
                                                  std::vector<KmerVertex*>& path) {
  path.clear();
  KmerVertex* cur = v;
  for (size_t steps = 0; !cur->data.onReference && cur->out.size() == 1 && steps <= graph.vertexCount();
       ++steps) {
    KmerEdge* e = cur->out[0];
    if (tooWeak(e, pruneFactor))
      path.clear();
    else
      path.push_back(cur);
    cur = e->target;
  }
  path.push_back(cur);
  std::reverse(path.begin(), path.end());
  return cur->data.onReference;
}

bool DanglingBranchRecoverer::recoverHead(KmerVertex* v, int pruneFactor, int minDanglingLength) {
  DanglingMerge m;
  if (!pathDownToReference(v, pruneFactor, m.danglingPath)) return false;
  if (GRAPH::isReferenceSink(graph, m.danglingPath[0]) ||
      static_cast<int>(m.danglingPath.size()) <= minDanglingLength)
    return false;
  for (KmerVertex* r = m.danglingPath[0]; r && m.referencePath.size() <= graph.vertexCount();) {
    m.referencePath.push_back(r);
    KmerVertex* up = nullptr;
    for (KmerEdge* e : r->in)
      if (e->data.isRef) {
        up = e->source;
        break;
      }
    r = up;
  }
  // Both strings spell their sequence backwards from the common vertex.
  auto spell = [](const std::vector<KmerVertex*>& path, std::string& out) {
    for (KmerVertex* x : path) {
      if (!x->in.empty()) {
        out += lastBase(x);
      } else {
        // A source vertex has no predecessor to supply its first k-1 bases, so it adds its whole
        // k-mer, reversed: ACG adds GCA. The string can thus be longer than its path.
        std::string k(x->data.kmer->bases, x->data.kmer->length);
        out.append(k.rbegin(), k.rend());
      }
    }
  };
  spell(m.danglingPath, m.danglingBases);
  spell(m.referencePath, m.referenceBases);
  align(m);
  if (m.cigar.empty() || m.cigar.size() > 3 || cigarElementCode(m.cigar.front()) != BAM_CMATCH)
    return false;
  return joinHead(m);
}

// Links the branch vertex at the mismatch farthest from the shared vertex to the reference vertex
// one step upstream of it. Without a mismatch (last is -1), or with one only at the shared vertex,
// nothing is joined.
bool DanglingBranchRecoverer::joinHead(DanglingMerge& m) {
  if (m.cigar.empty() || cigarElementCode(m.cigar.front()) != BAM_CMATCH)
    throw std::runtime_error("The first Cigar element is not M");
  int firstLen = cigarElementLength(m.cigar.front());
  if (firstLen == 0) return false;
  int allowance = maxMismatches > 0 ? maxMismatches : std::max(1, firstLen / graph.kmerSize);
  int mismatches = 0, last = -1;
  for (int j = 0; j < firstLen; ++j) {
    if (j >= static_cast<int>(m.danglingBases.size()) || j >= static_cast<int>(m.referenceBases.size()))
      break;
    if (m.danglingBases[j] != m.referenceBases[j]) {
      if (++mismatches > allowance) return false;
      last = j;
    }
  }
  if (last <= 0 || last >= static_cast<int>(m.referencePath.size()) - 1) return false;
  // `last` can lie in the extra bases of a source k-mer. With 4 path vertices and last = 5, n is
  // 3: one vertex is replaced and the path grows to 6, so index 5 exists.
  if (last >= static_cast<int>(m.danglingPath.size()) &&
      !extendHeadAlongReference(m, last - static_cast<int>(m.danglingPath.size()) + 2))
    return false;
  GRAPH::addEdgeOnce(graph, m.referencePath[last + 1], m.danglingPath[last],
                     graph.createEdge(false, 1));
  return true;
}

// Rebuilds the far end of the branch as n new vertices reaching further upstream. Both refusals
// come before the path or the graph is touched.
bool DanglingBranchRecoverer::extendHeadAlongReference(DanglingMerge& m, int n) {
  int r = static_cast<int>(m.danglingPath.size()) + n - 1;
  if (r >= static_cast<int>(m.referencePath.size())) return false;
  KmerVertex* d = m.danglingPath.back();
  if (d->out.empty()) return false;
  m.danglingPath.pop_back();
  const int k = graph.kmerSize;
  // The reference k-mer at r starts n bases upstream of d's k-mer, so its first n bases go in
  // front. With k = 4 and n = 2, ACGT and GGTT give ACGGTT, and the loop makes GGTT, then CGGT.
  std::string ext(m.referencePath[r]->data.kmer->bases, n);
  ext.append(d->data.kmer->bases, k);
  const char* bases = table.keepSequence(std::move(ext));
  KmerEdge* e = d->out[0];
  KmerVertex* p = e->target;
  int multiplicity = e->data.multiplicity;
  graph.removeEdge(e);
  for (int i = n; i >= 1; --i) {
    GRAPH::MultiSampleKmerVertex value;
    value.kmerId = table.intern(bases + i, k, kmerHash(bases + i, k));
    value.kmer = table.kmer(value.kmerId);
    value.id = graph.nextVertexId();
    KmerVertex* nv = graph.addVertex(value);
    KmerEdge* ne = graph.addEdge(nv, p, graph.createEdge(false, 1));
    ne->data.multiplicity = multiplicity;
    m.danglingPath.push_back(nv);
    p = nv;
  }
  return true;
}

void DanglingBranchRecoverer::recoverDanglingHeads(int pruneFactor, int minDanglingLength) {
  // Joining adds vertices: collect the heads first.
  std::vector<KmerVertex*> heads;
  for (KmerVertex* v = graph.firstVertex(); v; v = v->next)
    if (v->in.empty() && !GRAPH::isReferenceSource(graph, v)) heads.push_back(v);
  for (KmerVertex* v : heads) recoverHead(v, pruneFactor, minDanglingLength);
}
