#include "algo/assembly/graph/kbest_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/assembly/graph/graph_test_support.h"
#include "test_support.h"

using namespace GRAPH;
using asmtest::makeSeqGraph;

namespace {

struct Expected {
  std::string bases;
  double score;
  bool isRef;
};

void expectPaths(const std::vector<GraphPath>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].bases, want[i].bases) << i;
    EXPECT_DOUBLE_EQ(got[i].score, want[i].score) << i;
    EXPECT_EQ(got[i].isRef, want[i].isRef) << i;
  }
}

}  // namespace

TEST(FindTopPaths, ScoresAreLogShareOfTheBranchWeights) {
  struct Case {
    const char* what;
    int m1, m2;  // multiplicities of the two branches out of the source
    double s1, s2;
  };
  const Case cases[] = {
      {"3 and 1", 3, 1, -0.12493873660829993, -0.6020599913279624},
      {"0 weighs 0.5", 3, 0, std::log10(3 / 3.5), std::log10(0.5 / 3.5)},
  };
  for (const Case& c : cases) {
    int counter = 0;
    // s -> a -r-> t and s -r-> b -r-> t: the reference goes through b.
    auto g = makeSeqGraph(&counter, {"S", "A", "B", "T"},
                          {{0, 1, c.m1, false}, {0, 2, c.m2, true}, {1, 3, 5, false}, {2, 3, 5, true}});
    std::vector<GraphPath> paths;
    findTopPaths(*g, 128, paths, false);
    expectPaths(paths, {{"SAT", c.s1, false}, {"SBT", c.s2, true}});
  }
}

TEST(FindTopPaths, DeadEndsDoNotDiluteAndKLimitsTheList) {
  int counter = 0;
  // s -> dead (no way to the sink, weight 10), s -r-> a -r-> t, s -> b -> t.
  auto g = makeSeqGraph(&counter, {"S", "D", "A", "B", "T"},
                        {{0, 1, 10, false}, {0, 2, 1, true}, {0, 3, 1, false}, {2, 4, 1, true},
                         {3, 4, 1, false}});
  std::vector<GraphPath> paths;
  findTopPaths(*g, 128, paths, false);
  double half = std::log10(0.5);
  expectPaths(paths, {{"SAT", half, true}, {"SBT", half, false}});
  findTopPaths(*g, 1, paths, false);
  expectPaths(paths, {{"SAT", half, true}});
  findTopPaths(*g, 0, paths, false);
  EXPECT_TRUE(paths.empty());
  // Ids were renumbered in list order.
  int expect = 0;
  for (SeqVertex* v = g->firstVertex(); v; v = v->next) EXPECT_EQ(v->data.id, expect++);
}

TEST(FindTopPaths, OneVertexAndASinkWithOutgoingEdges) {
  int counter = 7;
  auto one = makeSeqGraph(&counter, {"ACGT"}, {});
  std::vector<GraphPath> paths;
  findTopPaths(*one, 5, paths, false);
  expectPaths(paths, {{"ACGT", 0.0, true}});
  EXPECT_EQ(one->firstVertex()->data.id, 0);

  // The sink T has an outgoing non-reference edge to X (a dead end): T is
  // merged like any vertex, and no path ends there.
  auto g = makeSeqGraph(&counter, {"S", "T", "X"}, {{0, 1, 2, true}, {1, 2, 1, false}});
  findTopPaths(*g, 5, paths, false);
  EXPECT_TRUE(paths.empty());
}

TEST(FindTopPaths, EqualScoresKeepHeapOrderAndTraceShowsEachVertex) {
  int counter = 40;
  // Four equal branches s -> {a, b, c, d} -> t.
  auto g = makeSeqGraph(&counter, {"S", "A", "B", "C", "D", "T"},
                        {{0, 1, 1, true}, {0, 2, 1, false}, {0, 3, 1, false}, {0, 4, 1, false},
                         {1, 5, 1, true}, {2, 5, 1, false}, {3, 5, 1, false}, {4, 5, 1, false}});
  std::vector<GraphPath> paths;
  std::string err = stderrOf([&] { findTopPaths(*g, 128, paths, true); });
  // Pushed a, b, c, d with equal keys: no item passes an equal parent, so
  // each pop moves the last item to the root and it stays there.
  std::vector<std::string> order;
  for (const GraphPath& p : paths) order.push_back(p.bases);
  EXPECT_EQ(order, (std::vector<std::string>{"SAT", "SDT", "SCT", "SBT"}));
  EXPECT_NE(err.find("id v42\n0 bases=BT,isRef=f,score=0*.00000001\n"), std::string::npos);
  EXPECT_NE(err.find("id v40\n0 bases=SAT,isRef=t,score=-60205999*.00000001\n"), std::string::npos);
}
