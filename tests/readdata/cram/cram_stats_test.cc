/*
 * Checks how value counts gathered one at a time lead to a codec choice. Each test adds integers
 * to a fresh collector, may delete some, then asks for the encoding, which also leaves the
 * distinct-value count in nvals.
 */
#include <gtest/gtest.h>

#include <string>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/cram_test_support.h"

namespace {

using namespace cram_test;

struct Stats {
  cram_stats* st = cram_stats_new();
  ~Stats() { cram_stats_free(st); }
};

TEST(CramStats, ChoiceByCountAndDistinctValues) {
  struct Case {
    const char* name;
    int adds, distinct, codec, nvals;
  };
  // The rows sit on both sides of each switch: with 2 distinct values, 256 adds give Huffman and
  // 257 external; with 250 adds, 199 distinct give Huffman and 200 beta.
  const Case cases[] = {
      {"empty", 0, 1, E_HUFFMAN, 0},
      {"one value 1000 times", 1000, 1, E_HUFFMAN, 1},
      {"300 values, 2 distinct", 300, 2, E_EXTERNAL, 2},
      {"256 values, 2 distinct", 256, 2, E_HUFFMAN, 2},
      {"257 values, 2 distinct", 257, 2, E_EXTERNAL, 2},
      {"250 values, 210 distinct", 250, 210, E_BETA, 210},
      {"250 values, 200 distinct", 250, 200, E_BETA, 200},
      {"250 values, 199 distinct", 250, 199, E_HUFFMAN, 199},
  };
  for (const Case& c : cases) {
    Stats s;
    // With 210 distinct values the largest is 5 + 209 * 7 = 1468, so both the array and the map
    // are used.
    for (int i = 0; i < c.adds; ++i) cram_stats_add(s.st, 5 + (i % c.distinct) * 7);  // some above 1023
    EXPECT_EQ(cram_stats_encoding(nullptr, s.st), c.codec) << c.name;
    EXPECT_EQ(s.st->nvals, c.nvals) << c.name;
  }
  Stats empty;
  cram_stats_encoding(nullptr, empty.st);
  EXPECT_EQ(cram_codec_new_encoder(E_HUFFMAN, empty.st, E_INT, nullptr, kCramVersion30), nullptr);
}

TEST(CramStats, SmallValuesInArrayOthersInMap) {
  Stats s;
  for (int v : {-1, 1024, 1023, 0, 2000}) cram_stats_add(s.st, v);
  EXPECT_EQ(s.st->freqs[1023], 1);
  EXPECT_EQ(s.st->freqs[0], 1);
  ASSERT_NE(s.st->h, nullptr);
  // -1, 1024 and 2000 fall outside 0..1023.
  EXPECT_EQ(s.st->h->size(), 3u);
  cram_stats_del(s.st, 2000);
  EXPECT_EQ(s.st->h->size(), 2u);
  EXPECT_EQ(s.st->nsamp, 4);
  std::string err = stderrOf([&] { cram_stats_del(s.st, 5000); });
  EXPECT_EQ(err, "Failed to remove val 5000 from cram_stats\n");
  // A failed delete must leave the sample count unchanged.
  EXPECT_EQ(s.st->nsamp, 4);
  Stats once;
  cram_stats_add(once.st, 2000);
  cram_stats_del(once.st, 2000);
  EXPECT_EQ(once.st->nsamp, 0);
  cram_stats_encoding(nullptr, once.st);
  EXPECT_EQ(once.st->nvals, 0);
}

TEST(CramStats, VerboseRangeStartsMaximumAtZero) {
  FdPtr fd = bareFd();
  fd->verbose = 2;
  Stats s;
  cram_stats_add(s.st, -7);
  cram_stats_add(s.st, -3);
  std::string err = stderrOf([&] { cram_stats_encoding(fd.get(), s.st); });
  // Both values are negative, so the printed maximum stays 0, not -3.
  EXPECT_EQ(err, "Range = -7..0, nvals=2, ntot=2\n");
}

}  // namespace
