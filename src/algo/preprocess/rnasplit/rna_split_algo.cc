/*
 * Cuts spliced alignments into sections and writes them in order, one traversal step at a time.
 * The constructor parses the options, refuses bad ones before any output is declared, and creates
 * the histogram files. An engine then works through a shard: begin sets the span and clears the
 * counts, process turns each window into a lagged range and fetches its reference and reads, and
 * splitAndWrite filters, sorts and writes the pieces. finish packs the engine's counts into a
 * result, merge adds them to the totals, and done reports those totals.
 */
#include "algo/preprocess/rnasplit/rna_split_algo.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <stdexcept>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/output/run_declarations.h"
#include "base/message.h"
#include "base/parse.h"
#include "readdata/align/record_flags.h"
#include "base/profile.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fasta_handle.h"

namespace {

// "from:to", both whole numbers.
bool parseMapqPair(const char* text, int64_t& from, int64_t& to) {
  // Splits at the first colon, so "255:60" gives 255 and 60. Both halves must parse as numbers;
  // their range is left to the caller.
  std::string s = text;
  size_t colon = s.find(':');
  if (colon == std::string::npos) return false;
  std::string a = s.substr(0, colon), b = s.substr(colon + 1);
  return parse_whole_long(a.c_str(), &from) == 0 && parse_whole_long(b.c_str(), &to) == 0;
}

// Subtracts in 64 bits and clamps to the uint32_t range, so a position near 0 does not wrap: 100
// less 300 gives 0. A negative amount adds: 100 less -300 gives 400.
uint32_t minus(uint32_t value, int64_t amount) {
  int64_t v = int64_t{value} - amount;
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
}

}  // namespace

RNASplitReadsAtJunction::RNASplitReadsAtJunction(AlgoContext* context, int32_t argc, char** argv)
    : ReadWriterAlgo(context, argv[0]) {
  setCommandLine(argc, argv);
  // A number beyond 32 bits is no number here, rather than out of range.
  const auto strict = AlgoOptions::RangeFault::overflowInvalid;
  AlgoOptions options(*this);
  options.usage("-i input.bam -r reference.fasta",
                "--reassign_mapq 255:60 [algo_options] \\\n         output.bam");
  addWriterOptions(options);
  options.integer("readahead", &readahead, 300, 0).fault(strict).hidden();
  options.integer("readbehind", &readbehind, 600, 0).fault(strict).hidden();
  options.text("splices_hist", &splicesHistPath).hidden();
  options.text("reads_hist", &readsHistPath).hidden();
  options
      .custom("reassign_mapq", 1,
              [this](const char* value) {
                int64_t from = 0, to = 0;
                if (!parseMapqPair(value, from, to))
                  throw std::invalid_argument(
                      name + ": invalid reassign_mapq value " + value + ", \"from:to\" expected");
                // The upper bound keeps the later cast to uint8_t exact, and refusing negative
                // numbers leaves -1 free to mean that no reassignment was asked for.
                if (from < 0 || from > 255 || to < 0 || to > 255)
                  throw std::invalid_argument(name + ": invalid mapq values, [0,255] expected");
                reassignFrom = static_cast<int32_t>(from);
                reassignTo = static_cast<int32_t>(to);
              })
      .shows([this] {
        return reassignFrom < 0 ? std::string() : std::to_string(reassignFrom) + ":" + std::to_string(reassignTo);
      })
      .help("Set mapq mapping as mapq_from:mapq_to");
  options.flag("ignore_overhang", &ignoreOverhang)
      .help("Do not fix overhanging sections of the reads");
  options.integer("overhang_max_bases", &overhangMaxBases, 40, 0)
      .fault(strict)
      .help("Maximum bases in overhang, no clip if > (default: 40)");
  options.integer("overhang_max_mismatches", &overhangMaxMismatches, 1, 0)
      .fault(strict)
      .help("Maximum mismatches in overhang, clip if > (default: 1)");
  // Returns ahead of the checks below, so a call that only prints the usage needs neither a
  // reference nor an input.
  if (!options.parse(argc, argv)) return;
  checkOptions();
  // A shorter read-behind lets the cache free reads the next step still
  // reads, which would then be lost from the output.
  if (int64_t{readbehind} < 2 * int64_t{readahead})
    throw std::invalid_argument(name + ": readbehind " + std::to_string(readbehind) +
                                " is below twice readahead " + std::to_string(readahead));
  outputPath = options.output();
  modes |= (1u << kModeShardedTraversal) | (1u << kModeNonTraversal);
  if (!context->reference)
    throw std::invalid_argument(name + (context->cache ? ": missing reference"
                                                       : ": missing reference and bam input"));
  if (!context->cache) throw std::invalid_argument(name + ": missing bam input");
  declareOutput();
  if (!readsHistPath.empty()) {
    declareRunOutput(&readsHistPath, name, readsHistPath);
    readsHistFile_ = createStepHistogram(name, readsHistPath);
  }
  if (!splicesHistPath.empty()) {
    declareRunOutput(&splicesHistPath, name, splicesHistPath);
    splicesHistFile_ = createStepHistogram(name, splicesHistPath);
  }
}

RNASplitReadsAtJunction::~RNASplitReadsAtJunction() = default;

Algo::Engine* RNASplitReadsAtJunction::newEngine(EngineContext* context, int32_t) {
  return new Engine(context, this);
}

// The histograms are read before the base merge because that call takes over the result; `r` must
// not be used after it.
void RNASplitReadsAtJunction::merge(const Shard& shard, Algo::Result* result) {
  auto* r = static_cast<Result*>(result);
  addStepHistogram(readsPerStep, r->readsPerStep);
  addStepHistogram(splicesPerStep, r->splicesPerStep);
  ReadWriterAlgo::merge(shard, result);
}

void RNASplitReadsAtJunction::done() {
  ReadWriterAlgo::done();
  print_message("max reads per step %d\n", largestStepKey(readsPerStep));
  print_message("max splices per step %d\n", largestStepKey(splicesPerStep));
  if (readsHistFile_) writeStepHistogram(name, *readsHistFile_, readsPerStep);
  if (splicesHistFile_) writeStepHistogram(name, *splicesHistFile_, splicesPerStep);
}

// ------------------------------------------------------------ the engine

RNASplitReadsAtJunction::Engine::Engine(EngineContext* context, RNASplitReadsAtJunction* algo)
    : ReadWriterAlgo::Engine(context, algo), rs_(algo) {}

// Records keep their data blocks from step to step, including those beyond the count the last step
// used, so the whole vector is freed here.
RNASplitReadsAtJunction::Engine::~Engine() {
  for (BamRecord& r : records_) bam_record_free_data(r);
}

void RNASplitReadsAtJunction::Engine::begin() {
  ReadWriterAlgo::Engine::begin();
  const Shard& shard = context->shard;
  span_begin = minus(shard.begin, rs_->readbehind);
  span_end = minus(shard.end, -int64_t{rs_->readahead});
  // finish copies the counts without emptying them, so they are cleared here to keep one shard's
  // counts out of the next shard's result.
  readsPerStep_.clear();
  splicesPerStep_.clear();
}

void RNASplitReadsAtJunction::Engine::process(uint32_t windowBegin, uint32_t windowEnd) {
  static profile_counter* const refCounter = profile_get("fetch_ref");
  static profile_counter* const fetchCounter = profile_get("fetch");
  static profile_counter* const calcCounter = profile_get("calc");
  const int64_t ra = rs_->readahead;
  const Shard& shard = context->shard;
  // Keeps what the next step needs. With the defaults and a window ending at 2000 this is 1400; a
  // following window that starts at 2000 has o = 1700 and t = 1400, so its first read position is
  // just inside the span.
  span_begin = minus(windowEnd, rs_->readbehind);
  // With ra = 300, a shard starting at 1000 and a window [1000, 2000) that is not the last, o =
  // 1000, m = 1700, t = 700 and readsEnd = 2000. The next window starts at o = 1700, exactly where
  // this range stopped.
  const uint32_t o = std::max(shard.begin, minus(windowBegin, ra));
  const uint32_t m = windowEnd == shard.end ? windowEnd : minus(windowEnd, ra);
  const uint32_t t = minus(o, ra);
  const uint32_t readsEnd = minus(m, -ra);
  {
    profile_timer timer(refCounter);
    // Reaches one read-ahead further than the reads on both sides, for overhangs of reads that
    // cross the edge of the fetched range. In the example above this is [400, 2300).
    const uint32_t from = minus(t, ra), to = minus(m, -2 * ra);
    refBases_.resize(to - from);
    int n = context->reference->fetch(shard.contig, from, to, refBases_.data());
    // Without the reference no overhang can be judged; writing the step
    // unjudged, or not at all, would change the output silently.
    if (n <= 0)
      throw std::runtime_error(rs_->name + ": cannot read the reference at " + shard.contig + ":" +
                               std::to_string(from + 1) + "-" + std::to_string(to));
    refStart_ = from;
    // Uses the count fetch returned, not the length asked for, so the range given to the fixer
    // ends with the bases reported as read.
    refEnd_ = from + static_cast<int64_t>(n);
  }
  fetched_.clear();
  {
    profile_timer timer(fetchCounter);
    context->cache->fetch(t, readsEnd, 0, fetched_);
  }
  profile_timer timer(calcCounter);
  splitAndWrite(o, m);
  // These are pointers to reads the cache owns and may free once the span moves on, so none is
  // kept past the step.
  fetched_.clear();
}

void RNASplitReadsAtJunction::Engine::splitAndWrite(uint32_t o, uint32_t m) {
  static profile_counter* const splitCounter = profile_get("splitReads");
  static profile_counter* const writeCounter = profile_get("write");
  const Shard& shard = context->shard;
  // The rule of the ReadWriter algo: the first range of an interval also
  // takes the pieces starting in the gap after the previous interval.
  uint32_t lowest = o;
  if (shard.range && o == shard.range->begin)
    lowest = rwAlgo->previousIntervalEnd(shard.contig, o);

  pieces_.clear();
  {
    profile_timer timer(splitCounter);
    OverhangFixer* fixer = nullptr;
    if (!rs_->ignoreOverhang) {
      // The fixer keeps a pointer into refBases_, so process must fill the buffer first and
      // nothing may resize it until splitStep returns.
      overhang_.reset(rs_->overhangMaxBases, rs_->overhangMaxMismatches, refBases_.data(),
                      refStart_, refEnd_);
      fixer = &overhang_;
    }
    SplitStepCounts counts = splitStep(fetched_, o, m, rs_->readahead, fixer, pieces_);
    // With ignore_overhang the fixer is null and both counts are 0, so each step is added under
    // key 0.
    ++readsPerStep_[counts.pieces];
    ++splicesPerStep_[counts.junctions];
  }

  profile_timer timer(writeCounter);
  size_t used = 0;
  for (SplitPiece& piece : pieces_) {
    const Read* read = piece.read;
    // splitStep returns pieces that overlap the range, so neighbouring steps can both make the
    // same one. The start decides who writes it: a piece at [1690, 1750) goes to the range [1000,
    // 1700) and is skipped by the one starting at 1700.
    if (read->pos < 0 || static_cast<uint32_t>(read->pos) < lowest ||
        static_cast<uint32_t>(read->pos) >= m || read->end < static_cast<int64_t>(o))
      continue;
    if (used == records_.size()) records_.emplace_back();
    BamRecord& record = records_[used++];
    // The mapping quality is changed in the record, not in the read, which may be borrowed from
    // the cache and used again by a later step.
    piece.read->toRecord(record);
    // Mapped reads only: a placed unmapped mate keeps what it has.
    if (rs_->reassignFrom >= 0 && record.mapq == rs_->reassignFrom &&
        !(record.flag & kBamFlagUnmapped))
      record.mapq = static_cast<uint8_t>(rs_->reassignTo);
  }
  pieces_.clear();
  order_.resize(used);
  for (size_t i = 0; i < used; ++i) order_[i] = static_cast<uint32_t>(i);
  // A late section of one read can start after the first section of the next, so pieces do not
  // arrive in output order. Sorting indexes leaves the records in place for reuse, and comes after
  // the reassignment because recordLess compares the final core fields. Equal records keep their
  // piece order.
  std::stable_sort(order_.begin(), order_.end(), [this](uint32_t a, uint32_t b) {
    return recordLess(records_[a], records_[b]);
  });
  for (uint32_t i : order_) writeRecord(records_[i]);
}

Algo::Result* RNASplitReadsAtJunction::Engine::finish() {
  // An engine without a part writer still returns a result, so its step counts reach merge. The
  // caller receives ownership.
  auto result = std::make_unique<Result>("", nullptr);
  if (partWriter) closeReadPart(*partWriter, *result);
  result->readsPerStep = readsPerStep_;
  result->splicesPerStep = splicesPerStep_;
  return result.release();
}

namespace {
TemplateAlgoBuilder<RNASplitReadsAtJunction> rnaSplitBuilder("RNASplitReadsAtJunction",
                                                             "RNASplitReadsAtJunction");
}  // namespace
