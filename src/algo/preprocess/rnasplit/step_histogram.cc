/*
 * Collects counts per step, groups them into bins of a round width and writes them as text. The
 * file is created early by createStepHistogram and filled at the end by writeStepHistogram, which
 * needs that same OutputFile and commits it only after a complete write.
 */
#include "algo/preprocess/rnasplit/step_histogram.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>


void addStepHistogram(StepHistogram& into, const StepHistogram& from) {
  for (const auto& [key, count] : from) into[key] += count;
}

int32_t largestStepKey(const StepHistogram& histogram) {
  return histogram.empty() ? 0 : histogram.rbegin()->first;
}

int32_t stepBinWidth(int32_t largest) {
  // For a largest key of 700, q is 710 / 20 = 35, which reduces to digit 3 with scale 10; 3 rounds
  // up to 5, giving a width of 50. The 64-bit sum keeps the addition from overflowing.
  int64_t q = (int64_t{largest} + 10) / 20;
  int64_t scale = 1;
  while (q >= 10) {
    q /= 10;
    scale *= 10;
  }
  // q is now the leading digit.
  int64_t width = q <= 2 ? q : q <= 5 ? 5 : 10;
  // Below 10 the rule gives 0, which bins nothing.
  if (width == 0) return 1;
  return static_cast<int32_t>(width * scale);
}

std::string formatStepHistogram(const StepHistogram& histogram) {
  if (histogram.empty()) return "";
  const int32_t largest = largestStepKey(histogram);
  const int32_t width = stepBinWidth(largest);
  // The extra bin holds the largest key itself: 95 has width 5, and 95 / 5 = 19 needs bins 0 to
  // 19. Bins without steps are still printed, with count 0.
  std::vector<int64_t> bins(static_cast<size_t>(largest / width) + 1, 0);
  for (const auto& [key, count] : histogram)
    if (key >= 0) bins[static_cast<size_t>(key / width)] += count;
  std::string text;
  char line[64];
  for (size_t k = 0; k < bins.size(); ++k) {
    std::snprintf(line, sizeof line, "%lld %lld\n", static_cast<long long>(k) * width,
                  static_cast<long long>(bins[k]));
    text += line;
  }
  return text;
}

std::unique_ptr<OutputFile> createStepHistogram(const std::string& algo, const std::string& path) {
  auto file = std::make_unique<OutputFile>(path, std::vector<std::string>{});
  try {
    file->create();
  } catch (const std::exception& e) {
    // It names the path and the system's reason.
    throw std::invalid_argument(algo + ": " + e.what());
  }
  return file;
}

void writeStepHistogram(const std::string& algo, OutputFile& file, const StepHistogram& histogram) {
  FILE* f = std::fopen(file.writePath().c_str(), "w");
  if (!f) throw std::runtime_error(algo + ": cannot open file " + file.path() + ", " + std::strerror(errno));
  const std::string text = formatStepHistogram(histogram);
  // An empty histogram writes nothing and passes this test, leaving an empty file.
  const bool failed = std::fwrite(text.data(), 1, text.size(), f) != text.size();
  // Saved because fclose can overwrite errno. The close is checked too, since buffered text may
  // fail only when it is flushed there.
  const int err = errno;
  if (std::fclose(f) != 0 || failed)
    throw std::runtime_error(algo + ": Failed to write to file " + file.path() + ", " +
                             std::strerror(failed ? err : errno));
  file.commit();
}
