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
#include "readdata/stream/bgzf_format.h"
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

// An input file read whole: its header and records in file order.
struct Input {
  BamHeader* header = nullptr;
  std::vector<BamRecord*> records;
  std::unique_ptr<BAMImpl> bam;
  explicit Input(const std::string& path) : bam(std::make_unique<BAMImpl>(path)) {
    bam->open("r");
    bam->readHeader();
    header = bam->header;
    BamRecord* r = nullptr;
    while (bam->readRecord(&r) > 0) {
      records.push_back(r);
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
void writeParts(const Input& in, const std::string& out, thread_coop* pool,
                const WriterOptions& options = {}) {
  std::unique_ptr<ParallelReadWriter> merged(
      ParallelReadWriter::create(out, nullptr, options, "bam"));
  merged->open(in.header);
  std::unique_ptr<ReadWriter> engines[2] = {
      std::unique_ptr<ReadWriter>(ReadWriter::create(out, nullptr, options, "bam")),
      std::unique_ptr<ReadWriter>(ReadWriter::create(out, nullptr, options, "bam"))};
  size_t next = 0;
  int shard = 0;
  auto part = [&](auto take) {
    ReadWriter& w = *engines[shard % 2];
    std::string partPath = out + "_" + std::to_string(shard++) + "_part";
    w.open(partPath.c_str(), in.header, 0, 1);
    if (pool) w.writeBlocks(pool);
    while (next < in.records.size() && take(*in.records[next])) w.write(*in.records[next++]);
    w.close();
    merged->merge(new ParallelReadWriter::Result(w.filePath, w.takeData()));
  };
  for (int32_t tid = 0; tid < in.header->targetCount; ++tid) {
    for (int64_t beg = 0; beg < in.header->targetLengths[tid]; beg += 100000)
      part([&](const BamRecord& r) { return r.tid == tid && r.pos < beg + 100000; });
    part([](const BamRecord&) { return false; });
  }
  part([](const BamRecord& r) { return r.tid < 0; });
  ASSERT_EQ(next, in.records.size());
  merged->release();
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
