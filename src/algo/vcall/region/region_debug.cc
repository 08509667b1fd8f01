#include "algo/vcall/region/region_debug.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/env_tunables.h"
#include "base/logging.h"
#include "readdata/reference/region.h"

namespace {

Logger logger("Vorodazivu");

struct DebugLocation {
  std::string contig;  // "*" for every contig
  uint32_t begin = 0, end = UINT32_MAX;
};
std::vector<DebugLocation> debugLocations;
int debugLevel = 0;

}  // namespace

void loadDebugLocations() {
  const char* env = startup_env_tunables().dbgloc.get();
  if (!env) return;
  debugLocations.clear();
  debugLevel = 1;
  std::string list = env;
  const size_t hash = list.find('#');
  if (hash != std::string::npos) {
    debugLevel = std::atoi(list.c_str() + hash + 1);
    list.resize(hash);
  }
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(at, comma - at);
    at = comma + 1;
    if (item.empty()) continue;
    Interval iv;
    if (!parseRegion(&iv, item.data())) {
      logger.log(LOG_WARN, "dbgloc: %s is not a region; skipped", item.c_str());
      continue;
    }
    DebugLocation loc;
    loc.contig = iv.contig;
    loc.begin = iv.start;
    loc.end = iv.end;
    debugLocations.push_back(loc);
  }
}

std::recursive_mutex& debugOutputMutex() {
  static std::recursive_mutex m;
  return m;
}

int regionDebugLevel(const char* contig, uint32_t begin, uint32_t end) {
  for (const DebugLocation& d : debugLocations)
    if (d.contig == "*" || (d.contig == contig && d.begin < end && begin < d.end)) return debugLevel;
  return 0;
}
