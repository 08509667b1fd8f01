#include "driver/run_intervals.h"

#include <unistd.h>

#include <string>

bool loadIntervalOption(const char* arg, std::unique_ptr<IntervalList>& list) {
  auto fresh = std::make_unique<IntervalList>();
  bool ok = ::access(arg, R_OK) == 0 ? fresh->load(arg) : fresh->parse(arg);
  if (!ok) return false;
  list = std::move(fresh);
  return true;
}

bool addShardOption(const char* arg, IntervalMap& shards) {
  // The parser cuts its text in place; the map keeps its own name copies.
  std::string text = arg;
  return parseShardList(text.data(), shards) == 1;
}

void buildIntervalMap(IntervalList& list, int32_t padding, IntervalMap& map) {
  list.pad(padding);
  list.merge();
  list.toIntervalMap(map);
}
