/*
 * Counts bases by covariate over windows of aligned reads to build a base-quality calibration
 * table, or, without traversing reads, adds up partial tables or turns finished tables into a plot
 * CSV. The constructor picks the mode and does its setup; a merge is already complete in the
 * shared counts when it returns. In a traversal an engine counts into its own table, window by
 * window, and releaseEngine adds that table to the shared one under a mutex. Window results
 * therefore carry nothing, and done() writes either the table or the CSV, depending on whether
 * plot inputs were recorded.
 */
#include "algo/preprocess/qualcal/qualcal_algo.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/output/output_file.h"
#include "algo/output/run_declarations.h"
#include "base/error.h"
#include "base/error_format.h"
#include "base/message.h"
#include "base/parse.h"
#include "base/profile.h"
#include "readdata/reads/qualcal_table.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/contig.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/reference/interval_list.h"
#include "readdata/reference/region.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_contig_check.h"

namespace {

// Unmapped, secondary, QC-failed and duplicate reads, and reads of mapping
// quality 255 or 0, are never counted.
constexpr uint32_t kExcluded = 0xC0704;

}  // namespace

QualCal::QualCal(AlgoContext* context, int32_t argc, char** argv) : Algo(context, argv[0]) {
  // Only traversal is declared until parsing succeeds; the sharded and non-traversal bits are
  // added after it, so the early return below leaves this single mode set.
  modes = 1u << kModeTraversal;
  bool mergeRun = false, plotRun = false;
  std::string before, after, qcal;
  AlgoOptions options(*this);
  options.usageTitle(" (calibration mode)")
      .usage("-i input.bam -r reference.fasta", "[algo_options] output.txt")
      .usage(nullptr, "--plot [plot_options] plot.txt", "or in plot mode,");
  options
      .custom("known_sites", 1,
              [this](const char* value) {
                knownSitesPaths_.push_back(value);
                std::string faults;
                if (!checkVcfContigs(this->context->reference, value, false, faults))
                  throw std::invalid_argument(name + ": Contigs in vcf " + value +
                                              " are not compatible with reference");
              })
      .letter('k')
      .inputFile(InputRead::seeks)
      .anyOrder()
      .repeats()
      .help("VCF file of known polymorphic sites");
  options.flag("merge", &mergeRun).hidden();
  options.flag("plot", &plotRun).help("Plot mode");
  // A number beyond 32 bits is no number here; the table's own limit is
  // checked by setMaxCycle.
  options.integer("cycle_val_max", [this](int32_t value) { counts_.setMaxCycle(value); })
      .shows([this] { return std::to_string(maxCycle()); })
      .fault(AlgoOptions::RangeFault::overflowInvalid)
      .help("maximum value allowed for cycle");
  options.text("before", &before).inputFile(InputRead::streams).help("'before' calibration table (plot mode only)");
  options.text("after", &after).inputFile(InputRead::streams).help("'after' calibration table (plot mode only)");
  options.text("qcal", &qcal).inputFile(InputRead::streams).hidden();
  if (!options.parse(argc, argv)) return;
  const char* output = options.output(mergeRun);
  outputPath_ = output;
  modes |= (1u << kModeShardedTraversal) | (1u << kModeNonTraversal);

  if (context->mode == kModeNonTraversal) {
    if (!mergeRun && !plotRun)
      throw std::invalid_argument(
          "QualCal: --merge or --plot option is expected, or missing input reference and bam "
          "files");
    if (mergeRun && plotRun)
      throw std::invalid_argument("QualCal: --merge and --plot options are mutally exclusive");
    declareRunOutput(this, name, outputPath_);
    if (mergeRun) {
      // Operand 0 is passed over as the output and the parts start at 1: operands "out a b" merge
      // a and b, while "out" alone has nothing to merge.
      if (options.operands().size() < 2) throw std::invalid_argument("QualCal: no partial files for merge");
      for (size_t i = 1; i < options.operands().size(); ++i) declareRunInput(options.operands()[i]);
      checkRunFiles();
      // Counts are added up: a part twice, or two overlapping shards, would
      // count bases twice.
      std::vector<MergePart> stamps;
      for (size_t i = 1; i < options.operands().size(); ++i)
        stamps.push_back(readQualCalPartStamp(options.operands()[i]));
      // The output is judged as a part is read: a part given as the output
      // is refused.
      const MergeOutput output{outputPath_,
                               [](const std::string&, const std::string& path) { return readQualCalPartStamp(path); }};
      // The parts are summed into counts_ here, in the constructor, so done() only has to write
      // the table. plotInputs_ stays empty on this path, which is how done() tells a merge from a
      // plot.
      for (const std::string& part : orderMergeParts(name, output, stamps, PartJoin::combined)) {
        std::vector<QualCalCounts::CellArray> arrays = counts_.readPartFile(part);
        counts_.addArrays(arrays);
      }
      return;
    }
    // The order of these three blocks is the order of the rows in the CSV. The tables themselves
    // are not opened until writePlot().
    if (!before.empty()) plotInputs_.emplace_back(before, "Before");
    if (!after.empty()) plotInputs_.emplace_back(after, "After");
    if (!qcal.empty()) plotInputs_.emplace_back(qcal, "QCal");
    if (plotInputs_.empty()) throw std::invalid_argument("QualCal: no input for plot");
    return;
  }

  if (mergeRun)
    throw std::invalid_argument("QualCal: --merge must not have input reference or bam files");
  if (plotRun)
    throw std::invalid_argument("QualCal: --plot must not have input reference or bam files");
  // The reference is tested before the reads so that one message can name both when both are
  // absent; the next test is reached only with a reference present.
  if (!context->reference)
    throw std::invalid_argument(name + (context->cache ? ": missing reference"
                                                       : ": missing reference and bam input"));
  if (!context->cache) throw std::invalid_argument(name + ": missing bam input");
  declareRunOutput(this, name, outputPath_);

  const InputHeader& header = context->cache->header();
  // Without read groups no table index is assigned and no known sites are opened. Engines then
  // hold an empty entry list, and process() returns before fetching anything.
  if (header.readGroups.empty()) {
    print_message("%s: No read group in input bam files, skipped\n", name.c_str());
    return;
  }
  for (const ReadGroup& group : header.readGroups) {
    if (!group.id) continue;
    if (!group.platform) {
      print_message("%s: No platform information for read group %s, ignored\n", name.c_str(),
              group.id);
      continue;
    }
    // These two maps are filled before any engine exists; an engine's constructor joins them into
    // one entry per read group. A group skipped above is in neither role there and keeps the entry
    // {-1, -1}.
    readGroupTableIndex_[group.id] = counts_.addReadGroup(group.id);
    platformMap_[group.platform] = QualCalCounts::platformIndex(group.platform);
  }
  if (knownSitesPaths_.empty())
    print_message(
            "%s: Missing VCF file of known polymorphic sites, this may lead to inaccurate "
            "results\n",
            name.c_str());
  for (const std::string& path : knownSitesPaths_)
    knownSites_.push_back(std::make_unique<VCFCache>(path.c_str()));
}

QualCal::~QualCal() = default;

// Collects the interval ends of each contig in ascending order, as the binary search in
// previousIntervalEnd() requires. Without intervals the map stays empty and that search answers 0.
void QualCal::init() {
  Algo::init();
  if (!context->intervals) return;
  IntervalMap map;
  context->intervals->toIntervalMap(map);
  for (const auto& [contig, list] : map) {
    std::vector<uint32_t>& ends = intervalEnds_[contig];
    for (const Interval& iv : list) ends.push_back(iv.end);
    std::sort(ends.begin(), ends.end());
  }
}

// Returns the largest interval end that is not above `begin`, or 0 if there is none. upper_bound
// finds the first end beyond `begin`, and the one before it is the answer: with ends 100, 250 and
// 400, a begin of 300 gives 250, a begin of 250 also gives 250, and a begin of 50 gives 0.
uint32_t QualCal::previousIntervalEnd(const char* contig, uint32_t begin) const {
  auto it = intervalEnds_.find(contig);
  if (it == intervalEnds_.end()) return 0;
  const std::vector<uint32_t>& ends = it->second;
  auto after = std::upper_bound(ends.begin(), ends.end(), begin);
  return after == ends.begin() ? 0 : *(after - 1);
}

// The result is an empty object from finish(); the counts travel through releaseEngine() instead,
// so it is only freed here.
void QualCal::merge(const Shard&, Algo::Result* result) { delete result; }

Algo::Engine* QualCal::newEngine(EngineContext* context, int32_t) { return new Engine(context, this); }

// Engines may be released from different threads, so the addition to the shared counts is locked.
// `owned` is declared after the lock and so destroys the engine, with its counts, before the mutex
// is released.
void QualCal::releaseEngine(Algo::Engine* engine, int32_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unique_ptr<Algo::Engine> owned(engine);
  if (auto* e = dynamic_cast<Engine*>(engine)) counts_.add(e->counts);
}

void QualCal::done() {
  if (plotInputs_.empty()) {
    counts_.writeTable(outputPath_, context->mode == kModeShardedTraversal, partStampFor(*this, "qualcal-table"));
    return;
  }
  writePlot();
}

void QualCal::writePlot() {
  // Every table is loaded before the output is touched: a table that fails
  // leaves no partial CSV and keeps an earlier one.
  std::vector<std::unique_ptr<QualCalTable>> tables;
  for (const auto& [path, label] : plotInputs_) {
    tables.push_back(std::make_unique<QualCalTable>(path, true));
    tables.back()->load();
  }
  std::string csv =
      "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
      "AverageReportedQuality,Accuracy,Recalibration\n";
  // The whole CSV is composed in memory first, so the output file is created only once all rows
  // exist.
  for (size_t i = 0; i < tables.size(); ++i) tables[i]->writePlotCsv(csv, plotInputs_[i].second);
  OutputFile output(outputPath_, {});
  output.create();
  std::FILE* out = std::fopen(output.writePath().c_str(), "wb");
  // The first failure's reason: fclose may set errno again.
  int err = out ? 0 : errno;
  if (out && std::fwrite(csv.data(), 1, csv.size(), out) != csv.size()) err = errno;
  if (out && std::fclose(out) != 0 && err == 0) err = errno;
  // Throwing here skips commit(), which is reached only when open, write and close have all
  // succeeded.
  if (err != 0)
    throw std::invalid_argument("QualCal: failed to write csv file " + outputPath_ + ", " + errno_text(err));
  output.commit();
}

// ------------------------------------------------------------ the engine

QualCal::Engine::Engine(EngineContext* context, QualCal* algo)
    : Algo::Engine(context, algo),
      counts(static_cast<int32_t>(algo->readGroupTableIndex_.size())),
      qualCal_(algo) {
  // The engine's counts must use the same cycle limit as the shared counts they are later added
  // to.
  counts.setMaxCycle(algo->maxCycle());
  if (context->cache) {
    const InputHeader& header = context->cache->header();
    // Entries are addressed by the group's index in the header, pairing its table index with its
    // platform index. -1 marks a group that is not calibrated, so the vector keeps a slot for it
    // rather than shifting the others.
    readGroupEntries_.assign(header.readGroups.size(), {-1, -1});
    for (const ReadGroup& group : header.readGroups) {
      if (!group.id || !group.platform) continue;
      auto table = algo->readGroupTableIndex_.find(group.id);
      auto platform = algo->platformMap_.find(group.platform);
      if (table == algo->readGroupTableIndex_.end() || platform == algo->platformMap_.end())
        continue;
      readGroupEntries_[group.index] = {table->second, platform->second};
    }
  }
  // Each engine moves through the sites with setContig() and advance(), so it works on its own
  // copies instead of the parent's readers.
  for (const auto& parent : algo->knownSites_) knownSites_.push_back(std::make_unique<VCFCache>(*parent));
}

QualCal::Engine::~Engine() = default;

void QualCal::Engine::begin() {
  Algo::Engine::begin();
  for (const auto& sites : knownSites_) sites->setContig(context->shard.contig);
}

void QualCal::Engine::process(uint32_t windowBegin, uint32_t windowEnd) {
  static profile_counter* const readsCounter = profile_get("fetch_reads");
  static profile_counter* const refCounter = profile_get("fetch_ref");
  static profile_counter* const vcfCounter = profile_get("fetch_vcf");
  static profile_counter* const updateCounter = profile_get("update");
  // Set before the early returns, so a window without anything to count is still marked as passed.
  span_begin = windowEnd;
  if (readGroupEntries_.empty() || !context->contig) return;
  const uint32_t contigLength = context->contig->length;
  // A read counts in the window it begins in; the first window of an
  // interval also takes those beginning in the gap before it.
  uint32_t threshold = windowBegin;
  // With intervals [100, 200) and [500, 600), the window starting at 500 gets the threshold 200: a
  // fetched read starting at 450 is counted here, one starting at 150 is not. Later windows keep
  // their own begin as threshold, so a read reaching across a window boundary is not counted
  // again.
  const Shard& shard = context->shard;
  if (shard.range && windowBegin == shard.range->begin)
    threshold = qualCal_->previousIntervalEnd(shard.contig, windowBegin);

  // The bounds start inverted, lows at the window's end and highs at its begin, so that the first
  // kept read sets them and a window without kept reads fails the e0 <= b0 test below.
  uint32_t b0 = windowEnd, e0 = windowBegin, spanLow = windowEnd, spanHigh = windowBegin;
  {
    profile_timer timer(readsCounter);
    reads_.clear();
    kept_.clear();
    context->cache->fetch(windowBegin, windowEnd, kExcluded, reads_);
    for (Read* read : reads_) {
      uint32_t begin = 0, end = 0;
      if (read->mapq < 1 || read->mapq > 254 || static_cast<uint32_t>(read->pos) < threshold ||
          !QualCalCounts::referenceSpan(*read, contigLength, begin, end))
        continue;
      kept_.push_back(read);
      b0 = std::min(b0, static_cast<uint32_t>(read->pos));
      e0 = std::max(e0, static_cast<uint32_t>(read->end));
      spanLow = std::min(spanLow, begin);
      spanHigh = std::max(spanHigh, end);
    }
  }
  if (e0 <= b0) return;

  // The fetched reference must cover both the alignments and the spans reported by
  // referenceSpan(), which may reach further on either side.
  const uint32_t r0 = std::min(b0, spanLow), r1 = std::max(e0, spanHigh);
  int fetched = 0;
  {
    profile_timer timer(refCounter);
    reference_.assign(r1 - r0, 0);
    fetched = context->reference->fetch(context->contig->name, r0, r1, reference_.data());
  }
  // Negative means failure and stops the run, while zero bases just ends this window. A shorter
  // fetch is allowed: countWindow() is given the number of bases obtained, not the size of the
  // buffer.
  if (fetched < 0)
    throw std::runtime_error("QualCal: failed to fetch reference " +
                             std::string(context->contig->name) + ":" + std::to_string(r0 + 1) +
                             "-" + std::to_string(r1));
  if (fetched == 0) return;

  {
    profile_timer timer(vcfCounter);
    sites_.clear();
    // The site range is one base wider than the reads on both sides, and the test on b0 keeps the
    // unsigned subtraction from wrapping at 0. Reads over [1000, 1150) give [999, 1151), and a
    // site at [990, 1005) is cut to [999, 1005).
    const uint32_t lo = b0 > 0 ? b0 - 1 : 0, hi = e0 + 1;
    std::vector<const VCFLine*> lines;
    for (const auto& known : knownSites_) {
      known->advance(lo, hi);
      lines.clear();
      known->fetch(lo, hi, lines);
      for (const VCFLine* line : lines) {
        // Stopping here relies on the lines coming in order of position. Lines ending at or before
        // lo are skipped singly, since a longer one may follow. Sites are appended file by file,
        // so with several files sites_ can hold overlaps and is not in overall order.
        if (line->pos >= hi) break;
        if (line->end <= lo) continue;
        uint32_t s = std::max(line->pos, lo), e = std::min(line->end, hi);
        if (e > s) sites_.emplace_back(s, e);
      }
    }
  }
  profile_timer timer(updateCounter);
  counts.countWindow(reference_.data(), r0, static_cast<uint32_t>(fetched), sites_, kept_,
                     contigLength, readGroupEntries_);
}

Algo::Result* QualCal::Engine::finish() { return new QualCal::Result(); }

namespace {
TemplateAlgoBuilder<QualCal> qualCalBuilder("QualCal", "QualCal");
}  // namespace
