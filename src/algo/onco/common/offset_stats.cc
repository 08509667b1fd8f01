/*
 * Summarises offsets by sorting them in place, and copies file ranges through a small stack
 * buffer.
 */
#include "algo/onco/common/offset_stats.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

void medianAndMad(std::vector<uint64_t>& values, double& median, double& mad) {
  const size_t n = values.size();
  if (n == 0) {
    median = -1;
    mad = -1;
    return;
  }
  std::sort(values.begin(), values.end());
  if (n % 2)
    median = double(values[n / 2]);
  else
    median = double(float(values[n / 2 - 1] + values[n / 2]) / 2.0f);
  // The deviations need their own sort, as their order differs from that of the values. Values 3,
  // 4, 10 and 20 have median 7 and deviations 4, 3, 3 and 13, so the MAD is 3.5.
  std::vector<double> deviations(n);
  for (size_t i = 0; i < n; ++i) deviations[i] = std::fabs(median - double(values[i]));
  std::sort(deviations.begin(), deviations.end());
  mad = n % 2 ? deviations[n / 2] : (deviations[n / 2 - 1] + deviations[n / 2]) / 2;
}

void copyFileRange(FILE* dst, FILE* src, long from, long to, const std::string& what) {
  auto fail = [&](const char* step) {
    throw std::runtime_error(what + ": " + step + " failed, " + std::strerror(errno));
  };
  if (std::fseek(src, from, SEEK_SET) != 0) fail("seek");
  char buffer[1024];
  for (long at = from; at < to;) {
    const size_t want = size_t(std::min<long>(sizeof buffer, to - at));
    const size_t got = std::fread(buffer, 1, want, src);
    // An empty read without an error flag is the end of the file, so the copy ends short without
    // throwing.
    if (got == 0) {
      if (std::ferror(src)) fail("read");
      break;
    }
    if (std::fwrite(buffer, 1, got, dst) != got) fail("write");
    at += long(got);
  }
}
