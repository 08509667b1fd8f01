#include "algo/assembly/graph/graph_simplify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembly/graph/graph_dump_check.h"
#include "algo/assembly/graph/graph_test_support.h"
#include "test_support.h"

using namespace GRAPH;
using asmtest::edgeText;
using asmtest::makeSeqGraph;
using asmtest::vertexText;

TEST(CollapseDiamond, SharedPrefixAndSuffixMoveIntoTheirOwnVertices) {
  int counter = 0;
  std::vector<SeqVertex*> v;
  auto g = makeSeqGraph(&counter, {"GG", "ACGTTA", "ACGCTA", "CC"},
                        {{0, 1, 5, false}, {0, 2, 7, false}, {1, 3, 6, false}, {2, 3, 8, false}}, &v);
  EXPECT_TRUE(collapseDiamond(*g, v[0]));
  // New ids: ACG, then TA, then T, then C.
  EXPECT_EQ(vertexText(*g), "GG(0) CC(3) T(6) C(7) ACG(4) TA(5)");
  EXPECT_EQ(edgeText(*g), "GG->ACG:1 TA->CC:1 ACG->T:5 ACG->C:7 T->TA:6 C->TA:8");
  EXPECT_EQ(counter, 8);

  // Nothing shared: no change, but two ids are used up.
  counter = 0;
  auto none = makeSeqGraph(&counter, {"GG", "AC", "GT", "CC"},
                           {{0, 1, 1, false}, {0, 2, 1, false}, {1, 3, 1, false}, {2, 3, 1, false}},
                           &v);
  EXPECT_FALSE(collapseDiamond(*none, v[0]));
  EXPECT_EQ(counter, 6);
  EXPECT_EQ(none->vertexCount(), 4u);

  // A middle with a second way in is no diamond.
  counter = 0;
  auto extra = makeSeqGraph(&counter, {"GG", "ACA", "ACC", "CC", "X"},
                            {{0, 1, 1, false}, {0, 2, 1, false}, {1, 3, 1, false},
                             {2, 3, 1, false}, {4, 1, 1, false}},
                            &v);
  EXPECT_FALSE(collapseDiamond(*extra, v[0]));
  EXPECT_EQ(counter, 5);
}

TEST(CollapseTails, TenSharedBasesFoldSiblingDeadEnds) {
  int counter = 0;
  std::vector<SeqVertex*> v;
  auto nine = makeSeqGraph(&counter, {"GG", "ACGTACGTAG", "ACGTACGTAT"},
                           {{0, 1, 2, false}, {0, 2, 3, false}}, &v);
  EXPECT_FALSE(collapseTails(*nine, v[0]));
  EXPECT_EQ(nine->vertexCount(), 3u);

  counter = 0;
  auto ten = makeSeqGraph(&counter, {"GG", "ACGTACGTACG", "ACGTACGTACT"},
                          {{0, 1, 2, false}, {0, 2, 3, false}}, &v);
  EXPECT_TRUE(collapseTails(*ten, v[0]));
  // Prefix, the two remainders, and an empty common end reached through
  // edges of multiplicity 0.
  EXPECT_EQ(vertexText(*ten), "GG(0) G(5) T(6) ACGTACGTAC(3) (4)");
  EXPECT_EQ(edgeText(*ten), "GG->ACGTACGTAC:1 ACGTACGTAC->G:2 ACGTACGTAC->T:3 G->:0 T->:0");
}

TEST(SplitSuffixThenMerge, ConvergingBranchesShareOneSuffixVertex) {
  int counter = 0;
  std::vector<SeqVertex*> v;
  auto g = makeSeqGraph(&counter, {"p1", "p2", "CCAT", "GGAT", "GC"},
                        {{0, 2, 2, false}, {1, 3, 3, false}, {2, 4, 4, false}, {3, 4, 5, false}},
                        &v);
  EXPECT_TRUE(simplifyPass(*g, 0, "", false));
  // Each branch: its prefix, its own copy of AT, the copy into the bottom.
  EXPECT_EQ(edgeText(*g), "CC->AT:1 AT->GC:4 p1->CC:2 GG->AT:1 AT->GC:5 p2->GG:3");
  EXPECT_TRUE(simplifyPass(*g, 1, "", false));
  // The copies and the bottom become one vertex.
  EXPECT_EQ(edgeText(*g), "p1->CC:2 p2->GG:3 CC->ATGC:1 GG->ATGC:1");
  EXPECT_EQ(splitSharedSuffix(*g, g->firstVertex()), false);
  EXPECT_THROW(splitSharedSuffix(*g, nullptr), std::runtime_error);
}

TEST(MergeIdenticalPredecessors, AllMembersNeedAWayIn) {
  int counter = 0;
  std::vector<SeqVertex*> v;
  auto g = makeSeqGraph(&counter, {"s", "AC", "AC", "GT", "x"},
                        {{0, 1, 1, false}, {1, 3, 1, false}, {2, 3, 1, false}, {3, 4, 1, false}},
                        &v);
  EXPECT_FALSE(mergeIdenticalPredecessors(*g, v[3]));  // the second AC has no in-edge
  GRAPH::mergeEdge(*g, v[0], v[2], SimpleEdge(2, false));
  EXPECT_TRUE(mergeIdenticalPredecessors(*g, v[3]));
  EXPECT_EQ(edgeText(*g), "s->ACGT:3 ACGT->x:1");
}

TEST(JoinChains, ChainsStopWhereTheReferenceFlagChanges) {
  int counter = 0;
  auto g = makeSeqGraph(&counter, {"a", "b", "c", "d"},
                        {{0, 1, 1, true}, {1, 2, 1, false}, {2, 3, 1, false}});
  // a and b are on the reference, c and d are not.
  // Only a starts a chain (c follows a vertex with one out-edge); it stops
  // at c, whose flag differs.
  EXPECT_TRUE(joinChains(*g));
  EXPECT_EQ(vertexText(*g), "c(2) d(3) ab(4)");
  EXPECT_EQ(edgeText(*g), "c->d:1 ab->c:1");
  // The fused vertex has no reference edge, so it is off the reference
  // now and the next zip takes the whole chain.
  EXPECT_TRUE(joinChains(*g));
  EXPECT_EQ(vertexText(*g), "abcd(5)");
  EXPECT_FALSE(joinChains(*g));
}

TEST(SimplifyGraph, PassLimitsAndTheEmptyGraph) {
  int counter = 0;
  auto empty = makeSeqGraph(&counter, {}, {});
  EXPECT_NO_THROW(simplifyGraph(false, *empty, "", 2147483647));

  // A maximum of 0 only zips chains; 1 runs one pass on top.
  auto diamond = [&] {
    return makeSeqGraph(&counter, {"GG", "ACGTTA", "ACGCTA", "CC"},
                        {{0, 1, 1, true}, {0, 2, 1, false}, {1, 3, 1, true}, {2, 3, 1, false}});
  };
  auto zero = diamond();
  simplifyGraph(false, *zero, "", 0);
  EXPECT_EQ(zero->vertexCount(), 4u);
  auto one = diamond();
  simplifyGraph(false, *one, "", 1);
  EXPECT_EQ(one->vertexCount(), 6u);
  auto all = diamond();
  simplifyGraph(false, *all, "", 2147483647);
  EXPECT_EQ(edgeText(*all), "T->TACC:1r C->TACC:1 GGACG->T:1r GGACG->C:1");
}

TEST(SimplifyGraph, LoopGuardThrowsWithTheKmerSizeAndKeepsItsDumpInTheTempDir) {
  TempDir dir;
  int counter = 0;
  auto g = makeSeqGraph(&counter, {"GG", "ACGTTA", "ACGCTA", "CC"},
                        {{0, 1, 1, false}, {0, 2, 1, false}, {1, 3, 1, false}, {2, 3, 1, false}},
                        nullptr, 25);
  std::string message;
  std::string err = stderrOf([&] {
    try {
      simplifyGraph(true, *g, "sg.", 2147483647, dir.path(""), 1);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
  });
  EXPECT_EQ(message, "Infinite loop detected in simplification routines for kmer graph 25");
  EXPECT_NE(err.find("Infinite loop detected in simpliciation routines.  Writing current graph to "
                     "debugMeMark.dot"),
            std::string::npos);
  std::string dump = test_support::readFile(dir.path("sg.debugMeMark.dot"));
  EXPECT_EQ(dump.rfind("digraph assemblyGraphs {\n", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists("sg.debugMeMark.dot"));

  // Without debug nothing is written, but the error is the same.
  auto quiet = makeSeqGraph(&counter, {"GG", "ACGTTA", "ACGCTA", "CC"},
                            {{0, 1, 1, false}, {0, 2, 1, false}, {1, 3, 1, false}, {2, 3, 1, false}});
  EXPECT_THROW(simplifyGraph(false, *quiet, "q.", 2147483647, dir.path(""), 1), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(dir.path("q.debugMeMark.dot")));
}

// Without a debug directory the loop's graph goes where its name says:
// the prefix followed by "debugMeMark.dot", relative to the working
// directory (here the prefix carries the directory). A switched-on dump
// check that finds the stored copy different ends the call with its own
// error instead of the loop error.
TEST(SimplifyGraph, LoopGuardDumpTakesItsNameFromThePrefixAndIsChecked) {
  TempDir dir;
  int counter = 0;
  const std::vector<std::string> bases = {"GG", "ACGTTA", "ACGCTA", "CC"};
  const std::vector<asmtest::EdgeSpec> edges = {
      {0, 1, 1, false}, {0, 2, 1, false}, {1, 3, 1, false}, {2, 3, 1, false}};
  const std::string prefix = dir.path("") + "/sequenceGraph.25.1_";
  auto g = makeSeqGraph(&counter, bases, edges, nullptr, 25);
  stderrOf([&] { EXPECT_THROW(simplifyGraph(true, *g, prefix, 2147483647, "", 1), std::runtime_error); });
  const std::string dump = test_support::readFile(prefix + "debugMeMark.dot");
  EXPECT_EQ(dump.rfind("digraph assemblyGraphs {\n", 0), 0u);

  GraphDumpCheck::enabled = true;
  GraphDumpCheck::storedPrefix = dir.path("stored");  // no stored copy there
  auto again = makeSeqGraph(&counter, bases, edges, nullptr, 25);
  std::string message;
  stderrOf([&] {
    try {
      simplifyGraph(true, *again, prefix, 2147483647, "", 1);
    } catch (const GraphDumpMismatch& e) {
      message = e.what();
    }
  });
  GraphDumpCheck::enabled = false;
  GraphDumpCheck::storedPrefix.clear();
  EXPECT_EQ(message, "Cannot open file " + dir.path("stored") + prefix + "debugMeMark.dot");
}

TEST(SimplifyPass, DebugDumpsEachStageAfterItsName) {
  int counter = 0;
  auto g = makeSeqGraph(&counter, {"A", "C"}, {{0, 1, 1, true}});
  std::string err = stderrOf([&] { simplifyPass(*g, 3, "pre_", true); });
  size_t at = 0;
  for (const char* name :
       {"pre_simplifyGraph.3.1.dot\ndigraph", "pre_simplifyGraph.3.2.diamonds.dot\ndigraph",
        "pre_simplifyGraph.3.2.tails.dot\ndigraph", "pre_simplifyGraph.3.3.split_suffix.dot\ndigraph",
        "pre_simplifyGraph.3.4.merge_suffix.dot\ndigraph"}) {
    size_t p = err.find(name, at);
    ASSERT_NE(p, std::string::npos) << name;
    at = p + 1;
  }
}
