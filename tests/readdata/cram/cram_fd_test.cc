/*
 * Checks a CRAM handle's start values and lookup tables, the byte layout of a constructed BAM
 * record, and size counters fed from several threads. Handles made here with cram_fd_new get a
 * null stream, so their values come from the arguments alone. Versions are passed as major * 256 +
 * minor.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_test_support.h"

namespace {

using namespace cram_test;

TEST(CramFd, StartValuesFollowModeAndVersion) {
  FdPtr fd(cram_fd_new(nullptr, "wb7", "/some/dir/out.cram", kCramVersion30));
  EXPECT_EQ(fd->mode, 'w');
  EXPECT_EQ(fd->level, 7);
  EXPECT_EQ(fd->prefix, "out.cram");
  EXPECT_EQ(fd->use_rans, 1);
  EXPECT_EQ(fd->seqs_per_slice, 10000);
  EXPECT_EQ(std::memcmp(fd->file_def, "CRAM", 4), 0);
  FdPtr old(cram_fd_new(nullptr, "r", "x.cram", kCramVersion21));
  EXPECT_EQ(old->level, 5);
  EXPECT_EQ(old->use_rans, 0);
  EXPECT_EQ(old->bam_flag_swap[0x100], 0x100);  // identity after 1.x
}

TEST(CramFd, TranslationTables) {
  FdPtr fd(cram_fd_new(nullptr, "r", nullptr, 1 * 256));
  EXPECT_EQ(fd->bam_flag_swap[0x100], 0x1);
  EXPECT_EQ(fd->bam_flag_swap[0x001], 0x400);
  EXPECT_EQ(fd->bam_flag_swap[512], 0);
  EXPECT_EQ(fd->cram_flag_swap[0x8], 0);  // no stored bit
  // Flags map bit by bit, the reverse of the lookups above: 0x1 gives 0x100 and 0x400 gives 0x1.
  EXPECT_EQ(fd->cram_flag_swap[0x1 | 0x400], 0x100 | 0x1);
  struct Sub {
    char ref, read;
    int code;
  };
  // A code is the read base's place in A, C, G, T, N with the reference base left out: for C, G
  // comes second, so 1.
  for (Sub s : {Sub{'C', 'A', 0}, Sub{'C', 'G', 1}, Sub{'C', 'T', 2}, Sub{'C', 'N', 3}, Sub{'A', 'C', 0},
                Sub{'N', 'T', 3}, Sub{'T', 'A', 0}})
    EXPECT_EQ(fd->submat[s.ref & 31][s.read & 31], s.code) << s.ref << s.read;
  EXPECT_EQ(fd->L1['g'], 2);
  EXPECT_EQ(fd->L1['N'], 4);
  EXPECT_EQ(fd->L2['n'], 4);
  EXPECT_EQ(fd->L2['X'], 5);
}

TEST(CramFd, ConstructBamRecord) {
  BamRecord r;
  const uint32_t cigar[1] = {4u << 4 | 0};
  ASSERT_EQ(cram_construct_bam_record(&r, 16, "read1", 5, 0x63, 2, 1, 100, 60, 1, cigar, 3, 50, -7, 5, "ACGnX",
                                      nullptr),
            0);
  EXPECT_EQ(r.bin, 4681);
  // Positions go in 1-based and are stored 0-based: 1 becomes 0, and mate position 50 becomes 49.
  EXPECT_EQ(r.pos, 0);
  EXPECT_EQ(r.matePos, 49);
  EXPECT_EQ(r.nameLength, 6);
  // The name length counts the terminating NUL.
  EXPECT_EQ(r.dataLength, 6 + 4 + 3 + 5);
  EXPECT_GE(r.dataCapacity, r.dataLength + 16);
  const uint8_t* seq = r.data + 6 + 4;
  EXPECT_EQ(seq[0], 0x12);  // A C
  EXPECT_EQ(seq[1], 0x4F);  // G n
  EXPECT_EQ(seq[2], 0xF0);  // X, low half empty
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seq[3 + i], 0xFF);
  // Spanning a 16 kb boundary moves the bin up a level.
  ASSERT_EQ(cram_construct_bam_record(&r, 0, "r", 1, 0, 0, 16000, 17000, 0, 0, nullptr, -1, 0, 0, 2, "AC", "!!"),
            0);
  EXPECT_EQ(r.bin, 585);
  // Two name bytes and one byte for both bases put the first quality at index 3, stored as passed.
  EXPECT_EQ(r.data[2 + 1], '!');
  std::free(r.data);
}

TEST(CramFd, SizeStatisticsAddUpAcrossThreads) {
  FdPtr fd = bareFd();
  std::vector<std::thread> threads;
  int64_t bytes[kCramSizeBlocks];
  for (int i = 0; i < kCramSizeBlocks; ++i) bytes[i] = i;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) cram_update_size_stats(fd.get(), 10, 2, 1, bytes);
    });
  for (auto& t : threads) t.join();
  // 4 threads times 1000 calls times 10 records; lost updates would leave less.
  EXPECT_EQ(fd->size_stats.records.load(), 40000);
  EXPECT_EQ(fd->size_stats.cigar_ops.load(), 8000);
  EXPECT_EQ(fd->size_stats.block_bytes[13].load(), 13 * 4000);
}

}  // namespace
