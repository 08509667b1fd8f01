/*
 * Checks the parts that both index kinds share. Chunks are merged by block address,
 * createGenomeIndex picks a tabix or a linear index from the file name, the options and the index
 * files on disk, and the registry ties contig indexes to the contig list. A contig index is
 * created, given a start offset, filled and finished before it is registered. The last test covers
 * the translation of offsets when data moves to another place in a file.
 */
#include "readdata/featidx/genome_index.h"

#include <gtest/gtest.h>

#include <memory>

#include "readdata/featidx/feature_index_fixture.h"
#include "readdata/featidx/linear_index.h"
#include "readdata/featidx/tabix.h"
#include "test_support.h"

namespace {

TEST(MergeChunks, JoinsOverlappingAndTouchingChunks) {
  // The shift turns an offset into a block address before chunks are compared. With 16, 0x10005
  // and 0x1FFFF both give 1 and their chunks join, while 0x20000 gives 2 and stays apart. With 0,
  // chunks join when one starts at or before the other's end, so 20 meets 20 but 21 does not.
  struct Case {
    std::vector<Chunk> in;
    int shift;
    std::vector<Chunk> out;
  } cases[] = {
      {{}, 0, {}},
      {{{20, 30}, {10, 20}}, 0, {{10, 30}}},
      {{{10, 20}, {21, 30}}, 0, {{10, 20}, {21, 30}}},
      {{{10, 20}, {5, 50}}, 0, {{5, 50}}},
      // Both lie in the block at address 1.
      {{{0x10000, 0x10005}, {0x1FFFF, 0x30000}}, 16, {{0x10000, 0x30000}}},
      {{{0x10000, 0x10005}, {0x20000, 0x30000}}, 16, {{0x10000, 0x10005}, {0x20000, 0x30000}}},
  };
  for (auto& c : cases) {
    std::vector<Chunk> v = c.in;
    mergeChunks(v, c.shift);
    EXPECT_EQ(v, c.out);
  }
}

TEST(CreateGenomeIndex, PicksKindByNameAndReaderIndexFiles) {
  TempDir dir;
  IndexOptions writer{"vcf", false, false};
  IndexOptions reader;
  // Takes ownership of the index and frees it once its dynamic type has been read.
  auto kind = [](GenomeIndex* g) {
    std::unique_ptr<GenomeIndex> owned(g);
    return dynamic_cast<Tabix*>(g) ? std::string("tbi") : std::string("idx");
  };
  EXPECT_EQ(kind(createGenomeIndex((dir / "calls.vcf.gz").c_str(), writer)), "tbi");
  EXPECT_EQ(kind(createGenomeIndex((dir / "calls.vcf").c_str(), writer)), "idx");
  // The ending of the whole path counts: a .gz inside the name or in a directory's name does not
  // select tabix.
  EXPECT_EQ(kind(createGenomeIndex((dir / "calls.gz.vcf").c_str(), writer)), "idx");
  EXPECT_EQ(kind(createGenomeIndex((dir / "run.gz/calls.vcf").c_str(), writer)), "idx");
  EXPECT_EQ(kind(createGenomeIndex((dir / "calls.vcf.gz").c_str(), reader)), "tbi");

  // A reader follows the index that exists; a writer replaces it, so an old
  // index must not decide the kind it writes.
  test_support::writeFile(dir / "calls.vcf.gz.idx", "stale");
  test_support::writeFile(dir / "plain.vcf.tbi", "stale");
  EXPECT_EQ(kind(createGenomeIndex((dir / "calls.vcf.gz").c_str(), reader)), "idx");
  EXPECT_EQ(kind(createGenomeIndex((dir / "plain.vcf").c_str(), reader)), "tbi");
  EXPECT_EQ(kind(createGenomeIndex((dir / "calls.vcf.gz").c_str(), writer)), "tbi");
  EXPECT_EQ(kind(createGenomeIndex((dir / "plain.vcf").c_str(), writer)), "idx");
}

TEST(GenomeIndexRegistry, ContigListAndRegistration) {
  LinearIndex index(IndexOptions{"vcf", false, false});
  std::string n1 = "chr1", n2 = "chr2";
  index.setContigs({{n1.c_str(), 0, 1000}, {n2.c_str(), 0, 2000}});
  n1 = "gone";  // the index keeps its own names
  ASSERT_EQ(index.contigs.size(), 2u);
  EXPECT_STREQ(index.contigs[0].name, "chr1");
  // Being in the contig list is not enough; a contig is found after its index has been registered.
  EXPECT_EQ(index.find("chr1"), nullptr);

  auto* ci = index.newContigIndex("chr2");
  ci->setStartOffset(0);
  ci->add(5, 6, 10);
  ci->add(7, 8, 20);
  ci->finish();
  index.addContigIndex(ci);
  // chr2 was already listed, so registering its index adds no second entry.
  EXPECT_EQ(index.contigs.size(), 2u);
  EXPECT_EQ(index.recordCount, 2u);
  EXPECT_EQ(index.find("chr2"), ci);

  // A contig missing from the list is appended when registered, with length 0 because none is
  // known.
  auto* extra = index.newContigIndex("chrX");
  extra->setStartOffset(20);
  extra->finish();
  index.addContigIndex(extra);
  ASSERT_EQ(index.contigs.size(), 3u);
  EXPECT_STREQ(index.contigs[2].name, "chrX");
  EXPECT_EQ(index.contigs[2].length, 0u);

  auto* twice = index.newContigIndex("chr2");
  EXPECT_THROW(index.addContigIndex(twice), std::logic_error);
}

TEST(OffsetMover, EmptyMapShiftsAndMapEntriesTranslate) {
  BlockMap empty;
  OffsetMover shift(empty, 100);
  EXPECT_EQ(shift(5), 105);

  BlockMap map{{0x10010, 0x500020}, {0x20000, 0x600000}};
  // An offset is moved by the last entry at or before it. 0x10100 lies 0xF0 past 0x10010, which
  // gives 0x500020 + 0xF0 = 0x500110. The last entry also serves everything beyond it.
  OffsetMover move(map, 0);
  EXPECT_EQ(move(0x10010), 0x500020);
  EXPECT_EQ(move(0x10100), 0x500110);
  EXPECT_EQ(move(0x20000), 0x600000);
  EXPECT_EQ(move(0x450123), 0x600000 + 0x430123);
  EXPECT_EQ(move(0x10011), 0x500021);  // back into the first entry's range
}

}  // namespace
