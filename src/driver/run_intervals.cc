#include "driver/run_intervals.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// A text that can only be meant as a file: it exists, or it is a single
// word with a directory part or an interval-file suffix. Read as a region
// it would name an unknown contig and the run would go on without it.
bool namesFile(const char* arg) {
  struct stat st;
  if (::stat(arg, &st) == 0) return true;
  if (std::strchr(arg, ',')) return false;
  if (std::strchr(arg, '/')) return true;
  size_t n = std::strlen(arg);
  for (const char* suffix : {".bed", ".interval_list", ".intervals", ".list", ".txt"}) {
    size_t k = std::strlen(suffix);
    if (n > k && strcasecmp(arg + n - k, suffix) == 0) return true;
  }
  return false;
}

}  // namespace

bool loadIntervalOption(const char* arg, std::unique_ptr<IntervalList>& list) {
  auto fresh = std::make_unique<IntervalList>();
  // load() reports a file it cannot open ("Failed to open file %s: %s").
  bool ok = ::access(arg, R_OK) == 0 || namesFile(arg) ? fresh->load(arg) : fresh->parse(arg);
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
