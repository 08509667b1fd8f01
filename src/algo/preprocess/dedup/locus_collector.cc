/*
 * Drives a sharded traversal that writes score lines group by group and sorts them into one
 * output. The constructor settles the options and checks the output path, init opens the sorting
 * sink and done finishes it. On its shard an engine needs begin before process, since begin opens
 * the part file that process writes to; finish closes that file and passes its path in a Result to
 * merge. Groups trail the windows by the read-ahead distance, so a group is written once the reads
 * behind and ahead of it have been fetched.
 */
#include "algo/preprocess/dedup/locus_collector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/output/output_names.h"
#include "algo/parts/merge_parts.h"
#include "algo/parts/text_part_sink.h"
#include "base/coop.h"
#include "base/path_names.h"
#include "base/profile.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/interval_list.h"

namespace {

// Refuses, before the run, an output whose directory cannot take a file;
// nothing is created or truncated here.
void checkCreatable(const std::string& algo, const std::string& path) {
  struct stat st;
  int err = 0;
  // A path that does not exist yet is fine, so a failed stat is no error. An existing directory is
  // refused even when its parent is writable. Otherwise the parent needs both write and search
  // permission, as creating an entry in it takes both.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    err = EISDIR;
  else if (::access(directoryOf(path).c_str(), W_OK | X_OK) != 0)
    err = errno;
  if (err)
    throw std::invalid_argument(algo + ": cannot open file " + path + ", " + std::strerror(err));
}

}  // namespace

LocusCollector::LocusCollector(AlgoContext* context, int32_t argc, char** argv)
    : Algo(context, argv[0]) {
  modes = 1u << kModeTraversal;
  if (context->intervals) throw std::invalid_argument("LocusCollector: interval not supported.");
  // Counts beyond 32 bits are no numbers here, rather than out of range.
  const auto strict = AlgoOptions::RangeFault::overflowInvalid;
  AlgoOptions options(*this);
  options.usage("-i input.bam", "--fun score_info [algo_options] score.txt[.gz]");
  options.integer("readahead", &readAhead, 600, 0).fault(strict).hidden();
  options.integer("readbehind", &readBehind, 0, 0).fault(strict).hidden();
  options.choice("fun", &function, {"score_info", "fixmate"}, false, "unknown function ")
      .help("Function (default: score_info)");
  options.integer("pair_start_dist_thr", &settings.pairStartDistThr, 600, 0).fault(strict).hidden();
  options.integer("score_info_reduce", &settings.scoreInfoReduce, 1, 0).fault(strict).hidden();
  options.flag("fixmate", &fixmate).hidden();
  options.integer("block_size", &blockSize, 1000000, 1).fault(strict).hidden();
  // 0 is "the default": a part records the size in effect.
  options.settle([this] {
    // With "--fun fixmate" alone the value goes from 0 to 2, and any non-zero value asks
    // writeScoreInfo for the mate-fixing lines. readAhead must be settled before readBehind, which
    // may be derived from it: 600 gives 1200.
    if (function == 1) fixmate += 2;
    if (readAhead < 1) readAhead = 600;
    if (readBehind < 1) readBehind = 2 * readAhead;
  });
  // A false return leaves before the input and output checks, with no output declared.
  if (!options.parse(argc, argv)) return;
  const char* outputWord = options.output();
  if (!context->cache) throw std::invalid_argument(name + ": missing bam input");
  outputPath = outputWord;
  checkCreatable("LocusCollector", outputPath);
  output.declare(this, outputPath, vcfIndexNames(outputPath));
  modes |= 1u << kModeShardedTraversal;
}

LocusCollector::~LocusCollector() = default;

void LocusCollector::init() {
  Algo::init();
  output.open(std::make_unique<SortedPartSinkOf<Result>>(name, context->cache->header().contigs, blockSize,
                                                         context->pool, context->temp_dir),
              partStampFor(*this, "score"));
}

void LocusCollector::merge(const Shard&, Algo::Result* result) { output.merge(result); }

Algo::Engine* LocusCollector::newEngine(EngineContext* context, int32_t) {
  return new Engine(context, this);
}

void LocusCollector::done() { output.finish(); }

// ------------------------------------------------------------ the engine

LocusCollector::Engine::Engine(EngineContext* context, LocusCollector* algo)
    : Algo::Engine(context, algo), lc_(algo) {}

LocusCollector::Engine::~Engine() {
  if (part_) std::fclose(part_);
}

void LocusCollector::Engine::begin() {
  Algo::Engine::begin();
  const Shard& shard = context->shard;
  // Compared before subtracting because positions are unsigned: a shard that begins at 500 with
  // 1200 behind gets a span from 0 instead of a wrapped value.
  span_begin = shard.begin > static_cast<uint32_t>(lc_->readBehind) ? shard.begin - lc_->readBehind : 0;
  // Reaches as far as the fetch of the shard's last window in process, b + ahead.
  span_end = shard.end + lc_->readAhead;
  // finish clears part_, so a file still open here is left from a shard that did not get that far.
  if (part_) std::fclose(part_);
  partPath_ = lc_->output.partPath(*this, 0);
  part_ = std::fopen(partPath_.c_str(), "w");
  if (!part_)
    throw std::runtime_error(lc_->name + ": cannot open file " + partPath_ + ", " +
                             std::strerror(errno));
}

// With 1200 behind and 600 ahead, window [10000, 11000) inside a shard fetches 8800 to 11000 and
// handles group [9400, 10400), leaving 600 positions of margin on either side. The next window
// [11000, 12000) handles [10400, 11400), so the groups of adjoining windows meet without gap or
// overlap.
void LocusCollector::Engine::process(uint32_t a, uint32_t b) {
  static profile_counter* const fetchCounter = profile_get("fetch");
  static profile_counter* const calcCounter = profile_get("calc");
  const uint32_t behind = lc_->readBehind, ahead = lc_->readAhead;
  const Shard& shard = context->shard;
  const bool last = b == shard.end;
  // This is where the fetch of a window starting at b begins.
  span_begin = b > behind ? b - behind : 0;
  fetched_.clear();
  {
    profile_timer timer(fetchCounter);
    context->cache->fetch(a > behind ? a - behind : 0, last ? b + ahead : b, 0, fetched_);
  }
  reads_.assign(fetched_.begin(), fetched_.end());
  uint32_t g1 = std::max(a > ahead ? a - ahead : 0, shard.begin);
  // No later window picks up the tail of a shard, so the last group runs to the shard's end and
  // its right margin comes from the longer fetch above.
  uint32_t g2 = last ? b : (b > ahead ? b - ahead : 0);
  profile_timer timer(calcCounter);
  // A short first window may yield no group: in a shard from 10000, window [10000, 10500) gives g1
  // 10000 and g2 9900. The clamp to shard.begin lets the next window start the group at 10000.
  if (g2 > g1) processGroup(g1, g2, reads_);
}

void LocusCollector::Engine::processGroup(uint32_t begin, uint32_t end,
                                          const std::list<Read*>& reads) {
  if (!writeScoreInfo(context->cache->header(), static_cast<int32_t>(begin),
                      static_cast<int32_t>(end), reads, lc_->settings, part_, lc_->fixmate))
    throw std::runtime_error(lc_->name + ": Failed to write to file " + partPath_ + ", " +
                             std::strerror(errno));
}

Algo::Result* LocusCollector::Engine::finish() {
  FILE* f = part_;
  // Cleared before the close, so that neither the destructor nor a later begin closes the file
  // again when this throws.
  part_ = nullptr;
  // Buffered lines may reach the disk only now, so a full disk can first show up here.
  if (f && std::fclose(f) != 0)
    throw std::runtime_error(lc_->name + ": Failed to write to file " + partPath_ + ", " +
                             std::strerror(errno));
  return new Result(partPath_);
}

namespace {
TemplateAlgoBuilder<LocusCollector> locusCollectorBuilder("LocusCollector", "LocusCollector");
}  // namespace
