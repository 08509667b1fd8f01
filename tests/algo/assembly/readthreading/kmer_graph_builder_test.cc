#include "algo/assembly/readthreading/kmer_graph_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

using namespace GRAPH;

namespace {

std::vector<uint8_t> quals(size_t n, uint8_t q = 30) { return std::vector<uint8_t>(n, q); }

struct Built {
  KMerFactory table;
  int counter = 0;
  std::unique_ptr<SeqKmerGraph> graph;
};

// "src->dst:label[r]" per edge, vertices named by their k-mer.
std::string edges(const SeqKmerGraph& g) {
  std::string out;
  for (KmerEdge* e = g.firstEdge(); e; e = e->next) {
    if (!out.empty()) out += ' ';
    out += std::string(e->source->data.kmer->bases, e->source->data.kmer->length) + "->" +
           std::string(e->target->data.kmer->bases, e->target->data.kmer->length) + ":" +
           e->data.label() + (e->data.isRef ? "r" : "");
  }
  return out;
}

}  // namespace

TEST(AssemblyReadSet, UsableRunsStopAtAnythingButGoodUpperCaseNucleotides) {
  struct Case {
    std::string bases;
    std::vector<uint8_t> quals;
    std::vector<std::string> runs;
  };
  std::vector<uint8_t> q10 = quals(10);
  std::vector<uint8_t> lowAt3 = q10;
  lowAt3[3] = 9;
  const Case cases[] = {
      {"ACGTNACGTT", q10, {"ACGT", "ACGTT"}},
      {"ACGTnACGTT", q10, {"ACGT", "ACGTT"}},  // lower case breaks it too
      {"ACGTRACGTT", q10, {"ACGT", "ACGTT"}},  // so does an ambiguity code
      {"ACGTACGTTA", lowAt3, {"ACGTTA"}},      // quality 9 < 10, "ACG" too short
      {"ACGTACGTTA", q10, {"ACGTACGTTA"}},
      {"ACGNNNACGN", q10, {}},
  };
  for (const Case& c : cases) {
    AssemblyReadSet set(4, 10);
    set.addRead(10, c.bases.data(), c.quals.data(), "r", "S");
    std::vector<std::string> got;
    for (const PendingSequence& p : set.sequences) {
      got.push_back(std::string(p.bases + p.start, p.stop - p.start));
      EXPECT_EQ(p.count, 1);
      EXPECT_FALSE(p.isRef);
    }
    EXPECT_EQ(got, c.runs) << c.bases;
  }
}

TEST(KmerGraphBuilder, ThreadsReferenceAndReadsWithPerSampleSupport) {
  std::string ref = "ACGTTGCA", read = "CGTTG";
  std::vector<uint8_t> q = quals(read.size());
  const char* s1 = "S1";
  const char* s2 = "S2";
  AssemblyReadSet set(3, 10);
  set.addSequence(kUnnamedSampleKey, "ref", ref.data(), 0, 8, 1, true);
  set.addRead(5, read.data(), q.data(), "a", s1);
  set.addRead(5, read.data(), q.data(), "b", s1);
  set.addRead(5, read.data(), q.data(), "c", s2);
  KMerFactory table;
  int counter = 0;
  KmerGraphBuilder b(3, 1, table, set);
  std::unique_ptr<SeqKmerGraph> g(b.build(&counter, 0));
  ASSERT_TRUE(g);
  EXPECT_TRUE(b.built);
  EXPECT_EQ(g->vertexCount(), 6u);
  EXPECT_EQ(counter, 6);
  // The reads' first k-mer also reinforces the edge into it (k - 1 bases
  // back); two reads of S1 weigh 2, the one read of S2 adds support only.
  EXPECT_EQ(edges(*g),
            "ACG->CGT:4/2r CGT->GTT:4/2r GTT->TTG:4/2r TTG->TGC:1/1r TGC->GCA:1/1r");
  EXPECT_EQ(std::string(g->refSource->data.kmer->bases, 3), "ACG");
  EXPECT_EQ(std::string(g->refSink->data.kmer->bases, 3), "GCA");
  for (KmerVertex* v = g->firstVertex(); v; v = v->next) {
    EXPECT_EQ(v->data.info, '+');
    EXPECT_TRUE(v->data.onReference);
  }
}

TEST(KmerGraphBuilder, ReadsBranchOffAndRepeatedKmersGetVerticesPerOccurrence) {
  // The read differs from the reference at its fourth base: it leaves the
  // reference path after TGC... and rejoins nowhere (its tail dangles).
  std::string ref = "AACCGGTTCA", read = "ACCGATTCA";
  std::vector<uint8_t> q = quals(read.size());
  AssemblyReadSet set(4, 10);
  set.addSequence(kUnnamedSampleKey, "ref", ref.data(), 0, 10, 1, true);
  set.addRead(9, read.data(), q.data(), "r", "S");
  KMerFactory table;
  int counter = 0;
  KmerGraphBuilder b(4, 1, table, set);
  std::unique_ptr<SeqKmerGraph> g(b.build(&counter, 0));
  ASSERT_TRUE(g);
  // ACCG is shared; CCGA, CGAT, GATT, ATTC are new; TTCA is the reference's
  // unique vertex, so the read joins it again.
  EXPECT_EQ(edges(*g),
            "AACC->ACCG:2/1r ACCG->CCGG:1/1r CCGG->CGGT:1/1r CGGT->GGTT:1/1r GGTT->GTTC:1/1r "
            "GTTC->TTCA:1/1r ACCG->CCGA:1/1 CCGA->CGAT:1/1 CGAT->GATT:1/1 GATT->ATTC:1/1 "
            "ATTC->TTCA:1/1");

  // A reference that repeats a k-mer is refused unless repeats are allowed;
  // then every occurrence has its own vertex on the reference path.
  std::string rep = "ACGACGT";
  AssemblyReadSet repSet(3, 10);
  repSet.addSequence(kUnnamedSampleKey, "ref", rep.data(), 0, 7, 1, true);
  KMerFactory t2;
  KmerGraphBuilder refuse(3, 1, t2, repSet);
  EXPECT_EQ(refuse.build(&counter, 0), nullptr);
  KMerFactory t3;
  KmerGraphBuilder allow(3, 1, t3, repSet);
  allow.allowRepeatsInReference = true;
  std::unique_ptr<SeqKmerGraph> rg(allow.build(&counter, 0));
  ASSERT_TRUE(rg);
  EXPECT_EQ(edges(*rg), "ACG->CGA:1/1r CGA->GAC:1/1r GAC->ACG:1/1r ACG->CGT:1/1r");
  EXPECT_EQ(rg->vertexCount(), 5u);
  EXPECT_EQ(allow.uniqueVertices[0], nullptr);  // ACG repeats: no unique vertex
}

TEST(KmerGraphBuilder, AStretchOfExactlyKBasesIsNeverThreaded) {
  std::string ref = "ACGTTGCA", read = "GGCC";
  std::vector<uint8_t> q = quals(4);
  AssemblyReadSet set(4, 10);
  set.addSequence(kUnnamedSampleKey, "ref", ref.data(), 0, 8, 1, true);
  set.addRead(4, read.data(), q.data(), "r", "S");
  ASSERT_EQ(set.sequences.size(), 2u);
  KMerFactory table;
  int counter = 0;
  KmerGraphBuilder b(4, 1, table, set);
  std::unique_ptr<SeqKmerGraph> g(b.build(&counter, 0));
  EXPECT_EQ(g->vertexCount(), 5u);
}

TEST(KmerGraphBuilder, ThreadingDumpAndFailures) {
  std::string ref = "ACGTT", other = "GGCCA";
  std::vector<uint8_t> q = quals(5);
  AssemblyReadSet set(3, 10);
  set.addSequence(kUnnamedSampleKey, "ref", ref.data(), 0, 5, 1, true);
  set.addRead(5, other.data(), q.data(), "r1", "S");
  set.addRead(5, ref.data(), q.data(), "r2", "S");
  KMerFactory table;
  int counter = 0;
  KmerGraphBuilder b(3, 1, table, set);
  std::unique_ptr<SeqKmerGraph> g;
  std::string err = stderrOf([&] { g.reset(b.build(&counter, 0x20)); });
  EXPECT_NE(err.find("threading_3.0.XXX_UNNAMED_XXX.ref_0_5.dot\ndigraph assemblyGraphs {\n"),
            std::string::npos);
  EXPECT_NE(err.find("threading_3.1.S.r1_0_5.dot\n"), std::string::npos);
  EXPECT_NE(err.find("threading_3.2.S.r2_0_5.dot\n"), std::string::npos);
  size_t dumps = 0;
  for (size_t p = 0; (p = err.find("digraph", p)) != std::string::npos; ++p) ++dumps;
  EXPECT_EQ(dumps, 3u);

  // Two reference sequences.
  AssemblyReadSet two(3, 10);
  two.addSequence(kUnnamedSampleKey, "ref", ref.data(), 0, 5, 1, true);
  two.addSequence(kUnnamedSampleKey, "ref", other.data(), 0, 5, 1, true);
  KMerFactory t2;
  int c2 = 0;
  KmerGraphBuilder twice(3, 1, t2, two);
  try {
    delete twice.build(&c2, 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Found two refSources! prev: 0, new: 3 MV_3_GGC");
  }
  KMerFactory t3;
  KmerGraphBuilder noCapacity(3, 0, t3, set);
  EXPECT_THROW(noCapacity.build(&c2, 0), std::runtime_error);
}

TEST(KmerGraphBuilder, RepeatCountsCountSequencesNotOccurrences) {
  // ACG occurs three times in the first read, twice in the second and once
  // in the third: two sequences repeat it. CGA repeats only in the first.
  std::string ref = "TTCAGGCT", a = "ACGACGACG", b = "ACGTACG", c = "ACGT";
  std::vector<uint8_t> q = quals(16);
  AssemblyReadSet set(3, 10);
  set.addSequence(kUnnamedSampleKey, "ref", ref.data(), 0, 8, 1, true);
  set.addRead(int(a.size()), a.data(), q.data(), "a", "S");
  set.addRead(int(b.size()), b.data(), q.data(), "b", "S");
  set.addRead(int(c.size()), c.data(), q.data(), "c", "S");
  KMerFactory table;
  int counter = 0;
  KmerGraphBuilder builder(3, 1, table, set);
  std::unique_ptr<SeqKmerGraph> g(builder.build(&counter, 0));
  ASSERT_NE(g, nullptr);
  const size_t known = table.count;
  auto count = [&](const char* kmer) {  // every k-mer asked for is in the table
    const int64_t id = table.intern(kmer, 3, kmerHash(kmer, 3));
    return size_t(id) < known ? builder.repeatCounts[size_t(id)] : -1;
  };
  EXPECT_EQ(count("ACG"), 2);
  EXPECT_EQ(count("CGA"), 1);
  EXPECT_EQ(count("GAC"), 1);
  EXPECT_EQ(count("CGT"), 0);
  EXPECT_EQ(count("TTC"), 0);
}
