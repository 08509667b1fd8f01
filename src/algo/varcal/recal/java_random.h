#pragma once
// The recalibration's only source of randomness: a 48-bit linear
// congruential generator whose draws match, value for value, the generator
// the trained models were first tuned with, so a given seed reproduces a
// run exactly. The order in which the run consumes draws is part of its
// output contract.

#include <cstdint>
#include <vector>

struct Datum;

namespace JavaUtil {

class Random {
 public:
  explicit Random(int64_t s = 0) { setSeed(s); }

  void setSeed(int64_t s);
  // The top `bits` (1..32) of the next state, as a signed 32-bit value.
  int32_t next(int bits);
  double nextDouble();  // [0, 1), two steps
  bool nextBoolean();
  int64_t nextLong();  // two steps
  double nextGaussian();

 private:
  int64_t seed_ = 0;
  bool haveNextNextGaussian_ = false;
  double nextNextGaussian_ = 0.0;
};

}  // namespace JavaUtil

// Shuffles in place, drawing one value per item after the first.
void shuffleRandom(std::vector<Datum*>& items, JavaUtil::Random& rng);

// Four bytes from /dev/urandom in machine order. A device that cannot be
// opened, fails a read or ends early throws std::runtime_error naming it:
// a seed of partly zero bytes is no random draw.
int32_t urandomSeed();
// As urandomSeed(), from `device`.
int32_t deviceSeed(const char* device);

// The run's generator: seeded and warmed up by 801 dropped steps.
void seedRunGenerator(JavaUtil::Random& rng, int64_t seed);
