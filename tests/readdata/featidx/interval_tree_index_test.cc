/*
 * Tests the interval tree index of a single contig, which groups records into blocks of up to 600
 * and stores a position range and a byte range for each. Records are added in file order after the
 * start offset is set, and finish closes the last block. Several tests write the index to a
 * temporary file and query the copy that was read back. The rest cover trimming the front of an
 * index and merging shards that were indexed separately.
 */
#include "readdata/featidx/interval_tree_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

// A plain copy of one tree block with equality, so that a test can compare all five values at
// once.
struct Block {
  uint32_t start, end;
  int32_t count;
  int64_t startOffset, endOffset;
  bool operator==(const Block& o) const {
    return start == o.start && end == o.end && count == o.count && startOffset == o.startOffset &&
           endOffset == o.endOffset;
  }
};

std::vector<Block> blocksOf(const IntervalTreeChrIndex& ci) {
  std::vector<Block> out;
  for (auto& b : ci.blocks()) out.push_back({b.start, b.end, b.count, b.startOffset, b.endOffset});
  return out;
}

// Builds an index with n one-base records at starts 10, 20, ... each 10
// bytes long from offset 0.
std::unique_ptr<IntervalTreeChrIndex> built(int n) {
  auto ci = std::make_unique<IntervalTreeChrIndex>("c");
  ci->setStartOffset(0);
  // Record i ends at byte 10 * (i + 1), where the next one begins. Record 600 thus starts at
  // position 6000 and takes bytes 5990 to 6000.
  for (int i = 0; i < n; ++i) ci->add(10 * (i + 1), 10 * (i + 1) + 1, 10 * (i + 1));
  ci->finish();
  return ci;
}

// Writes an index and reads it back through a stdio stream.
void roundTrip(const IntervalTreeChrIndex& in, IntervalTreeChrIndex& out) {
  FILE* f = tmpfile();
  // A failed ASSERT here returns from this helper alone; the calling test goes on.
  ASSERT_TRUE(in.write(f));
  rewind(f);
  ASSERT_TRUE(out.read(f));
  fclose(f);
}

TEST(IntervalTreeChrIndex, BlocksCloseEvery600RecordsAndAtFinish) {
  auto three = blocksOf(*built(1200));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].count, 600);
  EXPECT_EQ(three[1].count, 600);
  // 1200 records fill two blocks exactly, and finish still adds a closing block. It holds no
  // records and no bytes, but repeats the positions of the block before it: record 601 starts at
  // 6010 and record 1200 ends at 12001.
  EXPECT_EQ(three[2], (Block{6010, 12001, 0, 12000, 12000}));
  auto two = blocksOf(*built(601));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], (Block{6010, 6011, 1, 6000, 6010}));
  auto none = blocksOf(*built(0));
  // Without any records, finish leaves one block of zeros.
  EXPECT_EQ(none, (std::vector<Block>{{0, 0, 0, 0, 0}}));

  // An empty contig is written as start 1, end 0, size 0.
  FILE* f = tmpfile();
  ASSERT_TRUE(built(0)->write(f));
  rewind(f);
  // Two bytes for the name "c" and its NUL, four for the block count, then 20 for one block:
  // start, end, an 8-byte offset and a size.
  char raw[2 + 4 + 20];
  ASSERT_EQ(fread(raw, 1, sizeof raw, f), sizeof raw);
  fclose(f);
  // Starts are stored 1-based, so 0 becomes 1, while the exclusive 0-based end keeps its value.
  // The length 24 is given because the bytes contain zeros.
  EXPECT_EQ(std::string(raw + 2, 24), std::string("\1\0\0\0" "\1\0\0\0" "\0\0\0\0" "\0\0\0\0\0\0\0\0" "\0\0\0\0", 24));
}

TEST(IntervalTreeChrIndex, BlockEndCoversItsLongestRecord) {
  IntervalTreeChrIndex ci("c");
  ci.setStartOffset(0);
  ci.add(100, 5000, 10);
  ci.add(200, 300, 20);
  ci.finish();
  // The end is the largest one seen, not that of the last record. With 300 here, the query at 400
  // below would miss the long record.
  EXPECT_EQ(ci.blocks().begin()->end, 5000u);
  IntervalTreeChrIndex loaded("");
  roundTrip(ci, loaded);
  std::vector<Chunk> chunks;
  ASSERT_TRUE(loaded.query(400, 450, chunks));  // inside the long record
  EXPECT_EQ(chunks, (std::vector<Chunk>{{0, 20}}));
}

TEST(IntervalTreeChrIndex, QueriesOfLoadedTree) {
  std::string rec("c\0", 2);
  auto put32 = [&](int32_t v) { rec.append(reinterpret_cast<const char*>(&v), 4); };
  auto put64 = [&](int64_t v) { rec.append(reinterpret_cast<const char*>(&v), 8); };
  put32(2);
  put32(1), put32(100), put64(0), put32(50);     // [0, 100) at offsets 0..50
  put32(101), put32(250), put64(50), put32(70);  // [100, 250) at 50..120
  FILE* f = tmpfile();
  fwrite(rec.data(), 1, rec.size(), f);
  rewind(f);
  IntervalTreeChrIndex ci("");
  ASSERT_TRUE(ci.read(f));
  fclose(f);
  EXPECT_EQ(ci.name, "c");
  EXPECT_EQ(ci.count, 2);
  EXPECT_EQ(ci.startOffset, 0);
  // Blocks store a size instead of an end offset: the last one starts at 50 and is 70 bytes long.
  EXPECT_EQ(ci.endOffset, 120);
  struct Q {
    uint32_t start, end;
    std::vector<Chunk> chunks;
  } cases[] = {
      {90, 110, {{0, 120}}}, {250, 300, {}}, {99, 100, {{0, 50}}}, {100, 101, {{50, 120}}},
      {0, 4294967295u, {{0, 120}}},
  };
  // The query returns false exactly where no chunk is expected. 90 to 110 meets both blocks, whose
  // touching byte ranges join into one chunk. 99 to 100 ends where the second block starts and
  // gets the first block alone.
  for (auto& q : cases) {
    std::vector<Chunk> chunks;
    EXPECT_EQ(ci.query(q.start, q.end, chunks), !q.chunks.empty()) << q.start;
    EXPECT_EQ(chunks, q.chunks) << q.start;
  }
  IntervalTreeChrIndex empty("e");
  std::vector<Chunk> chunks;
  EXPECT_FALSE(empty.query(0, 10, chunks));

  // A damaged offset at the top of the range loads without overflowing.
  std::string top("t\0", 2);
  // The put helpers append to rec by reference, so the new record has to be swapped into that same
  // string.
  rec.swap(top);
  put32(1);
  // The offset plus the size of 1 does not fit in 64 bits.
  put32(1), put32(10), put64(INT64_MAX), put32(1);
  f = tmpfile();
  fwrite(rec.data(), 1, rec.size(), f);
  rewind(f);
  IntervalTreeChrIndex damaged("");
  EXPECT_TRUE(damaged.read(f));
  fclose(f);
}

TEST(IntervalTreeChrIndex, AdjustDropsAndTrimsLeadingBlocks) {
  auto owned = built(1300);  // blocks 0..6000, 6000..12000, 12000..13000
  IntervalTreeChrIndex& ci = *owned;
  // The first block ends at 6000, before the new start, and is dropped; the second is cut to begin
  // at 6500. Its count stays 600, because the total falls by the 5 passed in and is not added up
  // again from the blocks.
  ci.adjust(5, 6500);
  auto b = blocksOf(ci);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].startOffset, 6500);
  EXPECT_EQ(b[0].count, 600);
  EXPECT_EQ(b[1].startOffset, 12000);
  EXPECT_EQ(ci.count, 1295);
  EXPECT_EQ(ci.startOffset, 6500);
}

TEST(IntervalTreeChrIndex, MergedShardsKeepTheirBlocksAndQueryAcrossTheSeam) {
  IntervalTreeChrIndex out("c");
  // The shards hold 1000 and 500 bytes, each counted from 0. With an empty block map a shard moves
  // to where the merged data ends so far: first to 1000, then to 2000, for a final end of 2500.
  out.setStartOffset(1000);
  auto firstOwned = built(100);
  IntervalTreeChrIndex& first = *firstOwned;
  IntervalTreeChrIndex second("c");
  second.setStartOffset(0);
  for (int i = 0; i < 50; ++i) second.add(2000 + 10 * i, 2001 + 10 * i, 10 * (i + 1));
  second.finish();
  out.add(first, BlockMap());   // moves by 1000
  out.add(second, BlockMap());  // moves by 2000
  out.finish();
  EXPECT_EQ(out.count, 150);
  EXPECT_EQ(out.endOffset, 2500);
  auto b = blocksOf(out);
  // One block per shard, not joined, then the merge's own closing block.
  ASSERT_EQ(b.size(), 3u);
  // The shards' blocks are b[1] and b[2], which leaves b[0] for the closing block.
  EXPECT_EQ(b[1], (Block{10, 1001, 100, 1000, 2000}));
  EXPECT_EQ(b[2], (Block{2000, 2491, 50, 2000, 2500}));
  IntervalTreeChrIndex loaded("");
  roundTrip(out, loaded);
  std::vector<Chunk> chunks;
  ASSERT_TRUE(loaded.query(990, 2010, chunks));
  EXPECT_EQ(chunks, (std::vector<Chunk>{{1000, 2500}}));
}

TEST(IntervalTreeChrIndex, MergeWithOtherKindThrows) {
  IntervalTreeChrIndex out("c");
  LinearChrIndex other("c", 8000);
  // Marks the shard as holding a record, so that the merge has something to take over.
  other.count = 1;
  EXPECT_THROW(out.add(other, BlockMap()), std::bad_cast);
}

}  // namespace
