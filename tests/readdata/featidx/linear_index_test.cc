/*
 * Tests the .idx index in both its forms, type 1 with fixed-width bins and type 2 with interval
 * trees. The in-memory tests feed records to a contig index and look at bins, compaction and
 * queries. The file tests check the byte layout that save writes, then build such files by hand,
 * older or damaged, to see what load accepts. The parameterized tests index generated records and
 * compare index lookups with a plain scan, for whole files and for merged shards. In these tests a
 * contig index gets its start offset before its records and is finished before it is queried or
 * saved.
 */
#include "readdata/featidx/linear_index.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <memory>
#include <random>

#include "readdata/featidx/feature_index_fixture.h"
#include "readdata/featidx/interval_tree_index.h"
#include "test_support.h"

namespace {

using fixture::Placed;
using fixture::Record;
using Bytes = test_support::LeBytes;

// Reads a little-endian number byte by byte from the highest down, which works at odd positions
// and on any host. The cast to unsigned char keeps bytes above 0x7F from being sign-extended.
int32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return static_cast<int32_t>(v);
}
// The 8-byte counterpart of le32, shifting in an unsigned value so that the top bit can be set
// without overflow.
int64_t le64(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return static_cast<int64_t>(v);
}

IndexOptions writerOptions(bool sharded = false, bool gvcf = false) {
  return IndexOptions{"vcf", sharded, gvcf};
}

TEST(ParseIndexType, OnlyTwoSelectsTrees) {
  // Text without a leading number, a null pointer and any other number fall back to type 1.
  // Leading blanks are skipped, but "x2" does not start with a number.
  EXPECT_EQ(parseIndexType(nullptr), 1);
  EXPECT_EQ(parseIndexType(""), 1);
  EXPECT_EQ(parseIndexType("7"), 1);
  EXPECT_EQ(parseIndexType("1"), 1);
  EXPECT_EQ(parseIndexType("2"), 2);
  EXPECT_EQ(parseIndexType("x2"), 1);
  EXPECT_EQ(parseIndexType(" 2"), 2);
}

TEST(LinearIndexSettings, BinWidthAndThresholdFollowRunKind) {
  // The second argument of writerOptions makes a gVCF run and the first a sharded one. gVCF bins
  // are 16 times as wide, and a sharded run gets threshold 0, which turns compaction off.
  LinearIndex plain(writerOptions()), gvcf(writerOptions(false, true)), sharded(writerOptions(true));
  EXPECT_EQ(plain.defaultBinWidth, 8000);
  EXPECT_EQ(plain.compactionThreshold, 100.0);
  EXPECT_EQ(gvcf.defaultBinWidth, 128000);
  EXPECT_EQ(sharded.defaultBinWidth, 8000);
  EXPECT_EQ(sharded.compactionThreshold, 0.0);
}

TEST(LinearChrIndex, BinsCompactionAndQueries) {
  // Records at starts 0, 8000, 16000, 24000 of 100 bytes each.
  LinearChrIndex ci("chr1", 8000);
  ci.setStartOffset(0);
  for (int i = 0; i < 4; ++i) ci.add(i * 8000, i * 8000 + 1, (i + 1) * 100);
  ci.finish();
  // One entry for the start of each bin and a last one for the end of the data: four bins give
  // five offsets.
  EXPECT_EQ(ci.offsets, (std::vector<int64_t>{0, 100, 200, 300, 400}));
  // A start before the first bin (records out of order) adds no entries
  // rather than a count wrapped to a huge size.
  LinearChrIndex late("chr1", 8000);
  late.setStartOffset(0);
  // This record makes bin 5 the first one. Start 100 belongs to bin 0, and the distance back to it
  // would be negative.
  late.add(5 * 8000, 5 * 8000 + 1, 10);
  late.add(100, 101, 20);
  EXPECT_EQ(late.offsets, (std::vector<int64_t>{0}));

  std::vector<Chunk> chunks;
  EXPECT_TRUE(ci.query(8500, 8600, chunks));
  // 8500 falls into bin 1, which starts at byte 100. The chunk does not stop at that bin's end,
  // 200, but runs to the end of the contig's data.
  EXPECT_EQ(chunks, (std::vector<Chunk>{{100, 400}}));
  chunks.clear();
  EXPECT_FALSE(ci.query(6 * 8000, 6 * 8000 + 10, chunks));  // bin 5, after the last
  EXPECT_TRUE(chunks.empty());

  // A copy, because compact changes the index in place and ci is compacted below with another
  // threshold.
  LinearChrIndex widened = ci;
  widened.compact(0);  // sharded runs never compact
  EXPECT_EQ(widened.binWidth, 8000);
  ci.compact(100);
  // One record per bin is far below the threshold of 100, so the bins become 100 times as wide.
  // All four starts then fall into one bin, which leaves its start 0 and the end 400.
  EXPECT_EQ(ci.binWidth, 800000);
  EXPECT_EQ(ci.offsets, (std::vector<int64_t>{0, 400}));

  LinearChrIndex gvcf("chr1", 128000);
  gvcf.setStartOffset(0);
  for (int i = 0; i < 4; ++i) gvcf.add(i * 128000, i * 128000 + 1, (i + 1) * 100);
  gvcf.finish();
  gvcf.compact(100);
  // The same sparse pattern and threshold as above, but bins that start out at the gVCF width are
  // not widened.
  EXPECT_EQ(gvcf.binWidth, 128000);
}

TEST(LinearChrIndex, LongFeatureIsReachedFromLaterBins) {
  LinearChrIndex ci("chr1", 8000);
  ci.setStartOffset(50);
  // Takes bytes 50 to 150 and covers 49900 bases.
  ci.add(100, 50000, 150);  // long deletion
  ci.add(45000, 45001, 200);
  ci.finish();
  std::vector<Chunk> chunks;
  ASSERT_TRUE(ci.query(40000, 40001, chunks));
  // Position 40000 is in bin 5, where the next record starts at byte 150. Only by going back by
  // the length of the longest feature does the query reach byte 50, where the deletion covering
  // this position begins.
  EXPECT_EQ(chunks.front().first, 50);
}

TEST(LinearIndexFile, HeaderAndRecordLayout) {
  TempDir dir;
  std::string data = dir / "calls.vcf";
  test_support::writeFile(data, std::string(1000, 'x'));
  LinearIndex index(writerOptions(true));  // threshold 0: bins stay as built
  std::string name = "chr1";
  index.setContigs({{name.c_str(), 0, 90000}});
  auto* ci = index.newContigIndex("chr1");
  ci->setStartOffset(100);
  // 40007 / 8000 is 5, so this record opens bin 5 with bytes 100 to 200. The next one opens bin 6
  // with bytes 200 to 300.
  ci->add(5 * 8000 + 7, 5 * 8000 + 8, 200);  // sixth bin: firstBin 5
  ci->add(6 * 8000, 6 * 8000 + 1, 300);
  ci->finish();
  index.addContigIndex(ci);
  ASSERT_TRUE(index.save(data.c_str()));

  std::string f = test_support::readFile(data + ".idx");
  ASSERT_GE(f.size(), 16u);
  // The magic number read as text; the hand-made files below write the same four bytes as the
  // little-endian number 0x58444954.
  EXPECT_EQ(f.substr(0, 4), "TIDX");
  EXPECT_EQ(le32(f, 4), 1);
  EXPECT_EQ(le32(f, 8), 3);
  // A cursor over the file. Strings have no length field and end in a NUL, so each one moves it by
  // its size plus one.
  size_t at = 12;
  EXPECT_EQ(std::string(f.c_str() + at), data);
  at += data.size() + 1;
  EXPECT_EQ(le64(f, at), 1000);
  at += 8;
  struct stat st;
  stat(data.c_str(), &st);
  // The data file's modification time, in milliseconds.
  EXPECT_EQ(le64(f, at), static_cast<int64_t>(st.st_mtime) * 1000);
  at += 8;
  EXPECT_EQ(f[at], '\0');  // no MD5
  at += 1;
  EXPECT_EQ(le32(f, at), 0);  // flags
  EXPECT_EQ(le32(f, at + 4), 1);  // one property
  at += 8;
  EXPECT_EQ(std::string(f.c_str() + at), "DICT:chr1");
  // Nine characters and the NUL.
  at += 10;
  EXPECT_EQ(std::string(f.c_str() + at), "90000");
  at += 6;
  EXPECT_EQ(le32(f, at), 1);  // contig records
  at += 4;
  EXPECT_EQ(std::string(f.c_str() + at), "chr1");
  at += 5;
  EXPECT_EQ(le32(f, at), 8000);
  int32_t bins = le32(f, at + 4);
  // In memory the bins start at the first one used, so there are three entries: 100, 200 and 300.
  // The file counts bins from position 0, which gives 3 + 5 - 1 = 7.
  EXPECT_EQ(bins, 3 + 4);  // entries + firstBin - 1
  EXPECT_EQ(le32(f, at + 8), 1);  // longest feature
  EXPECT_EQ(le32(f, at + 16), 2);  // records
  at += 20;
  std::vector<int64_t> offsets;
  // One offset more than there are bins, as the last one is the end of the data.
  for (int i = 0; i <= bins; ++i) offsets.push_back(le64(f, at + 8 * i));
  // Bins 0 to 4 lie before the first record and point at its offset, 100, just as bin 5 does. Bin
  // 6 starts at 200 and the data ends at 300.
  EXPECT_EQ(offsets, (std::vector<int64_t>{100, 100, 100, 100, 100, 100, 200, 300}));
  // Nothing may follow the last offset.
  EXPECT_EQ(at + 8 * (bins + 1), f.size());

  LinearIndex loaded{IndexOptions()};
  ASSERT_TRUE(loaded.load(data.c_str()));
  ASSERT_EQ(loaded.contigs.size(), 1u);
  EXPECT_EQ(loaded.contigs[0].length, 90000u);
  EXPECT_EQ(loaded.recordCount, 2u);
  std::vector<Chunk> chunks;
  ASSERT_TRUE(loaded.find("chr1")->query(48001, 48002, chunks));
  // 48001 is in bin 6, so reading starts at 200. The record there ends at 48001 and does not
  // overlap the range: a chunk says where to look, and the reader still has to filter.
  EXPECT_EQ(chunks, (std::vector<Chunk>{{200, 300}}));
}

TEST(LinearIndexFile, SaveReplacesStaleTbiAndKeepsForeignProperties) {
  TempDir dir;
  std::string data = dir / "calls.vcf";
  test_support::writeFile(data, "x");
  test_support::writeFile(data + ".tbi", "stale");
  LinearIndex first(writerOptions());
  std::string a = "a";
  first.setContigs({{a.c_str(), 0, 10}});
  first.properties.emplace_back("origin", "test");
  // No contig called old is listed. DICT entries are written from the contig list, so this one
  // must not survive, while origin has to pass through load, clone and save.
  first.properties.emplace_back("DICT:old", "5");
  ASSERT_TRUE(first.save(data.c_str()));
  // Saving an .idx removes the .tbi beside it, since a reader follows the index file it finds.
  EXPECT_NE(access((data + ".tbi").c_str(), F_OK), 0);

  LinearIndex loaded{IndexOptions()};
  ASSERT_TRUE(loaded.load(data.c_str()));
  // The clone belongs to the caller. Saving it instead of the loaded index shows that properties
  // and contigs are copied too.
  std::unique_ptr<GenomeIndex> copy(loaded.clone());
  ASSERT_TRUE(copy->save(data.c_str()));
  LinearIndex again{IndexOptions()};
  ASSERT_TRUE(again.load(data.c_str()));
  EXPECT_EQ(again.properties, (std::vector<std::pair<std::string, std::string>>{
                                  {"origin", "test"}, {"DICT:a", "10"}}));
}

// Both kinds of .idx answer region queries exactly like a scan of the file.
class IdxQueries : public ::testing::TestWithParam<int> {};

std::vector<Record> variedRecords() {
  std::vector<Record> recs;
  // A fixed seed gives the same records on every run.
  std::mt19937 rng(7);
  for (const char* contig : {"chr1", "chr2"}) {
    uint32_t pos = 1;
    for (int i = 0; i < 2500; ++i) {
      // Steps of 0 to 59 keep the records sorted and let some share a position. 2500 steps stay
      // below 147501, so even with 30000 added for a deletion the ends fit the 200000 given in the
      // header.
      pos += rng() % 60;
      Record r{contig, pos, 1 + static_cast<uint32_t>(rng() % 4)};
      // Records 17, 417 and so on up to 2417, seven per contig.
      if (i % 400 == 17) r.end = pos + 30000;  // long deletion via END
      recs.push_back(r);
    }
  }
  // A contig with a single record far from its start, at 0-based position 999999.
  recs.push_back({"chr3", 1000000, 1});
  return recs;
}

TEST_P(IdxQueries, MatchScanAfterSaveAndLoad) {
  TempDir dir;
  std::string data = dir / "calls.vcf";
  std::string head = fixture::header({{"chr1", 200000}, {"chr2", 200000}, {"chr3", 2000000}});
  auto recs = variedRecords();
  test_support::writeFile(data, fixture::text(head, recs));
  // Offsets begin after the header, so they match the file just written.
  auto placed = fixture::placePlain(recs, head.size());

  LinearIndex index(writerOptions());
  // Set before build, which is where the contig indexes are created.
  index.type = GetParam();
  fixture::build(index, placed);
  ASSERT_TRUE(index.save(data.c_str()));
  LinearIndex loaded{IndexOptions()};
  ASSERT_TRUE(loaded.load(data.c_str()));
  EXPECT_EQ(loaded.type, GetParam());
  if (GetParam() == 2) {
    // The loaded index has to contain trees as well, not just carry the type number.
    EXPECT_NE(dynamic_cast<const IntervalTreeChrIndex*>(loaded.find("chr1")), nullptr);
  }

  struct Q {
    const char* contig;
    uint32_t start, end;
  } queries[] = {{"chr1", 0, 1},        {"chr1", 500, 510},   {"chr1", 20000, 20001},
                 {"chr1", 30000, 60000}, {"chr1", 0, 4294967295u},
                 {"chr2", 70000, 70100}, {"chr2", 149000, 4294967295u},
                 {"chr3", 999999, 1000000}, {"chr3", 0, 999999}, {"chrZ", 0, 100}};
  // Both sides keep only overlapping records, so the comparison catches a chunk that misses one,
  // not a chunk that is wider than needed. The last chr3 range stops right before its record, and
  // chrZ is unknown to the index and to the scan.
  for (auto& q : queries) {
    EXPECT_EQ(fixture::viaIndex(loaded, placed, q.contig, q.start, q.end),
              fixture::scan(placed, q.contig, q.start, q.end))
        << q.contig << ":" << q.start << "-" << q.end;
  }
  // Inside every long deletion, past its last neighbour's end.
  for (size_t i = 0; i < recs.size(); ++i) {
    if (!recs[i].end) continue;
    // 5 bases before the deletion's end and thousands of bases past its start, where a lookup by
    // start position alone would begin too late in the file.
    uint32_t inside = recs[i].end - 5;
    EXPECT_EQ(fixture::viaIndex(loaded, placed, recs[i].contig, inside, inside + 1),
              fixture::scan(placed, recs[i].contig, inside, inside + 1))
        << recs[i].contig << ":" << inside;
  }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, IdxQueries, ::testing::Values(1, 2));

// Shards indexed on their own and merged equal an index of the whole file.
TEST_P(IdxQueries, MergedShardsEqualWholeFile) {
  auto recs = variedRecords();
  auto placed = fixture::placePlain(recs, 0);
  // Sharded options set the compaction threshold to 0. Both indexes keep 8000-base bins, which
  // lets their offsets be compared one by one.
  LinearIndex whole(writerOptions(true));
  whole.type = GetParam();
  fixture::build(whole, placed);

  // Shards cut inside chr1, each written to its own file from offset 0.
  size_t cuts[] = {0, 700, 1900, 2500};
  LinearIndex merged(writerOptions(true));
  merged.type = GetParam();
  GenomeIndex::ContigIndex* out = merged.newContigIndex("chr1");
  out->setStartOffset(0);
  for (int s = 0; s < 3; ++s) {
    // The cuts give shards of 700, 1200 and 600 records, 2500 being the end of chr1.
    std::vector<Record> part(recs.begin() + cuts[s], recs.begin() + cuts[s + 1]);
    auto shardPlaced = fixture::placePlain(part, 0);
    // Created by merged to get the right kind, but never registered there, so it is freed here
    // after its contents have been added. The index in out is handed over to merged instead.
    std::unique_ptr<GenomeIndex::ContigIndex> shard(merged.newContigIndex("chr1"));
    shard->setStartOffset(0);
    for (auto& p : shardPlaced) shard->add(p.rec.start0(), p.rec.end0(), p.end);
    shard->finish();
    // With an empty block map, the shard's offsets move by the amount of data merged before it.
    out->add(*shard, BlockMap());
  }
  out->finish();
  merged.addContigIndex(out);

  const GenomeIndex::ContigIndex* w = whole.find("chr1");
  EXPECT_EQ(out->count, w->count);
  EXPECT_EQ(out->endOffset, w->endOffset);
  if (GetParam() == 1) {
    // The cast is valid because type 1 creates linear contig indexes.
    EXPECT_EQ(static_cast<LinearChrIndex*>(out)->offsets,
              static_cast<const LinearChrIndex*>(w)->offsets);
  }
  // Trees are only queried after loading; compare through a file round trip.
  TempDir dir;
  std::string data = dir / "calls.vcf";
  // Written without a header, so the file's offsets start at 0 as those in placed do.
  test_support::writeFile(data, fixture::text("", recs));
  ASSERT_TRUE(merged.save(data.c_str()));
  LinearIndex loaded{IndexOptions()};
  ASSERT_TRUE(loaded.load(data.c_str()));
  // A step of 997 puts the ranges at changing places within the 8000-base bins.
  for (uint32_t start = 0; start < 80000; start += 997) {
    EXPECT_EQ(fixture::viaIndex(loaded, placed, "chr1", start, start + 300),
              fixture::scan(placed, "chr1", start, start + 300))
        << start;
  }
}

TEST(LinearChrIndexMerge, DifferentBinWidthsAreRebinned) {
  auto recs = variedRecords();
  recs.resize(2500);  // chr1 only
  auto placed = fixture::placePlain(recs, 0);
  // The second part starts at record 1200 of the same data and uses bins three times as wide.
  LinearChrIndex first("chr1", 8000), second("chr1", 24000);
  first.setStartOffset(0);
  second.setStartOffset(placed[1200].begin);
  for (size_t i = 0; i < placed.size(); ++i) {
    (i < 1200 ? first : second).add(placed[i].rec.start0(), placed[i].rec.end0(), placed[i].end);
  }
  second.finish();
  second.compact(0);
  // The one map entry translates the start offset to itself, so nothing moves. These offsets
  // already refer to the final file, and an empty map would shift them.
  ASSERT_NO_THROW(first.add(second, BlockMap{{second.startOffset, second.startOffset}}));
  first.finish();
  // The merge goes to the wider of the two widths: 8000-base bins can be joined into 24000-base
  // ones, but wide bins cannot be split again.
  EXPECT_EQ(first.binWidth, 24000);
  EXPECT_EQ(first.count, 2500);
  LinearIndex holder(writerOptions());
  // The holder gets a heap copy, as first is a local variable.
  holder.addContigIndex(new LinearChrIndex(first));
  for (uint32_t start = 0; start < 80000; start += 1231) {
    EXPECT_EQ(fixture::viaIndex(holder, placed, "chr1", start, start + 50),
              fixture::scan(placed, "chr1", start, start + 50))
        << start;
  }
}

// Damaged and foreign files fail with a message, never a crash or a huge
// allocation.
TEST(LinearIndexFile, CorruptFilesFailWithMessage) {
  TempDir dir;
  std::string data = dir / "d.vcf";
  test_support::writeFile(data, std::string(10, 'x'));
  struct stat st;
  stat(data.c_str(), &st);
  // Size and time are the real ones, so that a case fails for its own damage and not for a
  // mismatch with the data file.
  int64_t stamp = static_cast<int64_t>(st.st_mtime) * 1000;
  // Writes the header up to and including the flags. What a case appends next is the property
  // count, then the contig count.
  auto head = [&](int32_t type, int64_t size) {
    return Bytes().i32(0x58444954).i32(type).i32(3).text(data).i64(size).i64(stamp).text("").i32(0);
  };
  // Writes a contig record up to its offsets: name, bin width, bin count, longest feature, a field
  // left at 0, and record count. A sound record goes on with one offset more than bins, so three
  // bins followed by one offset is a truncated file.
  auto linearRecord = [](Bytes b, int32_t width, int32_t bins) {
    return b.text("chr1").i32(width).i32(bins).i32(1).i32(0).i32(1);
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"empty", "", "Failed to load header from index file"},
      {"bad magic", Bytes().i32(0x12345678).i32(1).s, "is not an index file"},
      {"bad type", head(3, 10).s, "is not an index file"},
      {"truncated header", head(1, 10).s.substr(0, 20), "Failed to load header from index file"},
      {"absurd property count", head(1, 10).i32(0x7fffffff).s, "Failed to load header"},
      {"negative property count", head(1, 10).i32(-1).s, "Failed to load header"},
      {"zero bin width", linearRecord(head(1, 10).i32(0).i32(1), 0, 0).i64(0).s, ".idx: "},
      {"absurd bin count", linearRecord(head(1, 10).i32(0).i32(1), 8000, 0x7ffffff0).i64(0).s,
       ".idx: "},
      {"negative bin count", linearRecord(head(1, 10).i32(0).i32(1), 8000, -1).s, ".idx: "},
      {"truncated offsets", linearRecord(head(1, 10).i32(0).i32(1), 8000, 3).i64(0).s, ".idx: "},
      {"absurd interval count", head(2, 10).i32(0).i32(1).text("chr1").i32(0x10000000).s,
       ".idx: "},
      {"negative interval count", head(2, 10).i32(0).i32(1).text("chr1").i32(-4).s, ".idx: "},
      {"contig twice",
       linearRecord(linearRecord(head(1, 10).i32(0).i32(2), 8000, 0).i64(0), 8000, 0).i64(0).s,
       "listed twice"},
  };
  for (auto& c : cases) {
    test_support::writeFile(data + ".idx", c.bytes);
    LinearIndex index{IndexOptions()};
    testing::internal::CaptureStderr();
    bool ok = index.load(data.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << c.what;
    // Some cases ask only for the index file's name in the message, as the wording after it may
    // differ.
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
  }
  LinearIndex missing{IndexOptions()};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(missing.load((dir / "none.vcf").c_str()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open index file"),
            std::string::npos);
}

// Whether an index fits its file is its reader's to judge, once, with the
// dates of both (VCFCache): the load says nothing of a newer file or of
// another size, and keeps the size recorded.
TEST(LinearIndexFile, LoadLeavesTheFitToItsReader) {
  TempDir dir;
  std::string data = dir / "d.vcf";
  test_support::writeFile(data, "x");
  LinearIndex index(writerOptions());
  ASSERT_TRUE(index.save(data.c_str()));
  test_support::writeFile(data, "xy");
  struct stat st;
  stat(data.c_str(), &st);
  // Sets access and modification time 100 seconds ahead. Rewriting the file may leave both times
  // within the same second, which would not make it newer.
  struct timeval later[2] = {{st.st_mtime + 100, 0}, {st.st_mtime + 100, 0}};
  utimes(data.c_str(), later);
  LinearIndex loaded{IndexOptions()};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(loaded.load(data.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The size recorded when the index was saved, not the 2 bytes the file has now.
  EXPECT_EQ(loaded.fileSize, 1);
}

TEST(LinearIndexFile, Version2DictionaryIsReadAndWrittenBackAsVersion3) {
  TempDir dir;
  std::string data = dir / "old.vcf";
  test_support::writeFile(data, std::string(40, 'x'));
  Bytes b;
  // Version 2 has no property list. After the flags come a contig count and pairs of a name and a
  // binary length.
  b.i32(0x58444954).i32(1).i32(2).text(data).i64(40).i64(0).text("abc").i32(0x8000);
  b.i32(2).text("chrA").i32(500).text("chrB").i32(700);
  b.i32(1).text("chrB").i32(8000).i32(0).i32(3).i32(0).i32(1).i64(0).i64(40);
  test_support::writeFile(data + ".idx", b.s);
  LinearIndex loaded{IndexOptions()};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(loaded.load(data.c_str()));
  testing::internal::GetCapturedStderr();
  // Loading converts to the current form at once: version 3, no flags, and the dictionary turned
  // into the contig list.
  EXPECT_EQ(loaded.version, 3);
  EXPECT_EQ(loaded.flags, 0);
  ASSERT_EQ(loaded.contigs.size(), 2u);
  EXPECT_STREQ(loaded.contigs[1].name, "chrB");
  EXPECT_EQ(loaded.contigs[1].length, 700u);
  // Listed in the dictionary but without a contig record, so there is no index to find.
  EXPECT_EQ(loaded.find("chrA"), nullptr);
  EXPECT_EQ(loaded.recordCount, 1u);
  ASSERT_TRUE(loaded.save(data.c_str()));
  std::string f = test_support::readFile(data + ".idx");
  EXPECT_EQ(le32(f, 8), 3);
  // The length is now decimal text. 13 counts nine characters, the NUL and three digits. The
  // literal is split because "\0500" in one piece would be read as the octal escape \050 followed
  // by a 0.
  EXPECT_NE(f.find(std::string("DICT:chrA\0" "500", 13)), std::string::npos);
}

TEST(LinearIndexFile, NonDecimalDictValueGivesLengthZero) {
  TempDir dir;
  std::string data = dir / "d.vcf";
  test_support::writeFile(data, "x");
  struct stat st;
  stat(data.c_str(), &st);
  Bytes b;
  b.i32(0x58444954).i32(1).i32(3).text(data).i64(1).i64(int64_t(st.st_mtime) * 1000).text("");
  // One property whose value is not a number, then a contig count of 0.
  b.i32(0).i32(1).text("DICT:c").text("long").i32(0);
  test_support::writeFile(data + ".idx", b.s);
  LinearIndex loaded{IndexOptions()};
  ASSERT_TRUE(loaded.load(data.c_str()));
  // The contig is kept with length 0, the value used for an unknown length, and the file still
  // loads.
  ASSERT_EQ(loaded.contigs.size(), 1u);
  EXPECT_EQ(loaded.contigs[0].length, 0u);
}

}  // namespace
