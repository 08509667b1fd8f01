/*
 * Pins down the FASTQ text handed to the read mapper: how records are named, that the bases are
 * repeated on the quality line, and how long names are limited. The text is compared in memory
 * through FastqText, while FastqFile is used to provoke errors at open, write and close.
 */
#include "algo/sv/caller/mapper_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "test_support.h"

namespace {

JunctionCandidate candidate(const std::string& contig, const std::string& seq, const std::string& seq2 = "") {
  JunctionCandidate c;
  c.contig = contig;
  c.seq = seq;
  c.seq2 = seq2;
  return c;
}

TEST(MapperRecords, SinglesAndPairs) {
  FastqText empty;
  writeFastqSingles({}, empty, "IS");
  writeFastqPairs({}, empty, "DD");
  EXPECT_EQ(empty.text(), "");

  FastqText singles;
  // The number in the name is the index in the whole list, not per contig, so the chr10 candidate
  // gets 1.
  writeFastqSingles({candidate("chr2", "ACGT"), candidate("chr10", "GG")}, singles, "IS");
  EXPECT_EQ(singles.text(), "@IS_chr2_0\nACGT\n+\nACGT\n@IS_chr10_1\nGG\n+\nGG\n");

  // Pairs are named by side and index, not by contig; an empty right
  // sequence still gets its record so the reader keeps the pair together.
  std::vector<JunctionCandidate> dd(4, candidate("chr1", "A", "C"));
  dd[3] = candidate("chr1", "AAC", "");
  FastqText pairs;
  writeFastqPairs(dd, pairs, "DD");
  const std::string& t = pairs.text();
  EXPECT_EQ(t.substr(t.find("@DD_L_3")), "@DD_L_3\nAAC\n+\nAAC\n@DD_R_3\n\n+\n\n");
  EXPECT_EQ(t.substr(0, t.find("@DD_L_1")), "@DD_L_0\nA\n+\nA\n@DD_R_0\nC\n+\nC\n");
}

TEST(MapperRecords, LongNamesAreCut) {
  // Uncut, the name would have 2005 characters: three for the prefix, 2000 for the contig and two
  // for the suffix.
  std::string name = mapperReadName("RS", std::string(2000, 'c'), 7);
  EXPECT_EQ(name.size(), 1023u);
  EXPECT_EQ(name.substr(0, 4), "RS_c");
  EXPECT_EQ(mapperReadName("RS", "chr1", 12), "RS_chr1_12");
}

// The mapper must never get a silently shortened file.
TEST(MapperRecords, FileFailures) {
  {
    FastqFile f("/dev/full");
    // So short a record stays in the stream's buffer, and the full device is noticed only when
    // close flushes it.
    writeFastqRecord(f, "IS_chr1_0", "ACGT");
    EXPECT_EQ(test_support::errorLineOf([&] { f.close(); }),
              "Failed to close file /dev/full: No space left on device");
  }
  {
    FastqFile f("/dev/full");
    // A megabyte of bases overflows the buffer, so the error must come from the write itself.
    EXPECT_EQ(test_support::errorLineOf([&] { writeFastqRecord(f, "RS_chr1_0", std::string(1 << 20, 'A')); }),
              "Failed to write file /dev/full: No space left on device");
  }
  TempDir dir;
  EXPECT_EQ(test_support::errorLineOf([&] { FastqFile f(dir.path("missing/map.fq")); }),
            "Failed to open file " + dir.path("missing/map.fq") + ": No such file or directory");
  FastqFile ok(dir.path("map.fq"));
  writeFastqRecord(ok, "DS_chr1_0", "ACG");
  // Close first, since buffered bytes may not be in the file yet.
  ok.close();
  EXPECT_EQ(test_support::readFile(dir.path("map.fq")), "@DS_chr1_0\nACG\n+\nACG\n");
}

}  // namespace
