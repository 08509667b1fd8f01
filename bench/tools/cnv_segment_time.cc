// Segmentation of one sample's log2 ratios on generated targets, timed
// alone, for bench/compare_cnv.sh (run under /usr/bin/time for wall and
// peak memory):
//   cnv_segment_time TARGETS NPERM [SEED]
// TARGETS values on contigs of 10000 targets, noise sd 0.25, a level
// change every 500 to 3000 targets (one in three neutral). Prints the
// number of segments and the seconds spent in prepare + segmentAll +
// callSegments.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "algo/cnv/segments.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: cnv_segment_time TARGETS NPERM [SEED]\n");
    return 1;
  }
  const int n = atoi(argv[1]), nperm = atoi(argv[2]);
  std::mt19937 rng(argc > 3 ? static_cast<unsigned>(atoi(argv[3])) : 1u);
  std::normal_distribution<double> noise(0, 0.25);
  std::uniform_int_distribution<int> length(500, 3000);
  const double levels[] = {0.0, 0.0, -1.0, 0.585, -0.4, 0.3};
  std::deque<std::string> contigs;
  std::vector<IntervalListEntry> entries(static_cast<size_t>(n));
  std::vector<double> values(static_cast<size_t>(n));
  double level = 0;
  int left = length(rng);
  for (int i = 0; i < n; ++i) {
    if (i % 10000 == 0) contigs.push_back("chr" + std::to_string(i / 10000 + 1));
    const uint32_t start = static_cast<uint32_t>(1000 * (i % 10000));
    entries[i] = {contigs.back().c_str(), start, start + 200, 0, "T" + std::to_string(i)};
    if (--left == 0) {
      level = levels[rng() % 6];
      left = length(rng);
    }
    values[i] = level + noise(rng);
  }
  std::vector<const IntervalListEntry*> targets;
  for (const auto& e : entries) targets.push_back(&e);
  const auto t0 = std::chrono::steady_clock::now();
  Segments segments(targets, values.data());
  segments.setParameters(2, nperm, 25, 200, "", 0.01, 0.05, 0.025, 0.05, 3);
  segments.prepare(true, false);
  segments.segmentAll();
  segments.callSegments(0.1, 2.0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("%zu segments %.3f s\n", segments.segments().size(), seconds);
  return 0;
}
