#include "algo/metrics/coverage_metrics.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <stdexcept>
#include <string_view>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/output/side_outputs.h"
#include "algo/parts/text_part_sink.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/parse.h"
#include "base/profile.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/reference/refseq.h"

namespace {

// Reads excluded from counting: unmapped, secondary, failing quality
// checks, duplicates.
constexpr uint32_t kExcludedFlags = 0x704;
// Reference bases fetched on each side of a window.
constexpr uint32_t kRefMargin = 200;
// Reference bases read at once for the windows of a shard.
constexpr uint32_t kRefBlock = 65536;
// Room for one "\t<average>" column of the per-locus file.
constexpr size_t kAverageWidth = 48;
// Per-locus lines on their way to the merge: a shard holds at most 1 MiB
// of them in memory (an interval of about 30 kb at one sample), all shards
// together 640 KiB per walker thread up to 5 MiB, in chunks small enough
// that a shard's last one wastes little; the rest goes through part files.
// More would save more part files on runs of many short intervals, at a
// cost in peak memory.
constexpr size_t kLineChunkBytes = size_t{1} << 14;
constexpr int32_t kLineChunksPerThread = 40;
constexpr int32_t kLineChunks = 320;
constexpr int32_t kLineChunksPerShard = 64;


// Writes v in decimal at w and returns the end; at most 20 characters.
// Straight into place (no copy through a library call: a line has several).
char* putInt(char* w, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    *w++ = '-';
    u = 0 - u;
  }
  int digits = 1;
  for (uint64_t t = u; t >= 10; t /= 10) ++digits;
  char* end = w + digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  return end;
}

// Adds 1 to eight consecutive counters as two four-lane adds: the compiler
// leaves the plain loop as eight separate increments in memory.
inline void addOneToEight(int32_t* at) {
  typedef int32_t Lanes __attribute__((vector_size(16)));
  Lanes lo, hi;
  std::memcpy(&lo, at, sizeof lo);
  std::memcpy(&hi, at + 4, sizeof hi);
  lo += 1;
  hi += 1;
  std::memcpy(at, &lo, sizeof lo);
  std::memcpy(at + 4, &hi, sizeof hi);
}

// Copies n bytes in whole 16-byte blocks: up to 15 bytes past n are read
// at `from` and written at `to`, so both must have that much room beyond.
// A few fixed-size moves beat a call for a short run of variable length.
constexpr size_t kCopySlack = 16;
inline char* copyBlocks(char* to, const char* from, size_t n) {
  for (size_t k = 0; k < n; k += kCopySlack) std::memcpy(to + k, from + k, kCopySlack);
  return to + n;
}

// "00" to "99", two characters each.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Writes v in decimal at w and returns the end: two digits per step, from
// the last, without a loop of divisions by ten.
inline char* putPosition(char* w, uint64_t v) {
  int digits = 1;
  for (uint64_t bound = 10; digits < 20 && v >= bound; bound *= 10) ++digits;
  char* const end = w + digits;
  char* at = end;
  while (v >= 100) {
    at -= 2;
    std::memcpy(at, &kDigitPairs[2 * (v % 100)], 2);
    v /= 100;
  }
  if (v >= 10) {
    std::memcpy(at - 2, &kDigitPairs[2 * v], 2);
  } else {
    at[-1] = static_cast<char>('0' + v);
  }
  return end;
}

// Adds one to the decimal number in [first, end) and returns its end, one
// further when every digit was 9; there must be room for that digit.
inline char* countUp(char* first, char* end) {
  for (char* d = end; d != first;) {
    --d;
    if (*d != '9') {
      ++*d;
      return end;
    }
    *d = '0';
  }
  *first = '1';
  *end = '0';
  return end + 1;
}

// Whether every one of the n bytes at q is below 128.
inline bool allBelow128(const uint8_t* q, int32_t n) {
  uint64_t any = 0;
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, q + i, sizeof word);
    any |= word;
  }
  for (; i < n; ++i) any |= q[i];
  return (any & 0x8080808080808080ull) == 0;
}

bool isACGT(char c) {
  switch (c) {
    case 'A': case 'C': case 'G': case 'T': case 'a': case 'c': case 'g': case 't': return true;
    default: return false;
  }
}

}  // namespace

// ------------------------------------------------------------ the algo

CoverageMetrics::CoverageMetrics(AlgoContext* context, int32_t argc, char** argv)
    : Algo(context, argv[0]) {
  modes = 1u << kModeTraversal;
  AlgoOptions options(*this);
  options.usage("-i input.bam -r reference.fasta", "[algo_options] depth");
  // -1, the default, takes every read; a quality is at most 255.
  options.integer("min_map_qual", &minMapQual, -1, -1, 255).help("Minimum mapping quality (default: -1)");
  options.integer("max_map_qual", &maxMapQual, 2147483647, 0)
      .help("Maximum mapping quality (default: 2147483647)");
  options.integer("min_base_qual", &minBaseQual, -1, -1, 255).help("Minimum base quality (default: -1)");
  options.integer("max_base_qual", &maxBaseQual, 127, 0).help("Maximum base quality (default: 127)");
  options.integer("count_type", &countType, 0, 0, 2)
      .help("Count type for overlapping reads (default: 0)");
  options
      .custom("gene_list", 1,
              [this](const char* value) {
                geneTable = std::make_unique<RefSeqTable>();
                if (!geneTable->load(value))
                  throw std::invalid_argument(name + ": failed to load " + value);
                // A list without a gene (comments only, or nothing through
                // a stream) would report no gene, as if none were covered.
                if (geneTable->genesById.empty())
                  throw std::invalid_argument(name + ": failed to load " + value + ": it holds no gene");
              })
      .inputFile(InputRead::streams)
      .help("Gene list file");
  options.flag("overlapping_transcript_count_multiple", &overlappingTranscriptCountMultiple).hidden();
  options.flag("print_base_counts", &printBaseCounts).help("Print base counts to per-locus output");
  options.flag("omit_base_output", &omitBaseOutput).help("Skip output at each base");
  options.flag("omit_locus_stat", &omitLocusStat).help("Skip statistics per locus");
  options.flag("omit_interval_stat", &omitIntervalStat).help("Skip statistics per interval");
  options.flag("omit_sample_stat", &omitSampleStat).help("Skip statistics per sample");
  options.flag("include_ref_N", &includeRefN).help("Include sites with reference set to N");
  options.flag("ignore_del_sites", &ignoreDelSites).help("Ignore sites in deletions");
  options.flag("include_del", &includeDel).help("Include deletions. Also add deletion counts");
  options.custom("partition", 1, [this](const char* value) { parsePartition(value); })
      .showsValues([this] {
        std::vector<std::string> names;
        for (int32_t mask : partitions) names.push_back(partitionName(mask));
        return names;
      })
      .repeats()
      .help("Partition: readgroup or comma separated combination of\nsample, platform, library, "
            "center\n(default: sample)");
  options.integers("cov_thresh", &covThresholds, 0).help("Percent coverage threshold in statistics");
  options.integer("histogram_low", &bins.low, 1).help("Histogram lowest depth (default: 1)");
  options.integer("histogram_high", &bins.high, 500).help("Histogram highest depth (default: 500)");
  options.integer("histogram_bin_count", &bins.binCount, 499)
      .help("Histogram bin count for depth (default: 499)");
  options.choice("histogram_scale", &bins.logScale, {"linear", "log"}, false, "unknown histogram_scale ")
      .help("Histogram bin value scale: log or linear (default: log)");
  if (!options.parse(argc, argv)) return;
  const std::string binsProblem =
      checkHistogramOptions(bins.low, bins.high, bins.binCount, bins.logScale);
  if (!binsProblem.empty()) throw std::invalid_argument(name + ": " + binsProblem);
  bins.build();

  outputPath_ = options.output();
  if (!context->reference)
    throw std::invalid_argument(name + (context->cache ? ": missing reference"
                                                       : ": missing reference and bam input"));
  if (!context->cache) throw std::invalid_argument(name + ": missing bam input");
  if (covThresholds.empty()) covThresholds.push_back(15);
  if (partitions.empty()) partitions.insert(1);

  buildAttributes();
  buildGenes();
  output_.declare(this, outputPath_, {});
  // The reports the options leave in: only those need a place.
  std::vector<std::pair<int32_t, const char*>> reports;
  std::vector<std::string> reportPaths;
  for (int32_t mask : partitions)
    for (const char* suffix :
         {"summary", "statistics", "cumulative_coverage_counts", "cumulative_coverage_proportions",
          "interval_summary", "interval_statistics", "gene_summary"}) {
      const std::string_view s = suffix;
      if (s == "gene_summary" && !geneTable) continue;
      if ((s == "summary" || s == "statistics") && omitSampleStat) continue;
      if (s.starts_with("cumulative_") && omitLocusStat) continue;
      if (s.starts_with("interval_") && omitIntervalStat) continue;
      reports.emplace_back(mask, suffix);
      reportPaths.push_back(reportPath(mask, suffix));
    }
  const SideOutputPlace place = placeSideOutputs(
      name, outputPath_, reportPaths,
      "give the output a file name (the reports are written beside it), /dev/null to make none of them, or leave "
      "them out (--omit_sample_stat, --omit_locus_stat, --omit_interval_stat; the gene summary comes with "
      "--gene_list)");
  reportsNowhere_ = place == SideOutputPlace::nowhere;
  if (reportsNowhere_) return;
  for (const auto& [mask, suffix] : reports)
    reports_[{mask, suffix}] = std::make_unique<MetricsReport>(name, reportPath(mask, suffix));
}

CoverageMetrics::~CoverageMetrics() = default;

void CoverageMetrics::parsePartition(const char* value) {
  const std::string text = value;
  std::vector<std::string> pieces;
  size_t at = 0;
  for (size_t comma; (comma = text.find(',', at)) != std::string::npos; at = comma + 1)
    pieces.push_back(text.substr(at, comma - at));
  if (at < text.size()) pieces.push_back(text.substr(at));
  int32_t mask = 0;
  for (const std::string& piece : pieces) {
    int32_t k = 0;
    while (k < kAttrCount && piece != kAttributeWords[k]) ++k;
    if (k == kAttrCount) throw std::invalid_argument(name + ": unknown partition " + text);
    mask |= 1 << k;
  }
  if ((mask & (1 << kAttrReadGroup)) && mask != (1 << kAttrReadGroup))
    throw std::invalid_argument(name + ": unsupported partition " + text +
                                ", readdgroup cannot combine with the others");
  partitions.insert(mask);
}

void CoverageMetrics::buildAttributes() {
  const std::vector<ReadGroup>& groups = context->cache->header().readGroups;
  std::map<std::string, int32_t> index[kAttrCount];
  readGroupKeys.assign(groups.size(), ReadGroupKey{});
  for (const ReadGroup& rg : groups) {
    const char* values[kAttrCount] = {rg.sample, rg.id, rg.library, rg.platform, rg.center};
    ReadGroupKey key;
    for (int32_t k = 0; k < kAttrCount; ++k) {
      if (!values[k]) continue;
      auto [it, added] = index[k].emplace(values[k], static_cast<int32_t>(index[k].size()));
      if (added) attributeNames[k].push_back(values[k]);
      key.values[k] = it->second;
    }
    readGroupKeys[rg.index] = key;
  }
  // Groups are represented by the first read group, in index order, with
  // their combination of values.
  for (int32_t mask : partitions) {
    PartitionTable table;
    table.mask = mask;
    std::map<GroupKey, int32_t, GroupKeyLess> seen;
    for (const ReadGroupKey& key : readGroupKeys) seen.emplace(GroupKey{&key, mask}, 0);
    for (auto& [group, position] : seen) {
      position = static_cast<int32_t>(table.groups.size());
      table.groups.push_back(group);
    }
    for (const ReadGroupKey& key : readGroupKeys)
      table.groupOfReadGroup.push_back(seen.at(GroupKey{&key, mask}));
    partitionTables.push_back(std::move(table));
  }
}

void CoverageMetrics::buildGenes() {
  if (!geneTable) return;
  genes.resize(geneTable->genesById.size() + 1);
  genes[0].name = "UNKNOWN";
  for (size_t i = 0; i < geneTable->genesById.size(); ++i)
    genes[i + 1].name = geneTable->genesById[i]->name;
  for (GeneCoverage& gene : genes)
    for (const PartitionTable& table : partitionTables)
      for (const GroupKey& group : table.groups) gene.stats.groups[table.mask][group];
}

std::string CoverageMetrics::locusHeader() const {
  std::string header = "Locus\tTotal_Depth";
  for (const PartitionTable& table : partitionTables)
    header += "\t" + partitionName(table.mask) + "_Average_Depth";
  for (const PartitionTable& table : partitionTables)
    for (const GroupKey& group : table.groups) {
      const std::string g = groupName(group);
      header += "\t" + g + "_Depth";
      if (printBaseCounts) header += "\t" + g + "_base_counts";
    }
  return header + "\n";
}

void CoverageMetrics::init() {
  Algo::init();
  if (!omitBaseOutput) {
    // One walker per pool thread.
    const size_t threads = context->pool ? std::max<size_t>(context->pool->thread_count(), 1) : 1;
    const int32_t chunks =
        static_cast<int32_t>(std::min<size_t>(kLineChunks, threads * kLineChunksPerThread));
    linePool_ = std::make_shared<TextChunkPool>(kLineChunkBytes, chunks);
  }
  output_.open(std::make_unique<TextPartSinkOf<Result>>(name, omitBaseOutput ? "" : locusHeader()));
}

Algo::Engine* CoverageMetrics::newEngine(EngineContext* context, int32_t) {
  return new Engine(context, this);
}

void CoverageMetrics::merge(const Shard& shard, Algo::Result* result) {
  PROFILE_SCOPE(timer, "CoverageMetrics::merge");
  if (!result) return;
  auto* r = static_cast<Result*>(result);
  CoverageStats stats = std::move(r->stats);
  output_.merge(result);  // appends the part and frees the result

  TraversalInterval interval;
  if (shard.range) {
    interval = *shard.range;
  } else {
    interval.contig = shard.contig;
    interval.begin = shard.begin;
    interval.end = shard.end;
  }
  if (!haveInterval_) {
    haveInterval_ = true;
    currentContig_ = interval.contig ? interval.contig : "";
    currentInterval_ = interval;
    currentInterval_.contig = interval.contig ? currentContig_.c_str() : nullptr;
  }
  const bool same = interval.begin == currentInterval_.begin &&
                    interval.end == currentInterval_.end &&
                    (interval.contig == nullptr) == (currentInterval_.contig == nullptr) &&
                    (!interval.contig || currentContig_ == interval.contig);
  if (same) {
    current_.add(stats);
    return;
  }
  total.add(current_);
  finishInterval(currentInterval_, current_);
  current_ = std::move(stats);
  currentContig_ = interval.contig ? interval.contig : "";
  currentInterval_ = interval;
  currentInterval_.contig = interval.contig ? currentContig_.c_str() : nullptr;
}

MetricsReport& CoverageMetrics::report(int32_t mask, const char* suffix) {
  auto it = reports_.find({mask, suffix});
  if (it == reports_.end())
    throw std::logic_error(name + ": no report " + reportPath(mask, suffix));
  written_.insert(it->second.get());
  return *it->second;
}

void CoverageMetrics::done() {
  if (haveInterval_) {
    total.add(current_);
    finishInterval(currentInterval_, current_);
    current_.clear();
    haveInterval_ = false;
  }
  if (!reportsNowhere_) {
    writeSummary();
    writeStatistics();
    writeCumulativeCoverage();
    writeIntervalStatistics();
    writeGeneSummary();
  }
  output_.finish();
  for (auto& [key, r] : reports_)
    if (written_.count(r.get())) r->commit();
}

// ------------------------------------------------------------ the engine

struct CoverageMetrics::Engine::Block {
  int32_t refBegin = 0;
  int32_t refEnd = 0;
  int32_t readBegin = 0;
  int32_t kind = 0;
  bool valid = false;
};

CoverageMetrics::Engine::Engine(EngineContext* context, CoverageMetrics* algo)
    : Algo::Engine(context, algo), cov_(algo) {
  int32_t base = 0;
  for (const PartitionTable& table : cov_->partitionTables) {
    groupBase_.push_back(base);
    base += static_cast<int32_t>(table.groups.size());
  }
  groupCounts_.assign(static_cast<size_t>(base) * kLocusCounters, 0);
  readGroups_ = cov_->readGroupKeys.size();
  for (int32_t q = 0; q < 256; ++q)
    qualPass_[q] = q >= cov_->minBaseQual && q <= cov_->maxBaseQual;
  groupCounters_ = cov_->printBaseCounts ? kLocusCounters : 1;
  singleGroups_ = true;
  for (const PartitionTable& table : cov_->partitionTables)
    singleGroups_ = singleGroups_ && table.groups.size() == 1;
  if (singleGroups_ && !cov_->printBaseCounts && !cov_->omitBaseOutput) buildSingleGroupTails();
  highBitFails_ = true;
  for (int32_t q = 0; q < 256; ++q) highBitFails_ = highBitFails_ && qualPass_[q] == (q < 128);
  usesSteps_ = highBitFails_ && !cov_->printBaseCounts;
}

CoverageMetrics::Engine::~Engine() = default;

void CoverageMetrics::Engine::begin() {
  Algo::Engine::begin();
  loci_ = 0;
  depthSum_ = 0;
  groupStats_.clear();
  rankStats_.clear();
  for (const PartitionTable& table : cov_->partitionTables) {
    groupStats_.emplace_back(table.groups.size());
    rankStats_.emplace_back(cov_->omitLocusStat ? 0 : table.groups.size());
  }
  locusPrefix_ = context->shard.contig ? context->shard.contig : "";
  locusPrefix_ += ':';
  locusPrefixLen_ = locusPrefix_.size();
  locusPrefix_.append(kCopySlack, '\0');
  locusText_.assign(locusPrefixLen_ + 21 + kCopySlack, '\0');
  std::memcpy(locusText_.data(), locusPrefix_.data(), locusPrefixLen_);
  singleBins_.assign(cov_->bins.edges.size(), 0);
  singleLoci_ = 0;
  singleDepthSum_ = 0;
  // The longest line: position and total (int64), each partition's
  // average, each group's int32 depth and base counts.
  size_t groups = 0;
  for (const PartitionTable& table : cov_->partitionTables) groups += table.groups.size();
  maxLine_ = locusPrefixLen_ + 2 * 21 + 1 + cov_->partitionTables.size() * kAverageWidth +
             groups * (12 + (cov_->printBaseCounts ? 1 + 5 * 14 + 13 : 0)) + 1;
  writesLines_ = !cov_->omitBaseOutput;
  if (!writesLines_) return;
  lines_.begin(cov_->linePool_, kLineChunksPerShard, algo->name,
               [this] { return cov_->output_.partPath(*this, 0); });
}

bool CoverageMetrics::Engine::mapqPasses(const Read& read) const {
  return read.mapq >= cov_->minMapQual && read.mapq <= cov_->maxMapQual;
}

bool CoverageMetrics::Engine::clip(const Read& read, uint32_t& start, uint32_t& end) const {
  int64_t s = std::max<int64_t>(windowBegin_, read.pos);
  int64_t e = std::min<int64_t>(countedEnd_, read.end);
  // Bases read past the other end of a short fragment are adapter.
  const int64_t isize = read.insertSize;
  const uint16_t f = read.flag;
  if (isize <= 100 && isize != 0 && (f & 0x1) && !(f & 0x4) && !(f & 0x8) &&
      ((f & 0x10) != 0) != ((f & 0x20) != 0)) {
    if (f & 0x10) {
      if (read.end > int64_t{read.matePos} + 1) s = std::max<int64_t>(s, read.matePos);
    } else if (read.pos <= int64_t{read.matePos} + isize) {
      e = std::min<int64_t>(e, read.pos + (isize < 0 ? -isize : isize));
    }
  }
  if (s >= e) return false;
  start = static_cast<uint32_t>(s);
  end = static_cast<uint32_t>(e);
  return true;
}

void CoverageMetrics::Engine::countBlock(Read& read, int32_t kind, int32_t from, int32_t to,
                                         int32_t refBegin, int32_t readBegin) {
  if (!mapqPasses(read) || from >= to) return;
  const size_t span = countedEnd_ - windowBegin_;
  int32_t* row = counts_.data() + static_cast<size_t>(read.readGroup->index) * kLocusCounters * span +
                 (from - windowBegin_);
  const int32_t n = to - from;
  if (kind == 4) {
    if (cov_->ignoreDelSites) return;
    // Only base counts print the deletion counter (and only then is its
    // row cleared).
    if (cov_->printBaseCounts) {
      int32_t* del = row + kDeletion * span;
      for (int32_t i = 0; i < n; ++i) ++del[i];
    }
    if (cov_->includeDel)
      for (int32_t i = 0; i < n; ++i) ++row[i];
    return;
  }
  const int64_t first = int64_t{readBegin} + (from - refBegin);
  const std::span<const uint8_t> qualSpan = read.qualsAt(first, first + n);
  // A read stored without bases has no base and no quality to pass the
  // filter: like a base whose quality is missing, it adds to no depth.
  if (qualSpan.size() != static_cast<size_t>(n)) return;
  const uint8_t* quals = qualSpan.data();
  if (!cov_->printBaseCounts) {
    // The base counters are only ever printed: skip decoding the bases.
    if (usesSteps_ && allBelow128(quals, n)) {
      int32_t* steps = steps_.data() + static_cast<size_t>(read.readGroup->index) * (span + 1);
      ++steps[from - windowBegin_];
      --steps[to - windowBegin_];
      return;
    }
    int32_t i = 0;
    if (highBitFails_) {
      // Eight qualities at a time: all of them pass when no byte has its
      // high bit set, and eight plain adds are cheaper than eight lookups.
      for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, quals + i, sizeof word);
        if (word & 0x8080808080808080ull) {
          for (int32_t k = i; k < i + 8; ++k) row[k] += qualPass_[quals[k]];
        } else {
          addOneToEight(row + i);
        }
      }
    }
    for (; i < n; ++i) row[i] += qualPass_[quals[i]];
    return;
  }
  const char* bases = read.basesAt(first, first + n).data();
  for (int32_t i = 0; i < n; ++i) {
    if (!qualPass_[quals[i]]) continue;
    ++row[(kBaseA + coverageBaseIndex(static_cast<uint8_t>(bases[i]))) * span + i];
    ++row[i];
  }
}

void CoverageMetrics::Engine::countReads(const std::vector<Read*>& reads) {
  for (Read* read : reads) {
    if (!mapqPasses(*read)) continue;
    uint32_t start, end;
    if (!clip(*read, start, end)) continue;
    ReadBlockIter it;
    read->initBlocks(it, start, end, 1 | 4);
    while (read->nextBlock(it))
      countBlock(*read, it.kind, it.refBegin, it.refEnd, it.refBegin, it.readBegin);
  }
}

void CoverageMetrics::Engine::countOverlap(Read& a, const Block& ba, Read& b, const Block& bb,
                                           int32_t from, int32_t to) {
  const bool passA = mapqPasses(a), passB = mapqPasses(b);
  if (!passA && !passB) return;
  const int64_t firstA = int64_t{ba.readBegin} + (from - ba.refBegin);
  const int64_t firstB = int64_t{bb.readBegin} + (from - bb.refBegin);
  const std::span<const char> spanA = a.basesAt(firstA, firstA + (to - from));
  const std::span<const char> spanB = b.basesAt(firstB, firstB + (to - from));
  if (spanA.empty() || spanB.empty()) {
    // A mate stored without bases shows nothing to compare: the other
    // counts alone.
    if (!spanA.empty()) countBlock(a, ba.kind, from, to, ba.refBegin, ba.readBegin);
    if (!spanB.empty()) countBlock(b, bb.kind, from, to, bb.refBegin, bb.readBegin);
    return;
  }
  const char* basesA = spanA.data();
  const char* basesB = spanB.data();
  const uint8_t* qualsA = a.qualsAt(firstA, firstA + (to - from)).data();
  const uint8_t* qualsB = b.qualsAt(firstB, firstB + (to - from)).data();
  const size_t span = countedEnd_ - windowBegin_;
  for (int32_t p = from; p < to; ++p) {
    const int32_t i = p - from;
    if (basesA[i] != basesB[i]) continue;
    Read* counted = nullptr;
    if (passA && qualPass_[qualsA[i]]) counted = &a;
    else if (passB && qualPass_[qualsB[i]]) counted = &b;
    if (!counted) continue;
    int32_t* row = counts_.data() +
                   static_cast<size_t>(counted->readGroup->index) * kLocusCounters * span +
                   (p - windowBegin_);
    if (cov_->printBaseCounts)
      ++row[(kBaseA + coverageBaseIndex(static_cast<uint8_t>(basesA[i]))) * span];
    ++row[0];
  }
}

void CoverageMetrics::Engine::countPairs(const std::vector<Read*>& pairs) {
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    Read& a = *pairs[i];
    Read& b = *pairs[i + 1];
    uint32_t sa = 0, ea = 0, sb = 0, eb = 0;
    const bool hasA = clip(a, sa, ea), hasB = clip(b, sb, eb);
    ReadBlockIter ia, ib;
    if (hasA) a.initBlocks(ia, sa, ea, 1 | 4);
    if (hasB) b.initBlocks(ib, sb, eb, 1 | 4);
    Block ba, bb;
    auto next = [](Read& r, ReadBlockIter& it, bool has, Block& blk) {
      blk.valid = has && r.nextBlock(it);
      if (blk.valid) {
        blk.refBegin = it.refBegin;
        blk.refEnd = it.refEnd;
        blk.readBegin = it.readBegin;
        blk.kind = it.kind;
      }
    };
    auto alone = [this](Read& r, const Block& blk, int32_t to) {
      countBlock(r, blk.kind, blk.refBegin, to, blk.refBegin, blk.readBegin);
    };
    next(a, ia, hasA, ba);
    next(b, ib, hasB, bb);
    while (ba.valid || bb.valid) {
      if (!bb.valid || (ba.valid && ba.kind == 4)) {
        alone(a, ba, ba.refEnd);
        next(a, ia, hasA, ba);
        continue;
      }
      if (!ba.valid || bb.kind == 4) {
        alone(b, bb, bb.refEnd);
        next(b, ib, hasB, bb);
        continue;
      }
      if (ba.refEnd <= bb.refBegin) {
        alone(a, ba, ba.refEnd);
        next(a, ia, hasA, ba);
        continue;
      }
      if (bb.refEnd <= ba.refBegin) {
        alone(b, bb, bb.refEnd);
        next(b, ib, hasB, bb);
        continue;
      }
      const int32_t o1 = std::max(ba.refBegin, bb.refBegin);
      const int32_t o2 = std::min(ba.refEnd, bb.refEnd);
      alone(a, ba, o1);
      alone(b, bb, o1);
      if (cov_->countType == 1 || a.pos == b.pos) {
        // Counted once, by the first mate unless only the second has bases.
        if (a.hasBases() || !b.hasBases())
          countBlock(a, ba.kind, o1, o2, ba.refBegin, ba.readBegin);
        else
          countBlock(b, bb.kind, o1, o2, bb.refBegin, bb.readBegin);
      } else {
        countOverlap(a, ba, b, bb, o1, o2);
      }
      ba.readBegin += o2 - ba.refBegin;
      ba.refBegin = o2;
      bb.readBegin += o2 - bb.refBegin;
      bb.refBegin = o2;
      if (ba.refEnd == o2) next(a, ia, hasA, ba);
      if (bb.refEnd == o2) next(b, ib, hasB, bb);
    }
  }
}

void CoverageMetrics::Engine::process(uint32_t b, uint32_t e) {
  span_begin = e;
  windowBegin_ = b;
  if (e <= b) return;
  // The steps are timed back to back, one clock reading between two, from
  // the walker's last reading to the one the walker's next step starts
  // from.
  static profile_counter* const fetchRefCounter = profile_get("fetch_ref");
  static profile_counter* const fetchCounter = profile_get("fetch");
  static profile_counter* const overlapsCounter = profile_get("find_overlaps");
  static profile_counter* const docCounter = profile_get("doc");
  profile_timer timer(fetchRefCounter, profile_resume);
  const uint32_t refEnd = fetchReference(b, e);
  if (refEnd == 0) return;
  countedEnd_ = std::min(e, refEnd);
  if (countedEnd_ <= b) return;

  timer.next(fetchCounter);
  reads_.clear();
  context->cache->fetch(b, countedEnd_, kExcludedFlags, reads_);

  timer.next(overlapsCounter);
  if (cov_->countType != 0) {
    splitOverlappingPairs(reads_, singles_, pairs_, pairTable_);
  } else {
    pairs_.clear();
  }

  timer.next(docCounter);
  // Only the rows a locus reads are cleared (and written): the depth, and
  // the base and deletion rows when base counts are printed.
  counts_.resize(readGroups_ * kLocusCounters * (countedEnd_ - b));
  {
    const size_t span = countedEnd_ - b;
    const bool allRows = cov_->printBaseCounts;
    for (size_t rg = 0; rg < readGroups_; ++rg) {
      int32_t* first = counts_.data() + rg * kLocusCounters * span;
      std::fill(first, first + (allRows ? kLocusCounters : 1) * span, 0);
    }
  }
  if (usesSteps_) steps_.assign(readGroups_ * (countedEnd_ - b + 1), 0);
  countReads(cov_->countType != 0 ? singles_ : reads_);
  countPairs(pairs_);
  if (usesSteps_) {
    const size_t span = countedEnd_ - b;
    for (size_t rg = 0; rg < readGroups_; ++rg) {
      const int32_t* steps = steps_.data() + rg * (span + 1);
      int32_t* row = counts_.data() + rg * kLocusCounters * span;
      int32_t depth = 0;
      for (size_t i = 0; i < span; ++i) {
        depth += steps[i];
        row[i] += depth;
      }
    }
  }
  if (singleGroups_ && !cov_->printBaseCounts) {
    countSingleGroupLoci();
  } else {
    for (uint32_t p = b; p < countedEnd_; ++p) countLocus(p);
  }
  timer.stop_and_hand_on();
}

uint32_t CoverageMetrics::Engine::fetchReference(uint32_t b, uint32_t e) {
  const uint32_t want = b >= kRefMargin ? b - kRefMargin : 0;
  const uint32_t wantEnd = e > UINT32_MAX - kRefMargin ? UINT32_MAX : e + kRefMargin;
  // Contig names are borrowed from the run's contig list: one pointer per
  // contig.
  const char* contig = context->shard.contig;
  if (contig != refContig_ || want < refStart_ || wantEnd > refAskedEnd_) {
    // One read serves the shard's next windows too: a window's stretch is
    // about 1.4 kb, and a read per window a system call each. It ends at
    // kRefBlock bases, and never past what the shard's last window asks
    // for, so it reads no byte the windows would not.
    const uint32_t shardEnd = context->shard.end;
    const uint32_t lastEnd =
        shardEnd > UINT32_MAX - kRefMargin ? UINT32_MAX : shardEnd + kRefMargin;
    const uint32_t blockEnd = want > UINT32_MAX - kRefBlock ? UINT32_MAX : want + kRefBlock;
    uint32_t askEnd = std::max(wantEnd, std::min(blockEnd, lastEnd));
    refContig_ = nullptr;
    ref_.resize(askEnd - want);
    int n = context->reference->fetch(contig, want, askEnd, ref_.data());
    if (n < 0 && askEnd > wantEnd) {
      // The window's own stretch may still be readable: the run fails at
      // the window that cannot be read, as with a read per window.
      askEnd = wantEnd;
      n = context->reference->fetch(contig, want, askEnd, ref_.data());
    }
    if (n < 0)
      throw ComponentError(ErrorKind::input, algo->name,
                           algo->name + ": cannot fetch reference of " + contig + ":" +
                               std::to_string(uint64_t{b} + 1) + "-" + std::to_string(e));
    refContig_ = contig;
    refStart_ = want;
    refAskedEnd_ = askEnd;
    refFetched_ = static_cast<uint32_t>(n);
  }
  // The held bases end where the contig does or at refAskedEnd_, which is
  // not before wantEnd: clipped to wantEnd they are what a read of the
  // window's stretch alone returns.
  const uint64_t heldEnd = uint64_t{refStart_} + refFetched_;
  return heldEnd > want ? static_cast<uint32_t>(std::min<uint64_t>(wantEnd, heldEnd)) : 0;
}

void CoverageMetrics::Engine::countLocus(uint32_t p) {
  const char refBase = ref_[p - refStart_];
  if (!cov_->includeRefN && !isACGT(refBase)) return;
  const size_t span = countedEnd_ - windowBegin_;
  const int32_t* at = counts_.data() + (p - windowBegin_);
  const size_t rgStride = kLocusCounters * span;
  int64_t total = 0;
  for (size_t rg = 0; rg < readGroups_; ++rg) total += at[rg * rgStride];
  ++loci_;
  depthSum_ += total;

  const int32_t counters = groupCounters_;
  std::fill(groupCounts_.begin(), groupCounts_.end(), 0);
  const auto& tables = cov_->partitionTables;
  for (size_t t = 0; t < tables.size(); ++t)
    for (size_t rg = 0; rg < readGroups_; ++rg) {
      const int32_t* src = at + rg * rgStride;
      int32_t* dst = &groupCounts_[(groupBase_[t] + tables[t].groupOfReadGroup[rg]) * kLocusCounters];
      for (int32_t k = 0; k < counters; ++k) dst[k] += src[k * span];
    }

  if (writesLines_) {
    // Written in place: the line is at most maxLine_ characters.
    char* w = lines_.room(maxLine_);
    std::memcpy(w, locusPrefix_.data(), locusPrefixLen_);
    w = putInt(w + locusPrefixLen_, int64_t{p} + 1);
    *w++ = '\t';
    w = putInt(w, total);
    for (const PartitionTable& table : tables) {
      const size_t n = table.groups.size();
      if (n == 1) {
        *w++ = '\t';
        w = putInt(w, total);
        std::memcpy(w, ".00", 3);
        w += 3;
      } else {
        *w++ = '\t';
        if (n) {
          w = putAverageDepth(w, total, static_cast<int64_t>(n));
        } else {
          std::memcpy(w, "0.00", 4);
          w += 4;
        }
      }
    }
    static const char kLetters[] = "ACGTN";
    for (size_t t = 0; t < tables.size(); ++t)
      for (size_t g = 0; g < tables[t].groups.size(); ++g) {
        const int32_t* c = &groupCounts_[(groupBase_[t] + g) * kLocusCounters];
        *w++ = '\t';
        w = putInt(w, c[kDepth]);
        if (!cov_->printBaseCounts) continue;
        *w++ = '\t';
        for (int k = 0; k < 5; ++k) {
          *w++ = kLetters[k];
          *w++ = ':';
          w = putInt(w, c[kBaseA + k]);
          *w++ = ' ';
        }
        if (cov_->includeDel) {
          *w++ = 'D';
          *w++ = ':';
          w = putInt(w, c[kDeletion]);
        }
      }
    *w++ = '\n';
    lines_.wrote(w);
  }

  for (size_t t = 0; t < tables.size(); ++t) {
    const size_t n = tables[t].groups.size();
    const int32_t* first = &groupCounts_[groupBase_[t] * kLocusCounters];
    for (size_t g = 0; g < n; ++g) groupStats_[t][g].add(first[g * kLocusCounters], &cov_->bins);
    if (cov_->omitLocusStat) continue;
    if (n == 1) {
      rankStats_[t][0].add(first[0], &cov_->bins);
      continue;
    }
    depths_.clear();
    for (size_t g = 0; g < n; ++g) depths_.push_back(first[g * kLocusCounters]);
    std::sort(depths_.begin(), depths_.end());
    for (size_t k = 0; k < n; ++k) rankStats_[t][k].add(depths_[n - 1 - k], &cov_->bins);
  }
}

void CoverageMetrics::Engine::countSingleGroupLoci() {
  const size_t span = countedEnd_ - windowBegin_;
  const size_t rgStride = kLocusCounters * span;
  const char* ref = ref_.data() + (windowBegin_ - refStart_);
  const HistogramBins* bins = &cov_->bins;
  const bool includeRefN = cov_->includeRefN;
  int64_t* const binCounts = singleBins_.data();
  int64_t loci = 0, depthSum = 0, groupDepthSum = 0;
  // The locus text of the window's first locus, then counted up.
  char* const digits = locusText_.data() + locusPrefixLen_;
  char* digitsEnd = writesLines_ ? putPosition(digits, uint64_t{windowBegin_} + 1) : digits;
  for (size_t i = 0; i < span; ++i) {
    if (includeRefN || isACGT(ref[i])) {
      const int32_t* at = counts_.data() + i;
      int64_t total = 0;
      for (size_t rg = 0; rg < readGroups_; ++rg) total += at[rg * rgStride];
      ++loci;
      depthSum += total;
      if (writesLines_) writeSingleGroupLine(static_cast<size_t>(digitsEnd - locusText_.data()), total);
      const int32_t depth = static_cast<int32_t>(total);
      ++binCounts[bins->binOf(depth)];
      groupDepthSum += depth;
    }
    if (writesLines_) digitsEnd = countUp(digits, digitsEnd);
  }
  loci_ += loci;
  depthSum_ += depthSum;
  singleLoci_ += loci;
  singleDepthSum_ += groupDepthSum;
}

void CoverageMetrics::Engine::foldSingleGroupStats() {
  if (!singleLoci_) return;
  const HistogramBins* bins = &cov_->bins;
  auto fold = [&](DepthHistogram& h) {
    if (h.counts.empty()) h.bind(bins);
    for (size_t k = 0; k < singleBins_.size(); ++k) h.counts[k] += singleBins_[k];
    h.n += singleLoci_;
  };
  for (size_t t = 0; t < groupStats_.size(); ++t) {
    fold(groupStats_[t][0]);
    groupStats_[t][0].depthSum += singleDepthSum_;
    if (!cov_->omitLocusStat) fold(rankStats_[t][0]);
  }
  std::fill(singleBins_.begin(), singleBins_.end(), 0);
  singleLoci_ = 0;
  singleDepthSum_ = 0;
}

namespace {

// The part of a single-group line after its locus: "\t<total>", each
// partition's "\t<total>.00" average and each one group's "\t<total>",
// then the line's end.
char* putSingleGroupTail(char* w, int64_t total, size_t tables) {
  *w++ = '\t';
  char* const digits = w;
  w = putInt(w, total);
  const size_t width = static_cast<size_t>(w - digits);
  for (size_t t = 0; t < tables; ++t) {
    *w++ = '\t';
    std::memcpy(w, digits, width);
    std::memcpy(w + width, ".00", 3);
    w += width + 3;
  }
  for (size_t t = 0; t < tables; ++t) {
    *w++ = '\t';
    std::memcpy(w, digits, width);
    w += width;
  }
  *w++ = '\n';
  return w;
}

}  // namespace

void CoverageMetrics::Engine::buildSingleGroupTails() {
  const size_t tables = cov_->partitionTables.size();
  tailAt_.assign(kCachedTails + 1, 0);
  tails_.assign(kCopySlack, '\0');
  // Past a few partitions a line is long enough for the formatting to
  // matter less than the table's size.
  if (tables > 8) return;
  char line[64 + 32 * 8];
  for (int32_t d = 0; d < kCachedTails; ++d) {
    const char* end = putSingleGroupTail(line, d, tables);
    tails_.insert(tails_.end() - kCopySlack, static_cast<const char*>(line), end);
    tailAt_[d + 1] = static_cast<uint32_t>(tails_.size() - kCopySlack);
  }
}

void CoverageMetrics::Engine::writeSingleGroupLine(size_t locusLen, int64_t total) {
  // countLocus's line when every partition has one group and no base
  // counts are printed: each average is the total with ".00", each group's
  // depth the total. The rest of the line after the position depends only
  // on the total, so it is copied, not formatted.
  char* w = lines_.room(maxLine_ + kCopySlack);
  w = copyBlocks(w, locusText_.data(), locusLen);
  if (total >= 0 && total < kCachedTails && tailAt_[total + 1]) {
    const uint32_t from = tailAt_[total], to = tailAt_[total + 1];
    w = copyBlocks(w, tails_.data() + from, to - from);
  } else {
    w = putSingleGroupTail(w, total, cov_->partitionTables.size());
  }
  lines_.wrote(w);
}

Algo::Result* CoverageMetrics::Engine::finish() {
  auto result = std::make_unique<Result>();
  foldSingleGroupStats();
  if (writesLines_) {
    writesLines_ = false;
    lines_.finish(result->held, result->partPath);
  }
  CoverageStats& stats = result->stats;
  stats.loci = loci_;
  stats.depthSum = depthSum_;
  if (loci_ > 0) {
    const auto& tables = cov_->partitionTables;
    for (size_t t = 0; t < tables.size(); ++t) {
      GroupMap& groups = stats.groups[tables[t].mask];
      for (size_t g = 0; g < tables[t].groups.size(); ++g)
        groups.emplace(tables[t].groups[g], std::move(groupStats_[t][g]));
      if (!cov_->omitLocusStat) stats.ranks[tables[t].mask] = std::move(rankStats_[t]);
    }
  }
  groupStats_.clear();
  rankStats_.clear();
  return result.release();
}

namespace {
TemplateAlgoBuilder<CoverageMetrics> coverageMetricsBuilder("CoverageMetrics", "Metrics");
}  // namespace
