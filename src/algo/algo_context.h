#pragma once
// The records the driver hands to algos and engines: run modes, shards and
// the run/engine context.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/input_file.h"
#include "readdata/reference/part_stamp.h"

class FASTAHandle;
class ReadCache;
class IntervalList;
class thread_coop;
struct Contig;

// Run modes. A run has exactly one; help is only ever seen by algo
// constructors, which print their usage in it.
constexpr int32_t kModeTraversal = 0;
constexpr int32_t kModeShardedTraversal = 1;
constexpr int32_t kModeNonTraversal = 2;
constexpr int32_t kModeHelp = 31;

// Name of a run mode as used in messages; null for modes without one.
const char* runModeName(int32_t mode);

// One region of the traversal list (0-based begin, exclusive end). The
// contig name is borrowed from the run's contig list.
struct TraversalInterval {
  const char* contig = nullptr;
  uint32_t begin = 0;
  uint32_t end = 0;
};

// One unit of traversal work, passed by value. A shard of unplaced reads
// has the contig "NO_COOR" and begin == end == 0.
struct Shard {
  const char* contig = nullptr;  // borrowed from the run's contig list
  uint32_t begin = 0;            // 0-based first position
  uint32_t end = 0;              // exclusive
  int32_t range_index = 0;       // traversal range the shard was cut from
  int32_t shard_number = 0;      // consecutive over the run; merge position
  const TraversalInterval* range = nullptr;  // borrowed from the driver
};

// One option of an algo as its usage text treats it.
struct HelpRow {
  std::string algo;
  std::string option;  // without the leading "--"
  bool shown = true;   // false: hidden from the usage text
  // What the row takes: "flag" (no value), "integer", "real", "choice",
  // "text" or "custom" (a value the algo reads itself).
  std::string kind;
  // The default as a --shard part records it; empty when the row does not
  // show one.
  std::vector<std::string> initial;
  int32_t has_arg = 0;  // getopt_long's: 0 none, 1 required, 2 optional
  // How a --shard part records the option: "value" (as parsed, default
  // filled in), "file" (by content) or "none" (left out).
  std::string stamp;
  bool any_order = false;  // recorded sorted: the order of values is no difference
  // The row may hold several values (a repeated option, or one value that
  // the row splits into several): a part records them as a list.
  bool list = false;
  // The option may be given again, adding values (OptionEntry::repeats);
  // otherwise a second value is refused.
  bool repeats = false;
  // The row counts only while a setting of the run holds (a detector on):
  // otherwise a part records its default.
  bool conditional = false;
  std::vector<std::string> defaults;  // a value row's record when the option is not given
  // A numeric row's range as numbers ("0", "255"); empty on a side only
  // the limit of the row's type bounds (a float target shows the float's).
  std::string low, high;
  // A file row: how its reader reads the file at a path; whether an empty
  // file is a valid value (AlgoOptions::Row::emptyMeansNone). Null
  // otherwise.
  std::function<InputRead(const std::string& path)> reads;
  bool empty_means_none = false;
};

// The run-wide context (filled once by the driver) and each walker's
// engine context share this record. It owns only its two strings; every
// pointer is borrowed from the driver or the walker.
struct AlgoContext {
  int32_t mode = kModeTraversal;
  Shard shard;                       // engine context only
  const Contig* contig = nullptr;    // engine context only
  FASTAHandle* reference = nullptr;  // null without a reference
  ReadCache* cache = nullptr;        // null without inputs
  IntervalList* intervals = nullptr; // null without --interval
  // The driver's options given that act on the reads of the -i inputs, as
  // typed ("-q", "--read_filter"): an algo that can run on no reads names
  // them rather than take them without effect.
  std::vector<std::string> read_options;
  std::string command_line;          // program path and driver words
  std::string temp_dir;              // job temp dir; empty when none
  // Sharded traversal only: the shard's regions and the reference digest
  // that every mergeable part records (merge_parts.h).
  std::vector<PartRegion> shard_regions;
  std::string reference_digest;
  std::string reference_bases;  // referenceBasesDigest; empty without a reference
  // Also what makes the parts one run's pieces: the content fingerprint of
  // each -i input, the driver options that change records and the digest
  // of the padded --interval list ("all" without one).
  std::vector<std::string> part_inputs;
  std::vector<PartSetting> part_driver_settings;
  std::string part_intervals;
  IntervalSpan part_interval_span;  // what the list covers; not known without one
  thread_coop* pool = nullptr;
  // Help mode: when set, every option table parsed appends its rows here
  // as it prints its usage, so that a check over all algos can hold the
  // tables to the manual. The driver leaves it null.
  std::vector<HelpRow>* help_rows = nullptr;
  // Sharded traversal: when set, every option table parsed appends what a
  // part records of it here and its parse returns false, as in help mode,
  // so that the algo stops before it looks for inputs and a check over
  // all algos can compare command lines. The driver leaves it null.
  std::vector<PartSetting>* recorded_settings = nullptr;
};
using EngineContext = AlgoContext;

// The run summary: key to values, printed in key order at the end.
using RunSummary = std::map<std::string, std::vector<std::string>>;
