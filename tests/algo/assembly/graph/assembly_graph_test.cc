#include "algo/assembly/graph/assembly_graph.h"

#include <gtest/gtest.h>

#include "algo/assembly/readthreading/kmer_table.h"
#include "algo/assembly/graph/graph_test_support.h"
#include "test_support.h"

using namespace GRAPH;
using asmtest::edgeText;
using asmtest::makeSeqGraph;
using asmtest::vertexText;

TEST(MultiSampleEdge, PerSampleCountsKeepTheLargestAndLabelShowsThem) {
  // Threading support: +1 at creation and +4 from sample A, then +2 from B.
  MultiSampleEdge e(false, 1, 1);
  e.addSupport(4);
  e.closeSampleCounts();
  e.addSupport(2);
  e.closeSampleCounts();
  EXPECT_EQ(e.multiplicity, 7);
  EXPECT_EQ(e.sampleCounts(), std::vector<int64_t>{5});
  EXPECT_EQ(e.label(), "7/5");

  // Capacity 2 keeps the two largest counts; the weight is the smaller.
  MultiSampleEdge two(true, 3, 2);
  two.closeSampleCounts();  // {3, 3}
  two.addSupport(9);
  two.closeSampleCounts();  // {3, 3, 9} -> {3, 9}
  EXPECT_EQ(two.pruningWeight(), 3);
  EXPECT_EQ(two.label(), "12/3");

  // A copy starts its per-sample state afresh.
  MultiSampleEdge copy(e);
  EXPECT_EQ(copy.sampleCounts(), std::vector<int64_t>{7});
  EXPECT_EQ(copy.currentSampleCount, 7);
  EXPECT_EQ(SimpleEdge(7, false).label(), "7");
}

TEST(MultiSampleEdge, CapacityBelowOneIsRefused) {
  for (int capacity : {0, -1}) {
    try {
      MultiSampleEdge e(false, 1, capacity);
      FAIL() << capacity;
    } catch (const std::runtime_error& ex) {
      EXPECT_STREQ(ex.what(), "singleSampleCapacity <= 0");
    }
  }
  int counter = 0;
  EXPECT_THROW(SeqGraph(0, &counter), std::runtime_error);
}

TEST(ReferenceEnds, RulesWithAndWithoutCache) {
  int counter = 0;
  // One vertex without edges is both ends.
  auto one = makeSeqGraph(&counter, {"A"}, {});
  EXPECT_EQ(findReferenceSource(*one), one->firstVertex());
  EXPECT_EQ(findReferenceSink(*one), one->firstVertex());
  removeSingletonOrphanVertices(*one);
  EXPECT_EQ(one->vertexCount(), 1u);

  // x -> r0 -r-> r1 -r-> r2 -> y : source r0, sink r2.
  std::vector<SeqVertex*> v;
  auto g = makeSeqGraph(&counter, {"x", "r0", "r1", "r2", "y"},
                        {{0, 1, 1, false}, {1, 2, 1, true}, {2, 3, 1, true}, {3, 4, 1, false}}, &v);
  EXPECT_EQ(findReferenceSource(*g), v[1]);
  EXPECT_EQ(findReferenceSink(*g), v[3]);
  // A cached end wins over the rule.
  g->refSource = v[0];
  EXPECT_TRUE(isReferenceSource(*g, v[0]));
  EXPECT_FALSE(isReferenceSource(*g, v[1]));
  g->removeVertex(v[0]);
  EXPECT_EQ(g->refSource, nullptr);
  EXPECT_EQ(findReferenceSource(*g), v[1]);
}

TEST(DropNonReferenceEnds, RemovesBranchesIntoTheSourceEachEdgeOnce) {
  int counter = 0;
  // u -> v, v -> a -> src, v -> b -> src, src -r-> sink, sink -> t.
  std::vector<SeqVertex*> x;
  auto g = makeSeqGraph(&counter, {"u", "v", "a", "b", "src", "sink", "t"},
                        {{0, 1, 1, false},
                         {1, 2, 1, false},
                         {2, 4, 1, false},
                         {1, 3, 1, false},
                         {3, 4, 1, false},
                         {4, 5, 1, true},
                         {5, 6, 1, false}},
                        &x);
  dropNonReferenceEnds(*g);
  EXPECT_EQ(vertexText(*g), "src(4) sink(5)");
  EXPECT_EQ(edgeText(*g), "src->sink:1r");
}

TEST(DropNonReferenceEnds, WithoutASinkNothingChanges) {
  int counter = 0;
  // No reference edge at all and more than one vertex: no source, no sink.
  auto g = makeSeqGraph(&counter, {"a", "b", "c"}, {{0, 1, 1, false}, {2, 1, 1, false}});
  dropNonReferenceEnds(*g);
  EXPECT_EQ(g->vertexCount(), 3u);
  EXPECT_EQ(g->edgeCount(), 2u);
}

TEST(EdgeInsertion, AddEdgeOnceAndMergeEdge) {
  int counter = 0;
  KMerFactory table;
  const char* bases = "ACGTT";
  SeqKmerGraph kg(3, &counter, 1);
  MultiSampleKmerVertex a, b;
  a.kmerId = table.intern(bases, 3, kmerHash(bases, 3));
  a.kmer = table.kmer(a.kmerId);
  b.kmerId = table.intern(bases + 1, 3, kmerHash(bases + 1, 3));
  b.kmer = table.kmer(b.kmerId);
  KmerVertex* va = kg.addVertex(a);
  KmerVertex* vb = kg.addVertex(b);
  KmerEdge* e1 = addEdgeOnce(kg, va, vb, kg.createEdge(false, 3));
  KmerEdge* e2 = addEdgeOnce(kg, va, vb, kg.createEdge(true, 9));
  EXPECT_EQ(e1, e2);
  EXPECT_EQ(e1->data.multiplicity, 3);
  EXPECT_FALSE(e1->data.isRef);
  EXPECT_FALSE(va->data.onReference);

  // mergeEdge on an existing non-reference edge makes it a reference edge
  // but leaves the vertices' flags alone.
  std::vector<SeqVertex*> v;
  auto g = makeSeqGraph(&counter, {"A", "C"}, {{0, 1, 2, false}}, &v);
  SeqEdge* e = mergeEdge(*g, v[0], v[1], SimpleEdge(5, true));
  EXPECT_EQ(g->edgeCount(), 1u);
  EXPECT_EQ(e->data.multiplicity, 7);
  EXPECT_TRUE(e->data.isRef);
  EXPECT_FALSE(v[0]->data.onReference);
  SeqEdge* back = mergeEdge(*g, v[1], v[0], SimpleEdge(1, true));
  EXPECT_NE(back, e);
  EXPECT_TRUE(v[0]->data.onReference && v[1]->data.onReference);
}

TEST(GraphStorage, RemovedNodesMakeRoomWithoutDisturbingTheOthers) {
  // More nodes than one storage block, a third of them removed and their
  // slots taken by new ones: every surviving vertex keeps its sequence and
  // edges, and the lists keep insertion order.
  int counter = 0;
  SeqGraph g(3, &counter);
  std::vector<SeqVertex*> chain;
  for (int i = 0; i < 300; ++i) {
    SeqStringVertex value;
    value.sequence = "V" + std::to_string(i);
    chain.push_back(g.addVertex(value));
    if (i > 0) g.addEdge(chain[size_t(i) - 1], chain[size_t(i)], SimpleEdge(i, false));
  }
  for (int i = 1; i < 300; i += 3) g.removeVertex(chain[size_t(i)]);
  std::vector<SeqVertex*> added;
  for (int i = 0; i < 150; ++i) {
    SeqStringVertex value;
    value.sequence = "W" + std::to_string(i);
    added.push_back(g.addVertex(value));
    g.addEdge(chain[0], added.back(), SimpleEdge(1000 + i, true));
  }
  EXPECT_EQ(g.vertexCount(), 200u + 150u);
  // Chain edges i-1 -> i survive when neither end was removed: i % 3 == 0.
  EXPECT_EQ(g.edgeCount(), 99u + 150u);
  std::string expected;
  for (int i = 0; i < 300; ++i)
    if (i % 3 != 1) expected += "V" + std::to_string(i) + " ";
  for (int i = 0; i < 150; ++i) expected += "W" + std::to_string(i) + " ";
  std::string seen;
  for (SeqVertex* v = g.firstVertex(); v; v = v->next) seen += v->data.sequence + " ";
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(chain[0]->out.size(), 150u);  // its edge to V1 went with V1
  EXPECT_EQ(chain[0]->out[149]->target->data.sequence, "W149");
  EXPECT_EQ(chain[0]->out[149]->data.multiplicity, 1149);
  // An edge list past its first entries drops one from the middle in order.
  g.removeVertex(added[1]);
  ASSERT_EQ(chain[0]->out.size(), 149u);
  EXPECT_EQ(chain[0]->out[0]->target, added[0]);
  EXPECT_EQ(chain[0]->out[1]->target, added[2]);
  EXPECT_EQ(chain[0]->out[148]->target, added[149]);
  ASSERT_EQ(chain[3]->in.size(), 1u);  // V2 -> V3 survives, V3 -> V4 did not
  EXPECT_EQ(chain[3]->in[0]->source, chain[2]);
  EXPECT_EQ(chain[3]->out.size(), 0u);
  ASSERT_EQ(chain[5]->out.size(), 1u);
  EXPECT_EQ(chain[5]->out[0]->target->data.sequence, "V6");
  EXPECT_EQ(chain[5]->out[0]->data.multiplicity, 6);
}
