/*
 * Measures how evenly reads fall over reference windows of differing GC content and reports it per
 * accumulation level. The constructor turns the options into a level list that the metrics borrow,
 * so entry i of that list and of a metric's counters always describe the same level. For each
 * batch, an engine fetches reference text, classifies windows with a sliding count that carries
 * over between batches, and then attributes reads to those classes. Metrics only accumulate
 * integers until finish derives the ratios, so merging has to come first. At the end, done writes
 * the summary and the detail report and only then commits either.
 */
#include "algo/metrics/gc_bias.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "algo/algo_builder.h"
#include "algo/metrics/metric_table.h"
#include "algo/options.h"
#include "base/error.h"
#include "base/profile.h"
#include "readdata/align/input_header.h"
#include "readdata/align/record_flags.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/reference/region.h"

const char* const kGCBiasLevelNames[4] = {"ALL_READS", "SAMPLE", "LIBRARY", "READ_GROUP"};

namespace {

constexpr char kUnknown[] = "unknown";

// The value a read group gives a level; "unknown" when absent.
std::string levelValue(const std::string& level, const ReadGroup* rg) {
  // Platform unit takes precedence over id for the read-group level. Building the levels and
  // matching reads both go through this function, so the fallback to "unknown" has to stay common
  // to both.
  const char* v = nullptr;
  if (rg) {
    if (level == "SAMPLE") v = rg->sample;
    else if (level == "LIBRARY") v = rg->library;
    else v = rg->platformUnit ? rg->platformUnit : rg->id;
  }
  return v ? v : kUnknown;
}

const char* levelTitle(const std::string& name) {
  if (name == "SAMPLE") return "Sample";
  if (name == "LIBRARY") return "Library";
  if (name == "READ_GROUP") return "Read Group";
  return "All Reads";
}

// The level's name, READS_USED and the SAMPLE/LIBRARY/READ_GROUP columns
// after the values between them.
void levelColumns(const GCBiasLevel& level, MetricRow& head, MetricRow& tail) {
  head.text(levelTitle(level.name)).text(level.unique ? "UNIQUE" : "ALL");
  // The value lands only in the column of its own level. A SAMPLE level with value S1 gives S1 and
  // two empty cells, and ALL_READS gives three empty cells.
  for (const char* column : {"SAMPLE", "LIBRARY", "READ_GROUP"})
    tail.text(level.name == column ? level.value : "");
}

bool isGc(char b) { return b == 'C' || b == 'G'; }

}  // namespace

std::vector<GCBiasLevel> buildGCBiasLevels(const std::set<std::string>& names,
                                           bool alsoIgnoreDuplicates,
                                           const std::vector<ReadGroup>& readGroups) {
  // All names are checked before any level is built. Empty names are tolerated because splitting
  // the option text at commas can produce them.
  for (const std::string& n : names) {
    if (n.empty()) continue;
    if (std::find(std::begin(kGCBiasLevelNames), std::end(kGCBiasLevelNames), n) ==
        std::end(kGCBiasLevelNames))
      throw std::invalid_argument("GCBias: unknown accumulation level " + n +
                                  ", possible values {ALL_READS, SAMPLE, LIBRARY, READ_GROUP}");
  }
  std::vector<GCBiasLevel> levels;
  // With alsoIgnoreDuplicates, each value yields two neighbouring entries, first with all reads
  // and then without duplicates.
  auto add = [&](const std::string& name, const std::string& value) {
    levels.push_back({name, false, value});
    if (alsoIgnoreDuplicates) levels.push_back({name, true, value});
  };
  if (names.count("ALL_READS")) add("ALL_READS", "All Reads");
  for (const char* name : {"SAMPLE", "LIBRARY", "READ_GROUP"}) {
    if (!names.count(name)) continue;
    // Several read groups may share a value. Samples S1, S1, S2 give levels S1 and S2, in order of
    // first appearance; a second S1 entry would count the same reads twice over in the report.
    std::set<std::string> seen;
    for (const ReadGroup& rg : readGroups) {
      std::string value = levelValue(name, &rg);
      if (seen.insert(value).second) add(name, value);
    }
  }
  return levels;
}

bool gcLevelTakes(const GCBiasLevel& level, const Read& read) {
  if (level.name == "ALL_READS") return true;
  // A read without a read group compares as "unknown", so it is taken here only if some header
  // read group also lacked the value and thereby created that level.
  return levelValue(level.name, read.readGroup) == level.value;
}

// ------------------------------------------------------------ counts

void GCBiasCounts::finish() {
  // Filled rows mark the work as done; without this check a second call would append every row
  // again. Counts added after the rows exist no longer reach the results.
  if (!rows.empty()) return;
  int64_t W = 0, R = 0;
  for (int k = 0; k < kClasses; ++k) {
    // Totals run over all classes, including those without windows that get no row below.
    W += windows[k];
    R += readStarts[k];
  }
  // Average read starts per window, the yardstick for all normalized values. If W is 0, no class
  // passes the window checks below and the value goes unused.
  const double mean = static_cast<double>(R) / static_cast<double>(W);
  for (int k = 0; k < kClasses; ++k) {
    if (windows[k] <= 0) continue;
    GCBiasDetailRow row{k, windows[k], readStarts[k], 0, 0, 0};
    // Phred scale of the error rate: 5 errors in 1000 bases is 0.005, which gives 23.01 and is
    // stored as 23. A class without errors keeps 0, since its logarithm would be infinite.
    if (errors[k] > 0) {
      const double rate =
          std::max(static_cast<double>(errors[k]) / static_cast<double>(bases[k]), 1e-20);
      row.meanBaseQuality = static_cast<int32_t>(std::round(-10.0 * std::log10(rate)));
    }
    // With 1000 windows and 500 read starts overall the mean is 0.5. A class with 40 windows and
    // 30 starts has 0.75 per window, so coverage 1.5, and an error bar of sqrt(30) / 40 / 0.5,
    // about 0.27.
    const double perWindow = static_cast<double>(readStarts[k]) / static_cast<double>(windows[k]);
    row.normalizedCoverage = perWindow / mean;
    row.errorBarWidth = std::sqrt(static_cast<double>(readStarts[k])) /
                        static_cast<double>(windows[k]) / mean;
    rows.push_back(row);
  }
  atDropout = gcDropout = 0;
  for (const GCBiasDetailRow& row : rows) {
    // Percentage points by which the class's share of windows exceeds its share of reads: 10% of
    // the windows but 6% of the reads adds 4. Classes with a surplus of reads do not offset this.
    const double d = (static_cast<double>(row.windows) / static_cast<double>(W) -
                      static_cast<double>(row.readStarts) / static_cast<double>(R)) *
                     100;
    if (d > 0) {
      // Class 50 belongs to both sides, so its deficit enters both dropouts.
      if (row.gc <= 50) atDropout += d;
      if (row.gc >= 50) gcDropout += d;
    }
  }
  // Both ends of each range are inclusive; together they cover classes 0 to 100 without gap or
  // overlap.
  static const int kBins[5][2] = {{0, 19}, {20, 39}, {40, 59}, {60, 79}, {80, 100}};
  for (int b = 0; b < 5; ++b) {
    int64_t w = 0, r = 0;
    for (int k = kBins[b][0]; k <= kBins[b][1]; ++k) {
      if (windows[k] <= 0) continue;
      w += windows[k];
      r += readStarts[k];
    }
    // The bin pools its counts before dividing, so classes with many windows weigh more than they
    // would in an average of the per-class coverages.
    gcNc[b] = w == 0 ? 0 : static_cast<double>(r) / (static_cast<double>(w) * mean);
  }
}

// ------------------------------------------------------------ the metric

GCBiasMetric::GCBiasMetric(const GCBiasParams* p) : params(p), levels(p->levels->size()) {}

void GCBiasMetric::handleRead(BAMRead&, const std::string&, uint32_t) {
  throw std::runtime_error("Not support handleRead in GCBiasMetric");
}

void GCBiasMetric::merge(const ReadMetrics& other) {
  // The reference cast throws std::bad_cast for another metric type. Levels are paired by index,
  // which needs both metrics to be built from the same level list. Only raw counts are added,
  // never rows or ratios, so merge before calling finish.
  const auto& o = dynamic_cast<const GCBiasMetric&>(other);
  for (size_t i = 0; i < levels.size() && i < o.levels.size(); ++i) {
    GCBiasCounts& a = levels[i];
    const GCBiasCounts& b = o.levels[i];
    a.totalClusters += b.totalClusters;
    a.alignedReads += b.alignedReads;
    for (int k = 0; k < GCBiasCounts::kClasses; ++k) {
      a.windows[k] += b.windows[k];
      a.readStarts[k] += b.readStarts[k];
      a.bases[k] += b.bases[k];
      a.errors[k] += b.errors[k];
    }
  }
}

// Replacing the whole accumulators also drops the rows, which lets finish compute again.
void GCBiasMetric::reset() { levels.assign(params->levels->size(), GCBiasCounts{}); }

void GCBiasMetric::finish() {
  for (GCBiasCounts& c : levels) c.finish();
}

void GCBiasMetric::titles(std::vector<std::string>& out) const {
  out = {metricHeader({"ACCUMULATION_LEVEL", "READS_USED", "GC", "WINDOWS", "READ_STARTS",
                       "MEAN_BASE_QUALITY", "NORMALIZED_COVERAGE", "ERROR_BAR_WIDTH", "SAMPLE",
                       "LIBRARY", "READ_GROUP"})};
}

void GCBiasMetric::lines(std::vector<std::vector<std::string>>& out) const {
  out.assign(1, {});
  for (size_t i = 0; i < levels.size(); ++i) {
    for (const GCBiasDetailRow& r : levels[i].rows) {
      MetricRow row, tail;
      levelColumns((*params->levels)[i], row, tail);
      // The order of cells here must follow titles, with the level's three value columns appended
      // last.
      row.count(r.gc).count(r.windows).count(r.readStarts).count(r.meanBaseQuality);
      row.real(r.normalizedCoverage).real(r.errorBarWidth);
      out[0].push_back(row.str() + tail.str());
    }
  }
}

void GCBiasMetric::summaryTitles(std::vector<std::string>& out) const {
  out = {metricHeader({"ACCUMULATION_LEVEL", "READS_USED", "WINDOW_SIZE", "TOTAL_CLUSTERS",
                       "ALIGNED_READS", "AT_DROPOUT", "GC_DROPOUT", "GC_NC_0_19", "GC_NC_20_39",
                       "GC_NC_40_59", "GC_NC_60_79", "GC_NC_80_100", "SAMPLE", "LIBRARY",
                       "READ_GROUP"})};
}

void GCBiasMetric::summaryLines(std::vector<std::string>& out) const {
  out.clear();
  for (size_t i = 0; i < levels.size(); ++i) {
    const GCBiasCounts& c = levels[i];
    MetricRow row, tail;
    levelColumns((*params->levels)[i], row, tail);
    // Unlike the detail table, each level gets a line here even if it has no windows. The cell
    // order must follow summaryTitles.
    row.count(params->windowSize).count(c.totalClusters).count(c.alignedReads);
    row.real(c.atDropout).real(c.gcDropout);
    for (double v : c.gcNc) row.real(v);
    out.push_back(row.str() + tail.str());
  }
}

void GCBiasMetric::addWindow(int g) {
  // Windows belong to the reference rather than to a sample, so every level receives the same
  // window counts.
  for (GCBiasCounts& c : levels) ++c.windows[g];
}

void GCBiasMetric::countRead(const Read& read, int g, const std::string& ref, uint32_t refStart) {
  const uint16_t flag = read.flag;
  int errors = -1;  // counted once, for the first level that needs it
  for (size_t i = 0; i < levels.size(); ++i) {
    const GCBiasLevel& level = (*params->levels)[i];
    if (!gcLevelTakes(level, read)) continue;
    // Skipped reads do not even count as clusters: duplicates in the unique levels, and reads of
    // length 0 in all of them.
    if ((level.unique && (flag & kBamFlagDuplicate)) || read.length == 0) continue;
    GCBiasCounts& c = levels[i];
    // A pair counts as one cluster through its first read, an unpaired read through itself. This
    // precedes the unmapped check, so unmapped reads count as clusters but not as aligned reads.
    if (!(flag & kBamFlagPaired) || (flag & kBamFlagRead1)) ++c.totalClusters;
    if (flag & kBamFlagUnmapped) continue;
    ++c.alignedReads;
    // An aligned read without a window class stays in alignedReads but adds nothing to the
    // per-class counts.
    if (g < 0) continue;
    if (errors < 0) errors = countMismatchesWithInsDel(read, ref, refStart);
    ++c.readStarts[g];
    c.bases[g] += read.length;
    c.errors[g] += errors;
  }
}

std::unique_ptr<ReadMetrics> GCBiasMetricMetricBuilder::create() const {
  // The metric keeps a pointer to the builder's own copy of the parameters, so the builder must
  // outlive the metrics it creates.
  return std::make_unique<GCBiasMetric>(&params_);
}

// ------------------------------------------------------------ windows and reads

int computeWindowGc(const std::string& text, uint32_t refStart, uint32_t start, uint32_t end,
                    GCWindowState& s) {
  if (s.needReset) {
    s.needReset = false;
    // Full count of the window, needed for the first window and after a jump; later calls adjust
    // these counts by one base at each end.
    s.nCount = s.gcCount = 0;
    for (uint32_t p = start; p < end; ++p) {
      const char b = text[p - refStart];
      if (isGc(b)) ++s.gcCount;
      else if (b == 'N') ++s.nCount;
    }
  } else {
    const char in = text[end - 1 - refStart];
    if (isGc(in)) ++s.gcCount;
    else if (in == 'N') ++s.nCount;
    // The base leaving is the first one of the previous window. It was saved because the current
    // text may start after it, when a new batch has replaced the text.
    if (isGc(s.leavingBase)) --s.gcCount;
    else if (s.leavingBase == 'N') --s.nCount;
  }
  // Must follow the subtraction above and precede the return for N, so that the slide stays
  // correct across windows without a class.
  s.leavingBase = text[start - refStart];
  if (s.nCount > 4) return -1;
  // Integer division truncates. For 100-base windows the class equals the GC count, and N bases
  // still count in the length, so 40 GC and 3 N give 40.
  return std::min<int>(s.gcCount * 100 / static_cast<int>(end - start), 100);
}

int countMismatchesWithInsDel(const Read& read, const std::string& ref, uint32_t refStart) {
  const std::span<const char> bases = read.allBases();
  const int32_t L = static_cast<int32_t>(bases.size());
  if (L <= 0) return 0;
  // Summed in 64 bits so that a text ending near the 32-bit limit does not wrap. The end of the
  // walk is then clipped to the text, which keeps the reference lookups below from running past
  // it.
  const uint64_t textEnd = uint64_t{refStart} + ref.size();
  const uint32_t winEnd =
      static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint32_t>(read.end), textEnd));
  int count = 0;
  ReadBlockIter it;
  read.initBlocks(it, static_cast<uint32_t>(read.pos), winEnd, 1 | 2 | 4);
  while (read.nextBlock(it)) {
    if (it.kind == 2) {
      // Insertions and deletions count per base, not per event: an insertion of 3, a deletion of 2
      // and one mismatch give 6.
      count += it.readEnd - it.readBegin;
    } else if (it.kind == 4) {
      count += it.refEnd - it.refBegin;
    } else {
      for (int32_t k = 0; k < it.refEnd - it.refBegin; ++k) {
        const int32_t offset = it.readBegin + k;
        if (offset >= L) break;  // a CIGAR longer than the stored bases
        const int b = std::toupper(static_cast<unsigned char>(bases[offset]));
        const int r = std::toupper(static_cast<unsigned char>(ref[it.refBegin + k - refStart]));
        if (b != r) ++count;
      }
    }
  }
  return count;
}

// ------------------------------------------------------------ the algo

GCBias::GCBias(AlgoContext* context, int32_t argc, char** argv)
    : ReadMetricsAlgo(context, argv[0]) {
  GCBiasParams params;
  std::set<std::string> levelNames = {"ALL_READS"};
  std::string summaryPath;
  AlgoOptions options(*this);
  options.text("summary", &summaryPath).help("GCBias summary metrics file");
  options
      .custom("accum_level", 1,
              [&](const char* text) {
                // The option replaces the default ALL_READS rather than adding to it.
                levelNames.clear();
                const std::string value = text;
                for (size_t at = 0;;) {
                  const size_t comma = value.find(',', at);
                  // "SAMPLE,LIBRARY" is cut at the comma into two names; the last piece runs to
                  // the end of the text. The set removes repeats.
                  levelNames.insert(
                      value.substr(at, comma == std::string::npos ? comma : comma - at));
                  if (comma == std::string::npos) break;
                  at = comma + 1;
                }
              })
      .showsValues([&] { return std::vector<std::string>(levelNames.begin(), levelNames.end()); })
      .help("accumulation levels, possible values\n{ALL_READS, SAMPLE,LIBRARY, READ_GROUP}");
  options.flag("also_ignore_duplicates", &params.alsoIgnoreDuplicates)
      .help("output metrics when only unique reads are used");
  // Returning here leaves summary_ null, which is why done tests it before use.
  if (!parseOptions(options, "--summary gc_summary.txt gc_metrics.txt", argc, argv)) return;
  openReport(options);
  if (summaryPath.empty()) throw std::invalid_argument(name + ": missing option --summary");
  levels_ = buildGCBiasLevels(levelNames, params.alsoIgnoreDuplicates,
                              context->cache->header().readGroups);
  summary_ = std::make_unique<MetricsReport>(name, summaryPath);
  summary_->create();
  // Metrics size their counters from this list and index it later, so levels_ must stay unchanged
  // and alive as long as they do.
  params.levels = &levels_;
  addFactory(std::make_unique<GCBiasMetricMetricBuilder>(params));
}

GCBias::~GCBias() = default;

Algo::Engine* GCBias::newEngine(EngineContext* context, int32_t) { return new Engine(context, this); }

void GCBias::done() {
  if (summary_ && !metrics.empty()) {
    auto& metric = dynamic_cast<GCBiasMetric&>(*metrics.front());
    // The ratios must exist before summaryLines reads them; metrics.front() holds the merged
    // counts at this point.
    metric.finish();
    std::vector<std::string> title, rows;
    metric.summaryTitles(title);
    metric.summaryLines(rows);
    summary_->addTable(title.front(), rows);
    summary_->write();
  }
  // Both reports are written before either moves into place: a detail
  // report that cannot be written must not leave a new summary behind.
  writeReport();
  if (summary_) summary_->commit();
  commitReport();
}

// ------------------------------------------------------------ the engine

GCBias::Engine::Engine(EngineContext* context, GCBias* algo) : ReadMetricsAlgo::Engine(context, algo) {}

void GCBias::Engine::begin() {
  if (context->mode != kModeHelp) ReadMetricsAlgo::Engine::begin();
  // Forgets the table and the sliding counts of earlier work, so that the next batch starts with a
  // full window count at its own first position.
  gcTableStart_ = 0;
  classifiedEnd_ = 0;
  windowState_ = GCWindowState{};
  firstBatch_ = true;
  gcByPosition_.clear();
}

int GCBias::Engine::gcAt(int64_t p) const {
  if (p >= gcTableStart_ && p < classifiedEnd_) return gcByPosition_[p - gcTableStart_];
  // Not classified by this batch (a read at the batch's end): count the
  // window when the fetched text holds it, so a read's class never depends
  // on how the reads were batched.
  const int64_t w = 100;
  if (p < textStart_ || p + w > int64_t{textStart_} + static_cast<int64_t>(text_.size())) return -1;
  // A fresh state forces a full count and leaves windowState_ alone; using the shared state here
  // would break the one-base slide of the next batch.
  GCWindowState fresh;
  return computeWindowGc(text_, textStart_, static_cast<uint32_t>(p), static_cast<uint32_t>(p + w),
                         fresh);
}

void GCBias::Engine::processReads(const std::vector<Read*>& reads, uint32_t lo, uint32_t end,
                                  uint32_t maxEnd) {
  // The cast is unchecked and relies on the constructor registering only the factory for this
  // metric type.
  auto& metric = static_cast<GCBiasMetric&>(*metrics.front());
  const int64_t w = metric.params->windowSize;
  const int64_t p0 = lo;
  // Starts one window early, stopping at 0, because a reverse read's window begins 100 bases
  // before its end and may lie ahead of lo.
  const int64_t fs = p0 < w ? 0 : p0 - w;
  const int64_t e = std::max(end, maxEnd);

  // The extra w bases let windows starting just before e fit. For lo 1000, end 1500 and maxEnd
  // 1600, fs is 900, e is 1600 and the text holds 800 bases, from 900 up to 1700.
  text_.assign(static_cast<size_t>(w + e - fs), '\0');
  textStart_ = static_cast<uint32_t>(fs);
  const char* contig = context->shard.contig;
  if (context->reference && contig && std::strcmp(contig, kNoCoorContig) != 0) {
    const int got = context->reference->fetch(contig, static_cast<uint32_t>(fs),
                                              static_cast<uint32_t>(e + w), text_.data());
    if (got < 0)
      throw ComponentError(ErrorKind::input, algo->name,
                           "cannot fetch ref in contig " + std::string(contig));
    // Near a contig's end fewer bases may arrive. Trimming the text makes L the true length, from
    // which the last window is derived.
    text_.resize(static_cast<size_t>(got));
  }
  const int64_t L = static_cast<int64_t>(text_.size());

  int64_t h;
  if (firstBatch_) {
    firstBatch_ = false;
    gcByPosition_.assign(static_cast<size_t>(e - fs), -1);
    h = fs;
  } else {
    // Classification resumes where the previous batch stopped, so overlapping batches do not count
    // a window twice.
    h = classifiedEnd_;
    if (h < fs) {  // the previous batch stopped at the contig's end
      h = fs;
      // The skipped stretch breaks the one-base advance, so the next window has to be counted in
      // full.
      windowState_.needReset = true;
    }
    // The previous batch may have classified beyond this batch's e, so the table must reach the
    // larger of both ends.
    std::vector<int32_t> table(static_cast<size_t>(std::max(e - fs, h - fs)), -1);
    // Carries over the classes that still lie in range, shifted to the new start; reads of this
    // batch may need them. Positions not copied stay at -1 until classified.
    for (int64_t p = std::max<int64_t>(fs, gcTableStart_); p < h; ++p)
      table[p - fs] = gcByPosition_[p - gcTableStart_];
    gcByPosition_ = std::move(table);
  }
  gcTableStart_ = static_cast<uint32_t>(fs);

  const int64_t shardBegin = context->shard.begin, shardEnd = context->shard.end;
  // Keeps every window inside the fetched text as well as below e.
  const int64_t stop = std::min(fs + L - w, e);
  for (; h < stop; ++h) {
    const int g = computeWindowGc(text_, textStart_, static_cast<uint32_t>(h),
                                  static_cast<uint32_t>(h + w), windowState_);
    gcByPosition_[h - fs] = g;
    // Windows outside the shard are classified only to serve reads, and counting them too would
    // repeat them for neighbouring shards. Position 0 is left out, matching the reads, which get
    // no class for p <= 0.
    if (g != -1 && shardBegin <= h && h < shardEnd && h != 0) metric.addWindow(g);
  }
  // Never moves backwards, so a batch with nothing new to classify keeps the earlier end.
  classifiedEnd_ = static_cast<uint32_t>(std::max<int64_t>(h, classifiedEnd_));

  static profile_counter* const counter = profile_get("gc_handle");
  profile_timer timer(counter);
  for (Read* read : reads) {
    const bool reverse = read->flag & kBamFlagReverse;
    // A forward read at pos 1000 uses the window starting at 1001; a reverse read ending at 1150
    // uses the one at 1050. The 64-bit arithmetic lets p go negative for a reverse read ending
    // within the first 100 bases, which then gets no class.
    const int64_t p = reverse ? int64_t{read->end} - w : int64_t{read->pos} + 1;
    const int g = (read->flag & kBamFlagUnmapped) || p <= 0 ? -1 : gcAt(p);
    // Reads without a class are passed on too, since they still count as clusters or aligned
    // reads.
    metric.countRead(*read, g, text_, textStart_);
  }
}

namespace {
TemplateAlgoBuilder<GCBias> gcBiasBuilder("GCBias", "Metrics");
}  // namespace
