#include "driver/run_intervals.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/error_format.h"
#include "base/input_file.h"
#include "base/message.h"
#include "base/one_line_text.h"

namespace {

// A text that can only be meant as a file: it exists, or it is a single
// word with a directory part or an interval-file suffix. Read as a region
// it would name an unknown contig and the run would go on without it.
bool namesFile(const char* arg) {
  struct stat st;
  if (::lstat(arg, &st) == 0) return true;  // a link to nowhere too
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

// A region text that covers nothing (an unset shell variable, commas
// alone, a region whose end comes before its start) would make a run, or a
// --shard part, of nothing, without a word: refused as an empty interval
// list is, in its catalogued words and what was given. False after the
// line is printed.
bool coversSomething(const char* option, const char* arg, const IntervalMap& given) {
  const std::string shown = *arg ? shown_excerpt(arg) : std::string("\"\"");
  if (given.empty()) {
    print_message("Empty input intervals: --%s %s names no region\n", option, shown.c_str());
    return false;
  }
  for (const auto& [contig, regions] : given)
    for (const Interval& iv : regions)
      if (iv.start >= iv.end) {
        print_message("Empty input intervals: --%s %s covers nothing: %s:%u-%u ends before it starts\n", option,
                      shown.c_str(), shown_excerpt(contig).c_str(), iv.start + 1, iv.end);
        return false;
      }
  return true;
}

}  // namespace

bool loadIntervalOption(const char* arg, std::unique_ptr<IntervalList>& list) {
  auto fresh = std::make_unique<IntervalList>();
  // load() reports a file it cannot open ("Failed to open file %s: %s").
  const bool file = ::access(arg, R_OK) == 0 || namesFile(arg);
  // A file that is not there or cannot be read is named with the option.
  if (const std::string fault = file ? unreadableInputFault("--interval", arg) : ""; !fault.empty()) {
    print_message("driver: %s\n", fault.c_str());
    return false;
  }
  if (!(file ? fresh->load(arg) : fresh->parse(arg))) {
    if (!file) refuseRegionText("interval", arg);
    return false;
  }
  if (!file) {
    std::string text = arg;  // cut in place by the parser
    IntervalMap given;
    parseShardList(text.data(), given);
    if (!coversSomething("interval", arg, given)) return false;
  }
  if (!list) {
    list = std::move(fresh);
    return true;
  }
  // --interval given again adds its regions: a list with a header keeps
  // it, whichever came first.
  if (!fresh->header.empty() && list->header.empty()) std::swap(list, fresh);
  return list->absorb(*fresh);
}

bool addShardOption(const char* arg, IntervalMap& shards) {
  // The parser cuts its text in place; the map keeps its own name copies.
  std::string text = arg;
  IntervalMap given;
  if (parseShardList(text.data(), given) != 1) {
    refuseRegionText("shard", arg);
    return false;
  }
  // Its part would be empty and merge without a word.
  if (!coversSomething("shard", arg, given)) return false;
  for (const auto& [contig, regions] : given) {
    auto into = shards.try_emplace(contig).first;
    for (const Interval& iv : regions) into->second.push_back({into->first.c_str(), iv.start, iv.end});
  }
  return true;
}

void buildIntervalMap(IntervalList& list, int32_t padding, IntervalMap& map) {
  list.pad(padding);
  list.merge();
  list.toIntervalMap(map);
}
