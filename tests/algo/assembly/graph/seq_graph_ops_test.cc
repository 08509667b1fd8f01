/*
 * Runs the sequence-graph operations on small graphs: converting a k-mer graph, removing what lies
 * off the reference paths, the whole cleaning sequence with its status code, and the Graphviz
 * text. Removal and cleaning change the graph in place, so the expectations read the same object
 * after the call. Vertex ids come from a counter shared by the graphs of a test, which makes
 * expected ids depend on the order of creation.
 */
#include "algo/assembly/graph/seq_graph_ops.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/assembly/graph/graph_dot.h"
#include "algo/assembly/readthreading/kmer_graph_builder.h"
#include "algo/assembly/graph/graph_test_support.h"
#include "test_support.h"

using namespace GRAPH;
using asmtest::edgeText;
using asmtest::makeSeqGraph;
using asmtest::vertexText;

namespace {

std::string dotOf(const SeqGraph& g, int pruneFactor) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  writeGraphviz(g, out, pruneFactor, true);
  // The stream is closed before the string is built because open_memstream makes text and size
  // valid only on a flush or close; the buffer is then the caller's to free.
  fclose(out);
  std::string s(text, size);
  free(text);
  return s;
}

}  // namespace

TEST(KmerGraphToSequenceGraph, OneSequenceGivesAChainOfOneWholeKmerThenSingleBases) {
  std::string ref = "ACGTTGCA";
  AssemblyReadSet set(4, 10);
  set.addSequence(kUnnamedSampleKey, "ref", ref.data(), 0, 8, 1, true);
  KMerFactory table;
  int kmerIds = 0, seqIds = 100;
  KmerGraphBuilder b(4, 1, table, set);
  std::unique_ptr<SeqKmerGraph> kg(b.build(&kmerIds, 0));
  std::unique_ptr<SeqGraph> sg(kmerGraphToSequenceGraph(*kg, &seqIds));
  // Eight bases hold five 4-mers: ACGT, CGTT, GTTG, TTGC and TGCA. The first keeps all its bases
  // and the later ones give just their last, with ids taken from seqIds, not from kmerIds.
  EXPECT_EQ(vertexText(*sg), "ACGT(100) T(101) G(102) C(103) A(104)");
  EXPECT_EQ(edgeText(*sg), "ACGT->T:1r T->G:1r G->C:1r C->A:1r");
  EXPECT_EQ(sg->refSource, nullptr);
  for (SeqVertex* v = sg->firstVertex(); v; v = v->next) EXPECT_EQ(v->data.info, '+');
  EXPECT_EQ(sg->kmerSize, 4);
}

TEST(RemoveVerticesOffReferencePaths, KeepsOnlyWhatLiesBetweenSourceAndSink) {
  int counter = 0;
  // src -r-> m -r-> snk, m -> dead (reaches no sink), orphan -> m (not
  // reachable from the source), src -> n -> snk (a real bubble).
  auto g = makeSeqGraph(&counter, {"src", "m", "snk", "dead", "orphan", "n"},
                        {{0, 1, 1, true},
                         {1, 2, 1, true},
                         {1, 3, 1, false},
                         {4, 1, 1, false},
                         {0, 5, 1, false},
                         {5, 2, 1, false}});
  removeVerticesOffReferencePaths(*g);
  // Survival takes both directions: dead is reached from src but leads nowhere, orphan leads to
  // snk but is not reached from src, and n passes both without a reference edge. Ids are not
  // renumbered, hence the gap before 5.
  EXPECT_EQ(vertexText(*g), "src(0) m(1) snk(2) n(5)");

  auto noRef = makeSeqGraph(&counter, {"a", "b"}, {{0, 1, 1, false}});
  try {
    removeVerticesOffReferencePaths(*noRef);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "must have ref source and sink");
  }
}

TEST(CleanSequenceGraph, StatusAndFinalShape) {
  GraphDebug debug;
  int counter = 0;
  // One vertex: kept, and given an empty sink by a reference edge of 0.
  auto one = makeSeqGraph(&counter, {"ACGT"}, {});
  EXPECT_EQ(cleanSequenceGraph(*one, debug), 2);
  EXPECT_EQ(vertexText(*one), "ACGT(0) (1)");
  EXPECT_EQ(edgeText(*one), "ACGT->:0r");

  // No reference edge and more than one vertex: no source, emptied, 1.
  auto lost = makeSeqGraph(&counter, {"A", "C", "G"}, {{0, 1, 1, false}, {0, 2, 1, false}});
  EXPECT_EQ(cleanSequenceGraph(*lost, debug), 1);
  EXPECT_EQ(lost->vertexCount(), 0u);

  // A reference chain with a SNP bubble and an unconnected island: chains
  // are zipped, the island goes, and the bubble survives as two paths.
  counter = 0;
  auto g = makeSeqGraph(&counter, {"AC", "G", "T", "A", "CA", "TT", "GG"},
                        {{0, 1, 1, true},
                         {1, 3, 1, true},
                         {0, 2, 3, false},
                         {2, 3, 3, false},
                         {3, 4, 4, true},
                         {5, 6, 1, false}});
  std::string err = stderrOf([&] { EXPECT_EQ(cleanSequenceGraph(*g, debug), 2); });
  EXPECT_EQ(err, "");  // no debug bit: nothing printed
  // A and CA join to ACA, and the edge of 4 between them vanishes with the join, while the branch
  // weights 1 and 3 stay. G and T share no bases, so nothing is split off them.
  EXPECT_EQ(edgeText(*g), "AC->G:1r AC->T:3 G->ACA:1r T->ACA:3");
}

TEST(CleanSequenceGraph, DebugBitDumpsEveryStageOnStandardError) {
  GraphDebug debug;
  debug.debugFlags = 4;
  int counter = 0;
  auto g = makeSeqGraph(&counter, {"AC", "G", "T"}, {{0, 1, 1, true}, {1, 2, 1, true}});
  std::string err = stderrOf([&] { cleanSequenceGraph(*g, debug); });
  // Each search starts at the beginning of the output, so this proves that the names are present
  // but not their order. The simplifier's dumps carry the cleaning stage's name as their prefix.
  for (const char* name :
       {"sequenceGraph.3.1.dot\n", "sequenceGraph.3.2.zipped.dot\n",
        "sequenceGraph.3.3.removeSingletonOrphanVertices.dot\n", "sequenceGraph.3.3.pruned.dot\n",
        "sequenceGraph.3.1_simplifyGraph.0.1.dot\n", "sequenceGraph.3.4.merged.dot\n",
        "sequenceGraph.3.5.final.dot\n"})
    EXPECT_NE(err.find(name), std::string::npos) << name;
}

TEST(WriteGraphviz, DottedEdgesUpToThePruneFactorAndRedReferenceLines) {
  int counter = 0;
  auto g = makeSeqGraph(&counter, {"A", "C", "G", "T", "AA"},
                        {{0, 1, 0, false}, {0, 2, 1, false}, {0, 3, 2, true}, {0, 4, 3, false}});
  g->firstVertex()->data.info = '+';
  // With a factor of 2, weights 1 and 2 are dotted and 3 is plain, but so is 0. The reference edge
  // gets a second, red line after its own, and the info character follows the bases in the label.
  EXPECT_EQ(dotOf(*g, 2),
            "digraph assemblyGraphs {\n"
            "\tSV_0_A -> SV_1_C [label=\"0\"];\n"
            "\tSV_0_A -> SV_2_G [style=dotted,color=grey,label=\"1\"];\n"
            "\tSV_0_A -> SV_3_T [style=dotted,color=grey,label=\"2\"];\n"
            "\tSV_0_A -> SV_3_T [color=red];\n"
            "\tSV_0_A -> SV_4_AA [label=\"3\"];\n"
            "\tSV_0_A [label=\"A+\",shape=box]\n"
            "\tSV_1_C [label=\"C\",shape=box]\n"
            "\tSV_2_G [label=\"G\",shape=box]\n"
            "\tSV_3_T [label=\"T\",shape=box]\n"
            "\tSV_4_AA [label=\"AA\",shape=box]\n"
            "}\n");
  GraphDebug quiet;
  EXPECT_EQ(stderrOf([&] { printGraph(quiet, *g, "name"); }), "");
}
