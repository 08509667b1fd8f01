/*
 * Tests a VCF writer that divides each record between a main output, which keeps the site columns,
 * and one output per sample group, with a shared RECID linking the pieces. In the tests that
 * merge, a master is opened with its groups and given a header, then a clone of it writes whole,
 * unsplit lines to a temp file. The clone's endContig fills a Result, and the master's
 * mergeTempFile takes that Result and the temp file, numbers the records and routes their columns.
 * The outputs are then read back as text, through their indexes and with command-line tools.
 */
#include "readdata/vcf/vcf_split_writer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "readdata/stream/io_handle.h"
#include "test_support.h"
#include "readdata/vcf/vcf_writer_fixture.h"

namespace {

using namespace vcftest;

// Empty fields in the middle are kept, but a trailing separator adds no empty last entry, and an
// empty string gives an empty vector. Text ending in a newline therefore yields exactly one entry
// per line, which the line counts below depend on.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

std::vector<std::vector<std::string>> dataLines(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& l : split(text, '\n'))
    if (!l.empty() && l[0] != '#') out.push_back(split(l, '\t'));
  return out;
}

// rfind with position 0 can match only at the start of the key, so a longer key that merely ends
// in RECID is not taken. Without the key the result is empty, which never equals a record number.
std::string recidOf(const std::string& info) {
  for (const std::string& kv : split(info, ';'))
    if (kv.rfind("RECID=", 0) == 0) return kv.substr(6);
  return "";
}

// The main output plain and block-gzip (its shards' temp files are then
// block-gzip too, and the split reads them block by block).
class SplitMain : public ::testing::TestWithParam<const char*> {};

TEST_P(SplitMain, GroupsLinkedByRecordNumber) {
  KORV_SKIP_WITHOUT_TOOLS("bcftools", "tabix", "bgzip");
  TempDir dir;
  const Genome g = makeGenome();
  const std::string main = dir.path(GetParam()), ga = dir.path("groupA.vcf"),
                    gb = dir.path("groupB.vcf.gz");
  // The derived pointer is kept beside the owning one because sampleGroup and recordId are read
  // through it.
  VCFSplitWriter* w = new VCFSplitWriter("algo");
  std::unique_ptr<VCFWriter> owner(w);
  // Samples S1 and S3 in one group, S2 in the other.
  w->open(main.c_str(), {{ga, {0, 2}}, {gb, {1}}});
  EXPECT_EQ(w->recordId, 0);
  // One entry per sample column, holding its group's index, with a flag on the last sample of each
  // group. S1 is plain 0, S2 is alone in group 1 and so flagged, and S3 closes group 0.
  EXPECT_EQ(w->sampleGroup, (std::vector<int32_t>{0, 1 | VCFSplitWriter::kLastOfGroup,
                                                0 | VCFSplitWriter::kLastOfGroup}));
  w->close();

  VCFHeader h = makeHeader(g, false);
  // makeHeader has already added S1, so S2 and S3 become samples 1 and 2, the indexes used in the
  // group lists.
  h.addSample("S2");
  h.addSample("S3");
  h.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
  // Drive it like the callers: clones write unsplit temp files.
  {
    VCFSplitWriter* m = new VCFSplitWriter("algo");
    std::unique_ptr<VCFWriter> own(m);
    m->open(main.c_str(), {{ga, {0, 2}}, {gb, {1}}});
    m->index->setContigs(contigList(g));
    m->writeHeader(h);
    std::unique_ptr<VCFWriter> clone(m->clone());
    ASSERT_TRUE(dynamic_cast<GVCFWriter*>(clone.get()));
    ShardEngine engine(g, h, false);
    int k = 0;
    // Four shards per contig, in contig and position order (chr1 is cut every 650 bases). Merging
    // them in this order keeps the outputs sorted; chr3 has no variants, so its shards contribute
    // no records.
    for (const Shard& s : cutShards(g, 4)) {
      const std::string temp = dir.path("t" + std::to_string(k++));
      clone->open(temp.c_str());
      clone->startContig(s.contig.c_str());
      GVCFWriter::Result r;
      engine.run(clone.get(), s, contigLength(g, s.contig), true, r.firstBlock, r.lastBlock);
      clone->endContig(&r);
      clone->close();
      // The clone has to be closed first so that the temp file is complete on disk, and the file
      // may be removed only after the merge has read it.
      m->mergeTempFile(&r, temp.c_str());
      std::remove(temp.c_str());
    }
    m->close();
  }

  const auto mainLines = dataLines(plainText(main));
  const auto aLines = dataLines(readFile(ga));
  const auto bLines = dataLines(plainText(gb));
  // Guards against the loop below passing on an empty or nearly empty output.
  ASSERT_GT(mainLines.size(), 20u);
  ASSERT_EQ(aLines.size(), mainLines.size());
  ASSERT_EQ(bLines.size(), mainLines.size());
  for (size_t i = 0; i < mainLines.size(); ++i) {
    const auto& m = mainLines[i];
    ASSERT_EQ(m.size(), 8u);  // no FORMAT or sample columns
    // Numbering starts at 0 and runs on without gaps across shards and contigs, so the RECID
    // equals the line's index.
    EXPECT_EQ(recidOf(m[7]), std::to_string(i));
    EXPECT_NE(m[7].find("DP="), std::string::npos);
    ASSERT_EQ(aLines[i].size(), 11u);  // FORMAT, S1, S3
    ASSERT_EQ(bLines[i].size(), 10u);  // FORMAT, S2
    for (const auto* gl : {&aLines[i], &bLines[i]}) {
      EXPECT_EQ((*gl)[0], m[0]);
      EXPECT_EQ((*gl)[1], m[1]);
      // ID, REF, ALT, QUAL and FILTER are left to the main output; a group line repeats only CHROM
      // and POS.
      for (int c = 2; c < 7; ++c) EXPECT_EQ((*gl)[size_t(c)], ".");
      EXPECT_EQ((*gl)[7], "RECID=" + std::to_string(i));
    }
  }
  // Headers: the main one without samples, each group with its own.
  EXPECT_NE(plainText(main).find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"), std::string::npos);
  EXPECT_NE(readFile(ga).find("INFO\tFORMAT\tS1\tS3\n"), std::string::npos);
  EXPECT_NE(plainText(gb).find("INFO\tFORMAT\tS2\n"), std::string::npos);

  // Each output has its own index, and its records are all reached
  // through it.
  const std::string paths[3] = {main, ga, gb};
  EXPECT_TRUE(std::filesystem::exists(gb + ".tbi"));
  EXPECT_TRUE(std::filesystem::exists(ga + ".idx"));
  EXPECT_TRUE(std::filesystem::exists(main + (main.back() == 'z' ? ".tbi" : ".idx")));
  for (const std::string& p : {main, ga, gb}) {
    if (p.back() == 'z') {
      // Naming all three contigs makes tabix print every record it can reach, so a record missing
      // from the index shows up as a lower count.
      EXPECT_EQ(split(run("tabix '" + p + "' chr1 chr2 chr3"), '\n').size(), mainLines.size()) << p;
      continue;
    }
    std::unique_ptr<GenomeIndex> idx(createGenomeIndex(p.c_str(), IndexOptions{}));
    ASSERT_TRUE(idx->load(p.c_str())) << p;
    EXPECT_EQ(idx->recordCount, mainLines.size()) << p;
  }
  for (const std::string& p : paths) expectRegionQueriesMatchScan(p, g);
  int status = 0;
  for (const auto& p : paths) {
    run("bcftools view -H '" + p + "' >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SplitMain, ::testing::Values("main.vcf", "main.vcf.gz"));

// The columns of one temp line routed to the outputs.
TEST(VCFSplitWriter, ColumnsAndEndKeys) {
  TempDir dir;
  const std::string main = dir.path("m.vcf"), ga = dir.path("a.vcf"), gb = dir.path("b.vcf");
  VCFSplitWriter m("algo");
  m.open(main.c_str(), {{ga, {0, 2}}, {gb, {1}}});
  VCFHeader h;
  for (const char* s : {"S0", "S1", "S2"}) h.addSample(s);
  m.writeHeader(h);
  // A start other than 0 shows that the merge continues from the master's counter: the three
  // records become 12, 13 and 14.
  m.recordId = 12;
  std::unique_ptr<VCFWriter> clone(m.clone());
  const std::string temp = dir.path("t.vcf");
  clone->open(temp.c_str());
  clone->startContig("chr1");
  const char* lines[] = {
      "chr1\t100\trs1\tACG\tA\t50.00\tPASS\t.\tGT:DP\t0/1:3\t1/1:4\t0/0:5\n",
      "chr1\t200\t.\tA\t<DEL>\t9.00\t.\tDP=5;END=1500\tGT\t0/1\t./.\t0/1\n",
      "chr1\t300\t.\tA\tC\t9.00\t.\tXEND=7;DP=2\tGT\t0/1\t./.\t0/1\n",
  };
  // Zero-based exclusive ends. POS 100 with the three-base REF ACG covers 99 to 102, the second
  // record takes its END value, and the third covers one base, 299 to 300.
  const uint32_t ends[] = {102, 1500, 300};
  for (int i = 0; i < 3; ++i) {
    // The updater stays in scope around the write, as in ShardEngine, so the index entry belongs
    // to the line written here.
    VCFWriter::IndexUpdater u(clone.get(), uint32_t(100 * (i + 1) - 1), ends[i]);
    clone->out->write(lines[i], std::strlen(lines[i]));
  }
  GVCFWriter::Result r;
  r.firstBlock.clearAt(99);
  r.lastBlock.clearAt(301);
  clone->endContig(&r);
  clone->close();
  m.mergeTempFile(&r, temp.c_str());
  m.close();

  const std::string body = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
  // RECID goes in front of existing INFO keys and replaces a lone dot.
  EXPECT_EQ(readFile(main), "##fileformat=VCFv4.2\n" + body + "\n" +
                                "chr1\t100\trs1\tACG\tA\t50.00\tPASS\tRECID=12\n"
                                "chr1\t200\t.\tA\t<DEL>\t9.00\t.\tRECID=13;DP=5;END=1500\n"
                                "chr1\t300\t.\tA\tC\t9.00\t.\tRECID=14;XEND=7;DP=2\n");
  EXPECT_EQ(readFile(ga), "##fileformat=VCFv4.2\n" + body + "\tFORMAT\tS0\tS2\n" +
                              "chr1\t100\t.\t.\t.\t.\t.\tRECID=12\tGT:DP\t0/1:3\t0/0:5\n"
                              "chr1\t200\t.\t.\t.\t.\t.\tRECID=13\tGT\t0/1\t0/1\n"
                              "chr1\t300\t.\t.\t.\t.\t.\tRECID=14\tGT\t0/1\t0/1\n");
  EXPECT_EQ(readFile(gb), "##fileformat=VCFv4.2\n" + body + "\tFORMAT\tS1\n" +
                              "chr1\t100\t.\t.\t.\t.\t.\tRECID=12\tGT:DP\t1/1:4\n"
                              "chr1\t200\t.\t.\t.\t.\t.\tRECID=13\tGT\t./.\n"
                              "chr1\t300\t.\t.\t.\t.\t.\tRECID=14\tGT\t./.\n");
  // END=1500 is the record's end in every output; XEND is not an END key.
  for (const std::string& p : {main, ga, gb}) {
    std::unique_ptr<GenomeIndex> idx(createGenomeIndex(p.c_str(), IndexOptions{}));
    ASSERT_TRUE(idx->load(p.c_str()));
    std::vector<Chunk> chunks;
    // The window lies beyond the starts of all three records, so only the second one spans it.
    // Group lines carry no END key, so their index has to get the end from the temp line.
    EXPECT_TRUE(idx->find("chr1")->query(1400, 1450, chunks)) << p;
  }
}

TEST(VCFSplitWriter, RefusesGVCFOutput) {
  TempDir dir;
  VCFSplitWriter m("algo");
  m.gvcf = true;
  try {
    m.open(dir.path("m.g.vcf").c_str(), {{dir.path("a.vcf"), {0}}});
    ADD_FAILURE() << "GVCF with split groups was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "algo: sample split groups cannot be combined with GVCF output");
  }
  // The refusal has to come before the main output is created.
  EXPECT_FALSE(std::filesystem::exists(dir.path("m.g.vcf")));
}

TEST(VCFSplitWriter, CorruptTempFileIsReported) {
  TempDir dir;
  VCFSplitWriter m("algo");
  m.open(dir.path("m.vcf").c_str(), {{dir.path("a.vcf"), {0}}});
  m.writeHeader(VCFHeader());
  std::unique_ptr<VCFWriter> clone(m.clone());
  const std::string temp = dir.path("t.vcf");
  clone->open(temp.c_str());
  clone->startContig("chr1");
  // The first line is valid and the second has a non-numeric POS. Records are counted from zero,
  // hence "record 1" in the expected message.
  for (const char* l : {"chr1\t5\t.\tA\tC\t.\t.\t.\tGT\t0/1\n", "chr1\tx5\t.\tA\tC\t.\t.\t.\n"}) {
    VCFWriter::IndexUpdater u(clone.get(), 4, 5);
    clone->out->write(l, std::strlen(l));
  }
  GVCFWriter::Result r;
  r.firstBlock.clearAt(4);
  r.lastBlock.clearAt(6);
  clone->endContig(&r);
  clone->close();
  testing::internal::CaptureStderr();
  try {
    m.mergeTempFile(&r, temp.c_str());
    ADD_FAILURE() << "corrupt temp file accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "algo: corrupted temp file, invalid POS column at record 1");
  }
  // The error must travel only in the exception, with nothing printed to stderr. This call also
  // ends the capture begun before the merge.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
