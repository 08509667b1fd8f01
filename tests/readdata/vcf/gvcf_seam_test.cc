// Shard merges of the GVCF writer around records that reach across a shard
// seam: every case merges hand-made shard parts and compares the output
// with the one-shard part an unsharded run writes for the same calls.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "readdata/featidx/genome_index.h"
#include "readdata/reference/contig.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/gvcf_writer.h"
#include "readdata/vcf/vcf_header.h"
#include "test_support.h"

namespace {

// A block of band [low, low + 10) whose per-position values depend on the
// position only, so that a block cut at its front equals the block an
// unsharded run starts there. PLs grow with the position: cutting the
// front raises the minimum.
GQBlock block(uint32_t start, uint32_t end, int low) {
  GQBlock b;
  b.start = start;
  b.end = end;
  b.gqLow = low;
  b.gqHigh = low + 10;
  for (uint32_t p = start; p < end; ++p) {
    b.gq.push_back(low + int(p % 7));
    b.dp.push_back(10 + int(p % 5));
    b.bases.push_back("ACGT"[p % 4]);
    for (int v : {0, int(p), 2 * int(p) + 1}) b.pl.push_back(v);
  }
  b.minPL = {0, int(start), 2 * int(start) + 1};
  return b;
}

GQBlock emptyAt(uint32_t p) {
  GQBlock b;
  b.clearAt(p);
  return b;
}

// What an engine leaves when its last record is open at the shard end: the
// span of that record, start at its end, end at its start.
GQBlock spanOf(uint32_t pos, uint32_t refLen) {
  GQBlock b;
  b.start = pos + refLen;
  b.end = pos;
  return b;
}

struct Rec {
  uint32_t pos;
  uint32_t refLen;
};
using Item = std::variant<Rec, GQBlock>;  // a record or a complete block line

struct Part {
  GQBlock first;
  std::vector<Item> items;
  GQBlock last;
};

std::string recordLine(uint32_t pos, uint32_t refLen) {
  return "chr1\t" + std::to_string(pos + 1) + "\t.\t" + std::string(refLen, 'A') +
         "\tC,<NON_REF>\t50\t.\tDP=9\tGT\t0/1\n";
}

// Merges the parts as shards of chr1 into `out`; returns the data lines and
// checks that a linear index counts exactly those lines.
std::string mergeParts(TempDir& dir, const std::string& out, const std::vector<Part>& parts,
                       bool withLeadBlocks = true) {
  GVCFWriter master("test");
  master.open(out.c_str());
  VCFHeader h;
  h.addSample("S1");
  master.index->setContigs({Contig{"chr1", 0, 100000}});
  master.writeHeader(h);
  std::unique_ptr<VCFWriter> clone(master.clone());
  auto* gclone = static_cast<GVCFWriter*>(clone.get());
  for (size_t k = 0; k < parts.size(); ++k) {
    const std::string temp = dir.path("t" + std::to_string(k));
    clone->open(temp.c_str());
    clone->startContig("chr1");
    GVCFWriter::Result r;
    for (const Item& item : parts[k].items) {
      if (const Rec* rec = std::get_if<Rec>(&item)) {
        VCFWriter::IndexUpdater u(clone.get(), rec->pos, rec->pos + rec->refLen);
        const std::string l = recordLine(rec->pos, rec->refLen);
        clone->out->write(l.data(), l.size());
      } else {
        GQBlock b = std::get<GQBlock>(item);
        // As an engine does for the block lines near its shard's start.
        if (withLeadBlocks) r.leadBlocks.push_back(b);
        gclone->writeBlock(b, 0);
      }
    }
    r.firstBlock = parts[k].first;
    r.lastBlock = parts[k].last;
    clone->endContig(&r);
    clone->close();
    master.mergeTempFile(&r, temp.c_str());
    std::remove(temp.c_str());
  }
  master.close();

  std::string text;
  {
    std::unique_ptr<IOHandle> in(openIOHandle(out.c_str(), "r"));
    char buf[65536];
    for (long n; in && (n = in->read(buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  }
  std::string body;
  size_t lines = 0;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);)
    if (line[0] != '#') {
      body += line + "\n";
      ++lines;
    }
  std::unique_ptr<GenomeIndex> idx(createGenomeIndex(out.c_str(), IndexOptions{}));
  EXPECT_TRUE(idx->load(out.c_str()));
  // A linear index counts its records (a tabix index does not).
  if (!out.ends_with(".gz")) {
    EXPECT_EQ(idx->recordCount, lines) << out;
  }
  return body;
}

struct SeamCase {
  const char* name;
  std::vector<Part> sharded;
  Part unsharded;
  std::string mustHold;  // a line the output must hold
};

class GVCFSeamMerge : public ::testing::TestWithParam<const char*> {};

TEST_P(GVCFSeamMerge, SameAsUnshardedWhenRecordsReachAcrossTheSeam) {
  const std::string suffix = GetParam();
  const std::vector<SeamCase> cases = {
      {"shard begins inside a deletion: its first block is cut to start after it",
       {{block(10, 98, 20), {Rec{98, 4}}, spanOf(98, 4)},
        {block(100, 150, 0), {Rec{160, 1}}, block(161, 200, 20)}},
       {block(10, 98, 20), {Rec{98, 4}, block(102, 150, 0), Rec{160, 1}}, block(161, 200, 20)},
       recordLine(160, 1)},
      {"shard begins at the deletion's first deleted base, then a band change",
       {{block(10, 98, 20), {Rec{98, 2}}, spanOf(98, 2)},
        {block(99, 130, 0), {block(130, 140, 10)}, block(140, 200, 20)}},
       {block(10, 98, 20), {Rec{98, 2}, block(100, 130, 0), block(130, 140, 10)}, block(140, 200, 20)},
       ""},
      {"record inside the previous shard's last deletion is kept",
       {{block(10, 98, 20), {Rec{98, 6}}, spanOf(98, 6)},
        {emptyAt(101), {Rec{101, 1}, Rec{110, 1}}, block(111, 200, 20)}},
       {block(10, 98, 20), {Rec{98, 6}, Rec{101, 1}, Rec{110, 1}}, block(111, 200, 20)},
       recordLine(101, 1)},
      {"shard ends inside the deletion too: the span carries on",
       {{block(10, 95, 20), {Rec{95, 30}}, spanOf(95, 30)},
        {block(100, 110, 0), {}, emptyAt(110)},
        {block(110, 140, 0), {Rec{150, 1}}, block(151, 200, 20)}},
       {block(10, 95, 20), {Rec{95, 30}, block(125, 140, 0), Rec{150, 1}}, block(151, 200, 20)},
       recordLine(150, 1)},
      {"shard with its own record inside the span, ending inside it",
       {{block(10, 95, 20), {Rec{95, 30}}, spanOf(95, 30)},
        {emptyAt(104), {Rec{104, 1}}, spanOf(104, 1)},
        {block(110, 140, 0), {Rec{150, 1}}, block(151, 200, 20)}},
       {block(10, 95, 20), {Rec{95, 30}, Rec{104, 1}, block(125, 140, 0), Rec{150, 1}},
        block(151, 200, 20)},
       recordLine(104, 1)},
      {"block lines wholly inside the span are dropped",
       {{block(10, 95, 20), {Rec{95, 20}}, spanOf(95, 20)},
        {block(100, 105, 0), {block(105, 115, 10), block(115, 120, 20), Rec{120, 1}}, block(121, 200, 20)}},
       {block(10, 95, 20), {Rec{95, 20}, block(115, 120, 20), Rec{120, 1}}, block(121, 200, 20)},
       recordLine(120, 1)},
      {"span ending at the seam leaves the next shard whole",
       {{block(10, 99, 20), {Rec{99, 1}}, spanOf(99, 1)},
        {block(100, 150, 0), {Rec{150, 1}}, block(151, 200, 20)}},
       {block(10, 99, 20), {Rec{99, 1}, block(100, 150, 0), Rec{150, 1}}, block(151, 200, 20)},
       recordLine(99, 1)},
      {"block line reaching past the span is cut to begin after it",
       {{block(10, 95, 20), {Rec{95, 20}}, spanOf(95, 20)},
        {block(100, 105, 0), {block(105, 120, 10), Rec{120, 1}}, block(121, 200, 20)}},
       {block(10, 95, 20), {Rec{95, 20}, block(115, 120, 10), Rec{120, 1}}, block(121, 200, 20)},
       recordLine(120, 1)},
      {"block lines after a record inside the span are cut too",
       {{block(10, 98, 20), {Rec{98, 6}}, spanOf(98, 6)},
        {emptyAt(101), {Rec{101, 1}, block(102, 130, 10), Rec{130, 1}}, block(131, 200, 20)}},
       {block(10, 98, 20), {Rec{98, 6}, Rec{101, 1}, block(104, 130, 10), Rec{130, 1}},
        block(131, 200, 20)},
       recordLine(101, 1)},
      {"every line of the shard inside the span, the last one cut",
       {{block(10, 98, 20), {Rec{98, 6}}, spanOf(98, 6)},
        {emptyAt(101), {Rec{101, 1}, block(102, 110, 10)}, block(110, 200, 20)}},
       {block(10, 98, 20), {Rec{98, 6}, Rec{101, 1}, block(104, 110, 10)}, block(110, 200, 20)},
       recordLine(101, 1)},
      {"block spanning the seam, record at the seam",
       {{emptyAt(10), {Rec{10, 1}}, block(50, 120, 20)},
        {emptyAt(100), {Rec{100, 3}}, block(103, 200, 20)}},
       {emptyAt(10), {Rec{10, 1}, block(50, 100, 20), Rec{100, 3}}, block(103, 200, 20)},
       recordLine(100, 3)},
  };
  TempDir dir;
  int n = 0;
  for (const SeamCase& c : cases) {
    const std::string tag = std::to_string(n++);
    const std::string got = mergeParts(dir, dir.path("s" + tag + suffix), c.sharded);
    const std::string want = mergeParts(dir, dir.path("u" + tag + suffix), {c.unsharded});
    EXPECT_EQ(got, want) << c.name;
    if (!c.mustHold.empty()) {
      EXPECT_NE(got.find(c.mustHold), std::string::npos) << c.name << "\n" << got;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, GVCFSeamMerge, ::testing::Values(".vcf", ".vcf.gz"));

}  // namespace
