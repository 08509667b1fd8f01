// sv_depth: mean depths and the tumour/normal ratio over spans, read from
// per-position depth files through the caller's own reader. A bench-only
// program for the depth-ratio check of bench/sv_accuracy.py.
//
//   sv_depth NORMAL_PREFIX TUMOR_PREFIX < spans
//
// Each input line is "CONTIG START END [LABEL...]" (1-based, END exclusive);
// each output line repeats it followed by the normal mean, the tumour mean
// and their ratio (-1 when a depth is not known). Exit status 0; 1 for a
// wrong command line or input line; 255 when a depth file cannot be read.

#include <cstdio>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "algo/sv/caller/depth_files.h"
#include "base/error.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: sv_depth NORMAL_PREFIX TUMOR_PREFIX < spans\n");
    return 1;
  }
  const std::vector<std::string> prefixes = {argv[1], argv[2]};
  DepthFileSet set(prefixes.size());
  std::string line;
  try {
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string contig;
      uint32_t start = 0, end = 0;
      if (!(in >> contig >> start >> end)) {
        std::fprintf(stderr, "sv_depth: bad span line: %s\n", line.c_str());
        return 1;
      }
      std::vector<float> m = meanDepths(set, prefixes, start, end, contig, contig);
      std::printf("%s\t%.2f\t%.2f\t%.3f\n", line.c_str(), m[0], m[1], depthRatio(m));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", error_line(e).c_str());
    return 255;
  }
  return 0;
}
