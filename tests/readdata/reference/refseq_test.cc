/*
 * Writes small transcript tables as text, loads them with RefSeqTable::load and checks the
 * grouping by gene and contig, the exon overlap lookup and the exact texts of load errors. Row
 * holds one valid line, and the tests bend single fields of it, so a failure points at the field
 * that was changed. The fixture loads one shared table for the grouping and lookup tests, while
 * the load tests write their own files and, for bad ones, compare both the return value and what
 * reaches stderr.
 */
#include "readdata/reference/refseq.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The defaults describe two exons, [100,200) and [500,1000), with coding bounds 150 to 900.
// exonCount and the three lists are set independently, so a test that shortens one must shorten
// the others unless it wants a mismatch.
struct Row {
  std::string chrom = "chr1";
  std::string name = "NM_1";
  int txStart = 100, txEnd = 1000, cdsStart = 150, cdsEnd = 900, exonCount = 2;
  std::string starts = "100,500,", ends = "200,1000,", frames = "0,1,";
  std::string gene = "G1";
  std::string startStat = "cmpl", endStat = "cmpl";

  // Gives exactly 16 tab-separated columns with the frames last, so cutting at the last tab leaves
  // a line one column short.
  std::string text() const {
    return "585\t" + name + "\t" + chrom + "\t+\t" + std::to_string(txStart) + "\t" +
           std::to_string(txEnd) + "\t" + std::to_string(cdsStart) + "\t" +
           std::to_string(cdsEnd) + "\t" + std::to_string(exonCount) + "\t" + starts + "\t" +
           ends + "\t0\t" + gene + "\t" + startStat + "\t" + endStat + "\t" + frames + "\n";
  }
};

// Keeps order and repeats, so a comparison also checks the order of hits and whether a gene is
// listed twice.
std::vector<std::string> names(const std::vector<RefSeqGene*>& genes) {
  std::vector<std::string> out;
  for (const RefSeqGene* g : genes) out.push_back(g->name);
  return out;
}

class RefSeqTableTest : public testing::Test {
 protected:
  // chr1: G1 (NM_1, exons [100,200) [500,1000)), G2 (NM_2, exon [300,400)),
  // G1 again (NM_3, exon [150,250)); chr2: G1 (NM_4). Plus lines the loader
  // passes over: a comment, an "unk" status and a non-coding transcript.
  void SetUp() override {
    Row r1;
    Row r2;
    // The coding bounds stay at 150 to 900, outside this transcript's 300 to 400, and the line is
    // still expected to load.
    r2.name = "NM_2", r2.gene = "G2", r2.txStart = 300, r2.txEnd = 400, r2.exonCount = 1;
    r2.starts = "300", r2.ends = "400", r2.frames = "0", r2.startStat = "incmpl";
    Row r3;
    // The transcript span stays 100 to 1000 around the single exon [150,250), which lets a query
    // fall inside the span but outside the exon.
    r3.name = "NM_3", r3.exonCount = 1, r3.starts = "150,", r3.ends = "250,", r3.frames = "2,";
    Row r4 = r1;
    r4.name = "NM_4", r4.chrom = "chr2";
    Row unk = r1;
    unk.name = "NM_unk", unk.gene = "G9", unk.startStat = "unk";
    Row noncoding = r1;
    // Equal coding bounds are what make this line non-coding.
    noncoding.name = "NR_1", noncoding.gene = "G8", noncoding.cdsStart = noncoding.cdsEnd = 1000;
    // The order of the kept lines fixes both the gene ids and the order within a contig, so moving
    // a line here changes the expectations below.
    path = dir.write("refseq.txt", "#bin\tname\n" + r1.text() + unk.text() + r2.text() +
                                       noncoding.text() + r3.text() + r4.text());
    ASSERT_TRUE(table.load(path.c_str()));
  }

  TempDir dir;
  std::string path;
  RefSeqTable table;
};

TEST_F(RefSeqTableTest, LoadKeepsCodingTranscriptsGroupedByGene) {
  EXPECT_EQ(table.transcriptCount, 4);
  // In file order of the kept transcripts; counting the two skipped ones, with two exons each,
  // would give 10.
  EXPECT_EQ(table.totalExons, 2 + 1 + 1 + 2);
  ASSERT_EQ(table.genesById.size(), 2u);
  EXPECT_EQ(table.genesById[0]->name, "G1");
  EXPECT_EQ(table.genesById[0]->id, 0);
  EXPECT_EQ(table.genesById[1]->name, "G2");
  EXPECT_EQ(table.genesById[0]->transcripts.size(), 3u);  // across both contigs
  EXPECT_EQ(table.genes.count("G9") + table.genes.count("G8"), 0u);

  const auto& chr1 = table.byContig.at("chr1");
  ASSERT_EQ(chr1.size(), 3u);
  EXPECT_EQ(chr1[0]->name, "NM_1");
  EXPECT_EQ(chr1[2]->name, "NM_3");
  // NM_2's "incmpl" start status is stored as 2.
  EXPECT_EQ(chr1[1]->cdsStartStat, 2);
  EXPECT_EQ(chr1[0]->exonEnds, (std::vector<int32_t>{200, 1000}));
  EXPECT_EQ(chr1[0]->exonFrames, (std::vector<int32_t>{0, 1}));
  // Both sides are const char*, so this compares addresses: the transcript borrows the map key's
  // characters and depends on that key staying in place.
  EXPECT_EQ(chr1[0]->contig, table.byContig.find("chr1")->first.c_str());
  EXPECT_EQ(table.byContig.at("chr2")[0]->gene, table.genesById[0]);
}

TEST_F(RefSeqTableTest, FindGenesAnswersExonOverlaps) {
  // The null entry shows that a lookup without hits still clears the vector.
  std::vector<RefSeqGene*> out{nullptr};
  // Inside the span of NM_1 and NM_3 but in an intron of both.
  EXPECT_FALSE(table.findGenes("chr1", 260, 290, out, false));
  EXPECT_TRUE(out.empty());
  // Begin equal to an exon's end (NM_3's 250) does not touch that exon.
  EXPECT_FALSE(table.findGenes("chr1", 250, 260, out, true));
  // [399,401) shares just base 399 with G2's exon [300,400).
  EXPECT_TRUE(table.findGenes("chr1", 399, 401, out, false));
  EXPECT_EQ(names(out), (std::vector<std::string>{"G2"}));
  // NM_1 and NM_3 of G1 both overlap, with NM_2 of G2 between them in file order.
  EXPECT_TRUE(table.findGenes("chr1", 180, 350, out, false));
  EXPECT_EQ(names(out), (std::vector<std::string>{"G1", "G2"}));
  // With true as the last argument there is one entry per overlapping transcript, so G1 appears
  // for NM_1 and again for NM_3; with false it is listed once, at its first hit.
  EXPECT_TRUE(table.findGenes("chr1", 180, 350, out, true));
  EXPECT_EQ(names(out), (std::vector<std::string>{"G1", "G2", "G1"}));
  EXPECT_FALSE(table.findGenes("chrX", 0, 100000, out, true));
}

TEST(RefSeqTableLoad, ReportsBadTablesExactly) {
  TempDir dir;
  Row good;
  Row shortList = good;
  shortList.starts = "100,";
  Row badStat = good;
  badStat.endStat = "complete";
  Row negative = good;
  negative.exonCount = -1;
  std::string fifteen = good.text();
  // The cut also removes the newline, so it is put back to keep the line terminated.
  fifteen = fifteen.substr(0, fifteen.rfind('\t')) + "\n";
  auto quoted = [](const Row& r) {
    std::string t = r.text();
    return t.substr(0, t.size() - 1);
  };

  struct Case {
    std::string content, message;
  } cases[] = {
      {good.text() + fifteen,
       "Failed to parse transcripts in RefSeq file %P, expecting at least 16 columns\n"},
      {good.text() + "\n",
       "Failed to parse transcripts in RefSeq file %P, expecting at least 16 columns\n"},
      {shortList.text(), "Exon starts or ends or frames count does not match exonCount at line \"" +
                             quoted(shortList) + "\" in RefSeq file %P\n"},
      {negative.text(), "Exon starts or ends or frames count does not match exonCount at line \"" +
                            quoted(negative) + "\" in RefSeq file %P\n"},
      {badStat.text(),
       "Unknown cds stat descr at line \"" + quoted(badStat) + "\" in RefSeq file %P\n"},
  };
  for (const Case& c : cases) {
    std::string path = dir.write("t.txt", c.content);
    std::string want = c.message;
    // The scratch path is known only at run time, so %P stands in for it in the table of messages.
    want.replace(want.find("%P"), 2, path);
    RefSeqTable table;
    EXPECT_EQ(stderrOf([&] { EXPECT_FALSE(table.load(path.c_str())); }), want);
  }

  RefSeqTable missing;
  std::string path = dir.path("absent.txt");
  EXPECT_EQ(stderrOf([&] { EXPECT_FALSE(missing.load(path.c_str())); }),
            "Failed to open RefSeq file " + path + ", No such file or directory\n");
}

TEST(RefSeqTableLoad, ExonListsTakeExactlyExonCountValues) {
  TempDir dir;
  Row noTrailing;
  noTrailing.starts = "100,500", noTrailing.ends = "200,1000", noTrailing.frames = "0,1";
  Row extra;
  // exonCount stays 2, so the third values, 700 and 800, are ignored and not treated as a
  // mismatch.
  extra.name = "NM_x", extra.starts = "100,500,700", extra.ends = "200,1000,800";
  std::string path = dir.write("t.txt", noTrailing.text() + extra.text());
  RefSeqTable table;
  ASSERT_TRUE(table.load(path.c_str()));
  const auto& chr1 = table.byContig.at("chr1");
  ASSERT_EQ(chr1.size(), 2u);
  EXPECT_EQ(chr1[0]->exonStarts, (std::vector<int32_t>{100, 500}));
  EXPECT_EQ(chr1[1]->exonStarts, (std::vector<int32_t>{100, 500}));
  EXPECT_EQ(chr1[1]->exonEnds, (std::vector<int32_t>{200, 1000}));
}

}  // namespace
