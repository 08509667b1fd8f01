/*
 * Reads the driver's words into a DriverSettings and refuses, with a printed reason, what cannot
 * be run. splitWordGroups gives the number of words before the first --algo, which
 * parseDriverOptions needs to stop there. That function walks the options through OptionParser and
 * getopt's optind and optarg, then derives the run mode and the interval map. refuseDriverInputs
 * looks at the paths and filters that parsing collected, so it has to come after it. getopt's
 * variables and driverProgress are shared by the whole process, so parsing belongs on one thread.
 */
#include "driver/command_line.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <strings.h>

#include <map>
#include <string>

#include "algo/algo_builder.h"
#include "base/error_format.h"
#include "base/input_file.h"
#include "base/message.h"
#include "base/near_name.h"
#include "base/one_line_text.h"
#include "base/parse.h"
#include "base/text_split.h"
#include "driver/run_intervals.h"
#include "readdata/reads/qualcal_filter.h"
#include "readdata/reference/range_refusal.h"

// Lives outside DriverSettings: --progress writes it directly, and it stays 1 when the option is
// absent.
int32_t driverProgress = 1;

// Each name must match a comparison in parseDriverOptions; a row without a branch there would be
// accepted and ignored. The rows ending in true are those whose values add up over several uses,
// while the others overwrite a single setting. A row with a null help text is never offered as a
// spelling hint.
const OptionEntry kDriverOptions[] = {
    {"reference", 1, 'r', "Reference file (FASTA)"},
    {"input", 1, 'i', "Read sequence input file (BAM/CRAM)", true},
    {"qual_cal", 1, 'q', "Base quality calibration table", true},
    {"thread_count", 1, 't', "Number of threads"},
    {"interval", 1, 0, "Interval string or file (BED/Picard)", true},
    {"interval_padding", 1, 0, "Amount to pad all intervals"},
    {"skip_no_coor", 0, 0, "Skip unmapped reads"},
    {"passthru", 0, 0, nullptr},
    {"scheduler_capacity", 1, 0, nullptr},
    {"traverse_group_ref_len", 1, 0, nullptr},
    {"traverse_group_chr_num", 1, 0, nullptr},
    {"inter_traverse_group_steal_policy", 1, 0, nullptr},
    {"intra_traverse_group_steal_policy", 1, 0, nullptr},
    {"scheduler_memory_capacity", 1, 0, nullptr},
    {"shard", 1, 0, nullptr, true},
    {"traverse_param", 1, 0, nullptr},
    {"temp_dir", 1, 0, "Directory for temporary files"},
    {"debug", 1, 0, nullptr},
    {"progress", 1, 0, nullptr},
    {"cram_read_options", 1, 0, "CRAM read options", true},
    {"version", 0, 0, "Display version string"},
    {"help", 0, 'h', "Display help information"},
    {"query_error_format", 0, 0, nullptr},
    {"read_filter", 1, 0, "Read filter name and params", true},
    {"list_read_filter", 0, 0, "List read filters"},
    {nullptr, 0, 0, nullptr},
};

// Each group runs from its --algo up to, not including, its last index. For the words "prog -t 4
// --algo A x --algo B" (argc 8), driver_words is 2 and the groups are {3, 6} and {6, 8}: a group
// first reaches to argc and is shortened when the next --algo turns up. Without --algo all words
// after the program name are the driver's.
WordGroups splitWordGroups(int argc, char** argv) {
  WordGroups words;
  words.driver_words = argc > 0 ? argc - 1 : 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--algo") != 0) continue;
    if (words.groups.empty()) words.driver_words = i - 1;
    else words.groups.back().last = i;
    words.groups.push_back({i, argc});
  }
  return words;
}

void printUsage(const char* program, const OptionParser& parser) {
  print_message("Usage: %s [options] --algo <algo_name> [algo_options]\n", program);
  parser.usage(message_stream(), "\nOptions:");
  print_message("\nFor algo specific help information, type\n");
  print_message("    %s --help --algo <algo_name>\n", program);
  print_message("\nAvailable algos:\n");
  for (const auto& [name, builder] : algoRegistry())
    if (builder->listed()) print_message("  %s\n", name.c_str());
}

// Splits "NAME,params" at the first comma; the builder gets the text after it, or null when there
// is no comma. A null result has two meanings: with *unknown set the name is not registered and
// the message is already printed, otherwise the builder made no filter and the caller has to
// report it. The caller owns the filter returned.
ReadFilter* createReadFilter(const char* text, bool* unknown) {
  const char* comma = strchr(text, ',');
  std::string name = comma ? std::string(text, comma) : std::string(text);
  const ReadFilterRegistry& registry = readFilterRegistry();
  auto it = registry.find(name);
  *unknown = it == registry.end();
  if (*unknown) {
    print_message("Unknown ReadFilter name %s\n", name.c_str());
    return nullptr;
  }
  return it->second->create(comma ? comma + 1 : nullptr);
}

namespace {

// Decimal with an optional K, M or G suffix (either case); false when
// anything else follows the number. A negative or overflowing size is
// refused too: the scheduler would hold every walker ahead of the merge
// and never release it.
bool parseByteSize(const char* text, int64_t* bytes) {
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an older ERANGE would refuse a good
  // number.
  errno = 0;
  int64_t value = strtoll(text, &end, 10);
  if (end == text || errno == ERANGE || value < 0) return false;
  int64_t unit = 1;
  switch (*end) {
    case 'k': case 'K': unit = 1024; ++end; break;
    case 'm': case 'M': unit = 1048576; ++end; break;
    case 'g': case 'G': unit = 1073741824; ++end; break;
    default: break;
  }
  // Dividing the limit avoids overflowing the product: with G the largest value taken is
  // 8589934591. Any character left after the suffix, as in "8GB", is refused too.
  if (*end || value > INT64_MAX / unit) return false;
  *bytes = value * unit;
  return true;
}

// Index of `name` in `policies`, compared without regard to case; -1 when
// absent.
int32_t policyIndex(const char* text, const char* const (&policies)[3]) {
  for (int32_t i = 0; i < 3; ++i)
    if (strcasecmp(text, policies[i]) == 0) return i;
  return -1;
}

// A whole decimal that fills `text` ("2O" is no 2) within [low, high],
// the range in which the option means something. False, with the refusal
// printed, for a text that is no whole number ("driver: Invalid <option>
// value <text>") or a number outside the range, one beyond 64 bits
// included: it is neither wrapped nor clamped into another setting.
bool decimal(const char* option, const char* text, int64_t low, int64_t high, int64_t* value) {
  // Bounds are checked while parsing; EINVAL means the text is no whole number, and any other
  // nonzero code is reported as out of range.
  const int code = parse_whole_long(text, value, low, high);
  if (code == EINVAL) {
    print_message("%s", KORV_ERROR_MESSAGE("%s: Invalid %s value %s\n", "driver", option, text).c_str());
    return false;
  }
  if (code != 0) {
    print_message("%s\n", outOfRangeText("driver", option, text, std::to_string(low), std::to_string(high)).c_str());
    return false;
  }
  return true;
}

// The 32-bit form hands its bounds to the 64-bit one, so the number is range-checked before it is
// narrowed and the cast cannot change it. On a refusal *value keeps what it held.
bool decimal(const char* option, const char* text, int32_t low, int32_t high, int32_t* value) {
  int64_t wide = 0;
  if (!decimal(option, text, int64_t{low}, int64_t{high}, &wide)) return false;
  *value = static_cast<int32_t>(wide);
  return true;
}

// "SIZE[/STEP]", each a whole decimal; false for anything else.
bool shardSizeAndStep(const char* text, long long* size, long long* step) {
  const char* slash = strchr(text, '/');
  const std::string first = slash ? std::string(text, slash) : std::string(text);
  int64_t value = 0;
  if (parse_whole_long(first.c_str(), &value) != 0) return false;
  *size = value;
  // *step is left alone here, so the caller's preset stands: "5000" sets the size only, "5000/100"
  // sets both.
  if (!slash) return true;
  if (parse_whole_long(slash + 1, &value) != 0) return false;
  *step = value;
  return true;
}

// " (did you mean --NAME?)" when `word` is a long option near one of the
// driver's own shown in its usage; "" otherwise.
std::string nearOptionHint(const std::vector<OptionEntry>& rows, const char* word) {
  if (!word || std::strncmp(word, "--", 2) != 0) return std::string();
  std::string given = word + 2;
  // Drops an attached value, so "--inptu=x.bam" is compared as "inptu".
  given = given.substr(0, given.find('='));
  std::vector<std::string> names;
  for (const OptionEntry& row : rows) {
    if (!row.name) continue;
    if (given == row.name) return std::string();  // known, its argument is missing
    if (row.help) names.push_back(row.name);
  }
  const std::string near = near_name(given, names);
  return near.empty() ? std::string() : " (did you mean --" + near + "?)";
}

}  // namespace

// Stops at the first input that cannot be read, prints its fault and returns true; false means
// that no fault was found. The order is reference, read inputs, calibration tables, then the
// tables named inside QualCalFilter read filters, which exist only once parsing has built those
// filters.
bool refuseDriverInputs(const DriverSettings& s) {
  auto refused = [](const char* option, const std::string& path, InputRead how) {
    // "-" is passed over without a look.
    if (path == "-") return false;
    const std::string what = std::string("--") + option;
    std::string fault = unreadableInputFault(what, path);
    // An input that must seek gets a second check when its path names an open descriptor; tables
    // are read as streams and skip it.
    if (fault.empty() && how == InputRead::seeks && descriptorNamedBy(path) >= 0)
      fault = optionInputFault(what, path, how, true);
    if (fault.empty()) return false;
    print_message("driver: %s\n", fault.c_str());
    return true;
  };
  if (!s.reference_path.empty() && refused("reference", s.reference_path, InputRead::seeks)) return true;
  for (const std::string& path : s.input_paths)
    if (refused("input", path, InputRead::seeks)) return true;
  for (const std::string& path : s.table_paths)
    if (refused("qual_cal", path, InputRead::streams)) return true;
  for (const auto& filter : s.read_filters)
    if (const auto* q = dynamic_cast<const QualCalFilter*>(filter.get());
        q && refused("read_filter QualCalFilter table", q->table, InputRead::streams))
      return true;
  return false;
}


// Returns -1 when the run should go on, 0 when an option such as --version has printed its answer,
// and 1 after a refusal whose message is already out. Options are applied in order as they are
// met, so after a 0 or 1 the settings are only partly filled and the mode is not set.
int parseDriverOptions(OptionParser& parser, int argc, char** argv,
                       int driver_words, DriverSettings& s) {
  // The position of a name is the number stored in the settings, so "most" is 1; reordering a list
  // changes what its option means.
  static const char* const kInterPolicies[3] = {"least", "most", "random"};
  static const char* const kIntraPolicies[3] = {"first", "last", "random"};
  const std::vector<OptionEntry>& rows = parser.rows();
  int words = driver_words + 1;  // argv[0] and the driver words
  // A value missing for a known option is said once, as such.
  const std::string missing = parser.missingArgument(words, argv);
  if (!missing.empty()) {
    print_message("driver: option '%s' requires an argument\n", missing.c_str());
    printUsage(argv[0], parser);
    return 1;
  }
  // Looked for before the loop, where a second value would silently overwrite the first.
  if (const std::string repeated = parser.repeatedOption(words, argv); !repeated.empty()) {
    print_message("driver: %s\n", repeated.c_str());
    return 1;
  }
  for (;;) {
    int index = -1;
    int c = parser.parse(words, argv, &index);
    if (c == -1) break;
    const OptionEntry* row = nullptr;
    // A long option comes back as 0 with its row in index; a short one comes back as its letter
    // and is looked up in the rows. Rows without a letter hold 0 and are skipped. '?' is getopt's
    // answer for a word it does not know, and leaves row null.
    if (c == 0 && index >= 0 && static_cast<size_t>(index) < rows.size()) {
      row = &rows[index];
    } else if (c != '?') {
      for (const OptionEntry& r : rows)
        if (r.short_letter && r.short_letter == c) row = &r;
    }
    if (!row) {
      // getopt has already stepped past a refused long option, so the word before optind is the
      // one to compare; the bounds keep that index within the driver's words.
      print_message("Unknown option%s\n", nearOptionHint(rows, optind > 0 && optind <= words ? argv[optind - 1] : nullptr).c_str());
      printUsage(argv[0], parser);
      return 1;
    }
    std::string opt = row->name;
    // Null for options that take no argument; their branches must not read it.
    const char* arg = optarg;
    if (opt == "reference") {
      s.reference_path = arg;
    } else if (opt == "input") {
      s.input_paths.push_back(arg);
    } else if (opt == "qual_cal") {
      s.table_paths.push_back(arg);
    } else if (opt == "thread_count") {
      int64_t count = 0;
      const int code = parse_whole_long(arg, &count);
      if (code == EINVAL || count <= 0) {
        print_message("Invalid thread count %s\n", arg);
        return 1;
      }
      if (code == ERANGE || count > kMaxThreadCount) {
        print_message("Invalid thread count %s: -t takes at most %d threads\n", arg, kMaxThreadCount);
        return 1;
      }
      // count lies between 1 and kMaxThreadCount here, so the cast keeps its value.
      s.thread_count = static_cast<int32_t>(count);
    } else if (opt == "interval") {
      s.interval_texts.push_back(arg);
      if (!loadIntervalOption(arg, s.interval_list)) return 1;
    } else if (opt == "interval_padding") {
      // A negative padding would narrow every interval.
      if (!decimal(row->name, arg, 0, INT32_MAX, &s.interval_padding)) return 1;
    } else if (opt == "skip_no_coor") {
      s.skip_no_coor = 1;
    } else if (opt == "passthru") {
      s.passthru = true;
    } else if (opt == "scheduler_capacity") {
      // A count of finished shards; 0 holds none ahead of the merge.
      int64_t capacity = 0;
      // The upper bound does not fit in 32 signed bits, so this goes through the 64-bit form and
      // is narrowed afterwards.
      if (!decimal(row->name, arg, 0, int64_t{UINT32_MAX}, &capacity)) return 1;
      s.result_capacity = static_cast<uint32_t>(capacity);
    } else if (opt == "traverse_group_ref_len") {
      // A group takes at least one shard, whatever its bases.
      if (!decimal(row->name, arg, 1, INT32_MAX, &s.group_span_limit)) return 1;
    } else if (opt == "traverse_group_chr_num") {
      if (!decimal(row->name, arg, 1, INT32_MAX, &s.group_contig_limit)) return 1;
    } else if (opt == "inter_traverse_group_steal_policy") {
      s.inter_steal_policy = policyIndex(arg, kInterPolicies);
      if (s.inter_steal_policy < 0) {
        print_message(
                "Invalid --inter_traverse_group_steal_policy %s, least/most/random expected\n",
                arg);
        return 1;
      }
    } else if (opt == "intra_traverse_group_steal_policy") {
      s.intra_steal_policy = policyIndex(arg, kIntraPolicies);
      if (s.intra_steal_policy < 0) {
        print_message(
                "Invalid --intra_traverse_group_steal_policy %s, first/last/random expected\n",
                arg);
        return 1;
      }
    } else if (opt == "scheduler_memory_capacity") {
      if (!parseByteSize(arg, &s.memory_capacity)) {
        print_message("Invalid %s %s\n", row->name, arg);
        return 1;
      }
    } else if (opt == "shard") {
      s.shard_texts.push_back(arg);
      if (!addShardOption(arg, s.shard_map)) return 1;
    } else if (opt == "traverse_param") {
      // Read as signed 64-bit so that "-1000" is refused instead of
      // wrapping to a huge size; a zero size or step would never advance.
      // Every shard costs a temporary output and a merge: below
      // kMinShardSize bases that work outweighs the bases it holds (1/1
      // runs hundreds of times longer than the default), while a window
      // step of 1 costs little.
      constexpr long long kMinShardSize = 50;
      // step starts from the current setting, so a SIZE given alone keeps it. "50/1" is the
      // smallest pair accepted; "49" is refused.
      long long size = 0, step = s.window_step;
      if (!shardSizeAndStep(arg, &size, &step) || size < kMinShardSize || step <= 0 || size > UINT32_MAX || step > UINT32_MAX) {
        print_message("Invalid %s %s: SIZE[/STEP] takes a shard size of %lld to %u bases and a step of 1 or more\n",
                      row->name, arg, kMinShardSize, UINT32_MAX);
        return 1;
      }
      s.shard_size = static_cast<uint32_t>(size);
      s.window_step = static_cast<uint32_t>(step);
    } else if (opt == "temp_dir") {
      s.temp_dir = arg;
    } else if (opt == "debug") {
      if (!decimal(row->name, arg, 0, INT32_MAX, &s.debug)) return 1;
    } else if (opt == "progress") {
      // A switch: 0 is off, 1 on.
      if (!decimal(row->name, arg, 0, 1, &driverProgress)) return 1;
    } else if (opt == "cram_read_options") {
      // Given again, it adds settings; a setting given twice is refused
      // as an option given twice is.
      std::map<std::string, std::string> added;
      parse_key_values(arg, ",", "=", added);
      for (const auto& [key, value] : added) {
        // emplace leaves an existing entry untouched, so at->second is still the earlier value for
        // the comparison and the message. "a=1" followed by another option with "a=1" passes;
        // "a=1" and then "a=2" is refused.
        auto [at, fresh] = s.format_options.emplace(key, value);
        if (!fresh && at->second != value) {
          print_message("driver: --cram_read_options sets %s twice: %s, then %s; it takes one value\n",
                        shown_excerpt(key).c_str(), shown_excerpt(at->second).c_str(), shown_excerpt(value).c_str());
          return 1;
        }
      }
    } else if (opt == "version") {
      printf("%s\n", kDriverVersion);
      return 0;
    } else if (opt == "help") {
      // Only noted, unlike --version: parsing goes on, so a bad option after --help is still
      // refused.
      s.help = true;
    } else if (opt == "query_error_format") {
      query_error_format(message_stream());
      return 0;
    } else if (opt == "read_filter") {
      bool unknown = false;
      ReadFilter* filter = createReadFilter(arg, &unknown);
      if (unknown) return 1;
      if (!filter) {
        print_message("Invalid read filter string \"%s\"\n", arg);
        return 1;
      }
      // From here the settings own the filter.
      s.read_filters.emplace_back(filter);
    } else if (opt == "list_read_filter") {
      print_message("Available read filters:\n");
      for (const auto& [name, builder] : readFilterRegistry())
        if (builder->isVisible()) print_message("  %s\n", name.c_str());
      return 0;
    }
  }

  // Words that getopt did not consume belong to no option, and the driver takes none.
  if (optind < words) {
    print_message("driver: extra argument \"%s\"\n", argv[optind]);
    return 1;
  }
  // The order decides: help wins over everything, and passthru wins over any input. Shards count
  // only when there is an input or a reference to walk.
  if (s.help) s.mode = kModeHelp;
  else if (s.passthru) s.mode = kModeNonTraversal;
  else if (s.input_paths.empty() && s.reference_path.empty()) s.mode = kModeNonTraversal;
  else if (!s.shard_texts.empty()) s.mode = kModeShardedTraversal;
  else s.mode = kModeTraversal;
  // Reached, for example, by --shard together with --passthru, or without any input and reference;
  // the shards would otherwise be ignored.
  if (!s.shard_texts.empty() && s.mode != kModeShardedTraversal) {
    print_message("Non-sharded mode with --shard options\n");
    return 1;
  }
  // The option itself refuses values below 1, so this raises only a limit that s already held on
  // entry.
  if (s.group_span_limit <= 0) s.group_span_limit = 1;
  // Done after the loop so that --interval_padding applies to every interval, wherever it stands
  // among the options.
  if (s.interval_list) buildIntervalMap(*s.interval_list, s.interval_padding, s.interval_map);
  return -1;
}
