#include "algo/assembly/graph/dangling_branches.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/assembly/readthreading/kmer_graph_builder.h"

using namespace GRAPH;
using Merge = DanglingBranchRecoverer::DanglingMerge;

namespace {

Cigar cigarOf(std::initializer_list<std::pair<int, uint32_t>> elems) {
  Cigar c;
  for (auto [n, op] : elems) c.append(n, op);
  return c;
}

// A k-mer graph with `n` loose vertices whose k-mers are windows of a
// made-up sequence; `path` picks them by index.
struct Loose {
  KMerFactory table;
  int counter = 0;
  SeqKmerGraph g;
  std::string seq;
  std::vector<KmerVertex*> v;
  Loose(int k, int n) : g(k, &counter, 1) {
    for (int i = 0; i < n + k; ++i) seq += "ACGT"[(i * 7 + i / 3) % 4];
    for (int i = 0; i < n; ++i) {
      MultiSampleKmerVertex value;
      value.kmerId = table.intern(seq.data() + i, k, kmerHash(seq.data() + i, k));
      value.kmer = table.kmer(value.kmerId);
      value.id = g.nextVertexId();
      v.push_back(g.addVertex(value));
    }
  }
  std::vector<KmerVertex*> path(int from, int count) {
    return std::vector<KmerVertex*>(v.begin() + from, v.begin() + from + count);
  }
  int index(const KmerVertex* x) const {
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] == x) return static_cast<int>(i);
    return -1;
  }
};

// The graph of a reference and one read: threads both with k.
struct Threaded {
  std::string ref, read;
  std::vector<uint8_t> quals;
  AssemblyReadSet set{3, 0};
  KMerFactory table;
  int counter = 0;
  std::unique_ptr<SeqKmerGraph> g;
  Threaded(std::string r, std::string rd, int k) : ref(std::move(r)), read(std::move(rd)) {
    quals.assign(read.size(), 30);
    set.addSequence(kUnnamedSampleKey, "ref", ref.data(), 0, static_cast<int>(ref.size()), 1, true);
    set.addRead(static_cast<int>(read.size()), read.data(), quals.data(), "r", "S");
    set.addRead(static_cast<int>(read.size()), read.data(), quals.data(), "r", "S");
    KmerGraphBuilder b(k, 1, table, set);
    g.reset(b.build(&counter, 0));
  }
  // Non-reference edges whose target is on the reference: the joins.
  int joins() const {
    int n = 0;
    for (KmerEdge* e = g->firstEdge(); e; e = e->next)
      if (!e->data.isRef && e->target->data.onReference && !e->source->data.onReference) ++n;
    return n;
  }
};

}  // namespace

TEST(JoinTail, EdgeFromTheLastDifferenceToTheMatchingReference) {
  Loose f(3, 16);
  Merge m;
  m.danglingPath = f.path(0, 8);
  m.referencePath = f.path(8, 8);
  m.referenceBases = "ACGTACGT";
  m.danglingBases = "ACGTTCGT";  // differs at 4 only
  m.cigar = cigarOf({{8, BAM_CMATCH}});
  DanglingBranchRecoverer r(f.g, f.table);
  ASSERT_TRUE(r.joinTail(m));
  ASSERT_EQ(f.g.edgeCount(), 1u);
  EXPECT_EQ(f.index(f.g.firstEdge()->source), 4);       // danglingPath[4]
  EXPECT_EQ(f.index(f.g.firstEdge()->target), 8 + 5);   // referencePath[5]
  // The same join again leaves the existing edge as it was and still counts.
  EXPECT_TRUE(r.joinTail(m));
  EXPECT_EQ(f.g.edgeCount(), 1u);
  // A last base that differs gives no suffix match: no join.
  m.danglingBases = "ACGTACGA";
  EXPECT_FALSE(r.joinTail(m));
  m.cigar = cigarOf({{7, BAM_CMATCH}, {1, BAM_CINS}});
  EXPECT_THROW(r.joinTail(m), std::runtime_error);
}

TEST(RecoverDanglingTails, ASnpNearTheReadEndIsRejoinedAboveTheMinimumLength) {
  const std::string ref = "AACCGGTTACAGTCATGCTAG";
  std::string read = ref.substr(0, 13);
  read[10] = read[10] == 'A' ? 'C' : 'A';
  struct Case {
    int minDanglingLength;
    int joins;
  };
  // Branch point plus three dangling k-mers: four vertices.
  for (Case c : {Case{0, 1}, Case{3, 1}, Case{4, 0}}) {
    Threaded t(ref, read, 4);
    ASSERT_TRUE(t.g);
    EXPECT_EQ(t.joins(), 0);
    DanglingBranchRecoverer(*t.g, t.table).recoverDanglingTails(2, c.minDanglingLength);
    EXPECT_EQ(t.joins(), c.joins) << c.minDanglingLength;
  }
  // A weak edge (pruning factor above the reads' support) cuts the branch.
  Threaded weak(ref, read, 4);
  DanglingBranchRecoverer(*weak.g, weak.table).recoverDanglingTails(3, 0);
  EXPECT_EQ(weak.joins(), 0);
}

TEST(RecoverDanglingHeads, ASnpNearTheReadStartIsRejoined) {
  const std::string ref = "AACCGGTTACAGTCATGCTAG";
  std::string read = ref.substr(6);
  read[2] = read[2] == 'A' ? 'C' : 'A';
  Threaded t(ref, read, 4);
  ASSERT_TRUE(t.g);
  size_t before = t.g->edgeCount();
  DanglingBranchRecoverer(*t.g, t.table).recoverDanglingHeads(2, 0);
  // The mismatch lies one base beyond the dangling path: its head vertex is
  // replaced by two made-up vertices (one edge out, two in), then joined.
  EXPECT_EQ(t.g->edgeCount(), before + 2);
  // The join runs from the reference into the branch.
  KmerEdge* last = t.g->firstEdge();
  while (last->next) last = last->next;
  EXPECT_TRUE(last->source->data.onReference);
  EXPECT_FALSE(last->target->data.onReference);
}

TEST(JoinHead, MismatchAllowanceAndExtensionAlongTheReference) {
  const std::string ref25 = "ACGTACGTACGTACGTACGTACGTA";
  struct Case {
    const char* what;
    std::vector<int> mismatches;
    int danglingSize;
    bool joined;
  };
  const Case cases[] = {
      {"identical: no join", {}, 20, false},
      {"two mismatches allowed with k 10 over 25", {5, 12}, 20, true},
      {"a third stops the join", {5, 12, 14}, 20, false},
      {"mismatch at 0 only: m <= 0", {0}, 20, false},
  };
  for (const Case& c : cases) {
    Loose f(10, 50);
    Merge m;
    m.danglingPath = f.path(0, c.danglingSize);
    m.referencePath = f.path(25, 25);
    m.referenceBases = ref25;
    m.danglingBases = ref25;
    for (int p : c.mismatches) m.danglingBases[p] = m.danglingBases[p] == 'A' ? 'C' : 'A';
    m.cigar = cigarOf({{25, BAM_CMATCH}});
    DanglingBranchRecoverer r(f.g, f.table);
    EXPECT_EQ(r.joinHead(m), c.joined) << c.what;
    if (c.joined) {
      int last = c.mismatches.back();
      EXPECT_EQ(f.index(f.g.firstEdge()->source), 25 + last + 1) << c.what;
      EXPECT_EQ(f.index(f.g.firstEdge()->target), last) << c.what;
    }
  }

  // m equal to the dangling path's size: the dangling vertex gives way to two
  // made-up vertices, the first with its own k-mer, and the join ends at the
  // second.
  Loose f(10, 50);
  Merge m;
  m.danglingPath = f.path(0, 6);
  KmerVertex* d = m.danglingPath.back();
  KmerVertex* below = f.v[40];
  f.g.addEdge(d, below, f.g.createEdge(false, 7));
  m.referencePath = f.path(25, 25);
  m.referenceBases = ref25;
  m.danglingBases = ref25;
  m.danglingBases[6] = 'T' == ref25[6] ? 'G' : 'T';
  m.cigar = cigarOf({{25, BAM_CMATCH}});
  size_t vertices = f.g.vertexCount();
  DanglingBranchRecoverer r(f.g, f.table);
  ASSERT_TRUE(r.joinHead(m));
  EXPECT_EQ(f.g.vertexCount(), vertices + 2);
  EXPECT_TRUE(d->out.empty() && d->in.empty());
  ASSERT_EQ(m.danglingPath.size(), 7u);
  KmerVertex* first = m.danglingPath[5];
  KmerVertex* second = m.danglingPath[6];
  EXPECT_EQ(std::string(first->data.kmer->bases, 10), std::string(d->data.kmer->bases, 10));
  ASSERT_EQ(first->out.size(), 1u);
  EXPECT_EQ(first->out[0]->target, below);
  EXPECT_EQ(first->out[0]->data.multiplicity, 7);
  EXPECT_EQ(second->out[0]->target, first);
  ASSERT_EQ(second->in.size(), 1u);
  EXPECT_EQ(second->in[0]->source, m.referencePath[7]);
}
