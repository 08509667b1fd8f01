// The CRAM writer's options: strict values with their ranges, the index
// name rule, and a help text whose every key lines up with the others; the
// header's M5 digests.

#include "readdata/cram/cram_writer.h"

#include <gtest/gtest.h>

#include "readdata/align/bam_record.h"
#include "readdata/reference/fasta_handle.h"
#include "support/files.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/coop.h"
#include "readdata/cram/cram_fd.h"

namespace {

std::string refusal(const WriterOptions& options) {
  try {
    parseCramWriteOptions(options);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(CramWriteOptions, ValuesAreStrictAndWithinTheirRanges) {
  struct Case {
    std::string key, value, refused;  // refused: "" when accepted
  };
  for (const Case& c : {
           Case{"reads_per_slice", "1", ""},
           Case{"reads_per_slice", "0", "cram_write_options: Invalid reads_per_slice value 0"},
           Case{"slices_per_container", "2x", "cram_write_options: Invalid slices_per_container value 2x"},
           Case{"bases_per_container", "1", ""},
           Case{"bases_per_container", "0", "cram_write_options: Invalid bases_per_container value 0"},
           Case{"compression_level", "9", ""},
           Case{"compression_level", "10", "cram_write_options: Invalid compression_level value 10"},
           Case{"embed_ref", "1", ""},
           Case{"embed_ref", "2", "cram_write_options: Invalid embed_ref value 2"},
           Case{"no_ref", "-1", "cram_write_options: Invalid no_ref value -1"},
           Case{"multi_ref_per_slice", "-1", ""},
           Case{"multi_ref_per_slice", "-2", "cram_write_options: Invalid multi_ref_per_slice value -2"},
           Case{"compressor", "gzip+bzip2+lzma+rans", ""},
           Case{"compressor", "bzip", "cram_write_options: Invalid compressor value bzip"},
           Case{"version", "3.0", ""},
           Case{"version", "2.1", ""},
           Case{"version", "2.2", "cram_write_options: Invalid version value 2.2 (versions written: 2.1, 3.0)"},
           Case{"version", "3.1", "cram_write_options: Invalid version value 3.1 (versions written: 2.1, 3.0)"},
           Case{"version", "1.0", "cram_write_options: Invalid version value 1.0 (versions written: 2.1, 3.0)"},
           Case{"output_index_file", "", ""},
           Case{"output_index_file", "x.cram.bai", ""},
           Case{"output_index_file", "x.idx", "Invalid cram index file name x.idx"},
       }) {
    SCOPED_TRACE(c.key + "=" + c.value);
    EXPECT_EQ(refusal({{c.key, c.value}}), c.refused);
  }
  EXPECT_EQ(refusal({{"zz", "1"}, {"colour", "blue"}, {"version", "9"}}),
            "cram_write_options: Unknown option keys: colour, zz");
  // The BAM level sets the CRAM level unless compression_level is given.
  EXPECT_EQ(parseCramWriteOptions({{"bam_compression", "1"}}).level, 1);
  EXPECT_EQ(parseCramWriteOptions({{"bam_compression", "1"}, {"compression_level", "7"}}).level, 7);
}

TEST(CramWriteOptions, HelpListsEveryKeyInOneColumn) {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  printCramWriteOptionHelp(f);
  std::fclose(f);
  std::istringstream lines(std::string(text, size));
  std::free(text);
  std::string line, keys;
  std::getline(lines, line);
  EXPECT_EQ(line, "cram_write_options (key=value pairs separated by ','):");
  const size_t column = 35;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    EXPECT_LE(line.size(), 100u);
    ASSERT_GT(line.size(), column);
    EXPECT_EQ(line.find_first_not_of(' ', 2), line[2] == ' ' ? column : 2u);
    EXPECT_NE(line[column], ' ');
    EXPECT_EQ(line[column - 1], ' ');
    if (line[2] != ' ') {
      keys += line.substr(2, line.find('=') - 2) + " ";
      EXPECT_EQ(line.find_first_not_of(' ', line.find(' ', 2)), column);  // the key, then spaces only
    }
  }
  EXPECT_EQ(keys,
            "version compressor compression_level reads_per_slice slices_per_container bases_per_container embed_ref "
            "no_ref multi_ref_per_slice output_index_file ");
  // Every listed key is accepted.
  std::istringstream listed(keys);
  for (std::string key; listed >> key;)
    EXPECT_EQ(refusal({{key, "1"}}).find("Unknown"), std::string::npos) << key;
}

}  // namespace

// Each @SQ line gets the MD5 of its contig's upper-case bases, or has its
// own M5 checked against them; asking again (the header is checked before a
// run and written when the output opens) gives the same answer.
TEST(CramWriterHeader, DigestsAreThoseOfTheUpperCaseBasesAndCheckGivenOnes) {
  TempDir dir;
  const std::string ref = dir.write("ref.fa", ">a\nacgtNNac\n>b\nGGGG\n");
  dir.write("ref.fa.fai", "a\t8\t3\t8\t9\nb\t4\t15\t4\t5\n");
  FASTAHandle fasta(ref.c_str());
  auto text = [&](std::string t) {
    BamHeader h{};
    h.text = t.data();
    h.textLength = static_cast<uint32_t>(t.size());
    return cram_writer_header_text(&fasta, &h);
  };
  const std::string given = "@SQ\tSN:a\tLN:8\n@SQ\tSN:b\tLN:4\tM5:4B11A187DC597C6DE5BB39DC96A5DBBF\n";
  const std::string want =
      "@SQ\tSN:a\tLN:8\tM5:7144265371e21b43a6b329e2004f6621\n@SQ\tSN:b\tLN:4\tM5:4B11A187DC597C6DE5BB39DC96A5DBBF\n";
  EXPECT_EQ(text(given), want);
  EXPECT_EQ(text(given), want);
  try {
    text("@SQ\tSN:b\tLN:4\tM5:7144265371e21b43a6b329e2004f6621\n");
    ADD_FAILURE() << "a wrong M5 was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("M5 of @SQ b (7144265371e21b43a6b329e2004f6621) does not match"),
              std::string::npos)
        << e.what();
  }
  EXPECT_THROW(text("@SQ\tSN:c\tLN:4\n"), std::runtime_error);
}

// ------------------------------------------------------------ parts in memory

namespace {

// Two contigs of pseudo-random bases, records of 150 bases along them (a
// mismatch in every seventh), and the header naming the contigs.
class HandOffFixture {
 public:
  static constexpr int kContigLength = 60000;
  static constexpr int kReadLength = 150;

  explicit HandOffFixture(const TempDir& dir) : dir_(dir) {
    uint64_t x = 12345;
    auto next = [&x] {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<uint32_t>(x >> 33);
    };
    std::string fa, fai;
    for (int c = 0; c < 2; ++c) {
      std::string bases;
      for (int i = 0; i < kContigLength; ++i) bases += "ACGT"[next() % 4];
      contigs_.push_back(bases);
      const std::string name = "c" + std::to_string(c + 1);
      fa += ">" + name + "\n";
      fai += name + "\t" + std::to_string(kContigLength) + "\t" + std::to_string(fa.size()) + "\t60\t61\n";
      for (int i = 0; i < kContigLength; i += 60) fa += bases.substr(static_cast<size_t>(i), 60) + "\n";
    }
    dir.write("ref.fa", fa);
    dir.write("ref.fa.fai", fai);
    text_ = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:60000\n@SQ\tSN:c2\tLN:60000\n";
    names_[0] = const_cast<char*>("c1");
    names_[1] = const_cast<char*>("c2");
    lengths_[0] = lengths_[1] = kContigLength;
    header_.targetCount = 2;
    header_.targetNames = names_;
    header_.targetLengths = lengths_;
    header_.text = text_.data();
    header_.textLength = static_cast<uint32_t>(text_.size());
    const uint32_t cigar = static_cast<uint32_t>(kReadLength) << 4;  // 150M
    for (int c = 0; c < 2; ++c) {
      for (int i = 0; i < 20000; ++i) {
        const int64_t pos = 1 + int64_t{i} * (kContigLength - kReadLength) / 20000;
        std::string seq = contigs_[static_cast<size_t>(c)].substr(static_cast<size_t>(pos - 1), kReadLength);
        if (i % 7 == 0) seq[static_cast<size_t>(i % kReadLength)] = seq[static_cast<size_t>(i % kReadLength)] == 'A' ? 'C' : 'A';
        std::string qual;
        for (int k = 0; k < kReadLength; ++k) qual += static_cast<char>(20 + next() % 20);
        const std::string name = "r" + std::to_string(c) + "_" + std::to_string(i);
        BamRecord r{};
        EXPECT_EQ(cram_construct_bam_record(&r, 0, name.c_str(), static_cast<int>(name.size()), 0, c, pos,
                                            pos + kReadLength - 1, 60, 1, &cigar, -1, 0, 0, kReadLength, seq.c_str(),
                                            qual.c_str()),
                  0);
        records_.push_back(r);
      }
    }
  }
  ~HandOffFixture() {
    for (BamRecord& r : records_) std::free(r.data);
  }
  HandOffFixture(const HandOffFixture&) = delete;
  HandOffFixture& operator=(const HandOffFixture&) = delete;

  BamHeader* header() { return &header_; }
  const std::vector<BamRecord>& records() const { return records_; }
  std::string ref() const { return dir_ / "ref.fa"; }

 private:
  const TempDir& dir_;
  std::vector<std::string> contigs_;
  std::string text_;
  char* names_[2];
  uint32_t lengths_[2];
  BamHeader header_{};
  std::vector<BamRecord> records_;
};

// Shard k holds records [cuts[k], cuts[k + 1]); an empty one among them.
const std::vector<size_t> kCuts = {0, 3000, 7100, 7100, 12000, 19999, 20000, 26000, 31000, 36500, 40000};

using Result = ParallelReadWriter::Result;

// Writes shard k's part through `writer` and returns it; with `output`
// its records go there in memory where they can.
std::unique_ptr<Result> writePart(CramWriter& writer, const HandOffFixture& f, const TempDir& dir, size_t k,
                                  ParallelCramWriter* output) {
  const std::string part = dir / ("part" + std::to_string(k));
  writer.open(part.c_str(), const_cast<HandOffFixture&>(f).header(), 0, 1);
  if (output) writer.handOff(output, static_cast<int64_t>(k), k == 0);
  for (size_t i = kCuts[k]; i < kCuts[k + 1]; ++i) writer.write(f.records()[i]);
  writer.close();
  return std::make_unique<Result>(part, writer.takeData());
}

// The output of the shards through part files only, merged in order.
std::string throughFiles(HandOffFixture& f, const TempDir& dir, FASTAHandle* fasta, const WriterOptions& o) {
  const std::string out = dir / "files.cram";
  ParallelCramWriter output(out, fasta, o);
  output.open(f.header());
  CramWriter writer(out, fasta, o);
  for (size_t k = 0; k + 1 < kCuts.size(); ++k) output.merge(writePart(writer, f, dir, k, nullptr).release());
  output.release();
  return out;
}

// The shards written by `walkers` threads at once (walker t takes shards
// t, t + walkers, ...), merged in order as they are done, with the parts'
// records handed on in memory.
struct MemoryRun {
  std::string out;
  std::vector<std::string> failures;  // what the walkers and the merge threw
};
MemoryRun throughMemory(HandOffFixture& f, const TempDir& dir, FASTAHandle* fasta, const WriterOptions& o,
                        const std::string& out, int64_t held, thread_coop* pool, size_t walkers) {
  MemoryRun run{out, {}};
  const size_t shards = kCuts.size() - 1;
  std::vector<std::unique_ptr<Result>> done(shards);
  std::vector<bool> ready(shards, false);
  std::mutex mutex;
  std::condition_variable changed;
  ParallelCramWriter output(out, fasta, o);
  output.holdAtMost(held);
  output.open(f.header());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < walkers; ++t) {
    threads.emplace_back([&, t] {
      CramWriter writer(out, fasta, o);
      if (pool) writer.writeBlocks(pool);
      for (size_t k = t; k < shards; k += walkers) {
        std::unique_ptr<Result> part;
        try {
          part = writePart(writer, f, dir, k, &output);
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> lock(mutex);
          run.failures.push_back(e.what());
        }
        std::lock_guard<std::mutex> lock(mutex);
        done[k] = std::move(part);
        ready[k] = true;
        changed.notify_all();
      }
    });
  }
  try {
    for (size_t k = 0; k < shards; ++k) {
      std::unique_ptr<Result> part;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return ready[k]; });
        part = std::move(done[k]);
      }
      if (part) output.merge(part.release());
    }
    output.release();
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(mutex);
    run.failures.push_back(e.what());
  }
  for (std::thread& t : threads) t.join();
  return run;
}

}  // namespace

// Parts written at once by several threads, their records handed on in
// memory, give the bytes (file and .crai) that parts merged through their
// files give: whatever the room for parts not next in line (none: their
// writers wait or keep to their files), with or without a pool, and with
// containers cut across shard ends.
TEST(CramHandOff, ShardsWrittenAtOnceGiveTheBytesOfTheFileRoad) {
  TempDir dir;
  HandOffFixture f(dir);
  FASTAHandle fasta(f.ref().c_str());
  const WriterOptions o = {{"version", "3.0"}, {"reads_per_slice", "1500"}};
  const std::string expected = throughFiles(f, dir, &fasta, o);
  thread_coop pool;
  for (int i = 0; i < 2; ++i) pool.add_thread([] {});
  struct Case {
    int64_t held;
    bool pool;
    size_t walkers;
  };
  int n = 0;
  for (const Case& c : {Case{int64_t{1} << 30, true, 4}, Case{1, true, 4}, Case{1, false, 3}, Case{2 << 20, true, 1},
                        Case{3 << 20, false, 5}}) {
    SCOPED_TRACE("held " + std::to_string(c.held) + (c.pool ? " pool " : " no pool ") + std::to_string(c.walkers) +
                 " walkers");
    const std::string out = dir / ("memory" + std::to_string(n++) + ".cram");
    const MemoryRun run = throughMemory(f, dir, &fasta, o, out, c.held, c.pool ? &pool : nullptr, c.walkers);
    EXPECT_TRUE(run.failures.empty()) << run.failures.front();
    EXPECT_TRUE(test_support::readFile(expected) == test_support::readFile(out));
    EXPECT_TRUE(test_support::readFile(expected + ".crai") == test_support::readFile(out + ".crai"));
    for (size_t k = 0; k + 1 < kCuts.size(); ++k)
      EXPECT_FALSE(std::filesystem::exists(dir / ("part" + std::to_string(k)))) << "part " << k << " left";
  }
  pool.join();
}

// A write that fails while a part's records are taken in memory fails that
// part's writer or the merge with the output's name; no writer is left
// waiting, and every thread and task ends.
TEST(CramHandOff, AFailedWriteEndsEveryWriter) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
  TempDir dir;
  HandOffFixture f(dir);
  FASTAHandle fasta(f.ref().c_str());
  const WriterOptions o = {{"version", "3.0"}, {"reads_per_slice", "1500"}, {"output_index_file", ""}};
  thread_coop pool;
  for (int i = 0; i < 2; ++i) pool.add_thread([] {});
  for (int64_t held : {int64_t{1}, int64_t{1} << 30}) {
    SCOPED_TRACE("held " + std::to_string(held));
    const MemoryRun run = throughMemory(f, dir, &fasta, o, "/dev/full", held, &pool, 4);
    ASSERT_FALSE(run.failures.empty());
    for (const std::string& failure : run.failures)
      EXPECT_NE(failure.find("Failed to write to /dev/full"), std::string::npos) << failure;
  }
  pool.join();
}
