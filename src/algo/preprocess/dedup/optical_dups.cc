/*
 * Counts optical duplicates in one duplicate set. Coordinates parsed from the read names are
 * gathered per read group and tile, and each bucket adds its points minus its clusters.
 */
#include "algo/preprocess/dedup/optical_dups.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <utility>
#include <vector>

#include "readdata/reads/read.h"

bool parseNameCoordinates(const char* name, int32_t* tile, int32_t* x, int32_t* y) {
  if (!name || !*name) return false;
  int colons = 0;
  // Having at least four colons guarantees that the backward walk below finds its three. For
  // "M:1:F:1:1101:5:7" it stops before "1101:5:7".
  for (const char* p = name + 1; *p; ++p) colons += *p == ':';
  if (colons < 4) return false;
  const char* p = name + std::strlen(name);
  for (int seen = 0; seen < 3;) {
    --p;
    if (*p == ':') ++seen;
  }
  return std::sscanf(p + 1, "%d:%d:%d", tile, x, y) == 3;
}

namespace {

// Union-find over points sorted by x. Links chain: with d 100, points at x 0, 80 and 160 and equal
// y form one cluster, so two count as duplicates.
int32_t clustersOf(std::vector<std::pair<int32_t, int32_t>>& points, int32_t d) {
  std::sort(points.begin(), points.end());
  std::vector<size_t> parent(points.size());
  std::iota(parent.begin(), parent.end(), 0);
  auto root = [&](size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  int32_t clusters = static_cast<int32_t>(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    for (size_t j = i + 1; j < points.size(); ++j) {
      // Later points lie still further in x, so the scan can stop; the 64-bit difference cannot
      // overflow.
      if (int64_t{points[j].first} - points[i].first > d) break;
      if (std::llabs(int64_t{points[j].second} - points[i].second) > d) continue;
      size_t a = root(i), b = root(j);
      if (a != b) {
        parent[std::max(a, b)] = std::min(a, b);
        // Each join of two separate clusters leaves one fewer.
        --clusters;
      }
    }
  }
  return clusters;
}

}  // namespace

int32_t countOpticalDups(const ReadPairRef* set, int32_t count, const GroupBounds& bounds,
                         int32_t pixelDistance) {
  if (count < 2 || !set[0].first || !bounds.owns(*set[0].first)) return 0;
  std::map<std::pair<const ReadGroup*, int16_t>, std::vector<std::pair<int32_t, int32_t>>> buckets;
  for (int32_t i = 0; i < count; ++i) {
    const Read* r = set[i].first ? set[i].first : set[i].second;
    int32_t tile, x, y;
    if (!r || !parseNameCoordinates(r->name, &tile, &x, &y)) continue;
    // Tile 40000 becomes -25536 here and is skipped.
    const int16_t tile16 = static_cast<int16_t>(static_cast<uint16_t>(tile));
    if (tile16 < 0) continue;
    buckets[{r->readGroup, tile16}].emplace_back(x, y);
  }
  int32_t duplicates = 0;
  for (auto& [key, points] : buckets)
    duplicates += static_cast<int32_t>(points.size()) - clustersOf(points, pixelDistance);
  return duplicates;
}
