#include "algo/preprocess/dedup/locus_collector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/output_file.h"
#include "algo/preprocess/dedup/dedup_options.h"
#include "base/coop.h"
#include "base/profile.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/interval_list.h"
#include "readdata/vcf/vcf_sorter.h"

namespace {

const OptionEntry kLocusCollectorOptions[] = {
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"fun", 1, 0, "Function (default: score_info)"},
    {"pair_start_dist_thr", 1, 0, nullptr},
    {"score_info_reduce", 1, 0, nullptr},
    {"fixmate", 0, 0, nullptr},
    {"block_size", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Lines of the parts go through the sorter into the output.
class ScoreInfoSink : public ShardedOutput::Sink {
 public:
  ScoreInfoSink(const std::vector<Contig>& contigs, int32_t blockSize, thread_coop* pool,
                std::string tempDir)
      : contigs_(contigs), blockSize_(blockSize), pool_(pool), tempDir_(std::move(tempDir)) {}

  void open(const OutputFile& file) override {
    sorter_ = std::make_unique<VcfSorter>(contigs_, file.writePath(), blockSize_, 256);
    sorter_->pool = pool_;
    sorter_->tempDir = tempDir_;
  }

  void merge(Algo::Result* result) override {
    std::unique_ptr<LocusCollector::Result> part(static_cast<LocusCollector::Result*>(result));
    FILE* f = std::fopen(part->partPath.c_str(), "r");
    if (!f)
      throw std::invalid_argument("LocusCollector: cannot open file " + part->partPath + ", " +
                                  std::strerror(errno));
    try {
      sorter_->addStream(f);
    } catch (...) {
      std::fclose(f);
      throw;
    }
    std::fclose(f);
    ::unlink(part->partPath.c_str());
  }

  void close() override {
    sorter_->finish();
    sorter_.reset();
  }

 private:
  const std::vector<Contig>& contigs_;
  int32_t blockSize_;
  thread_coop* pool_;
  std::string tempDir_;
  std::unique_ptr<VcfSorter> sorter_;
};

void printUsage(const std::string& name) {
  OptionParser parser;
  parser.add(kLocusCollectorOptions);
  printAlgoUsage(name, "-i input.bam", "--fun score_info [algo_options] score.txt[.gz]", parser);
}

// Refuses, before the run, an output whose directory cannot take a file;
// nothing is created or truncated here.
void checkCreatable(const std::string& algo, const std::string& path) {
  struct stat st;
  int err = 0;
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
  if (context->mode == kModeHelp) {
    printUsage(name);
    modes |= 1u << kModeHelp;
    return;
  }
  OptionParser parser;
  parser.add(kLocusCollectorOptions);
  OptionWords words = parseOptionWords(parser, argc, argv);
  if (words.unknown) throw std::invalid_argument(name + ": unknown option");
  for (const OptionValue& o : words.options) {
    const std::string option = o.name;
    if (option == "readahead") {
      readAhead = strictOptionInt(name, o.name, o.value, 0);
    } else if (option == "readbehind") {
      readBehind = strictOptionInt(name, o.name, o.value, 0);
    } else if (option == "fun") {
      if (std::strcmp(o.value, "score_info") == 0)
        function = 0;
      else if (std::strcmp(o.value, "fixmate") == 0)
        function = 1;
      else
        throw std::invalid_argument(std::string("LocusCollector: unknown function ") + o.value);
    } else if (option == "pair_start_dist_thr") {
      settings.pairStartDistThr = strictOptionInt(name, o.name, o.value, 0);
    } else if (option == "score_info_reduce") {
      settings.scoreInfoReduce = strictOptionInt(name, o.name, o.value, 0);
    } else if (option == "fixmate") {
      fixmate = 1;
    } else if (option == "block_size") {
      blockSize = strictOptionInt(name, o.name, o.value, 1);
    }
  }
  if (function == 1) fixmate += 2;
  if (words.operands.empty()) throw std::invalid_argument(name + ": missing output file");
  if (words.operands.size() > 1) throw std::invalid_argument(name + ": extra argument after output");
  if (!context->cache) throw std::invalid_argument(name + ": missing bam input");
  outputPath = words.operands.front();
  checkCreatable("LocusCollector", outputPath);
  if (readAhead < 1) readAhead = 600;
  if (readBehind < 1) readBehind = 2 * readAhead;
  output.declare(this, outputPath, {outputPath + ".tbi", outputPath + ".idx"});
  modes |= 1u << kModeShardedTraversal;
}

LocusCollector::~LocusCollector() = default;

void LocusCollector::init() {
  Algo::init();
  output.open(std::make_unique<ScoreInfoSink>(context->cache->header().contigs, blockSize,
                                              context->pool, context->temp_dir));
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
  span_begin = shard.begin > static_cast<uint32_t>(lc_->readBehind) ? shard.begin - lc_->readBehind : 0;
  span_end = shard.end + lc_->readAhead;
  if (part_) std::fclose(part_);
  partPath_ = lc_->output.partPath(*this, 0);
  part_ = std::fopen(partPath_.c_str(), "w");
  if (!part_)
    throw std::runtime_error(lc_->name + ": cannot open file " + partPath_ + ", " +
                             std::strerror(errno));
}

void LocusCollector::Engine::process(uint32_t a, uint32_t b) {
  static profile_counter* const fetchCounter = profile_get("fetch");
  static profile_counter* const calcCounter = profile_get("calc");
  const uint32_t behind = lc_->readBehind, ahead = lc_->readAhead;
  const Shard& shard = context->shard;
  const bool last = b == shard.end;
  span_begin = b > behind ? b - behind : 0;
  fetched_.clear();
  {
    profile_timer timer(fetchCounter);
    context->cache->fetch(a > behind ? a - behind : 0, last ? b + ahead : b, 0, fetched_);
  }
  reads_.assign(fetched_.begin(), fetched_.end());
  uint32_t g1 = std::max(a > ahead ? a - ahead : 0, shard.begin);
  uint32_t g2 = last ? b : (b > ahead ? b - ahead : 0);
  profile_timer timer(calcCounter);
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
  part_ = nullptr;
  if (f && std::fclose(f) != 0)
    throw std::runtime_error(lc_->name + ": Failed to write to file " + partPath_ + ", " +
                             std::strerror(errno));
  return new Result(partPath_);
}

namespace {
TemplateAlgoBuilder<LocusCollector> locusCollectorBuilder("LocusCollector", "LocusCollector");
}  // namespace
