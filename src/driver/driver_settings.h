#pragma once
// The driver's run settings: what the command line asked for. Owned by the
// run for its whole length; walkers and the scheduler read it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo_context.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/reference/interval_list.h"
#include "readdata/reads/qualcal_table.h"
#include "readdata/reads/read_filter.h"
#include "readdata/reference/region.h"

class BAMHandle;

// The version text printed by --version and at the head of the run log.
inline constexpr const char* kDriverVersion = "korvanta-genomics-201704.03";

// Steal policies of the traverse groups.
constexpr int32_t kStealLeast = 0, kStealMost = 1, kStealRandom = 2;
constexpr int32_t kStealFirst = 0, kStealLast = 1;

struct DriverSettings {
  std::string reference_path;
  std::vector<std::string> input_paths;  // command-line order
  std::vector<std::string> table_paths;  // -q, in order
  int32_t mode = 0;
  uint32_t shard_size = 1000000;
  uint32_t window_step = 1000;
  int32_t group_span_limit = -1;  // raised to 1 when not positive
  int32_t group_contig_limit = 10;
  int32_t intra_steal_policy = kStealLast;
  int32_t inter_steal_policy = kStealRandom;
  // --interval, loaded or parsed while the options are read (a later
  // --interval replaces an earlier one); null without one. After parsing
  // it is padded, merged and entered into interval_map.
  std::unique_ptr<IntervalList> interval_list;
  std::vector<std::string> interval_texts;  // every --interval as given
  int32_t interval_padding = 0;
  IntervalMap interval_map;
  // --shard arguments as given, in order, and their regions.
  std::vector<std::string> shard_texts;
  IntervalMap shard_map;
  int32_t thread_count = 1;
  uint32_t result_capacity = 1000000;
  int64_t memory_capacity = 6442450944;  // bytes
  int32_t debug = 0;
  int32_t skip_no_coor = 0;
  bool passthru = false;
  bool help = false;
  std::vector<std::unique_ptr<ReadFilter>> read_filters;  // --read_filter
  // Recalibration tables of -q and QualCalFilter, loaded once, with each
  // table's indel-off switch; every read cache borrows them.
  std::vector<std::unique_ptr<QualCalTable>> tables;
  std::vector<int32_t> table_indel_off;
  // Every table's path with what its QualCalFilter changes of it
  // (QualCalFilter::tableSettingsText; empty for none), in load order, for
  // the stamp a --shard part records.
  std::vector<std::pair<std::string, std::string>> table_settings;
  std::map<std::string, std::string> format_options;   // --cram_read_options
  std::unique_ptr<FASTAHandle> reference;  // opened from reference_path
  // The run's input handles in input order, borrowed from the run once
  // opened; walkers clone them for their own caches.
  std::vector<BAMHandle*> input_handles;
  std::string temp_dir;      // job directory once the run is set up
  std::string command_line;  // argv[0] and the driver words
};

// Progress lines switch (--progress); 0 turns them off. Set on the main
// thread before any other thread exists, read by the walkers.
extern int32_t driverProgress;
