/*
 * Parses the list of regions to debug into one process-wide list and answers which level applies
 * to an interval. loadDebugLocations replaces that list without a lock and regionDebugLevel reads
 * it without one, so loading has to be finished before other threads start to ask. The mutex here
 * serialises the dump output and does not guard the list.
 */
#include "algo/vcall/region/region_debug.h"

#include <cstdlib>

#include "base/env_tunables.h"
#include "base/logging.h"
#include "readdata/reference/region.h"

namespace {

DebugRegions debugLocations;

}  // namespace

DebugRegions DebugRegions::parse(const char* text, const char* owner) {
  DebugRegions out;
  if (!text) return out;
  out.level_ = 1;
  std::string list = text;
  const size_t hash = list.find('#');
  if (hash != std::string::npos) {
    out.level_ = int(std::strtol(list.c_str() + hash + 1, nullptr, 10));
    list.resize(hash);
  }
  size_t at = 0;
  // The bound is inclusive so that a trailing comma ends cleanly: for "a," the second pass has at
  // == 2, takes an empty item, skips it and leaves at == 3.
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(at, comma - at);
    at = comma + 1;
    if (item.empty()) continue;
    Interval iv;
    if (!parseRegion(&iv, item.data())) {
      Logger(owner).log(LOG_WARN, "dbgloc: %s is not a region; skipped", item.c_str());
      continue;
    }
    out.regions_.push_back(Region{iv.contig, iv.start, iv.end});
  }
  return out;
}

DebugRegions DebugRegions::fromEnvironment(const char* owner) {
  return parse(startup_env_tunables().dbgloc.get(), owner);
}

int DebugRegions::levelOf(const char* contig, uint32_t begin, uint32_t end) const {
  for (const Region& d : regions_)
    if (d.contig == "*" || (d.contig == contig && d.begin < end && begin < d.end)) return level_;
  return 0;
}

void loadDebugLocations() { debugLocations = DebugRegions::fromEnvironment("Vorodazivu"); }

std::recursive_mutex& debugOutputMutex() {
  static std::recursive_mutex m;
  return m;
}

int regionDebugLevel(const char* contig, uint32_t begin, uint32_t end) {
  return debugLocations.levelOf(contig, begin, end);
}
