// The generator must reproduce its reference draws exactly: recalibration
// outputs are only repeatable if every draw and its order match.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/varcal/recal/java_random.h"
#include "algo/varcal/recal/variant_datum.h"
#include "support/files.h"

TEST(JavaRandom, ReferenceDraws) {
  JavaUtil::Random r(0);
  EXPECT_DOUBLE_EQ(r.nextDouble(), 0.730967787376657);

  JavaUtil::Random run;
  seedRunGenerator(run, 47382911);
  EXPECT_DOUBLE_EQ(run.nextDouble(), 0.8991115004368746);
  EXPECT_DOUBLE_EQ(run.nextDouble(), 0.19326814046897844);

  // Known first draws of seed 42 for the other kinds.
  JavaUtil::Random r42(42);
  EXPECT_EQ(r42.next(32), -1170105035);
  r42.setSeed(42);
  EXPECT_EQ(r42.nextLong(), -5025562857975149833LL);
  r42.setSeed(42);
  EXPECT_TRUE(r42.nextBoolean());
  JavaUtil::Random r0(0);
  EXPECT_EQ(r0.nextLong(), -4962768465676381896LL);
  r42.setSeed(42);
  EXPECT_DOUBLE_EQ(r42.nextGaussian(), 1.1419053154730547);
}

TEST(JavaRandom, NextLongAddsTheLowWordSigned) {
  // A negative low word borrows from the high word: (hi << 32) + lo, not
  // the two words side by side.
  int seen = 0;
  for (int64_t seed = 1; seed < 40; ++seed) {
    JavaUtil::Random a(seed), b(seed);
    const int64_t hi = b.next(32), lo = b.next(32);
    if (lo < 0) ++seen;
    EXPECT_EQ(static_cast<uint64_t>(a.nextLong()), (static_cast<uint64_t>(hi) << 32) + static_cast<uint64_t>(lo))
        << seed;
  }
  EXPECT_GT(seen, 0);
}

TEST(JavaRandom, GaussiansComeInPolarPairs) {
  JavaUtil::Random a(7), b(7);
  double g1 = a.nextGaussian();
  double g2 = a.nextGaussian();
  // The pair costs at least two doubles; the third value starts a new pair.
  double x1, x2, s;
  do {
    x1 = 2 * b.nextDouble() - 1;
    x2 = 2 * b.nextDouble() - 1;
    s = x1 * x1 + x2 * x2;
  } while (s >= 1);
  double m = std::sqrt(-2 * std::log(s) / s);
  EXPECT_EQ(g1, x1 * m);
  EXPECT_EQ(g2, x2 * m);
  double g3 = a.nextGaussian();
  EXPECT_NE(g3, g1);
  // setSeed drops a pending value.
  a.setSeed(7);
  EXPECT_EQ(a.nextGaussian(), g1);
}

TEST(JavaRandom, ShuffleDrawsOncePerItemAfterTheFirst) {
  for (size_t n : {0u, 1u, 2u, 3u, 10u}) {
    std::vector<Datum> data(n);
    std::vector<Datum*> items;
    for (auto& d : data) items.push_back(&d);
    JavaUtil::Random a(5), b(5);
    shuffleRandom(items, a);
    for (size_t i = 1; i < n; ++i) b.nextDouble();
    EXPECT_EQ(a.nextDouble(), b.nextDouble()) << n;
  }
  // Three items: place 1 chosen among {0,1}, place 2 among {0,1,2}.
  std::vector<Datum> data(3);
  std::vector<Datum*> items{&data[0], &data[1], &data[2]};
  JavaUtil::Random a(11), b(11);
  shuffleRandom(items, a);
  std::vector<Datum*> want{&data[0], &data[1], &data[2]};
  int j1 = static_cast<int>(b.nextDouble() * 2) % 2;
  std::swap(want[1], want[j1]);
  int j2 = static_cast<int>(b.nextDouble() * 3) % 3;
  std::swap(want[2], want[j2]);
  EXPECT_EQ(items, want);
}

TEST(JavaRandom, UrandomSeedReadsFourBytes) {
  // Two draws agreeing by chance is possible but 2^-32 unlikely.
  EXPECT_NE(urandomSeed(), urandomSeed());
}

// A seed is four bytes read whole; a device that fails or ends early is
// refused, never a seed of partly zero bytes.
TEST(JavaRandom, DeviceSeedReadsFourBytesOrFails) {
  TempDir d;
  const std::string four = d.write("four", std::string("\x01\x02\x03\x04", 4));
  int32_t want;
  std::memcpy(&want, "\x01\x02\x03\x04", 4);
  EXPECT_EQ(deviceSeed(four.c_str()), want);

  struct Case {
    std::string device;
    std::string fault;
  } cases[] = {
      {d.write("two", "\x01\x02"), "Failed to read file " + d.path("two") + ": it ended after 2 of 4 bytes"},
      {d.write("empty", ""), "Failed to read file " + d.path("empty") + ": it ended after 0 of 4 bytes"},
      {d.path(), "Failed to read file " + d.path() + ": Is a directory"},
      {d.path("none"), "Failed to open file " + d.path("none") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      deviceSeed(c.device.c_str());
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.fault);
  }
}
