// BAM writers checked against samtools: whole files and per-shard parts
// merged into one output, inline and pool compression, their .bai answering
// region queries as samtools' own index does, and failed writes and damaged
// parts.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>

#include "readdata/bam/bam_test_support.h"
#include "test_support.h"
#include "base/coop.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/bam/bam_index.h"
#include "readdata/bam/bam_writer.h"
#include "readdata/bam/input_blocks.h"
#include "readdata/stream/bgzf_format.h"
#include "readdata/stream/bgzf_handle.h"
#include "readdata/bam/parallel_bam_writer.h"

using bamtest::lines;
using bamtest::run;

namespace {

using test_support::errorOf;


// A pool whose threads only serve compression tasks.
struct Pool {
  thread_coop pool;
  explicit Pool(int threads) {
    for (int i = 0; i < threads; ++i) pool.add_thread([] {});
  }
  ~Pool() { pool.join(); }
};

// An input file read whole: its header and records in file order, with
// the virtual offset at which each record began.
struct Input {
  BamHeader* header = nullptr;
  std::vector<BamRecord*> records;
  std::vector<int64_t> origins;
  std::unique_ptr<BAMImpl> bam;
  explicit Input(const std::string& path) : bam(std::make_unique<BAMImpl>(path)) {
    bam->open("r");
    bam->readHeader();
    header = bam->header;
    BamRecord* r = nullptr;
    for (int64_t at = bam->tell(); bam->readRecord(&r) > 0; at = bam->tell()) {
      records.push_back(r);
      origins.push_back(at);
      r = nullptr;
    }
    bam_record_destroy(r);
  }
  ~Input() {
    for (BamRecord* r : records) bam_record_destroy(r);
  }
};

// A sorted BAM of generated pairs plus records that stress block handling:
// reads whose data blocks exceed one BGZF block, and spliced reads spanning
// 40 kb and 70 kb.
std::string makeInput(bamtest::TempDir& dir) {
  std::string sam = dir.file("in.sam");
  bamtest::generateSam(sam, 30000);
  std::ofstream out(sam, std::ios::app);
  std::mt19937 rng(3);
  auto seq = [&](int n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
  };
  struct Extra {
    const char* name;
    int pos, len;
    std::string cigar;
  };
  const Extra extras[] = {
      {"huge70k", 100000, 70000, "70000M"},   {"huge40k", 100500, 40000, "40000M"},
      {"huge45k", 300000, 45000, "45000M"},   {"span40k", 200000, 100, "50M40000N50M"},
      {"span70k", 250000, 100, "50M70000N50M"}, {"span70kb", 250010, 100, "50M70000N50M"},
  };
  for (const Extra& e : extras)
    out << e.name << "\t0\tc2\t" << e.pos << "\t60\t" << e.cigar << "\t*\t0\t0\t" << seq(e.len)
        << "\t*\n";
  out.close();
  std::string bam = dir.file("in.bam");
  bamtest::samToBam(sam, bam, false);
  return bam;
}

// ~30 regions: random windows, the long reads, contig ends and the unplaced.
std::vector<std::string> queryRegions() {
  std::vector<std::string> r = {"c2:100000-100001", "c2:150000-170000", "c2:139000-141000",
                                "c2:230000-240000", "c2:260000-320000", "c2:320001-330000",
                                "c2:344000-346000", "c1",  "c3:499000-500000", "c1:1-10",
                                "*"};
  std::mt19937 rng(11);
  while (r.size() < 32) {
    int c = 1 + static_cast<int>(rng() % 3);
    int beg = 1 + static_cast<int>(rng() % 480000);
    int len = 1 + static_cast<int>(rng() % 20000);
    r.push_back("c" + std::to_string(c) + ":" + std::to_string(beg) + "-" +
                std::to_string(beg + len));
  }
  return r;
}

// samtools idxstats of a file read through the given index.
std::string idxstats(const std::string& bam, const std::string& index, bamtest::TempDir& dir) {
  std::string copy = dir.file("idxstats_copy.bam");
  std::filesystem::copy_file(bam, copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(index, copy + ".bai", std::filesystem::copy_options::overwrite_existing);
  return run("samtools idxstats '" + copy + "'");
}

// Our index must answer every region as samtools' index of the same file.
void expectQueriesMatchOracle(const std::string& bam, const std::string& ourIndex,
                              bamtest::TempDir& dir) {
  std::string copy = dir.file("oracle_copy.bam");
  std::filesystem::copy_file(bam, copy, std::filesystem::copy_options::overwrite_existing);
  run("samtools index '" + copy + "'");
  for (const std::string& region : queryRegions()) {
    std::string ours = run("samtools view -X '" + bam + "' '" + ourIndex + "' '" + region + "'");
    std::string theirs = run("samtools view '" + copy + "' '" + region + "'");
    EXPECT_EQ(ours, theirs) << region;
  }
  EXPECT_EQ(idxstats(bam, ourIndex, dir), run("samtools idxstats '" + copy + "'"));
  // Every record's start position is exact: the linear index (first record
  // per 16 kb window) equals samtools'. A record moved to the next block
  // must point at that block's start, not at the end of the block before.
  BamIndex theirs(copy, "0"), ours(bam, "0");
  theirs.load(copy);
  std::string ourCopy = dir.file("ours_copy.bam");
  std::filesystem::copy_file(bam, ourCopy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(ourIndex, ourCopy + ".bai",
                             std::filesystem::copy_options::overwrite_existing);
  ours.load(ourCopy);
  EXPECT_TRUE(ours.linear == theirs.linear);
}

size_t countEofMarkers(const std::string& bytes) {
  std::string marker(reinterpret_cast<const char*>(kBgzfEof), kBgzfEofSize);
  size_t n = 0;
  for (size_t at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + 1))
    ++n;
  return n;
}

class BamWriters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new bamtest::TempDir;
    if (test_support::missingTool({"samtools"}).empty()) input = makeInput(*dir);
  }
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools"); }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static bamtest::TempDir* dir;
  static std::string input;
};
bamtest::TempDir* BamWriters::dir = nullptr;
std::string BamWriters::input;

// Writes every input record to one whole file, optionally on a pool.
void writeWhole(const Input& in, const std::string& out, thread_coop* pool,
                const WriterOptions& options = {}) {
  std::unique_ptr<ReadWriter> w(ReadWriter::create(out, nullptr, options, "bam"));
  w->open(nullptr, in.header, 1, 1);
  if (pool) w->writeBlocks(pool);
  for (BamRecord* r : in.records) w->write(*r);
  w->close();
}

// Cuts the records into parts as the shards of a run would: 100 kb pieces
// per contig (a record goes to the piece it starts in), an empty piece
// between contigs, then the unplaced records; each part written by one of
// two reused writers and merged in order.
// With `reuse`, the writers are told where each record was read (input
// `originInput(i)` of the inputs `reuse` names, the input file's offset) and
// may reuse those inputs' blocks; returns how many blocks they reused.
struct Reuse {
  std::vector<BAMHandle*> inputs;
  std::function<int32_t(size_t)> originInput = [](size_t) { return 0; };
  std::function<void()> afterLooking = nullptr;  // runs once the inputs were looked at
};
uint64_t writeParts(const Input& in, const std::string& out, thread_coop* pool,
                    const WriterOptions& options = {}, const Reuse* reuse = nullptr,
                    int64_t piece = 100000) {
  std::unique_ptr<ParallelReadWriter> merged(
      ParallelReadWriter::create(out, nullptr, options, "bam"));
  merged->open(in.header);
  std::unique_ptr<ReadWriter> engines[2] = {
      std::unique_ptr<ReadWriter>(ReadWriter::create(out, nullptr, options, "bam")),
      std::unique_ptr<ReadWriter>(ReadWriter::create(out, nullptr, options, "bam"))};
  if (reuse) {
    std::shared_ptr<const InputBytes> bytes = merged->inputBytes(reuse->inputs);
    for (auto& e : engines) e->reuseInputs(bytes);
    if (reuse->afterLooking) reuse->afterLooking();
  }
  size_t next = 0;
  int shard = 0;
  auto part = [&](auto take) {
    ReadWriter& w = *engines[shard % 2];
    std::string partPath = out + "_" + std::to_string(shard++) + "_part";
    w.open(partPath.c_str(), in.header, 0, 1);
    if (pool) w.writeBlocks(pool);
    for (; next < in.records.size() && take(*in.records[next]); ++next) {
      if (reuse)
        w.write(*in.records[next], RecordOrigin{reuse->originInput(next), in.origins[next]});
      else
        w.write(*in.records[next]);
    }
    w.close();
    merged->merge(new ParallelReadWriter::Result(w.filePath, w.takeData()));
  };
  for (int32_t tid = 0; tid < in.header->targetCount; ++tid) {
    for (int64_t beg = 0; beg < in.header->targetLengths[tid]; beg += piece)
      part([&](const BamRecord& r) { return r.tid == tid && r.pos < beg + piece; });
    part([](const BamRecord&) { return false; });
  }
  part([](const BamRecord& r) { return r.tid < 0; });
  EXPECT_EQ(next, in.records.size());
  merged->release();
  uint64_t reused = 0;
  for (auto& e : engines) reused += static_cast<BamWriter&>(*e).reusedBlocks();
  return reused;
}

}  // namespace

TEST_F(BamWriters, WholeFileIsTheInputAndIndexedAsTheOracleDoes) {
  Input in(input);
  std::string inlineOut = dir->file("whole_inline.bam"), poolOut = dir->file("whole_pool.bam");
  writeWhole(in, inlineOut, nullptr);
  {
    Pool pool(3);
    writeWhole(in, poolOut, &pool.pool);
  }
  run("samtools quickcheck '" + inlineOut + "'");
  EXPECT_EQ(run("samtools view --no-PG -h '" + inlineOut + "'"),
            run("samtools view --no-PG -h '" + input + "'"));
  // Block compression on the pool changes nothing in the bytes.
  EXPECT_TRUE(test_support::readFile(inlineOut) == test_support::readFile(poolOut));
  EXPECT_TRUE(test_support::readFile(inlineOut + ".bai") == test_support::readFile(poolOut + ".bai"));
  expectQueriesMatchOracle(inlineOut, inlineOut + ".bai", *dir);
}

TEST_F(BamWriters, MergedPartsFormOneSortedIndexedFile) {
  Input in(input);
  std::string inlineOut = dir->file("merged_inline.bam"), poolOut = dir->file("merged_pool.bam");
  writeParts(in, inlineOut, nullptr);
  {
    Pool pool(4);
    writeParts(in, poolOut, &pool.pool);
  }
  run("samtools quickcheck '" + inlineOut + "'");
  EXPECT_EQ(run("samtools view --no-PG -h '" + inlineOut + "'"),
            run("samtools view --no-PG -h '" + input + "'"));
  std::string bytes = test_support::readFile(inlineOut);
  EXPECT_EQ(countEofMarkers(bytes), 1u);
  EXPECT_EQ(bytes.substr(bytes.size() - kBgzfEofSize),
            std::string(reinterpret_cast<const char*>(kBgzfEof), kBgzfEofSize));
  EXPECT_TRUE(bytes == test_support::readFile(poolOut));
  EXPECT_TRUE(test_support::readFile(inlineOut + ".bai") == test_support::readFile(poolOut + ".bai"));
  expectQueriesMatchOracle(inlineOut, inlineOut + ".bai", *dir);
  // Parts and the header's scratch file are gone.
  for (const auto& entry : std::filesystem::directory_iterator(dir->path())) {
    std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find("_part"), std::string::npos) << name;
    EXPECT_EQ(name.find("_-1"), std::string::npos) << name;
  }
}

TEST_F(BamWriters, OutputWithoutPartsIsAValidEmptyFile) {
  Input in(input);
  std::string out = dir->file("empty.bam");
  WriterOptions options{{"output_index_file", dir->file("empty.index")}};
  {
    std::unique_ptr<ParallelReadWriter> w(ParallelReadWriter::create(out, nullptr, options, "bam"));
    w->open(in.header);
    w->release();
    w->release();  // a second release does nothing
  }
  run("samtools quickcheck '" + out + "'");
  EXPECT_EQ(run("samtools view -c '" + out + "'"), "0\n");
  EXPECT_EQ(countEofMarkers(test_support::readFile(out)), 1u);
  EXPECT_FALSE(std::filesystem::exists(out + ".bai"));
  EXPECT_EQ(idxstats(out, dir->file("empty.index"), *dir),
            "c1\t500000\t0\t0\nc2\t500000\t0\t0\nc3\t500000\t0\t0\n*\t0\t0\t0\n");
}

TEST_F(BamWriters, CompressionLevelOption) {
  struct Case {
    const char* value;  // null: option absent
    int32_t level;      // -2: refused
  } cases[] = {{nullptr, -1}, {"0", 0}, {"9", 9}, {"10", -1}, {"-3", -1},
               {"abc", -2},   {"5x", -2}, {"", -2}};
  for (const Case& c : cases) {
    WriterOptions o;
    if (c.value) o["bam_compression"] = c.value;
    if (c.level == -2) {
      EXPECT_EQ(errorOf([&] { writerLevel(o); }),
                std::string("Invalid bam_compression value ") + c.value);
    } else {
      EXPECT_EQ(writerLevel(o), c.level) << (c.value ? c.value : "absent");
    }
  }
  // Level 0 stores the records: deflate's stored blocks, a larger file.
  Input in(input);
  std::string stored = dir->file("stored.bam"), packed = dir->file("packed.bam");
  writeWhole(in, stored, nullptr, {{"bam_compression", "0"}});
  writeWhole(in, packed, nullptr, {});
  EXPECT_GT(std::filesystem::file_size(stored), std::filesystem::file_size(packed));
  EXPECT_EQ(static_cast<uint8_t>(test_support::readFile(stored)[kBgzfHeaderSize]), 0x01);  // a final stored block
  EXPECT_EQ(run("samtools view '" + stored + "'"), run("samtools view '" + packed + "'"));
}

TEST_F(BamWriters, OtherFormatsAreRefused) {
  EXPECT_EQ(errorOf([] { delete ReadWriter::create("x.cram", nullptr, {}, "cram"); }),
            "CRAM output is not supported yet: x.cram");
  EXPECT_EQ(errorOf([] { delete ParallelReadWriter::create("x.cram", nullptr, {}, "cram"); }),
            "CRAM output is not supported yet: x.cram");
}

TEST_F(BamWriters, DamagedOrMissingPartsStopTheMerge) {
  Input in(input);
  std::string good = dir->file("good_part");
  {
    std::unique_ptr<ReadWriter> w(ReadWriter::create(good, nullptr, {}, "bam"));
    w->open(nullptr, in.header, 0, 1);
    for (size_t i = 0; i < 50; ++i) w->write(*in.records[i]);
    w->close();
  }
  std::string bytes = test_support::readFile(good);
  struct Case {
    const char* what;
    std::string content;  // empty: no file
    std::string error;
  } cases[] = {
      {"missing", "", "cannot open file "},
      {"shorter than the marker", bytes.substr(bytes.size() - 20), "corrupted file "},
      {"cut inside its last block", bytes.substr(0, bytes.size() - 40), "corrupted file "},
      {"no end marker", bytes.substr(0, bytes.size() - kBgzfEofSize), "corrupted file "},
  };
  for (const Case& c : cases) {
    std::string out = dir->file("damaged.bam"), part = dir->file("damaged_part");
    std::filesystem::remove(part);
    if (!c.content.empty()) bamtest::writeFile(part, c.content);
    std::unique_ptr<ParallelReadWriter> w(ParallelReadWriter::create(out, nullptr, {}, "bam"));
    w->open(in.header);
    std::string err = errorOf([&] { w->merge(new ParallelReadWriter::Result(part, nullptr)); });
    EXPECT_EQ(err.rfind(c.error + part, 0), 0u) << c.what << ": " << err;
  }
}

TEST_F(BamWriters, FailedWritesAreReported) {
  Input in(input);
  // Output in a missing directory: named in the message, nothing left.
  std::string missing = dir->file("no/such/dir/out.bam");
  {
    std::unique_ptr<ParallelReadWriter> w(
        ParallelReadWriter::create(missing, nullptr, {}, "bam"));
    EXPECT_EQ(errorOf([&] { w->open(in.header); }),
              "cannot open file " + missing + ", No such file or directory");
  }
  // A full device fails the output at release (its end marker) at the
  // latest, and a whole file at its close.
  {
    std::unique_ptr<ParallelReadWriter> w(
        ParallelReadWriter::create("/dev/full", nullptr,
                                   {{"output_index_file", dir->file("full.bai")}}, "bam"));
    std::string err = errorOf([&] {
      w->open(in.header);
      w->release();
    });
    EXPECT_EQ(err, "Failed to write to file /dev/full, No space left on device");
  }
  {
    std::unique_ptr<ReadWriter> w(ReadWriter::create("/dev/full", nullptr,
                                                     {{"output_index_file", dir->file("f.bai")}},
                                                     "bam"));
    std::string err = test_support::errorLineOf([&] {
      w->open(nullptr, in.header, 1, 1);
      for (BamRecord* r : in.records) w->write(*r);
      w->close();
    });
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
  }
  // The index is saved explicitly and its failure is an error.
  for (bool merged : {false, true}) {
    std::string out = dir->file("index_fail.bam");
    WriterOptions o{{"output_index_file", "/dev/full"}};
    std::string err = errorOf([&] {
      if (merged) {
        writeParts(in, out, nullptr, o);
      } else {
        writeWhole(in, out, nullptr, o);
      }
    });
    EXPECT_EQ(err, "Failed to write index file /dev/full, No space left on device") << merged;
  }
}

TEST_F(BamWriters, ParallelWriterOutputFailureFoundByTheMerge) {
  // A stored part larger than the writer thread's 16 buffers: the merge
  // takes back a buffer whose write failed and stops.
  Input in(input);
  std::string p = dir->file("big_stored_part");
  {
    std::unique_ptr<ReadWriter> part(
        ReadWriter::create(p, nullptr, {{"bam_compression", "0"}}, "bam"));
    part->open(nullptr, in.header, 0, 0);
    for (BamRecord* r : in.records) part->write(*r);
    part->close();
    EXPECT_EQ(part->takeData(), nullptr);
  }
  ASSERT_GT(std::filesystem::file_size(p), 16u * AsyncWriteHelper::kBufferSize);
  std::unique_ptr<ParallelReadWriter> w(ParallelReadWriter::create(
      "/dev/full", nullptr, {{"output_index_file", dir->file("full2.bai")}}, "bam"));
  w->open(in.header);
  EXPECT_EQ(errorOf([&] { w->merge(new ParallelReadWriter::Result(p, nullptr)); }),
            "Failed to write to file /dev/full, No space left on device");
}

TEST_F(BamWriters, RecordsOutOfOrderAreNamed) {
  Input in(input);
  // Two placed records of one contig swapped, then a placed record after an
  // unplaced one; whole files and parts, inline and on a pool.
  const BamRecord* first = in.records[0];
  const BamRecord* second = in.records[1];
  size_t unplaced = 0;
  while (in.records[unplaced]->tid >= 0) ++unplaced;
  ASSERT_EQ(first->tid, second->tid);
  ASSERT_LT(first->pos, second->pos);
  auto name = [](const BamRecord* r) { return std::string(bam_record_name(*r)); };
  struct Case {
    std::vector<const BamRecord*> records;
    std::string message;
  } cases[] = {
      {{second, first},
       "Read " + name(first) + " is not sorted: " + std::to_string(second->pos) + " > " +
           std::to_string(first->pos) + " on refID " + std::to_string(first->tid) + "\n"},
      {{in.records[unplaced], first},
       "Read " + name(first) + " is not sorted: refID -1 > refID " + std::to_string(first->tid) +
           "\n"},
  };
  for (const Case& c : cases) {
    for (int whole : {1, 0}) {
      for (bool onPool : {false, true}) {
        Pool pool(2);
        std::string out = dir->file("unsorted.bam");
        std::unique_ptr<ReadWriter> w(ReadWriter::create(out, nullptr, {}, "bam"));
        w->open(whole ? nullptr : (out + "_part").c_str(), in.header, whole, 1);
        if (onPool) w->writeBlocks(&pool.pool);
        EXPECT_EQ(errorOf([&] {
                    for (const BamRecord* r : c.records) w->write(*r);
                    w->close();
                  }),
                  c.message)
            << "whole " << whole << " pool " << onPool;
      }
    }
  }
}

// ------------------------------------------------------------ reused input blocks

namespace {

std::string records(const std::string& bam) { return run("samtools view '" + bam + "'"); }

// File offsets of the blocks of a BGZF file, end marker included.
std::vector<int64_t> blockOffsets(const std::string& bytes) {
  std::vector<int64_t> at;
  for (size_t i = 0; i + kBgzfHeaderSize <= bytes.size();) {
    at.push_back(static_cast<int64_t>(i));
    i += bgzfLoad16(reinterpret_cast<const uint8_t*>(bytes.data()) + i + 16) + 1;
  }
  return at;
}

}  // namespace

TEST_F(BamWriters, UnchangedInputBlocksAreReusedWithTheSameRecordsAndIndex) {
  Input in(input);
  Reuse reuse{{in.bam.get()}};
  std::string plain = dir->file("reuse_plain.bam"), reused = dir->file("reuse_copy.bam"),
              pooled = dir->file("reuse_pool.bam");
  EXPECT_EQ(writeParts(in, plain, nullptr), 0u);
  const uint64_t n = writeParts(in, reused, nullptr, {}, &reuse);
  // All but the blocks cut by a part's edge (two per 100 kb part at most).
  const size_t blocks = blockOffsets(test_support::readFile(input)).size();
  EXPECT_GT(n, blocks / 2) << blocks;
  run("samtools quickcheck '" + reused + "'");
  EXPECT_EQ(records(reused), records(plain));
  EXPECT_LE(std::filesystem::file_size(reused), std::filesystem::file_size(plain) * 101 / 100);
  expectQueriesMatchOracle(reused, reused + ".bai", *dir);
  // Blocks compressed on a pool: the same bytes and the same choices.
  {
    Pool pool(3);
    EXPECT_EQ(writeParts(in, pooled, &pool.pool, {}, &reuse), n);
  }
  EXPECT_TRUE(test_support::readFile(reused) == test_support::readFile(pooled));
  EXPECT_TRUE(test_support::readFile(reused + ".bai") == test_support::readFile(pooled + ".bai"));
  // Parts cut at other places: other blocks are cut, the records stay.
  std::string fine = dir->file("reuse_fine.bam");
  EXPECT_LT(writeParts(in, fine, nullptr, {}, &reuse, 7000), n);
  EXPECT_EQ(records(fine), records(plain));
  expectQueriesMatchOracle(fine, fine + ".bai", *dir);
}

TEST_F(BamWriters, BlocksWithAChangedRecordAreCompressedAgain) {
  Input in(input);
  Reuse reuse{{in.bam.get()}};
  const uint64_t all = writeParts(in, dir->file("changed_base.bam"), nullptr, {}, &reuse);
  // A flag bit in one record, a quality in another, far apart.
  BamRecord& flagged = *in.records[in.records.size() / 3];
  BamRecord& requal = *in.records[2 * in.records.size() / 3];
  ASSERT_GT(requal.seqLength, 0);
  flagged.flag ^= 0x400;
  bam_record_qual(requal)[0] ^= 1;
  std::string plain = dir->file("changed_plain.bam"), reused = dir->file("changed_copy.bam");
  writeParts(in, plain, nullptr);
  EXPECT_EQ(writeParts(in, reused, nullptr, {}, &reuse), all - 2);
  EXPECT_EQ(records(reused), records(plain));
  EXPECT_NE(records(plain), records(input));
  expectQueriesMatchOracle(reused, reused + ".bai", *dir);
}

TEST_F(BamWriters, RecordsStraddlingInputBlocksAreWrittenAsUsual) {
  // An input whose records run on from block to block, as a writer that
  // never makes room before a record leaves them.
  Input in(input);
  std::string straddled = dir->file("straddled.bam");
  {
    BGZFHandle out;
    ASSERT_EQ(out.openFile(straddled.c_str(), "w"), 0);
    std::string bytes = bam_header_bytes(*in.header);
    for (const BamRecord* r : in.records) {
      uint8_t core[36];
      bam_record_core_bytes(*r, r->dataLength, core);
      bytes.append(reinterpret_cast<const char*>(core), sizeof core);
      bytes.append(reinterpret_cast<const char*>(r->data), r->dataLength);
    }
    ASSERT_EQ(out.write(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(out.close(), 0);
  }
  Input cut(straddled);
  ASSERT_EQ(cut.records.size(), in.records.size());
  Reuse reuse{{cut.bam.get()}};
  std::string plain = dir->file("straddled_plain.bam"), reused = dir->file("straddled_copy.bam");
  writeParts(cut, plain, nullptr);
  // Only a block that happens to begin and end with a record could be
  // reused; this input has none.
  EXPECT_EQ(writeParts(cut, reused, nullptr, {}, &reuse), 0u);
  EXPECT_TRUE(test_support::readFile(reused) == test_support::readFile(plain));
  EXPECT_EQ(records(reused), records(input));
}

TEST_F(BamWriters, InputsLessCompressedOrAGivenLevelAreNotReused) {
  Input in(input);
  std::string fast = dir->file("level1.bam");
  run("samtools view -1 -o '" + fast + "' '" + input + "'");
  Input fastIn(fast);
  {
    BamInputBlocks looked({fastIn.bam.get(), in.bam.get()}, -1);
    EXPECT_FALSE(looked.reusable(0));
    EXPECT_GT(looked.sample(0).inputBytes, looked.sample(0).ownBytes);
    EXPECT_TRUE(looked.reusable(1));
    EXPECT_FALSE(looked.reusable(2));
  }
  struct Case {
    const char* what;
    const Input& in;
    WriterOptions options;
  } cases[] = {
      {"level 1 input", fastIn, {}},
      {"level given", in, {{"bam_compression", "6"}}},
      {"level 1 given", in, {{"bam_compression", "1"}}},
  };
  for (const Case& c : cases) {
    Reuse reuse{{c.in.bam.get()}};
    std::string plain = dir->file("level_plain.bam"), reused = dir->file("level_copy.bam");
    writeParts(c.in, plain, nullptr, c.options);
    EXPECT_EQ(writeParts(c.in, reused, nullptr, c.options, &reuse), 0u) << c.what;
    EXPECT_TRUE(test_support::readFile(reused) == test_support::readFile(plain)) << c.what;
  }
}

TEST_F(BamWriters, BlocksAreNeverReusedAcrossInputs) {
  // Two inputs with the same bytes: records taken from one and the other
  // in turn follow each other's offsets, and still come from two files.
  Input in(input);
  std::string twin = dir->file("twin.bam");
  std::filesystem::copy_file(input, twin, std::filesystem::copy_options::overwrite_existing);
  Input other(twin);
  std::string plain = dir->file("twin_plain.bam"), reused = dir->file("twin_copy.bam");
  writeParts(in, plain, nullptr);
  Reuse alternating{{in.bam.get(), other.bam.get()}, [](size_t i) { return int32_t(i % 2); }};
  EXPECT_EQ(writeParts(in, reused, nullptr, {}, &alternating), 0u);
  EXPECT_TRUE(test_support::readFile(reused) == test_support::readFile(plain));
  // All from the second input: its blocks are reused as the first's are.
  Reuse second{{in.bam.get(), other.bam.get()}, [](size_t) { return 1; }};
  Reuse first{{in.bam.get()}};
  EXPECT_EQ(writeParts(in, reused, nullptr, {}, &second),
            writeParts(in, plain, nullptr, {}, &first));
  EXPECT_GT(writeParts(in, reused, nullptr, {}, &second), 0u);
}

TEST_F(BamWriters, AnInputChangedUnderTheRunIsNotReused) {
  std::string changing = dir->file("changing.bam");
  std::filesystem::copy_file(input, changing, std::filesystem::copy_options::overwrite_existing);
  Input in(changing);
  std::string plain = dir->file("changing_plain.bam"), reused = dir->file("changing_copy.bam");
  writeParts(in, plain, nullptr);
  // Once the input was looked at, one byte in the middle of every block's
  // compressed data changes; headers and checksums stay as they were.
  Reuse reuse{{in.bam.get()}, [](size_t) { return 0; }, [&] {
                std::string bytes = test_support::readFile(changing);
                for (int64_t at : blockOffsets(bytes)) {
                  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
                  int size = bgzfLoad16(b + 16) + 1;
                  bytes[at + kBgzfHeaderSize + (size - kBgzfHeaderSize - kBgzfTrailerSize) / 2] ^= 0x5a;
                }
                std::fstream f(changing, std::ios::in | std::ios::out | std::ios::binary);
                f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
              }};
  EXPECT_EQ(writeParts(in, reused, nullptr, {}, &reuse), 0u);
  EXPECT_TRUE(test_support::readFile(reused) == test_support::readFile(plain));
}

TEST_F(BamWriters, HeaderBlocksNeedNoFileBesideTheOutput) {
  // A header of more than one block; the output equals a whole file of no
  // records (its header written through a BAM stream) at each level.
  std::string sam = dir->file("long_header.sam");
  {
    std::ofstream out(sam);
    out << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n";
    for (int i = 0; i < 3000; ++i) out << "@CO\tcomment " << i << std::string(40, 'x') << "\n";
    out << "r1\t0\tc1\t5\t60\t4M\t*\t0\t0\tACGT\tIIII\n";
  }
  std::string longHeader = dir->file("long_header.bam");
  bamtest::samToBam(sam, longHeader, false);
  Input in(longHeader);
  ASSERT_GT(bam_header_bytes(*in.header).size(), size_t(kBgzfMaxPayload));
  for (const char* level : {"", "0", "1", "6"}) {
    WriterOptions o;
    if (*level) o["bam_compression"] = level;
    std::string merged = dir->file("hdr.bam"), whole = dir->file("hdr_whole.bam");
    // A directory where the header's scratch file used to go.
    std::filesystem::create_directory(merged + "_-1");
    {
      std::unique_ptr<ParallelReadWriter> w(ParallelReadWriter::create(merged, nullptr, o, "bam"));
      w->open(in.header);
      w->release();
    }
    {
      std::unique_ptr<ReadWriter> w(ReadWriter::create(whole, nullptr, o, "bam"));
      w->open(nullptr, in.header, 1, 1);
      w->close();
    }
    EXPECT_TRUE(test_support::readFile(merged) == test_support::readFile(whole)) << level;
    std::filesystem::remove(merged + "_-1");
  }
  // A device output makes no file in the device's directory.
  {
    std::unique_ptr<ParallelReadWriter> w(ParallelReadWriter::create(
        "/dev/null", nullptr, {{"output_index_file", dir->file("null.bai")}}, "bam"));
    w->open(in.header);
    EXPECT_FALSE(std::filesystem::exists("/dev/null_-1"));
    w->release();
  }
}
