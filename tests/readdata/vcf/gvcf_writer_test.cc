#include "readdata/vcf/gvcf_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>

#include "readdata/stream/io_handle.h"
#include "test_support.h"
#include "readdata/vcf/vcf_writer_fixture.h"

namespace {

using namespace vcftest;

GQBlock block(uint32_t start, uint32_t end, int low, int dpBase = 10) {
  GQBlock b;
  b.start = start;
  b.end = end;
  b.gqLow = low;
  b.gqHigh = low + 10;
  for (uint32_t p = start; p < end; ++p) {
    b.gq.push_back(low + 1);
    b.dp.push_back(dpBase + int(p % 3));
    b.bases.push_back("ACGT"[p % 4]);
  }
  b.minPL = {0, low + 1, 3 * low + 7};
  return b;
}

GQBlock emptyAt(uint32_t p) {
  GQBlock b;
  b.clearAt(p);
  return b;
}

// A shard as an engine hands it over: its temp file holds `lines` (one
// record per position given), its blocks are given explicitly.
struct ShardInput {
  GQBlock first, last;
  std::vector<uint32_t> records;  // 0-based positions of SNV records
};

std::string recordLine(const std::string& contig, uint32_t pos) {
  return contig + "\t" + std::to_string(pos + 1) + "\t.\tA\tC,<NON_REF>\t50.00\t.\tDP=9\tGT\t0/1\n";
}

// Runs shards of one contig through clones and the master's merge; returns
// the data lines of the output.
std::string mergeShards(TempDir& dir, const std::string& out, std::vector<ShardInput> shards,
                        bool sharded = false) {
  GVCFWriter master("test");
  master.sharded = sharded;
  master.open(out.c_str());
  VCFHeader h;
  h.addSample("S1");
  master.writeHeader(h);
  std::unique_ptr<VCFWriter> clone(master.clone());
  for (size_t k = 0; k < shards.size(); ++k) {
    const std::string temp = dir.path("t" + std::to_string(k));
    clone->open(temp.c_str());
    clone->startContig("chr1");
    for (uint32_t p : shards[k].records) {
      VCFWriter::IndexUpdater u(clone.get(), p, p + 1);
      const std::string l = recordLine("chr1", p);
      clone->out->write(l.data(), l.size());
    }
    GVCFWriter::Result r;
    r.firstBlock = shards[k].first;
    r.lastBlock = shards[k].last;
    clone->endContig(&r);
    clone->close();
    master.mergeTempFile(&r, temp.c_str());
    std::remove(temp.c_str());
  }
  master.close();
  std::string text = readFile(out), body;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 2, "##") != 0 && line.compare(0, 6, "#CHROM") != 0) body += line + "\n";
  return body;
}

std::string blockLine(uint32_t start, uint32_t end, const char* ref, const char* fmt) {
  return "chr1\t" + std::to_string(start + 1) + "\t.\t" + ref + "\t<NON_REF>\t.\t.\tEND=" +
         std::to_string(end) + "\tGT:DP:GQ:MIN_DP:PL\t" + fmt + "\n";
}

TEST(GVCFWriterSeams, BlocksAcrossShardBoundaries) {
  TempDir dir;
  // Same band, touching: one record over both shards, PLs the minimum.
  GQBlock b2 = block(200, 300, 20);
  b2.minPL = {0, 20, 40};
  std::string out = mergeShards(dir, dir.path("same.vcf"),
                                {{emptyAt(0), block(100, 200, 20), {}},
                                 {b2, emptyAt(300), {}}});
  EXPECT_EQ(out, blockLine(100, 300, "A", "0/0:11:20:10:0,20,40"));

  // Different bands, touching: two records, the second where the first ends.
  out = mergeShards(dir, dir.path("two.vcf"),
                    {{emptyAt(0), block(100, 200, 20), {}}, {block(200, 300, 30), emptyAt(300), {}}});
  EXPECT_EQ(out, blockLine(100, 200, "A", "0/0:11:21:10:0,21,67") +
                     blockLine(200, 300, "A", "0/0:11:31:10:0,31,97"));

  // Different bands, overlapping: the second is cut to start at the first's end.
  out = mergeShards(dir, dir.path("overlap.vcf"),
                    {{emptyAt(0), block(100, 200, 20), {}}, {block(150, 300, 30), emptyAt(300), {}}});
  EXPECT_EQ(out, blockLine(100, 200, "A", "0/0:11:21:10:0,21,67") +
                     blockLine(200, 300, "A", "0/0:11:31:10:0,31,97"));

  // The order per shard: finished pending block, first block, records;
  // the last block stays pending until the run ends.
  out = mergeShards(dir, dir.path("order.vcf"),
                    {{emptyAt(0), block(100, 200, 20), {}},
                     {block(200, 240, 30), block(260, 300, 10), {245, 250}}});
  EXPECT_EQ(out, blockLine(100, 200, "A", "0/0:11:21:10:0,21,67") +
                     blockLine(200, 240, "A", "0/0:11:31:10:0,31,97") +
                     recordLine("chr1", 245) + recordLine("chr1", 250) +
                     blockLine(260, 300, "A", "0/0:11:11:10:0,11,37"));
}

TEST(GVCFWriterSeams, VariantInsidePendingBlockCutsIt) {
  TempDir dir;
  // The second shard starts with variants: its first block is empty before
  // them, so the writer reads its temp file. A record before the pending
  // block is dropped; the first one inside it cuts the block there.
  const std::string out = mergeShards(
      dir, dir.path("cut.vcf"),
      {{emptyAt(0), block(100, 200, 20), {}}, {emptyAt(0), emptyAt(400), {90, 150, 170}}});
  EXPECT_EQ(out, blockLine(100, 150, "A", "0/0:11:21:10:0,21,67") + recordLine("chr1", 150) +
                     recordLine("chr1", 170));
  // The index holds exactly the lines written.
  std::unique_ptr<GenomeIndex> idx(createGenomeIndex(dir.path("cut.vcf").c_str(), IndexOptions{}));
  ASSERT_TRUE(idx->load(dir.path("cut.vcf").c_str()));
  EXPECT_EQ(idx->recordCount, 3u);

  // A shard lying wholly before the pending block contributes no records.
  const std::string before = mergeShards(
      dir, dir.path("before.vcf"),
      {{emptyAt(0), block(100, 200, 20), {}}, {emptyAt(0), emptyAt(50), {10, 20}}});
  // The pending block survives it whole.
  EXPECT_EQ(before, blockLine(100, 200, "A", "0/0:11:21:10:0,21,67"));
}

TEST(GVCFWriterSeams, ContigSwitchWritesPendingIntoItsContig) {
  TempDir dir;
  const std::string out = dir.path("switch.vcf");
  GVCFWriter master("test");
  master.open(out.c_str());
  master.writeHeader(VCFHeader());
  std::unique_ptr<VCFWriter> clone(master.clone());
  for (const char* contig : {"chr1", "chr2"}) {
    const std::string temp = dir.path(std::string("t_") + contig);
    clone->open(temp.c_str());
    clone->startContig(contig);
    GVCFWriter::Result r;
    r.firstBlock = emptyAt(0);
    r.lastBlock = block(10, 20, 20);
    clone->endContig(&r);
    clone->close();
    master.mergeTempFile(&r, temp.c_str());
  }
  master.close();
  std::unique_ptr<GenomeIndex> idx(createGenomeIndex(out.c_str(), IndexOptions{}));
  ASSERT_TRUE(idx->load(out.c_str()));
  ASSERT_TRUE(idx->find("chr1") && idx->find("chr2"));
  EXPECT_EQ(idx->find("chr1")->count, 1);
  EXPECT_EQ(idx->find("chr2")->count, 1);
  const std::string text = readFile(out);
  EXPECT_NE(text.find("chr1\t11\t.\tG\t<NON_REF>\t.\t.\tEND=20"), std::string::npos);
  EXPECT_NE(text.find("chr2\t11\t.\tG\t<NON_REF>\t.\t.\tEND=20"), std::string::npos);
}

TEST(GVCFWriterPartial, ShardedRunLeavesBlockLinesOutsideTheIndex) {
  TempDir dir;
  const std::string out = dir.path("part.vcf");
  mergeShards(dir, out,
              {{emptyAt(0), block(100, 200, 20), {}},
               {block(200, 240, 30), block(260, 300, 10), {245}}},
              true);
  const std::string text = readFile(out);
  // Head line: the contig's first written block; tail: the pending block.
  const size_t head = text.find("#FGQB\t100\t20\t30\tchr1\t101\t");
  const size_t tail = text.find("#FGQB\t40\t10\t20\tchr1\t261\t");
  ASSERT_NE(head, std::string::npos) << text;
  ASSERT_NE(tail, std::string::npos) << text;
  EXPECT_EQ(text.substr(tail).find('\n'), text.size() - tail - 1);  // the last line
  std::unique_ptr<GenomeIndex> idx(createGenomeIndex(out.c_str(), IndexOptions{}));
  ASSERT_TRUE(idx->load(out.c_str()));
  const auto* ci = idx->find("chr1");
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->count, 2);
  EXPECT_EQ(size_t(ci->startOffset), text.find('\n', head) + 1);
  EXPECT_EQ(size_t(ci->endOffset), tail);
}

// Partial outputs of neighbouring regions, each a sharded run, joined by
// merge(file) equal the unsharded output.
class PartialMerge : public ::testing::TestWithParam<const char*> {};

// The unsharded output: one shard per contig straight through the master.
void writeUnsharded(const std::string& path, const Genome& g) {
  VCFHeader h = makeHeader(g, true);
  GVCFWriter w("test");
  w.gvcf = true;
  w.open(path.c_str());
  w.writeHeader(h);
  ShardEngine engine(g, h, true);
  for (auto& [name, len] : g.contigs) {
    w.startContig(name.c_str());
    GQBlock first, last;
    engine.run(&w, Shard{name, 0, len}, len, false, first, last);
    VCFWriter::Result local;
    w.endContig(&local);
    w.index->addContigIndex(local.contigIndex);
    local.contigIndex = nullptr;
  }
  w.close();
}

TEST_P(PartialMerge, EqualsUnshardedOutput) {
  KORV_SKIP_WITHOUT_TOOLS("bcftools", "bgzip");
  const std::string suffix = GetParam();
  TempDir dir;
  const Genome g = makeGenome();
  const std::string direct = dir.path("direct" + suffix);
  writeUnsharded(direct, g);

  // Regions cut inside contigs and at contig ends, several shards each.
  std::vector<Shard> all = cutShards(g, 7);
  const size_t cuts[] = {0, 3, 9, all.size() - 4, all.size()};
  std::vector<std::string> parts;
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    std::vector<Shard> region(all.begin() + long(cuts[i]), all.begin() + long(cuts[i + 1]));
    const std::string part = dir.path("part" + std::to_string(i) + suffix);
    GVCFWriter w("test");
    writeSharded(part, dir.path(""), g, true, true, region, true, &w);
    EXPECT_NE(plainText(part).find("#FGQB"), std::string::npos);
    parts.push_back(part);
  }

  const std::string merged = dir.path("merged" + suffix);
  GVCFWriter m("test");
  m.open(merged.c_str());
  for (const std::string& p : parts) m.merge(p.c_str());
  m.close();

  EXPECT_EQ(plainText(merged), plainText(direct));
  EXPECT_EQ(plainText(merged).find("#FGQB"), std::string::npos);
  int status = 0;
  EXPECT_EQ(run("bcftools view -H '" + merged + "'", &status), run("bcftools view -H '" + direct + "'"));
  EXPECT_EQ(status, 0);
  expectRegionQueriesMatchScan(merged, g);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PartialMerge, ::testing::Values(".vcf", ".vcf.gz"));

// The whole text of a file, read through this system's own streams.
std::string textThroughStream(const std::string& path) {
  std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
  std::string text;
  char buf[65536];
  for (long n; in && (n = in->read(buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  return text;
}

// Contigs that are one reference block from end to end, short and long,
// between contigs with variants and at the genome's end.
Genome genomeWithOneBlockContigs() {
  Genome g = makeGenome();
  auto add = [&](const std::string& name, uint32_t len, size_t at) {
    std::vector<Site> sites(len);
    for (uint32_t p = 0; p < len; ++p) {
      sites[p].base = "ACGT"[p % 4];
      sites[p].gq = 35;
      sites[p].dp = 10 + int(p % 3);
    }
    g.sites[name] = sites;
    g.contigs.insert(g.contigs.begin() + long(at), {name, len});
  };
  add("one1", 500, 1);  // after chr1
  add("one2", 90, 3);   // after chr2, a single shard or three tiny ones
  add("one3", 300, 5);  // after chr3: the genome ends in a one-block contig
  return g;
}

// Every partial output the writer makes must merge back to the unsharded
// output: regions of a 2- to 6-way split, cut at every shard boundary, so
// that one-block contigs and contig tails fall first, inside and last in a
// part, whole or split over parts.
TEST_P(PartialMerge, EverySplitOfOneBlockContigsMerges) {
  const std::string suffix = GetParam();
  TempDir dir;
  const Genome g = genomeWithOneBlockContigs();
  const std::string direct = dir.path("direct" + suffix);
  writeUnsharded(direct, g);
  const std::string want = plainText(direct);
  const std::string wantContigs = "chr1\none1\nchr2\none2\nchr3\none3\n";
  if (suffix == ".vcf.gz") {
    ASSERT_EQ(run("tabix -l '" + direct + "'"), wantContigs);
  }

  const std::vector<Shard> all = cutShards(g, 3);
  const size_t n = all.size();
  // Evenly spaced cuts, shifted through every shard boundary; and a part
  // of a single shard at every position.
  std::vector<std::set<size_t>> splits;
  for (size_t ways = 2; ways <= 6; ++ways)
    for (size_t shift = 0; shift < n; ++shift) {
      std::set<size_t> cutSet = {0, n};
      for (size_t i = 0; i < ways; ++i) cutSet.insert((shift + i * n / ways) % n);
      splits.push_back(cutSet);
    }
  for (size_t i = 0; i < n; ++i) splits.push_back({0, i, i + 1, n});
  std::set<std::vector<size_t>> tried;
  std::string lastMerged;
  for (const std::set<size_t>& cutSet : splits) {
    {
      const std::vector<size_t> cuts(cutSet.begin(), cutSet.end());
      if (!tried.insert(cuts).second) continue;
      std::string label;
      for (size_t c : cuts) label += " " + std::to_string(c);
      SCOPED_TRACE("cuts" + label);
      std::vector<std::string> parts;
      for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const std::vector<Shard> region(all.begin() + long(cuts[i]), all.begin() + long(cuts[i + 1]));
        parts.push_back(dir.path("part" + std::to_string(i) + suffix));
        GVCFWriter w("test");
        writeSharded(parts.back(), dir.path(""), g, true, true, region, true, &w);
      }
      const std::string merged = dir.path("merged" + suffix);
      try {
        GVCFWriter m("test");
        m.open(merged.c_str());
        for (const std::string& p : parts) m.merge(p.c_str());
        m.close();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        continue;
      }
      ASSERT_EQ(textThroughStream(merged), want);
      EXPECT_EQ(cachedContigs(merged), wantContigs);
      lastMerged = merged + ".kept" + suffix;
      std::filesystem::rename(merged, lastMerged);
      std::filesystem::rename(merged + (suffix == ".vcf" ? ".idx" : ".tbi"),
                              lastMerged + (suffix == ".vcf" ? ".idx" : ".tbi"));
    }
  }
  EXPECT_GT(tried.size(), 40u);
  if (suffix == ".vcf.gz") {
    EXPECT_EQ(run("tabix -l '" + lastMerged + "'"), wantContigs);
  }
}

}  // namespace

namespace {

TEST(GVCFWriterPartial, RefusesFilesItCannotJoin) {
  TempDir dir;
  const Genome g = makeGenome();
  // A finished, unsharded output: its blocks have no block lines around
  // them, so joining it would drop records.
  const std::string finished = dir.path("finished.g.vcf");
  writeDirect(finished, g, true);
  {
    GVCFWriter m("test");
    m.open(dir.path("out1.g.vcf").c_str());
    try {
      m.merge(finished.c_str());
      ADD_FAILURE() << "a finished output was merged as a partial one";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "test: not a partial output of a sharded run: " + finished);
    }
  }

  // A damaged block line.
  const std::string part = dir.path("part.vcf");
  mergeShards(dir, part,
              {{emptyAt(0), block(100, 200, 20), {}},
               {block(200, 240, 30), block(260, 300, 10), {245}}},
              true);
  std::string text = readFile(part);
  const size_t at = text.find("\tchr1\t101\t");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 10, "\tchr1\t1x1\t");
  std::ofstream(part, std::ios::binary | std::ios::trunc) << text;
  GVCFWriter m("test");
  m.open(dir.path("out2.g.vcf").c_str());
  try {
    m.merge(part.c_str());
    ADD_FAILURE() << "a damaged block line was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "test: invalid FGQB line format in file " + part);
  }
}

// A block line that still parses but holds a damaged position breaks the
// order of blocks; the error names the file and the suspect lines.
TEST(GVCFWriterPartial, BlockLinesOutOfOrderNameFileAndLine) {
  TempDir dir;
  const std::string clean = dir.path("clean.vcf");
  mergeShards(dir, clean,
              {{emptyAt(0), block(100, 200, 20), {}},
               {block(200, 240, 30), block(260, 300, 10), {245}}},
              true);
  const std::string text = readFile(clean);
  auto lineOf = [&](const std::string& what) {
    const size_t at = text.find(what);
    return at == std::string::npos ? -1L : long(std::count(text.begin(), text.begin() + long(at), '\n')) + 1;
  };
  const long head = lineOf("#FGQB\t100\t20\t30\tchr1\t101\t");
  const long tail = lineOf("#FGQB\t40\t10\t20\tchr1\t261\t");
  ASSERT_GT(head, 0);
  ASSERT_GT(tail, head);
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {
      // Same lengths, so the index still fits the file.
      {"\tchr1\t261\t", "\tchr1\t051\t"},  // the tail ends before the head starts
      {"\tchr1\t101\t", "\tchr1\t901\t"},  // the head starts after the tail ends
  };
  for (const Case& c : cases) {
    std::string damaged = text;
    damaged.replace(damaged.find(c.from), std::strlen(c.from), c.to);
    const std::string part = dir.path("damaged.vcf");
    std::ofstream(part, std::ios::binary | std::ios::trunc) << damaged;
    std::filesystem::copy_file(clean + ".idx", part + ".idx",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::last_write_time(part + ".idx", std::filesystem::file_time_type::clock::now() +
                                                        std::chrono::seconds(5));
    GVCFWriter m("test");
    m.open(dir.path("out.g.vcf").c_str());
    std::string what;
    try {
      m.merge(part.c_str());
    } catch (const std::exception& e) {
      what = e.what();
    }
    EXPECT_EQ(what, "test: block line out of order in file " + part + " at line " +
                        std::to_string(head) + " or line " + std::to_string(tail) +
                        ": GVCF block invariant violated: b1.start <= b2.end")
        << c.to;
  }
}

}  // namespace
