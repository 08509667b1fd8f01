/*
 * Loads a FASTA index, saves it and compares the bytes, then checks that a failed create and a
 * failed write both return -1 with one line on stderr.
 */
#include "readdata/reference/fai_index.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

TEST(FaiIndex, SaveWritesNameOrderAndLoadsBack) {
  TempDir dir;
  // The length is the largest 32-bit value and the offset is 2^33, so a narrower field would lose
  // it. chrA comes second here but first in the saved file.
  std::string in = dir.write("in.fai", "chrB\t10\t6\t4\t5\nchrA\t4294967295\t8589934592\t60\t61\n");
  FaiIndex index;
  ASSERT_EQ(index.load(in.c_str()), 0);
  EXPECT_EQ(index.entries.at("chrA").offset, 8589934592ull);
  EXPECT_EQ(index.entries.at("chrA").index, 1);
  std::string out = dir.path("out.fai");
  ASSERT_EQ(index.save(out.c_str()), 0);
  EXPECT_EQ(test_support::readFile(out), "chrA\t4294967295\t8589934592\t60\t61\nchrB\t10\t6\t4\t5\n");

  std::string bad = dir.path("no/such/dir.fai");
  EXPECT_EQ(stderrOf([&] { EXPECT_EQ(index.save(bad.c_str()), -1); }),
            "Failed to create FASTA index file " + bad + ": No such file or directory\n");
}

TEST(FaiIndex, SaveReportsAFullDisk) {
  // Writes to this device fail with "no space left".
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  FaiIndex index;
  index.entries["c"] = {0, 1, 1, 1, 0};
  index.names = {"c"};
  EXPECT_EQ(stderrOf([&] { EXPECT_EQ(index.save("/dev/full"), -1); }),
            "Failed to write FASTA index file /dev/full: No space left on device\n");
}

}  // namespace
