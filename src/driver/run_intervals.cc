#include "driver/run_intervals.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/error_format.h"
#include "base/message.h"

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

// The line that names the option and the whole text after a region text
// that does not parse (the reader's line names only the bad piece).
void refuseRegionText(const char* option, const char* arg) {
  print_message("%s", KORV_ERROR_MESSAGE("%s: Invalid %s value %s\n", "driver", option, arg).c_str());
}

}  // namespace

bool loadIntervalOption(const char* arg, std::unique_ptr<IntervalList>& list) {
  auto fresh = std::make_unique<IntervalList>();
  // load() reports a file it cannot open ("Failed to open file %s: %s").
  const bool file = ::access(arg, R_OK) == 0 || namesFile(arg);
  if (!(file ? fresh->load(arg) : fresh->parse(arg))) {
    if (!file) refuseRegionText("interval", arg);
    return false;
  }
  list = std::move(fresh);
  return true;
}

bool addShardOption(const char* arg, IntervalMap& shards) {
  // The parser cuts its text in place; the map keeps its own name copies.
  std::string text = arg;
  if (parseShardList(text.data(), shards) == 1) return true;
  refuseRegionText("shard", arg);
  return false;
}

void buildIntervalMap(IntervalList& list, int32_t padding, IntervalMap& map) {
  list.pad(padding);
  list.merge();
  list.toIntervalMap(map);
}
