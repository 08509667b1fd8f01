/*
 * Checks a BAM index (BAI) from three sides: region queries and counts on a hand-filled index,
 * saving to and loading from disk, and building one from a stream of records. The query and file
 * tests share the sample made by fillSample, so their expected numbers trace back to it. The
 * builder tests feed records in file order through bi_add, close the last contig with finish, and
 * then read the bins and linear index written into the index. Faults show up either as return
 * codes or as exception messages compared word for word.
 */
#include "readdata/bam/bam_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <stdexcept>

#include "base/error.h"
#include "readdata/bam/bam_index_builder.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using test_support::readFile;
using test_support::writeFile;
using test_support::errorOf;

// Bin 37450 is the statistics bin, not a place on the contig: its first pair is the contig's
// offset range, its second the mapped and unmapped read counts. Contig 0 thus holds 90 mapped and
// 10 unmapped reads. Changing a bin or chunk here moves the byte offsets and sums that later tests
// expect.
void fillSample(BamIndex& idx) {
  idx.resize(2);
  idx.binMaps[0][4681] = {{10, 20}, {40, 50}};
  idx.binMaps[0][4682] = {{15, 18}, {20, 30}};
  idx.binMaps[0][37450] = {{10, 50}, {90, 10}};
  idx.linear[0] = {10, 40};
  idx.binMaps[1][4681] = {{60, 70}};
  idx.binMaps[1][37450] = {{60, 70}, {50, 0}};
  idx.linear[1] = {60};
  idx.noCoorCount = 7;
}

}  // namespace

TEST(BamIndexQuery, NormalisesChunks) {
  BamIndex idx("x.bam", "0");
  fillSample(idx);
  // A zero linear index drops no chunks, so this shows merging alone. Sorted, the chunks of bins
  // 4681 and 4682 are 10-20, 15-18, 20-30 and 40-50: the contained one vanishes and the touching
  // one extends the first to 10-30.
  idx.linear[0] = {0, 0};
  std::vector<BamChunk> out;
  ASSERT_EQ(idx.query(0, 0, 32768, out), 0);
  std::vector<BamChunk> expect{{10, 30}, {40, 50}};
  EXPECT_EQ(out, expect);
}

TEST(BamIndexQuery, RequestsAndLinearMinimum) {
  BamIndex idx("x.bam", "0");
  fillSample(idx);
  std::vector<BamChunk> out;
  EXPECT_EQ(idx.query(0, 100, 100, out), 0);  // empty region: no bins
  EXPECT_TRUE(out.empty());
  // A reversed range or a negative contig is a bad request and returns 1, while a contig past the
  // end is a valid request with no result.
  EXPECT_EQ(idx.query(0, 200, 100, out), 1);
  EXPECT_EQ(idx.query(-1, 0, 100, out), 1);
  EXPECT_EQ(idx.query(5, 0, 100, out), 0);
  EXPECT_TRUE(out.empty());
  // The window's linear entry is 25: chunks ending before it are dropped.
  idx.linear[0] = {25, 40};
  // Chunk 10-20 ends before 25 and goes; 40-50 stays.
  ASSERT_EQ(idx.query(0, 0, 100, out), 0);
  std::vector<BamChunk> expect{{40, 50}};
  EXPECT_EQ(out, expect);
  // A huge end reaches the last bin of every level.
  out.clear();
  // Bin 37448 is the last 16 kb bin, 4681 + 32767, so it is found only if the end is limited to
  // the 2^29 bases the binning scheme covers.
  idx.binMaps[1][37448] = {{100, 110}};
  ASSERT_EQ(idx.query(1, 0, 2147483647, out), 0);
  std::vector<BamChunk> expect1{{60, 70}, {100, 110}};
  EXPECT_EQ(out, expect1);
}

TEST(BamIndexCounts, ReadCountNoCoorOffsetAndContigLengths) {
  BamIndex idx("x.bam", "0");
  fillSample(idx);
  // Sums both counters of each statistics bin and the unplaced reads: 90 + 10 + 50 + 0 + 7.
  EXPECT_EQ(idx.getIndexedReadCount(), 157u);
  auto [off, exact] = idx.getNoCoorOffset(0);
  EXPECT_EQ(off, 70);
  EXPECT_TRUE(exact);
  // Without the last contig's statistics bin the offset can only come from the ends of its
  // ordinary chunks. That still gives 70, but is reported as not exact.
  idx.binMaps[1].erase(37450);
  std::tie(off, exact) = idx.getNoCoorOffset(0);
  EXPECT_EQ(off, 70);
  EXPECT_FALSE(exact);
  BamIndex empty("x.bam", "0");
  empty.resize(3);
  // With no chunks at all, -1 says there is no offset to start from, and that answer counts as
  // exact.
  std::tie(off, exact) = empty.getNoCoorOffset(0);
  EXPECT_EQ(off, -1);
  EXPECT_TRUE(exact);

  char n1[] = "ok", n2[] = "big";
  char* names[] = {n1, n2};
  // The longest contig the format can index is 2^29 - 1 bases; one base more must fail.
  uint32_t lens[] = {536870911, 536870911};
  BamHeader h{2, names, lens, 0, nullptr};
  EXPECT_TRUE(BamIndex::checkContigLengths(&h));
  lens[1] = 536870912;
  EXPECT_FALSE(BamIndex::checkContigLengths(&h));
  EXPECT_TRUE(BamIndex::checkContigLengths(nullptr));
}

TEST(BamIndexFile, SaveLoadRoundTripAndNaming) {
  TempDir dir;
  BamIndex idx("x.bam", "0");
  fillSample(idx);
  idx.save(dir.file("x.bai"));
  BamIndex loaded(dir.file("x.bam"), "0");
  loaded.load(dir.file("x.bam"));  // only x.bai exists
  EXPECT_EQ(loaded.contigCount, 2);
  EXPECT_EQ(loaded.binMaps, idx.binMaps);
  EXPECT_EQ(loaded.linear, idx.linear);
  EXPECT_EQ(loaded.noCoorCount, 7u);
  EXPECT_TRUE(idx.compare(loaded, stderr));

  // x.bam.bai wins over x.bai.
  BamIndex other("y", "0");
  // One contig, against two in x.bai, tells which of the two files was loaded.
  other.resize(1);
  other.save(dir.file("x.bam.bai"));
  BamIndex preferred(dir.file("x.bam"), "0");
  preferred.load(dir.file("x.bam"));
  EXPECT_EQ(preferred.contigCount, 1);

  // Older files end without the unplaced count.
  std::string bytes = readFile(dir.file("x.bai"));
  // The count is the last 8 bytes of the file, so cutting them leaves everything else intact.
  writeFile(dir.file("old.bai"), bytes.substr(0, bytes.size() - 8));
  BamIndex old(dir.file("old.bam"), "0");
  old.load(dir.file("old.bam"));
  EXPECT_EQ(old.noCoorCount, 0u);
  EXPECT_EQ(old.binMaps, idx.binMaps);
}

TEST(BamIndexFile, LoadErrorsNameTheFile) {
  TempDir dir;
  std::string sam = dir.file("x.sam");
  EXPECT_EQ(errorOf([&] { BamIndex(sam, "0").load(sam); }),
            "Failed to load index file " + sam + ".bai, No such file or directory\n(looked for " + sam +
                ".bai; make it with: samtools index " + sam + ")");
  // Both names an index of a .bam goes by.
  std::string bam = dir.file("x.bam");
  EXPECT_EQ(errorOf([&] { BamIndex(bam, "0").load(bam); }),
            "Failed to load index file " + dir.file("x.bai") + ", No such file or directory\n(looked for " + bam +
                ".bai or " + dir.file("x.bai") + "; make it with: samtools index " + bam + ")");
  // I/O failures are input or output errors, never usage errors.
  try {
    // errorOf yields only the text, so the load is repeated here to look at the exception's kind.
    BamIndex(bam, "0").load(bam);
    ADD_FAILURE();
  } catch (const ComponentError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::input);
  }

  // Four readable but wrong magic bytes are a format error, unlike a magic cut short, which is
  // reported below as truncation.
  writeFile(dir.file("x.bai"), "BAM\1\0\0\0\0");
  EXPECT_EQ(errorOf([&] { BamIndex(bam, "0").load(bam); }),
            "Incorrect bam index file format for file " + dir.file("x.bai"));

  BamIndex idx("x.bam", "0");
  fillSample(idx);
  idx.save(dir.file("x.bai"));
  std::string good = readFile(dir.file("x.bai"));
  // The sample's layout: contig 0's bins 4681 at 12, 4682 at 52 (its first
  // chunk at 20), the statistics bin at 92; contig 1's bin 4681 at 156; the
  // unplaced count ends the file at 240.
  ASSERT_EQ(good.size(), 240u);
  // The type of the value sets how many bytes are overwritten, hence the explicit uint32_t for bin
  // numbers and uint64_t for offsets at the calls. The file's size never changes.
  auto patched = [&](size_t at, auto value) {
    std::string bytes = good;
    bytes.replace(at, sizeof value, reinterpret_cast<const char*>(&value), sizeof value);
    return bytes;
  };
  // The offset is where the faulty item starts, not where reading stopped. A file cut at 40 is
  // reported at 20, where that bin's chunks begin, and an impossible count at the byte just after
  // it. The literals carry explicit lengths because they contain zero bytes.
  struct Damage {
    const char* what;
    std::string bytes;
    long offset;
  } damages[] = {
      {"cut magic", good.substr(0, 2), 2},
      {"cut in a chunk", good.substr(0, 40), 20},
      {"huge n_ref", std::string("BAI\1\xff\xff\xff\x7f", 8), 8},
      {"negative n_bin", std::string("BAI\1\1\0\0\0\xff\xff\xff\xff", 12) + std::string(8, '\0'), 12},
      {"huge n_chunk", std::string("BAI\1\1\0\0\0\1\0\0\0\x51\x12\0\0\0\0\0\x10", 20), 20},
      // Damage that keeps every count in range.
      {"bin above the statistics bin", patched(156, uint32_t{37451}), 156},
      {"a bin twice", patched(52, uint32_t{4681}), 52},
      {"a chunk that ends before it begins", patched(20, uint64_t{30}), 20},
      {"bytes after the unplaced count", good + std::string(3, '\0'), 240},
  };
  for (const Damage& d : damages) {
    writeFile(dir.file("x.bai"), d.bytes);
    std::string msg = errorOf([&] { BamIndex(bam, "0").load(bam); });
    EXPECT_EQ(msg, "Failed to read index file " + dir.file("x.bai") +
                       ", corrupted/truncated file at offset " + std::to_string(d.offset))
        << d.what;
  }
  try {
    BamIndex(bam, "0").save(dir.file("no/such/dir.bai"));
    ADD_FAILURE();
  } catch (const ComponentError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::output);
    EXPECT_EQ(std::string(e.what()),
              "Failed to create index file " + dir.file("no/such/dir.bai") + ", No such file or directory");
  }
}

TEST(BamIndexFile, OutOfRangeStatusSkipsSave) {
  TempDir dir;
  std::string p = dir.file("skip.bai");
  {
    // The inner scope runs the destructor, which does the saving, before the file is looked for.
    // Status -2 suppresses the save; the second block, with the status left alone, shows that the
    // flag does write the file.
    BamIndex idx(p, "0");
    idx.resize(1);
    idx.saveOnDestroy = 1;
    idx.status = -2;
  }
  EXPECT_FALSE(fs::exists(p));
  {
    BamIndex idx(p, "0");
    idx.resize(1);
    idx.saveOnDestroy = 1;
  }
  EXPECT_TRUE(fs::exists(p));
}

// ----------------------------------------------------------------- builder

namespace {
// Pairs an index with the builder that fills it. The builder works on idx, so idx must be declared
// first: it is then constructed before h and destroyed after it.
struct Built {
  BamIndex idx{"b.bam", "0"};
  std::unique_ptr<BamIndexHelper> h;
  explicit Built(int contigs, int64_t start = 100) {
    idx.resize(contigs);
    h = std::make_unique<BamIndexHelper>(idx, start);
  }
};
}  // namespace

TEST(BamIndexBuilder, ChunksStatsAndLinearIndex) {
  Built b(2, 1000);
  // Three records in bin 4681 share one chunk.
  EXPECT_EQ(b.h->bi_add(0, 100, 150, 0, 1000, "a"), 0);
  // Flag 0x4 marks the read unmapped. It is still placed, so it joins the bin's chunk but counts
  // as unmapped.
  EXPECT_EQ(b.h->bi_add(0, 100, 150, 0x4, 1100, "b"), 0);
  EXPECT_EQ(b.h->bi_add(0, 150, 200, 0, 1200, "c"), 0);
  // Spans windows 0 and 1.
  EXPECT_EQ(b.h->bi_add(0, 16380, 16390, 0, 1300, "d"), 0);
  // Window 4 only: windows 2 and 3 stay unset.
  EXPECT_EQ(b.h->bi_add(0, 4 * 16384 + 5, 4 * 16384 + 9, 0, 1400, "e"), 0);
  // The first record of contig 1 closes contig 0 at offset 1500, so its statistics can be checked
  // before finish: four mapped reads and one unmapped.
  EXPECT_EQ(b.h->bi_add(1, 10, 20, 0, 1500, "f"), 0);
  auto& m0 = b.idx.binMaps[0];
  ASSERT_EQ(m0[4681].size(), 1u);
  EXPECT_EQ(m0[4681][0], BamChunk(1000, 1300));
  std::vector<BamChunk> stats{{1000, 1500}, {4, 1}};
  EXPECT_EQ(m0[37450], stats);
  // The first unplaced read closes contig 1 at 1600 and returns -1; the next one returns 0.
  EXPECT_EQ(b.h->bi_add(-1, -1, 0, 0x4, 1600, "u1"), -1);
  EXPECT_EQ(b.h->bi_add(-1, -1, 0, 0x4, 1700, "u2"), 0);
  b.h->finish(1800, 0);
  b.h.reset();
  // Windows no read touches take the value of the window before them, here 1300 from window 1.
  uint64_t unset = 1300;
  std::vector<uint64_t> lin0{1000, 1300, unset, unset, 1400};
  EXPECT_EQ(b.idx.linear[0], lin0);
  std::vector<BamChunk> stats1{{1500, 1600}, {1, 0}};
  EXPECT_EQ(b.idx.binMaps[1][37450], stats1);
  EXPECT_EQ(b.idx.binMaps[1][4681], std::vector<BamChunk>{BamChunk(1500, 1600)});
}

TEST(BamIndexBuilder, WithoutStatsBinCountersStillReset) {
  // The switch is global, so it is put back before the test ends to keep later tests unaffected.
  bool saved = bam_index_disable_max_bin;
  bam_index_disable_max_bin = true;
  Built b(2);
  b.h->bi_add(0, 10, 20, 0, 1000, "a");
  b.h->bi_add(1, 10, 20, 0x4, 1100, "b");
  // Contig 0's mapped read is gone from the counter once contig 1 starts, even though no
  // statistics bin was written for it.
  EXPECT_EQ(b.h->mappedCount, 0u);
  EXPECT_EQ(b.h->unmappedCount, 1u);
  b.h->finish(1200, 0);
  bam_index_disable_max_bin = saved;
  EXPECT_EQ(b.idx.binMaps[0].count(37450), 0u);
  EXPECT_EQ(b.idx.binMaps[1].count(37450), 0u);
}

TEST(BamIndexBuilder, SortAndRangeFaults) {
  struct Case {
    std::vector<std::pair<int, int>> records;  // tid, pos
    const char* message;
  } cases[] = {
      {{{0, 100}, {0, 99}}, "Read r1 is not sorted: 100 > 99 on refID 0\n"},
      {{{1, 100}, {0, 200}}, "Read r1 is not sorted: refID 1 > refID 0\n"},
      {{{0, 100}, {-1, -1}, {0, 200}}, "Read r2 is not sorted: refID -1 > refID 0\n"},
      {{{-1, -1}, {1, 5}}, "Read r1 is not sorted: refID -1 > refID 1\n"},
  };
  for (const Case& c : cases) {
    Built b(2);
    std::string msg = errorOf([&] {
      int i = 0;
      for (auto [tid, pos] : c.records) {
        std::string name = "r" + std::to_string(i);
        // Each record starts 100 bytes after the last, and its name carries its index, so the
        // message shows which record was refused.
        b.h->bi_add(tid, pos, pos + 1, 0, 1000 + 100 * i++, name.c_str());
      }
    });
    EXPECT_EQ(msg, c.message);
    // In the second case contig 1 has an open chunk when the fault is thrown; it must not reach
    // the index.
    EXPECT_TRUE(b.idx.binMaps[1].empty());
  }
  Built b(1);
  EXPECT_EQ(b.h->bi_add(0, (1 << 29) + (1 << 14), (1 << 29) + (1 << 14) + 10, 0, 1000, "far"), -2);
  // This position lies before the refused one, yet it is accepted: a record turned down with -2
  // does not count as the previous record for the sort check.
  EXPECT_EQ(b.h->bi_add(0, 1 << 29, (1 << 29) + 1, 0, 1000, "edge"), 0);
  // A one-contig builder of contig 3 refuses records of other contigs.
  BamIndexHelper part(1, 0, 3);
  // Refusals print to stderr; capturing keeps that out of the test log.
  testing::internal::CaptureStderr();
  EXPECT_EQ(part.bi_add(2, 10, 20, 0, 100, "low"), -2);
  EXPECT_EQ(part.bi_add(4, 10, 20, 0, 100, "high"), -2);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(part.bi_add(3, 10, 20, 0, 100, "own"), 0);
}

TEST(BamIndexBuilder, MergeShiftsPartsAndJoinsBoundaryChunk) {
  // The output's builder is filled only by merging per-shard parts.
  Built out(1, 0);
  BamIndexHelper part1(1, 0, 0);
  part1.bi_add(0, 10, 20, 0, 0, "a");
  part1.finish(1000, 1);
  // Part offsets start at 0 and are shifted by 100 here, so read a covers 100 to 1100.
  ASSERT_EQ(out.h->merge_one(part1, 0, 100, 1), 0);
  // The second part continues bin 4681 across the boundary.
  BamIndexHelper part2(1, 0, 0);
  part2.bi_add(0, 30, 40, 0, 0, "b");
  part2.bi_add(0, 20000, 20010, 0, 500, "c");
  part2.finish(900, 1);
  // Shifted by 1100, read b covers 1100 to 1600 and read c 1600 to 2000. Since b begins exactly
  // where a ends, in the same bin, the two chunks become one, 100 to 1600.
  ASSERT_EQ(out.h->merge_one(part2, 0, 1100, 1), 0);
  out.h->finish(2000, 0);
  auto& bins = out.idx.binMaps[0];
  EXPECT_EQ(bins[4681], std::vector<BamChunk>{BamChunk(100, 1600)});
  EXPECT_EQ(bins[4682], std::vector<BamChunk>{BamChunk(1600, 2000)});
  EXPECT_EQ(bins[37450], (std::vector<BamChunk>{{100, 2000}, {3, 0}}));
  EXPECT_EQ(out.idx.linear[0], (std::vector<uint64_t>{100, 1600}));
  BamIndexHelper early(1, 0, 0);
  early.bi_add(0, 5, 6, 0, 0, "x");
  early.finish(100, 1);
  // Order is checked across parts too: this part's first position, 5, comes before 20000, the last
  // position already merged.
  EXPECT_EQ(errorOf([&] { out.h->merge_one(early, 0, 0, 1); }),
            "Reads are not sorted: 20000 > 5 on refID 0\n");
}
