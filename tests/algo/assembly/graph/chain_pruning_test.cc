#include "algo/assembly/graph/chain_pruning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/assembly/readthreading/kmer_table.h"

using namespace GRAPH;

namespace {

struct Edge {
  int from, to, weight;
  bool isRef;
};

// A k-mer graph of vertices named by single letters; each edge gets the
// given pruning weight (and multiplicity).
struct Fixture {
  KMerFactory table;
  int counter = 0;
  SeqKmerGraph g{1, &counter, 1};
  std::string names;
  std::vector<KmerVertex*> v;

  Fixture(const std::string& vertexNames, const std::vector<Edge>& edges) : names(vertexNames) {
    for (size_t i = 0; i < names.size(); ++i) {
      MultiSampleKmerVertex value;
      value.kmerId = table.intern(names.data() + i, 1, static_cast<uint64_t>(names[i]));
      value.kmer = table.kmer(value.kmerId);
      value.id = g.nextVertexId();
      v.push_back(g.addVertex(value));
    }
    for (const Edge& e : edges) addEdgeOnce(g, v[e.from], v[e.to], g.createEdge(e.isRef, e.weight));
  }
  std::string vertices() const {
    std::string out;
    for (KmerVertex* x = g.firstVertex(); x; x = x->next) out += x->data.kmer->bases[0];
    return out;
  }
  size_t edges() const { return g.edgeCount(); }
};

}  // namespace

TEST(PruneLowWeightChains, WeakChainsGoStrongOrReferenceChainsStay) {
  struct Case {
    const char* what;
    std::vector<Edge> edges;
    int pruneFactor;
    std::string vertices;
    size_t edgeCount;
  };
  // s -r-> a -r-> e (reference), a -> x -> y -> z (side branch of 3 edges).
  auto graph = [](int w1, int w2, int w3, int refWeight) {
    return std::vector<Edge>{{0, 1, refWeight, true}, {1, 2, refWeight, true},
                             {1, 3, w1, false},       {3, 4, w2, false},
                             {4, 5, w3, false}};
  };
  const Case cases[] = {
      {"weak branch removed", graph(1, 1, 1, 1), 2, "sae", 2},
      {"one strong edge saves the branch", graph(1, 2, 1, 1), 2, "saexyz", 5},
      {"reference weight 0 still kept", graph(5, 5, 5, 0), 2, "saexyz", 5},
      {"factor 1 keeps weight 1", graph(1, 1, 1, 1), 1, "saexyz", 5},
  };
  for (const Case& c : cases) {
    Fixture f("saexyz", c.edges);
    pruneLowWeightChains(f.g, c.pruneFactor);
    EXPECT_EQ(f.vertices(), c.vertices) << c.what;
    EXPECT_EQ(f.edges(), c.edgeCount) << c.what;
  }
}

TEST(PruneLowWeightChains, ReferenceSourceSurvivesWithoutEdgesOthersDoNot) {
  // A lone weak chain s -> a -> b: no reference edge, weight 1. With the
  // source cached, s stays even without edges; a and b go.
  Fixture f("sab", {{0, 1, 1, false}, {1, 2, 1, false}});
  f.g.refSource = f.v[0];
  pruneLowWeightChains(f.g, 2);
  EXPECT_EQ(f.vertices(), "s");

  // A pure reference chain loses nothing.
  Fixture r("sabe", {{0, 1, 0, true}, {1, 2, 0, true}, {2, 3, 0, true}});
  pruneLowWeightChains(r.g, 2);
  EXPECT_EQ(r.vertices(), "sabe");
  EXPECT_EQ(r.edges(), 3u);
}
