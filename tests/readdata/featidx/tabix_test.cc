/*
 * Tests Tabix and its per-contig Index, first in memory, then as encoded bytes, then as files on
 * disk. Records go in by file order: setStartOffset says where the first one begins, and each add
 * passes only where its record ends, so a record begins where the one before it ended. The offsets
 * collect as chunks in the bins tabixBin picks and as a linear list with one entry per 16384-base
 * window, and query uses both. Later tests join, trim and fold such indexes, pass them through
 * encode and decode or save and load, and feed in damaged contents.
 */
#include "readdata/featidx/tabix.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "readdata/featidx/feature_index_fixture.h"
#include "readdata/stream/io_handle.h"
#include "readdata/featidx/linear_index.h"
#include "test_support.h"

namespace {

using Bins = std::map<uint32_t, std::vector<Chunk>>;
using Bytes = test_support::LeBytes;

// Ranges are 0-based with an exclusive end, so the last base is end - 1. 16383-16384 stays in
// window 0 and gets bin 4681, while 16383-16385 also touches base 16384 in window 1 and must go up
// a level to 585. The last case is the final window of the scheme, 32767 bins after 4681.
TEST(TabixBin, FinestLevelHoldingTheRecord) {
  struct Case {
    uint32_t start, end, bin;
  } cases[] = {
      {100, 200, 4681},        {16383, 16384, 4681},    {16383, 16385, 585},
      {16000, 17000, 585},     {0, 1u << 17, 585},      {0, (1u << 17) + 1, 73},
      {0, 1u << 20, 73},       {0, 1u << 23, 9},        {0, 1u << 26, 1},
      {0, 1u << 29, 0},        {(1u << 29) - 1, 1u << 29, 4681 + 32767},
  };
  for (auto& c : cases) EXPECT_EQ(tabixBin(c.start, c.end), c.bin) << c.start << "-" << c.end;
}

TEST(TabixIndex, RecordsFillBinsAndLinearIndex) {
  Tabix::Index ci("c");
  // The first record spans offsets 1000 to 1100 and the second 1100 to 1200. Both fall in bin 4681
  // with nothing between them, so the open chunk just grows to 1200.
  ci.setStartOffset(1000);
  ci.add(100, 200, 1100);
  ci.add(150, 300, 1200);  // same bin: one chunk
  EXPECT_EQ(ci.bins, (Bins{{4681, {{1000, 1200}}}}));
  EXPECT_EQ(ci.linear, (std::vector<int64_t>{1000}));

  ci.add(16000, 17000, 1300);  // crosses into window 1: bin 585
  ci.add(16100, 16101, 1400);  // back to the finest level
  ci.add(16200, 17500, 1500);
  // A chunk grows only while records stay in one bin. The fourth record (1300-1400) went to 4681,
  // so the fifth opens a second chunk in 585 instead of extending the one that ended at 1300.
  EXPECT_EQ(ci.bins[585], (std::vector<Chunk>{{1200, 1300}, {1400, 1500}}));
  EXPECT_EQ(ci.bins[4681], (std::vector<Chunk>{{1000, 1200}, {1300, 1400}}));
  // Window 1 keeps 1200, the begin of the first record to reach it. The fifth record also reaches
  // window 1, but it begins later, at 1400, and must not replace the entry.
  EXPECT_EQ(ci.linear, (std::vector<int64_t>{1000, 1200}));
  EXPECT_EQ(ci.count, 5);
  EXPECT_EQ(ci.endOffset, 1500);

  Tabix::Index late("c");
  late.setStartOffset(0);
  late.add(5 * 16384 + 3, 5 * 16384 + 4, 10);
  // Position 5 * 16384 + 3 lies in window 5, so the index notes that its first record leaves
  // windows 0 to 4 unused.
  EXPECT_EQ(late.firstWindow, 5);
}

// The last bin's chunk list is remembered between records; a copy, a join
// and a fold each leave the next record extending the right list.
TEST(TabixIndex, TheNextRecordExtendsItsOwnIndexsLastChunk) {
  Tabix::Index a("c");
  a.setStartOffset(0);
  a.add(100, 200, 100);
  Tabix::Index copy = a;
  // If the copy still pointed at the list of the index it came from, this add would stretch a's
  // chunk to 200 and leave the copy at 100. The same must hold the other way when a grows to 300
  // below.
  copy.add(150, 250, 200);
  EXPECT_EQ(a.bins, (Bins{{4681, {{0, 100}}}}));
  EXPECT_EQ(copy.bins, (Bins{{4681, {{0, 200}}}}));
  a.add(160, 260, 300);
  EXPECT_EQ(a.bins, (Bins{{4681, {{0, 300}}}}));
  EXPECT_EQ(copy.bins, (Bins{{4681, {{0, 200}}}}));

  // After a join the last bin is the highest the index holds, whichever
  // list the record before the join extended.
  Tabix::Index joined("c");
  joined.setStartOffset(0);
  joined.add(100, 200, 100);
  Tabix::Index other("c");
  other.setStartOffset(100);
  other.add(16000, 17000, 200);  // bin 585
  // The other index starts at 100, just where this one ends, so with an empty map its offsets move
  // by 0.
  joined.add(other, BlockMap{});
  joined.add(16100, 16101, 300);  // bin 4681 again
  // Bin 4681 is the highest held, so its chunk 0-100 is stretched to 300 instead of a new one
  // opening at 200. The chunk now also covers 100-200, which bin 585 lists too.
  EXPECT_EQ(joined.bins[4681], (std::vector<Chunk>{{0, 300}}));
  EXPECT_EQ(joined.bins[585], (std::vector<Chunk>{{100, 200}}));

  // A fold moves the last bin's chunks into its parent and drops the bin.
  Tabix::Index folded("c");
  folded.setStartOffset(0);
  folded.add(100, 200, 10);
  folded.add(16000, 17000, 20);  // bin 585
  folded.add(16100, 16101, 30);  // bin 4681
  folded.compressBins(1000, false);
  // The list remembered for bin 4681 may be gone after the fold, so this add has to find its place
  // afresh. The query below must still reach offset 40, and folding must leave the record count
  // alone.
  folded.add(16110, 16111, 40);
  std::vector<Chunk> chunks;
  ASSERT_TRUE(folded.query(16110, 16111, chunks));
  EXPECT_EQ(chunks.back().second, 40);
  EXPECT_EQ(folded.count, 4);
}

TEST(TabixIndex, PositionsBeyondTheBinSchemeAreRefused) {
  Tabix::Index ci("c");
  ci.setStartOffset(0);
  EXPECT_NO_THROW(ci.add((1u << 29) - 1, 1u << 29, 10));
  // The bins cover positions below 2^29. A record that starts or ends past that throws before it
  // is counted, so count stays 1 and the chunk stays 0-10.
  EXPECT_THROW(ci.add(1u << 29, (1u << 29) + 1, 20), std::runtime_error);
  EXPECT_THROW(ci.add((1u << 29) - 1, (1u << 29) + 5, 20), std::runtime_error);
  EXPECT_EQ(ci.count, 1);
  std::vector<Chunk> chunks;
  EXPECT_FALSE(ci.query(1u << 29, 4294967295u, chunks));
  EXPECT_TRUE(ci.query(0, 4294967295u, chunks));  // open end stays in range
  EXPECT_EQ(chunks, (std::vector<Chunk>{{0, 10}}));

}

TEST(TabixIndex, QueryVisitsOnlyBinsThatCanOverlap) {
  Tabix::Index ci("c");
  // One chunk per bin; the chunk's begin names the bin.
  for (uint32_t bin : {0u, 1u, 2u, 9u, 10u, 73u, 74u, 585u, 586u, 4681u, 4682u}) {
    ci.bins[bin] = {{bin * 100, bin * 100 + 1}};
  }
  std::vector<Chunk> chunks;
  // The range 0-16384 is window 0 alone, so one bin per level can hold its records: 0, 1, 9, 73,
  // 585 and 4681. Their neighbours 2, 10, 74, 586 and 4682 cover later positions and must not show
  // up.
  ASSERT_TRUE(ci.query(0, 16384, chunks));
  std::vector<int64_t> seen;
  for (auto& c : chunks) seen.push_back(c.first / 100);
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 9, 73, 585, 4681}));

  // The linear index skips chunks ending before the range's first record.
  ci.linear = {0, 100 * 586};
  chunks.clear();
  // Position 16384 is in window 1, whose linear entry is 58600. The chunk of bin 585 ends at 58501
  // and is dropped, as are those of the lower bins, while bin 4682 begins at 468200 and stays.
  ASSERT_TRUE(ci.query(16384, 16385, chunks));
  seen.clear();
  for (auto& c : chunks) seen.push_back(c.first / 100);
  EXPECT_EQ(seen, (std::vector<int64_t>{4682}));

  // A chunk that straddles the linear offset starts there: no record of the
  // range lies before it (a folded bin's chunk may begin far back).
  Tabix::Index folded("c");
  folded.bins[0] = {{0x100, 0x900}};
  folded.linear = {0x100, 0x500, 0x800};
  const struct {
    uint32_t start;
    std::vector<Chunk> want;
  } cases[] = {{0, {{0x100, 0x900}}}, {16384, {{0x500, 0x900}}}, {40000, {{0x800, 0x900}}},
               {90000, {{0x800, 0x900}}}};  // beyond the list: its last entry
  for (const auto& c : cases) {
    chunks.clear();
    // The start picks the linear entry: 40000 / 16384 is 2, giving 0x800. 90000 falls in window 5,
    // past the three entries, so the last one applies.
    ASSERT_TRUE(folded.query(c.start, c.start + 10, chunks)) << c.start;
    EXPECT_EQ(chunks, c.want) << c.start;
  }
}

TEST(TabixIndex, MergeMovesChunksAndLinearEntries) {
  Tabix::Index shard("c");
  shard.setStartOffset(0x10);
  shard.add(100, 200, 0x40);
  shard.add(20000, 20001, 0x10020);
  Tabix::Index out("c");
  out.setStartOffset(0x50000);
  out.add(10, 20, 0x50030);
  // Each map entry pairs a shard offset with its place in the output, and an offset moves with the
  // last entry at or below it. 0x40 lies 0x30 past 0x10 and becomes 0x50060; 0x10020 lies 0x20
  // past 0x10000 and becomes 0x60020.
  BlockMap map{{0x10, 0x50030}, {0x10000, 0x60000}};
  out.add(shard, map);
  EXPECT_EQ(out.count, 3);
  EXPECT_EQ(out.endOffset, 0x60020);
  EXPECT_EQ(out.linear, (std::vector<int64_t>{0x50000, 0x50060}));
  // The two chunks touch at 0x50030 but the join leaves them separate. Window 0 of the linear list
  // likewise keeps the output's own earlier entry, 0x50000.
  EXPECT_EQ(out.bins[4681], (std::vector<Chunk>{{0x50000, 0x50030}, {0x50030, 0x50060}}));
  EXPECT_EQ(out.bins[4682], (std::vector<Chunk>{{0x50060, 0x60020}}));
  EXPECT_EQ(out.lastBin, 4682);

  Tabix::Index plain("c");
  plain.setStartOffset(500);
  plain.add(0, 1, 600);
  // With no map the shard is taken as appended directly: its start, 0x10, lands on the current
  // end, 600.
  plain.add(shard, BlockMap());  // everything moves by 600 - 0x10
  EXPECT_EQ(plain.endOffset, 0x10020 + 600 - 0x10);
  LinearChrIndex other("c", 8000);
  other.count = 1;
  // Only an index of the same kind can be joined, since bins and chunks have no counterpart in a
  // LinearChrIndex.
  EXPECT_THROW(plain.add(other, BlockMap()), std::bad_cast);
}

TEST(TabixIndex, AdjustTrimsBelowTheNewStart) {
  Tabix::Index ci("c");
  ci.setStartOffset(0);
  ci.add(100, 101, 10);
  ci.add(16000, 17000, 20);
  ci.add(16500, 16501, 30);
  // Drops one record and makes 15 the new start. The chunk 0-10 lies wholly below it and goes,
  // 10-20 is cut to 15-20, and 20-30 is untouched. Both linear entries, 0 and 10, rise to 15.
  ci.adjust(1, 15);
  EXPECT_EQ(ci.count, 2);
  EXPECT_EQ(ci.linear, (std::vector<int64_t>{15, 15}));
  EXPECT_EQ(ci.bins[585], (std::vector<Chunk>{{15, 20}}));
  EXPECT_EQ(ci.bins[4681], (std::vector<Chunk>{}));
  EXPECT_EQ(ci.bins[4682], (std::vector<Chunk>{{20, 30}}));
  EXPECT_EQ(ci.startOffset, 15);

  // A record after a trim that emptied the last bin opens a new chunk there.
  Tabix::Index folded("c");
  folded.setStartOffset(0);
  folded.add(100, 101, 10);
  folded.adjust(1, 10);
  // The list for bin 4681 is now empty, so there is no last chunk to extend. The record must open
  // one at the new start, 10.
  folded.add(200, 201, 20);
  EXPECT_EQ(folded.bins[4681], (std::vector<Chunk>{{10, 20}}));
}

TEST(TabixIndex, CompressBinsFoldsSmallBinsUpward) {
  Tabix::Index ci("c");
  ci.bins[4681] = {{0x10000, 0x10100}};
  ci.bins[4682] = {{0x10100, 0x10200}, {0x50000, 0x50010}};  // spans 4 blocks
  ci.bins[4689] = {};
  ci.bins[585] = {{0x10200, 0x10300}};
  ci.bins[tbi_format::kMetaBin] = {{1, 2}};
  // A bin's span is counted in blocks, the offset shifted right by 16. Bin 4682 runs from block 1
  // to block 5, a span of 4, which is not below the limit and so keeps it in place.
  ci.compressBins(4, true);
  // 4681 joins 585 (sharing block 1); 585 then spans < 4 blocks and moves to
  // 73, 9, 1 and 0; 4682 stays; the empty bin goes; the pseudo-bin stays.
  EXPECT_EQ(ci.bins, (Bins{{0, {{0x10000, 0x10300}}},
                           {4682, {{0x10100, 0x10200}, {0x50000, 0x50010}}},
                           {tbi_format::kMetaBin, {{1, 2}}}}));
}

// Encodes an index as it would be saved and decodes it again.
bool reload(Tabix& in, const char* dataPath, Tabix& out, std::string* err = nullptr) {
  std::string head, body, trailer;
  in.encode(dataPath, head, body, trailer);
  testing::internal::CaptureStderr();
  // The three parts must be joined in this order, as they would lie in the file. The data path is
  // passed as well because decode looks at the name, for example to treat .g.vcf.gz differently.
  bool ok = out.decode(head + body + trailer, std::string(dataPath) + ".tbi", dataPath, nullptr);
  std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  return ok;
}

TEST(TabixFileContents, PresetsFollowFormatThenName) {
  struct Case {
    const char* format;
    const char* path;
    bool sharded;
    Tabix::Header want;
  } cases[] = {
      {"vcf", "out/calls.vcf.gz", false, {0x01494254, 0, 2, 1, 2, 2, '#', 0, 0}},
      {"", "sites.bed.gz", false, {0x01494254, 0, 0x10000, 1, 2, 3, '#', 0, 0}},
      {"", "reads.SAM.gz", false, {0x01494254, 0, 1, 3, 4, 4, '@', 0, 0}},
      {"", "genes.gff.gz", false, {0x01494254, 0, 0, 1, 4, 5, '#', 0, 0}},
      {"", "noext", false, {0x01494254, 0, 2, 1, 2, 2, '#', 0, 0}},
      {"", "score.txt.gz", false, {0x01494254, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  // A given format wins over the name; otherwise the extension decides, in either case of letters.
  // A name without an extension falls back to the VCF preset, while an unknown one such as .txt
  // gives zeros after the magic number.
  for (auto& c : cases) {
    Tabix t(IndexOptions{c.format, c.sharded, false});
    std::string head, body, trailer;
    t.encode(c.path, head, body, trailer);
    EXPECT_EQ(head.size(), 36u);
    // The header is filled in by encode, so it can be compared only after that call. No contigs
    // were added, which is why the contig count and name length are 0.
    EXPECT_EQ(0, memcmp(&t.header, &c.want, sizeof c.want)) << c.path;
  }
  // A shard writer's clone keeps the writer's format whatever the name says.
  Tabix writer(IndexOptions{"vcf", true, false});
  // The caller owns the clone. By its name alone score.txt.gz would get format 0, so the 2 checked
  // below can only come from the format carried over from the writer.
  std::unique_ptr<Tabix> clone(static_cast<Tabix*>(writer.clone()));
  EXPECT_EQ(clone->mergeSpan, 0);
  std::string head, body, trailer;
  clone->encode("score.txt.gz", head, body, trailer);
  EXPECT_EQ(clone->header.format, 2);
  EXPECT_EQ(clone->header.col_beg, 2);
}

TEST(TabixFileContents, RoundTripKeepsBinsAndLinearIndex) {
  Tabix t(IndexOptions{"vcf", true, false});  // sharded: bins kept as built
  std::string n1 = "chr1", n2 = "chr2", n3 = "chr3";
  t.setContigs({{n1.c_str(), 0, 0}, {n2.c_str(), 0, 0}, {n3.c_str(), 0, 0}});
  auto* a = static_cast<Tabix::Index*>(t.newContigIndex("chr1"));
  a->setStartOffset(0x10000);
  a->add(40000, 40001, 0x10010);
  a->add(70000, 90000, 0x20000);
  // The test keeps reading through this pointer after handing it over, and never deletes it.
  t.addContigIndex(a);
  auto* c = static_cast<Tabix::Index*>(t.newContigIndex("chr3"));
  c->setStartOffset(0x20000);
  c->add(5, 6, 0x20008);
  t.addContigIndex(c);

  Tabix back{IndexOptions()};
  ASSERT_TRUE(reload(t, "x.vcf.gz", back));
  // chr2 was declared but got no index, so it is left out and chr3 becomes the second contig read
  // back.
  EXPECT_EQ(back.header.n_ref, 2);
  EXPECT_EQ(back.format, "vcf");
  ASSERT_EQ(back.contigs.size(), 2u);
  EXPECT_STREQ(back.contigs[1].name, "chr3");
  auto* la = static_cast<const Tabix::Index*>(back.find("chr1"));
  EXPECT_EQ(la->bins, a->bins);
  // Windows before the first record repeat its entry.
  EXPECT_EQ(la->linear, (std::vector<int64_t>{0x10000, 0x10000, 0x10000, 0x10010, 0x10010, 0x10010}));
  EXPECT_EQ(la->startOffset, 0x10000);
  EXPECT_EQ(la->endOffset, 0x20000);
  // Two chunks come from chr1, in bins 4683 and 585, and one from chr3.
  EXPECT_EQ(back.recordCount, 3u);  // chunks read
}

TEST(TabixFileContents, GvcfBinsAreCompressedOnLoad) {
  Tabix t(IndexOptions{"vcf", true, false});
  auto* a = static_cast<Tabix::Index*>(t.newContigIndex("c"));
  a->setStartOffset(0);
  a->add(10, 11, 0x10000);
  a->add(20000, 20001, 0x20000);
  t.addContigIndex(a);
  Tabix g{IndexOptions()}, v{IndexOptions()};
  // The same index is read under two names. Under .g.vcf.gz bins 4681 and 4682 both fold up into
  // bin 0 and their touching chunks become one; under .vcf.gz the two bins stay.
  ASSERT_TRUE(reload(t, "sample.g.vcf.gz", g));
  ASSERT_TRUE(reload(t, "sample.vcf.gz", v));
  EXPECT_EQ(static_cast<const Tabix::Index*>(g.find("c"))->bins, (Bins{{0, {{0, 0x20000}}}}));
  EXPECT_EQ(static_cast<const Tabix::Index*>(v.find("c"))->bins.size(), 2u);
}

// Damaged and foreign contents fail with a message, never a crash or a
// huge allocation.
TEST(TabixFileContents, DamagedContentsFailWithMessage) {
  // Builds the fixed header, leaving open the contig count and the length of the name block, which
  // the cases below set to disagree with the bytes that follow.
  auto head = [](int32_t nRef, int32_t lnm) {
    return Bytes().i32(0x01494254).i32(nRef).i32(2).i32(1).i32(2).i32(0).i32('#').i32(0).i32(lnm);
  };
  // The length is given because the name's closing zero byte counts: c1 takes 3 bytes. Declaring 5
  // makes the names run two bytes into the next count.
  std::string one("c1\0", 3);
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"empty", "", "Failed to load header from tabix file"},
      {"bad magic", Bytes().i32(0x01494253).i32(0).s, "is not a tabix file"},
      {"short header", head(1, 3).s.substr(0, 20), "Failed to load header from tabix file"},
      {"names shorter than l_nm", head(1, 5).raw(one).i32(0).i32(0).s, "Failed to load indices"},
      {"l_nm beyond file", head(1, 0x7fffffff).raw(one).s, "Failed to load indices"},
      {"name without end", head(1, 3).raw("c1x").s, "Failed to load indices"},
      {"absurd bin count", head(1, 3).raw(one).i32(0x7fffffff).s, "Failed to load indices"},
      {"absurd chunk count", head(1, 3).raw(one).i32(1).i32(4681).i32(0x7ffffff).s,
       "Failed to load indices"},
      {"negative chunk count", head(1, 3).raw(one).i32(1).i32(4681).i32(-1).s,
       "Failed to load indices"},
      {"absurd linear count", head(1, 3).raw(one).i32(0).i32(0x40000000).s,
       "Failed to load indices"},
      {"negative linear count", head(1, 3).raw(one).i32(0).i32(-2).s, "Failed to load indices"},
      {"truncated chunk", head(1, 3).raw(one).i32(1).i32(4681).i32(1).i64(5).s,
       "Failed to load indices"},
      {"contig twice", head(2, 6).raw(one).raw(one).i32(0).i32(0).i32(0).i32(0).s,
       "Failed to load indices"},
  };
  for (auto& c : cases) {
    // A fresh object per case keeps one failed decode from affecting the next. Failure must come
    // back as false, with the index path in the message, and not as an exception.
    Tabix t{IndexOptions()};
    testing::internal::CaptureStderr();
    bool ok = t.decode(c.bytes, "d.vcf.gz.tbi", "d.vcf.gz", nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << c.what;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    EXPECT_NE(err.find("d.vcf.gz.tbi"), std::string::npos) << c.what;
  }
}

TEST(TabixFileContents, ForeignExtrasAreToleratedOrSkipped) {
  Bytes b;
  b.i32(0x01494254).i32(1).i32(2).i32(1).i32(2).i32(0).i32('#').i32(0).i32(3);
  b.raw(std::string("c1\0", 3));
  b.i32(2);
  b.i32(4681).i32(1).i64(0x100).i64(0x200);
  // The pseudo-bin is laid out like a bin with two chunks, but its numbers are not record ranges.
  // Taken as chunks they would push endOffset to 0x900000 and recordCount to 3, where the checks
  // below expect 0x200 and 1.
  b.i32(tbi_format::kMetaBin).i32(2).i64(0x100).i64(0x900000).i64(12).i64(0);  // statistics
  b.i32(1).i64(0x100);
  // No trailer: accepted with noCoor 0.
  Tabix t{IndexOptions()};
  ASSERT_TRUE(t.decode(b.s, "d.vcf.gz.tbi", "d.vcf.gz", nullptr));
  EXPECT_EQ(t.noCoor, 0u);
  auto* ci = static_cast<const Tabix::Index*>(t.find("c1"));
  EXPECT_EQ(ci->bins, (Bins{{4681, {{0x100, 0x200}}}}));
  EXPECT_EQ(ci->endOffset, 0x200);
  EXPECT_EQ(t.recordCount, 1u);
  std::vector<Chunk> chunks;
  ASSERT_TRUE(ci->query(0, 4294967295u, chunks));
  EXPECT_EQ(chunks, (std::vector<Chunk>{{0x100, 0x200}}));

  // Eight more bytes after the last contig are read as the noCoor count. The same contents without
  // them were accepted above.
  b.i64(7);
  Tabix withTrailer{IndexOptions()};
  ASSERT_TRUE(withTrailer.decode(b.s, "d.vcf.gz.tbi", "d.vcf.gz", nullptr));
  EXPECT_EQ(withTrailer.noCoor, 7u);
}

}  // namespace

namespace {

std::string loadError(const std::string& data) {
  Tabix t{IndexOptions()};
  testing::internal::CaptureStderr();
  // load is given the data path and adds .tbi itself, so callers damage the .tbi file but pass the
  // data name.
  bool ok = t.load(data.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok) << err;
  return err;
}

TEST(TabixFile, DamagedFilesFailWithMessage) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip");
  TempDir dir;
  std::string data = dir / "d.vcf.gz";
  EXPECT_NE(loadError(data).find("Failed to open tabix file " + data + ".tbi"), std::string::npos);

  test_support::writeFile(data + ".tbi", "plain text, not block-gzip");
  EXPECT_NE(loadError(data).find("Failed to load header from tabix file"), std::string::npos);

  // Hand-made contents through bgzip: foreign magic, then absurd counts.
  auto viaBgzip = [&](const std::string& bytes) {
    test_support::writeFile(dir / "raw", bytes);
    // The / binds tighter than +, so the path dir / "raw" is formed before the command is put
    // together.
    test_support::runCommand("bgzip -c '" + dir / "raw" + "' > '" + data + ".tbi'");
  };
  viaBgzip(Bytes().i32(0x01434241).i32(0).s);
  EXPECT_NE(loadError(data).find("is not a tabix file"), std::string::npos);
  // This time the magic number is right, so loading gets past the header and has to refuse the
  // chunk count, far more than the file could hold.
  viaBgzip(Bytes().i32(0x01494254).i32(1).i32(2).i32(1).i32(2).i32(0).i32('#').i32(0).i32(3)
               .raw(std::string("c\0\0", 3)).i32(1).i32(4681).i32(0x7fffffff).s);
  EXPECT_NE(loadError(data).find("Failed to load indices from tabix file"), std::string::npos);

  // A real index cut inside its block.
  Tabix good(IndexOptions{"vcf", false, false});
  auto* ci = good.newContigIndex("c");
  ci->setStartOffset(0);
  // Each record ends at the start of a new block, which gives many distinct chunks. The last
  // position, 2999 * 20000 = 59980000, stays well below the 2^29 limit.
  for (uint32_t i = 0; i < 3000; ++i) ci->add(i * 20000, i * 20000 + 1, (i + 1) << 16);
  good.addContigIndex(ci);
  ASSERT_TRUE(good.save(data.c_str()));
  std::string whole = test_support::readFile(data + ".tbi");
  test_support::writeFile(data + ".tbi", whole.substr(0, whole.size() / 2));
  std::string err = loadError(data);
  // Only the shared start of the messages is checked, as the cut may be noticed while reading
  // either the header or the indices.
  EXPECT_NE(err.find("Failed to load"), std::string::npos) << err;
}

TEST(TabixFile, SaveReportsFailureAndReplacesStaleIdx) {
  TempDir dir;
  Tabix t(IndexOptions{"vcf", false, false});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(t.save((dir / "missing/d.vcf.gz").c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a failed save prints nothing";
  // Unlike load, save leaves reporting to its caller: the reason, with the system's error text, is
  // fetched through saveFailure.
  EXPECT_EQ(t.saveFailure(), "Failed to create tabix file " + (dir / "missing/d.vcf.gz.tbi") + ": " +
                                 std::strerror(ENOENT));

  std::string data = dir / "d.vcf.gz";
  test_support::writeFile(data + ".idx", "left from an earlier plain output");
  // The index has no contigs, yet it must save and load again. Saving also has to remove the .idx
  // left beside the data, and createGenomeIndex must then give a Tabix for this name.
  ASSERT_TRUE(t.save(data.c_str()));
  EXPECT_NE(access((data + ".idx").c_str(), F_OK), 0);
  std::unique_ptr<GenomeIndex> reader(createGenomeIndex(data.c_str(), IndexOptions()));
  EXPECT_NE(dynamic_cast<Tabix*>(reader.get()), nullptr);
  EXPECT_TRUE(reader->load(data.c_str()));
}

}  // namespace
