/*
 * Drives target-based realignment one shard at a time. The constructor checks options and inputs
 * and opens the known-site files, and each engine works on its own copies of them. In an engine,
 * begin() widens the shard and resets the state, then successive process() calls scan for targets,
 * hand finished reads to the fixer and clean the targets that can no longer grow. The calls share
 * pending_, scanFrontier_, lastEmitted_ and span_begin, so windows must come in ascending order
 * after begin(). The window that ends at the shard's end also covers the padding and flushes the
 * fixer.
 */
#include "algo/preprocess/realign/realigner.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/output/run_declarations.h"
#include "algo/preprocess/realign/consensus.h"
#include "base/env_tunables.h"
#include "base/error_format.h"
#include "base/message.h"
#include "base/parse.h"
#include "base/profile.h"
#include "base/text_split.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/reference/interval_list.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_contig_check.h"

namespace {

// Reads the targets' reads need beyond the shard on both sides.
constexpr uint32_t kReadPadding = 3500;
// Reads that the target creation leaves out: unmapped, secondary, QC
// failed, duplicate, mate on another contig, MAPQ 255 and MAPQ 0.
constexpr uint32_t kTargetReadMask = 0xD0704;

// The match is exact and case-sensitive, and a read group without a platform counts as ordinary.
bool isSpecialPlatform(const char* platform) {
  return platform && (std::strcmp(platform, "454") == 0 || std::strcmp(platform, "LS454") == 0 ||
                      std::strcmp(platform, "IONTORRENT") == 0);
}

// The end the read cache places a read by: a read without reference bases
// covers its start.
uint32_t readEnd(const Read* r) { return static_cast<uint32_t>(r->end == r->pos ? r->pos + 1 : r->end); }

}  // namespace

Realigner::Realigner(AlgoContext* context, int32_t argc, char** argv)
    : ReadWriterAlgo(context, argv[0]) {
  setCommandLine(argc, argv);
  std::string intervalListPath;
  AlgoOptions options(*this);
  options.usage("-i input.bam -r reference.fasta", "[algo_options] output.bam");
  options
      .custom("known_sites", 1,
              [this](const char* value) {
                knownSitesPaths.push_back(value);
                std::string faults;
                if (!checkVcfContigs(this->context->reference, value, false, faults))
                  throw std::invalid_argument(name + ": Contigs in vcf " + value +
                                              " are not compatible with reference");
              })
      .inputFile(InputRead::seeks)
      .anyOrder()
      .letter('k')
      .repeats()
      .help("VCF file of known indel");
  // Strict: a text that is no number must not turn the search serial (0
  // does, on purpose).
  options.integer("chunk_size", &chunkSize, 10000, 0)
      .fault(AlgoOptions::RangeFault::overflowInvalid).hidden();
  addWriterOptions(options);
  options.text("interval_list", &intervalListPath).inputFile(InputRead::streams).help("Interval list to create realign targets");
  // A false return ends the set-up here, before the inputs are checked or any known-site file is
  // opened.
  if (!options.parse(argc, argv)) return;
  checkOptions();
  const char* output = options.output();
  if (!context->reference)
    throw std::invalid_argument(name + (context->cache ? ": missing reference"
                                                       : ": missing reference and bam input"));
  if (!context->cache) throw std::invalid_argument(name + ": missing bam input");
  outputPath = output;
  modes |= 1u << kModeShardedTraversal;

  if (!intervalListPath.empty()) {
    IntervalList list;
    if (!list.load(intervalListPath.c_str()))
      throw std::runtime_error(name + ": Failed to load interval list " + intervalListPath);
    // Merging comes before the map is built, because TargetFinder expects each contig's intervals
    // sorted and merged.
    list.merge();
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    context->reference->getContigs(contigs, index);
    if (!list.checkContigs(contigs, 0))
      throw std::runtime_error(name + ": the contig lists in target list and reference file are not matched");
    hasIntervalList = true;
    list.toIntervalMap(intervalMap);
  }
  // These caches serve as prototypes: newEngine's engines copy them and advance only the copies.
  for (const std::string& path : knownSitesPaths) {
    knownSites_.push_back(std::make_unique<VCFCache>(path.c_str()));
  }
  // A set debug level also lifts the ban on context intervals, since the refusal sits in the else
  // branch.
  if (const char* level = startup_env_tunables().dbglevel.get()) {
    int32_t value = 0;
    parse_whole_int(level, &value);
    setRealignDebugLevel(value);
  } else if (context->intervals) {
    throw std::invalid_argument(name + ": interval is not supported");
  }
  // Starts true and is cleared by the first ordinary read group, so a header without read groups
  // leaves allReadsSpecial true and someReadsSpecial false.
  allReadsSpecial = true;
  someReadsSpecial = false;
  for (const ReadGroup& rg : context->cache->header().readGroups) {
    if (isSpecialPlatform(rg.platform))
      someReadsSpecial = true;
    else
      allReadsSpecial = false;
  }
  declareOutput();
}

Realigner::~Realigner() = default;

Algo::Engine* Realigner::newEngine(EngineContext* context, int32_t) {
  return new Engine(context, this);
}

// ------------------------------------------------------------ the engine

Realigner::Engine::Engine(EngineContext* context, Realigner* algo)
    : ReadWriterAlgo::Engine(context, algo),
      ra_(algo),
      fixer_([this](const BamRecord& r, const RecordOrigin& origin) { writeRecord(r, origin); }, 3000,
             200, 150000) {
  // Each engine needs its own copies, because begin() and process() move the caches along that
  // engine's shard.
  for (const auto& reader : algo->knownSites_) known_.push_back(std::make_unique<VCFCache>(*reader));
}

Realigner::Engine::~Engine() = default;

bool Realigner::Engine::specialPlatform(const Read* read) const {
  return read->readGroup && isSpecialPlatform(read->readGroup->platform);
}

// Everything carried between windows is cleared before the early return, so the shard of reads
// without coordinates starts with no targets and no window left from the previous shard.
void Realigner::Engine::begin() {
  ReadWriterAlgo::Engine::begin();
  const Shard& shard = context->shard;
  pending_.clear();
  window_.clear();
  next_ = 0;
  lastEmitted_ = nullptr;
  if (std::strcmp(shard.contig, kNoCoorContig) == 0) return;
  // The padding is clamped at the contig start: a shard beginning at 10000 reads from 6500, one
  // beginning at 2000 reads from 0.
  span_begin = shard.begin > kReadPadding ? shard.begin - kReadPadding : 0;
  // The sum is made in 64 bits, so a shard end near the 32-bit limit can't wrap before it is cut
  // to the contig length.
  const uint64_t end = uint64_t{shard.end} + kReadPadding;
  span_end = static_cast<uint32_t>(std::min<uint64_t>(end, context->contig ? context->contig->length : end));
  widenedBegin_ = span_begin;
  widenedEnd_ = span_end;
  scanFrontier_ = span_begin;
  for (auto& reader : known_) reader->setContig(shard.contig);
  fixer_.trace = (realignDebugLevel() & 0x20) ? message_stream() : nullptr;
  fixer_.reset(shard.contig, shard.begin, shard.end, span_begin);
  const std::vector<Interval>* intervals = nullptr;
  // A contig missing from the map leaves the pointer null while the restriction stays on, which
  // means no intervals here rather than no limit.
  if (ra_->hasIntervalList) {
    auto it = ra_->intervalMap.find(shard.contig);
    if (it != ra_->intervalMap.end()) intervals = &it->second;
  }
  finder_.beginShard(shard.contig, ra_->hasIntervalList, intervals, shard.begin, shard.end);
}

// The fixer receives a copy of the record, so the cached read need not outlive the window for the
// fixer's sake. lastEmitted_ still points into the cache, and process() holds span_begin back to
// keep that read there.
void Realigner::Engine::emit(Read* read) {
  lastEmitted_ = read;
  BamRecordPtr record = copyReadRecord(*read);
  if (realignDebugLevel() & 0x01) {
    print_message("emit ");
    printReadLine(message_stream(), *record, true);
    print_message("\n");
  }
  fixer_.addRead(std::make_unique<BufferedRead>(std::move(record), false, originOf(*read)), true);
}

// Stops at the first read that ends beyond the limit, even if later ones end earlier, which keeps
// the hand-over in coordinate order. With limit 500 and ends 480, 520, 490, only the first read
// goes out.
void Realigner::Engine::emitUpTo(uint32_t limit) {
  while (next_ < window_.size() && static_cast<uint32_t>(window_[next_]->end) <= limit)
    emit(window_[next_++]);
}

void Realigner::Engine::process(uint32_t windowBegin, uint32_t windowEnd) {
  static profile_counter* const advanceCounter = profile_get("vcfadvance");
  static profile_counter* const targetCounter = profile_get("execCreateTarget");
  static profile_counter* const fetchCounter = profile_get("readfetch");
  static profile_counter* const alignCounter = profile_get("execTargetAlign");
  const Shard& shard = context->shard;
  // The last window of the shard is stretched to take in the right padding, and e == widenedEnd_
  // is the end-of-shard test further down.
  const uint32_t e = windowEnd == shard.end ? widenedEnd_ : windowEnd;
  {
    profile_timer timer(advanceCounter);
    for (auto& reader : known_) reader->advance(span_begin, e);
  }
  uint32_t s = span_begin;
  if (lastEmitted_) s = std::max(s, static_cast<uint32_t>(lastEmitted_->pos));
  {
    profile_timer timer(targetCounter);
    const int32_t from = static_cast<int32_t>(scanFrontier_), to = static_cast<int32_t>(e);
    const bool scanning = finder_.wantsScan(from, to);
    // One walk of the cache serves the target scan and the window: a fetch
    // walks the cache from its start, which lags behind the window.
    fetched_.clear();
    // The fetch starts at the lower of the two needs, so both uses below filter it again by their
    // own start, scanFrontier_ or s.
    const uint32_t first = scanning ? std::min(scanFrontier_, s) : s;
    if ((scanning || e > s) && e > first) context->cache->fetch(first, e, 0, fetched_);
    if (scanning) {
      std::vector<const VCFLine*> lines;
      for (auto& reader : known_) reader->fetch(scanFrontier_, e, lines);
      scanReads_.clear();
      // Bits in the cache's keep mask are taken out of the filter, so reads kept on that ground
      // also count for targets.
      const uint32_t mask = kTargetReadMask & ~context->cache->keepMask();
      for (Read* r : fetched_)
        if (readEnd(r) > scanFrontier_ && !(r->flagWord() & mask)) scanReads_.push_back(r);
      finder_.scan(from, to, lines, scanReads_, pending_);
    }
    // The frontier moves on even when nothing was scanned, so the next window starts its scan at e
    // and no locus is marked twice.
    scanFrontier_ = std::max(scanFrontier_, e);
  }
  if (realignDebugLevel() & 0x40)
    print_message("s = %d e = %d s_ = %d \n", windowBegin, e, s);
  {
    profile_timer timer(fetchCounter);
    window_.clear();
    if (e > s)
      for (Read* r : fetched_)
        if (readEnd(r) > s) window_.push_back(r);
    // Reads that begin before the widened shard start only reach into it:
    // the shard before owns them, and the fixer, which starts there, would
    // refuse them.
    next_ = 0;
    while (next_ < window_.size() && static_cast<uint32_t>(window_[next_]->pos) < widenedBegin_) ++next_;
    // Reads up to the last one handed on were dealt with in earlier windows.
    if (lastEmitted_) {
      // The search compares pointers, so it relies on the last emitted read still being in the
      // cache at the same address.
      auto at = std::find(window_.begin(), window_.end(), lastEmitted_);
      if (at != window_.end()) next_ = static_cast<size_t>(at - window_.begin()) + 1;
    }
  }
  profile_timer timer(alignCounter);
  // Without targets, reads that end by e can go out, while those reaching past it wait for the
  // next window, whose scan may find a target under them.
  if (pending_.empty()) {
    emitUpTo(e);
  } else {
    // The last target is held apart, since the next scan may still merge events into it. The
    // earlier ones are worked off in order, each after the reads that end at or before its start.
    TargetEvent last = std::move(pending_.back());
    pending_.pop_back();
    for (const TargetEvent& t : pending_) {
      emitUpTo(static_cast<uint32_t>(t.start()));
      cleanTarget(t);
    }
    pending_.clear();
    emitUpTo(static_cast<uint32_t>(last.start()));
    // It is cleaned now if the shard is done or the window reaches the furthest end seen. With
    // furthest 10450 it waits at e = 10000 and is cleaned at e = 10500.
    if (e == widenedEnd_ || last.furthest <= 0 || static_cast<int64_t>(e) >= last.furthest)
      cleanTarget(last);
    else
      pending_.push_back(std::move(last));
  }
  // No later window exists for this shard, so the limit is lifted and the fixer gives up what it
  // still holds.
  if (e == widenedEnd_) {
    emitUpTo(UINT32_MAX);
    fixer_.flushAtShardEnd();
  }
  // Finds the lowest position the next window needs. With e = 20000, a pending target starting at
  // 19800 and the last emitted read at 19650, low becomes 19650.
  uint32_t low = e;
  if (!pending_.empty() && pending_.front().start() > 0) low = static_cast<uint32_t>(pending_.front().start());
  // The cache keeps the reads from the last one handed on: the fixer holds
  // copies of the earlier ones, so they need not stay cached (every window
  // fetch walks the cache from its start).
  if (lastEmitted_)
    low = std::min(low, static_cast<uint32_t>(lastEmitted_->pos));
  else
    low = std::min(low, fixer_.watermark);
  // The start never moves back, even if low falls behind it.
  span_begin = std::max(span_begin, low);
}

namespace {
TemplateAlgoBuilder<Realigner> realignerBuilder("Realigner", "Realigner");
}  // namespace
