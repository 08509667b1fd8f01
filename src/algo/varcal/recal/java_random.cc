/*
 * Steps a 48-bit linear congruential state and derives integers, doubles and Gaussians from it, as
 * java.util.Random does. Fresh values come from next, so an extra, dropped or reordered call
 * changes the draws after it. The shuffle and the warm-up advance the generator passed in, while
 * deviceSeed takes its bytes from the operating system.
 */
#include "algo/varcal/recal/java_random.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/error.h"

namespace JavaUtil {
namespace {

constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
constexpr uint64_t kAddend = 11;
constexpr uint64_t kMask = (1ULL << 48) - 1;

}  // namespace

void Random::setSeed(int64_t s) {
  seed_ = static_cast<int64_t>((static_cast<uint64_t>(s) ^ kMultiplier) & kMask);
  haveNextNextGaussian_ = false;
}

int32_t Random::next(int bits) {
  // Unsigned arithmetic wraps like the 64-bit signed original without
  // overflowing.
  uint64_t s = (static_cast<uint64_t>(seed_) * kMultiplier + kAddend) & kMask;
  seed_ = static_cast<int64_t>(s);
  return static_cast<int32_t>(static_cast<uint32_t>(s >> (48 - bits)));
}

double Random::nextDouble() {
  // Separate statements fix which step supplies the high 26 bits; within one expression the
  // compiler could pick either order. The largest result is (2^53 - 1) / 2^53, just below 1.
  int64_t hi = static_cast<int64_t>(next(26));
  int64_t lo = next(27);
  return static_cast<double>((hi << 27) + lo) * 0x1.0p-53;
}

bool Random::nextBoolean() { return next(1) != 0; }

int64_t Random::nextLong() {
  uint64_t hi = static_cast<uint64_t>(static_cast<int64_t>(next(32)));
  int64_t lo = next(32);  // taken signed, as the original does
  // A negative low half borrows from the high one: hi 1 and lo -1 give 2^32 - 1.
  return static_cast<int64_t>((hi << 32) + static_cast<uint64_t>(lo));
}

double Random::nextGaussian() {
  if (haveNextNextGaussian_) {
    haveNextNextGaussian_ = false;
    return nextNextGaussian_;
  }
  double x1, x2, s;
  do {
    x1 = 2 * nextDouble() - 1;
    x2 = 2 * nextDouble() - 1;
    s = x1 * x1 + x2 * x2;
  } while (s >= 1);
  double m = std::sqrt(-2 * std::log(s) / s);
  // Each accepted point yields two values; the second waits for the next call, which then takes no
  // step.
  nextNextGaussian_ = x2 * m;
  haveNextNextGaussian_ = true;
  return x1 * m;
}

}  // namespace JavaUtil

void shuffleRandom(std::vector<Datum*>& items, JavaUtil::Random& rng) {
  const size_t n = items.size();
  for (size_t k = 1; k < n; ++k) {
    int32_t bound = static_cast<int32_t>(k + 1);
    // For k = 2 a draw of 0.5 gives 1.5, so j is 1; j may equal k, leaving the item in place.
    int32_t j = static_cast<int32_t>(rng.nextDouble() * bound) % bound;
    std::swap(items[k], items[static_cast<size_t>(j)]);
  }
}

int32_t urandomSeed() { return deviceSeed("/dev/urandom"); }

int32_t deviceSeed(const char* device) {
  unsigned char bytes[4] = {0, 0, 0, 0};
  const int fd = ::open(device, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(format_text("Failed to open file %s: %s", device, errno_text(errno).c_str()));
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is built before close, which may overwrite errno. End of input sets no errno,
      // hence its own wording.
      const std::string why = n < 0 ? errno_text(errno) : format_text("it ended after %zu of 4 bytes", got);
      ::close(fd);
      throw std::runtime_error(format_text("Failed to read file %s: %s", device, why.c_str()));
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  int32_t seed;
  std::memcpy(&seed, bytes, sizeof seed);
  return seed;
}

void seedRunGenerator(JavaUtil::Random& rng, int64_t seed) {
  rng.setSeed(seed);
  for (int i = 0; i < 801; ++i) rng.next(32);
}
