/*
 * Marks duplicates, fixes mate fields or applies a list of read names while reads are copied to
 * the output shard by shard. The constructor settles the options and opens the score files, and
 * init opens the file for duplicate names. Each engine gathers counters, histograms and names of
 * its own; finish hands them over in a Result, and merge adds them to the algo's totals. The
 * report and metrics in done come from these totals, so done must follow the last merge. A --merge
 * run fills the counters from partial metrics files in the constructor instead.
 */
#include "algo/preprocess/dedup/dedup_algo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/output/output_file.h"
#include "algo/output/run_declarations.h"
#include "algo/parts/merge_parts.h"
#include "base/logging.h"
#include "base/message.h"
#include "base/profile.h"
#include "readdata/reads/mdb_name_set.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_name_filter.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

const Logger kLog("Dedup");

// The length is tested first, so that s.size() - n cannot wrap around for a string shorter than
// the suffix.
bool endsWith(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

// Leaves early in two cases: when parse returns false, and for a run without inputs, which has
// nothing left to set up once the partial metrics are loaded. Otherwise it goes on to build the
// library table, check the windows, open the inputs and declare the outputs.
Dedup::Dedup(AlgoContext* context, int32_t argc, char** argv) : ReadWriterAlgo(context, argv[0]) {
  setCommandLine(argc, argv);
  int32_t readAhead = 0, readBehind = 0;
  // Counts beyond 32 bits are no numbers here, rather than out of range.
  const auto strict = AlgoOptions::RangeFault::overflowInvalid;
  AlgoOptions options(*this);
  options.usage("-i input.bam", "--score_info score.txt[.gz] [algo_options] output.bam");
  addWriterOptions(options);
  options.integer("clip", &marker.clip, 1, 0).fault(strict).hidden();
  options.choice("fun", &function, {"dedup", "fixmate"}, false, "unknown function ").hidden();
  options.flag("merge", &mergeRun).hidden();
  options.text("metrics", &metricsPath).outputPath().help("Output dedup metrics file");
  options.integer("optical_dup_pix_dist", &pixelDistance, 100, 0)
      .fault(strict)
      .help("Optical duplicate distance (default: 100)");
  options.integer("pair_start_dist_thr", &marker.pairStartDistThr, 600, 0).fault(strict).hidden();
  options.integer("readahead", &readAhead, 0, 0).fault(strict).hidden();
  options.integer("readbehind", &readBehind, 0, 0).fault(strict).hidden();
  options.flag("optical_dup_histogram", &opticalHistogram).hidden();
  options.flag("rmdup", &rmdup).help("Remove duplicates");
  options.flag("fixmate", &fixmate).hidden();
  options.flag("fixisize", &fixisize).hidden();
  options.texts("score_info", &scoreInfoPaths)
      .inputFile(InputRead::streams)
      .anyOrder()
      .help("Input score info file, output from algo LocusCollector");
  options
      .custom("output_dup_read_name", 0,
              [this](const char*) {
                outputDupReadName = true;
                marker.nameOrder = 1;
              })
      .shows([this] { return std::string(outputDupReadName ? "true" : "false"); })
      .help("Output duplicated read name in output");
  // A text list of names is read once; an LMDB set (".db") by position. A
  // list without a name is what --output_dup_read_name writes when it
  // finds no duplicate.
  options.texts("dup_read_name", &nameFiles)
      .inputFile([](const std::string& path) {
        return path.size() >= 3 && path.compare(path.size() - 3, 3, ".db") == 0 ? InputRead::seeks
                                                                                 : InputRead::streams;
      })
      .emptyMeansNone()
      .anyOrder()
      .help("Input file for duplicated read name");
  options.settle([&] {
    // Adding 2 makes fixmate non-zero whether or not the flag was given too. A name list comes
    // after this and overrides the chosen function.
    if (function == 1) fixmate += 2;
    if (!nameFiles.empty()) function = 2;
    // Marking by scores reads windows of at least these sizes; 0 is "the
    // default", which a part records as the size in effect.
    if (function != 2) {
      // The defaults, 600 and 1200, just meet the checks further down for a pair_start_dist_thr of
      // 600: 600 is not below 600, and 1200 is not below 600 + 600. A given readahead of 800 makes
      // the default readbehind 1600.
      if (readAhead < 1) readAhead = 600;
      if (readBehind < 1) readBehind = 2 * readAhead;
    }
  });
  if (!options.parse(argc, argv)) return;
  checkOptions();
  outputPath = options.output(mergeRun);
  // The output operand names the list of names in this case, not a read file, so it moves to
  // dupNamePath and outputPath is left empty.
  if (outputDupReadName) {
    dupNamePath = outputPath;
    outputPath.clear();
  }
  modes |= (1u << kModeShardedTraversal) | (1u << kModeNonTraversal);

  if (context->mode == kModeNonTraversal) {
    if (!mergeRun) return;
    // Operands of a merge run are the metrics file to write, then the partial files, so at least
    // two are needed.
    metricsPath = options.operands().front();
    outputPath.clear();
    dupNamePath.clear();
    if (options.operands().size() < 2) throw std::invalid_argument("Dedup: no partial files for merge");
    std::vector<std::string> parts(options.operands().begin() + 1, options.operands().end());
    for (const std::string& part : parts) declareRunInput(part);
    // Counts are added up: a part twice, or two overlapping shards, would
    // count reads twice.
    std::vector<MergePart> stamps;
    for (const std::string& part : parts) stamps.push_back(readTextPartStamp(name, part));
    loadPartialMetrics(orderMergeParts(name, {metricsPath}, stamps, PartJoin::combined), counters, libraryNames);
    declareRunOutput(&metricsPath, name, metricsPath);
    return;
  }
  if (mergeRun)
    throw std::invalid_argument("Dedup: --merge must not have input reference or bam files");
  if (!context->cache) throw std::invalid_argument(name + ": missing bam input");

  // Libraries by LB, in read-group order; a group without LB is the
  // library with the empty name.
  std::map<std::string, int32_t> libraryIndex;
  // emplace leaves an existing entry alone, so read groups with LB A, B, A get the libraries 0, 1,
  // 0. Indexes skipped by the read groups map to library 0.
  for (const ReadGroup& rg : context->cache->header().readGroups) {
    std::string lb = rg.library ? rg.library : "";
    auto [it, fresh] = libraryIndex.emplace(lb, static_cast<int32_t>(libraryNames.size()));
    if (fresh) libraryNames.push_back(lb);
    if (rg.index >= static_cast<int32_t>(libraryOf.size())) libraryOf.resize(rg.index + 1, 0);
    libraryOf[rg.index] = it->second;
  }
  // Without read groups there is still one library, which gives the fallback index 0 of
  // Engine::libraryOf a counter to land in.
  if (libraryNames.empty()) libraryNames.push_back("");

  if (function == 2) {
    if (!scoreInfoPaths.empty())
      throw std::invalid_argument(name + ": --score_info and --dup_read_name are exclusive");
    // The filter takes its files as one option: a.txt and b.txt become
    // "read_name_file=a.txt|b.txt,exclude=true". With exclude set, a listed read is the one the
    // filter rejects, which filterRead reports as null.
    std::string joined;
    for (const std::string& f : nameFiles) {
      if (!joined.empty()) joined += "|";
      joined += f;
    }
    auto filter = std::make_unique<ReadNameFilter>();
    // The filter prints why a file could not be read.
    if (!filter->parseOptions(("read_name_file=" + joined + ",exclude=true").c_str())) throw std::invalid_argument(name + ": Cannot open files " + joined);
    nameFilters_.push_back(std::move(filter));
    // Both stay 0 unless given, as a read is matched by its own name and needs no partners from
    // outside the window.
    marker.readAhead = readAhead;
    marker.readBehind = readBehind;
  } else {
    if (scoreInfoPaths.empty()) throw std::invalid_argument("Dedup: missing score_info file");
    // Closer mates would fall outside the reads of a window and be lost.
    if (readAhead < marker.pairStartDistThr)
      throw std::invalid_argument(name + ": readahead " + std::to_string(readAhead) +
                                  " is below pair_start_dist_thr " +
                                  std::to_string(marker.pairStartDistThr));
    // A window's reads start readbehind before it while its group starts readahead before it, so
    // the difference is the margin left of the group, and it must cover pair_start_dist_thr. With
    // readahead 1000 and a threshold of 600, readbehind must be at least 1600. The 64-bit sum
    // cannot overflow.
    if (int64_t{readBehind} < int64_t{readAhead} + marker.pairStartDistThr)
      throw std::invalid_argument(name + ": readbehind " + std::to_string(readBehind) +
                                  " is below readahead + pair_start_dist_thr");
    marker.readAhead = readAhead;
    marker.readBehind = readBehind;
    for (const std::string& path : scoreInfoPaths) {
      try {
        scoreReaders_.push_back(std::make_unique<ScoreFile>(path));
      } catch (const std::exception& e) {
        throw std::invalid_argument(name + ": " + e.what());
      }
    }
    if (metricsPath.empty()) pixelDistance = -1;
    // Engines size their own counters and histograms from these, so this must be done before an
    // engine is made. A name-list run leaves them empty, and merge then has nothing to add up.
    counters.assign(libraryNames.size(), {});
    histograms.assign(libraryNames.size(), Histogram());
  }
  // Each file its own owner: the metrics, the names and the reads must not
  // land on one another (nor go through one descriptor).
  if (!metricsPath.empty()) declareRunOutput(&metricsPath, name, metricsPath);

  // Opened by init, after the driver has checked the run's files: an
  // input named as the output must stay untouched.
  if (!dupNamePath.empty() && function != 2) declareRunOutput(&dupNamePath, name, dupNamePath);
  declareOutput();
}

void Dedup::init() {
  ReadWriterAlgo::init();
  // Only a run over reads that finds duplicates itself has names to write; a name-list run and a
  // --merge run open nothing here.
  if (dupNamePath.empty() || function == 2 || context->mode == kModeNonTraversal) return;
  // The names go under a temporary name that keeps the path's suffix (the
  // format follows it), so an earlier file stays until the run is done.
  dupNameFile_ = std::make_unique<OutputFile>(dupNamePath, std::vector<std::string>{});
  try {
    dupNameFile_->create();
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("Dedup: ") + e.what());
  }
  const std::string& path = dupNameFile_->writePath();
  // The suffix is tested on the final path, while the set or the text file is opened on the
  // temporary one. Errors also name the final path.
  if (endsWith(dupNamePath, ".db")) {
    dupNameSet_ = std::make_unique<StringMdbSet>(path, "w", 10485760);
  } else {
    dupNameText_.reset(openIOHandle(path.c_str(), "w"));
    if (!dupNameText_)
      throw std::invalid_argument("Dedup: cannot open file " + dupNamePath + ", " +
                                  std::strerror(errno));
  }
}

Dedup::~Dedup() = default;

// One rejecting filter is enough to return null; without filters the read comes back unchanged.
Read* Dedup::filterRead(Read* read) const {
  for (const auto& filter : nameFilters_)
    if (!filter->filter(read)) return nullptr;
  return read;
}

Algo::Engine* Dedup::newEngine(EngineContext* context, int32_t) { return new Engine(context, this); }

// Adds up library by library, bounded by the shorter of the two vectors. Names are unique within a
// shard only, so the text list can hold a name twice when reads of that name are marked in
// different shards.
void Dedup::merge(const Shard& shard, Algo::Result* result) {
  auto* r = static_cast<Result*>(result);
  for (size_t lib = 0; lib < counters.size() && lib < r->counters.size(); ++lib) {
    for (const auto& [key, value] : r->counters[lib]) counters[lib][key] += value;
    histograms[lib] += r->histograms[lib];
  }
  mateMissing += r->mateMissing;
  if (dupNameText_) {
    for (const std::string& n : r->dupNames)
      if (dupNameText_->printf("%s\n", n.c_str()) < 0)
        throw std::runtime_error("Dedup: Failed to write to file " + dupNamePath + ", " +
                                 dupNameText_->error_string());
  } else if (dupNameSet_ && !r->dupNames.empty()) {
    dupNameSet_->insertAll(r->dupNames);
  }
  // Comes last because the base class takes over the result, which must not be touched afterwards.
  ReadWriterAlgo::merge(shard, result);
}

void Dedup::done() {
  ReadWriterAlgo::done();
  if (function != 2) {
    const bool traversal = context->mode != kModeNonTraversal;
    // Partial metrics files bring back counters but no histograms, so a --merge run passes null
    // for them.
    printDedupReport(message_stream(), counters, libraryNames, traversal ? &histograms : nullptr,
                     opticalHistogram != 0);
    if (mateMissing)
      kLog.log(LOG_WARN,
               "%llu reads have a distant mate without a score line and were not marked; was "
               "the score file made from this input with the same pair_start_dist_thr?",
               static_cast<unsigned long long>(mateMissing));
    if (!metricsPath.empty())
      writeDedupMetrics(counters, libraryNames, metricsPath, context->mode, partStampFor(*this, "dedup-metrics"));
  }
  scoreReaders_.clear();
  if (dupNameText_) {
    std::unique_ptr<IOHandle> text = std::move(dupNameText_);
    // Closed here, not by the destructor: a compressed file's end is
    // written at the close, and it must succeed before the file moves.
    if (text->close() != 0)
      throw std::runtime_error("Dedup: Failed to write to file " + dupNamePath + ", " +
                               text->error_string());
  }
  // The set is destroyed before the commit, so that it no longer holds the file when that is moved
  // to its final name.
  dupNameSet_.reset();
  if (dupNameFile_) {
    dupNameFile_->commit();
    dupNameFile_.reset();
  }
}

// ------------------------------------------------------------ the engine

Dedup::Engine::Engine(EngineContext* context, Dedup* algo)
    : ReadWriterAlgo::Engine(context, algo), dd_(algo) {
  counters_.assign(algo->counters.size(), {});
  histograms_.assign(algo->histograms.size(), Histogram());
  // One reader for each score file, in the order of scoreInfoPaths; process relies on equal
  // indexes to name the file of a bad line.
  for (const auto& file : algo->scoreReaders_) readers_.push_back(file->reader());
}

Dedup::Engine::~Engine() = default;

// Falls back to library 0 for a read without a read group or with an index outside the table.
int32_t Dedup::Engine::libraryOf(const Read* read) const {
  const int32_t rg = read->readGroup ? read->readGroup->index : -1;
  return rg >= 0 && static_cast<size_t>(rg) < dd_->libraryOf.size() ? dd_->libraryOf[rg] : 0;
}

void Dedup::Engine::begin() {
  ReadWriterAlgo::Engine::begin();
  const Shard& shard = context->shard;
  const uint32_t behind = dd_->marker.readBehind, ahead = dd_->marker.readAhead;
  // The start is clamped because the unsigned subtraction would wrap near the contig's beginning.
  // With margins of 1200 and 600, the shard [10000, 20000) spans 8800 to 20600, and a shard
  // beginning at 500 spans from 0.
  span_begin = shard.begin > behind ? shard.begin - behind : 0;
  span_end = shard.end + ahead;
  // An engine may serve several shards, and finish copies the counters without clearing them. Left
  // as they were, the earlier shard's counts would be merged twice. The vectors keep one entry for
  // each library.
  for (auto& c : counters_) c.clear();
  for (Histogram& h : histograms_) h.reset();
  dupNames_.clear();
  mateMissing_ = 0;
  for (auto& reader : readers_) reader->setContig(shard.contig);
}

// Handles the group that lags the window by readahead, so that the group's partners to the right
// are already fetched. With margins 1200 and 600 and the shard [10000, 13000), window [10000,
// 11000) handles group [10000, 10400), [11000, 12000) handles [10400, 11400), and the last,
// [12000, 13000), fetches up to 13600 and handles [11400, 13000). The groups join without gap or
// overlap.
void Dedup::Engine::process(uint32_t a, uint32_t b) {
  static profile_counter* const fetchCounter = profile_get("fetch");
  static profile_counter* const advanceCounter = profile_get("vcfadvance");
  static profile_counter* const calcCounter = profile_get("calc");
  const uint32_t behind = dd_->marker.readBehind, ahead = dd_->marker.readAhead;
  const Shard& shard = context->shard;
  const bool last = b == shard.end;
  // The next window fetches from b - behind, so reads wholly before that are no longer needed.
  span_begin = b > behind ? b - behind : 0;
  uint32_t s = a > behind ? a - behind : 0;
  const uint32_t e = last ? b + ahead : b;
  fetched_.clear();
  {
    profile_timer timer(fetchCounter);
    context->cache->fetch(s, e, 0, fetched_);
  }
  reads_.assign(fetched_.begin(), fetched_.end());
  if (!readers_.empty() && !reads_.empty()) {
    // A fetched read may start before s, and its score line lies at its own position, so the lines
    // are fetched from the smallest start on.
    for (const Read* r : reads_) s = std::min(s, static_cast<uint32_t>(r->pos));
    // File by file, so that a bad line is reported with its file.
    mates_.clear();
    for (size_t i = 0; i < readers_.size(); ++i) {
      lines_.clear();
      {
        profile_timer timer(advanceCounter);
        readers_[i]->fetch(s, e, lines_);
      }
      mates_.addScoreInfo(lines_, dd_->scoreInfoPaths[i]);
    }
  }
  uint32_t g1 = std::max(a > ahead ? a - ahead : 0, shard.begin);
  uint32_t g2 = last ? b : (b > ahead ? b - ahead : 0);
  profile_timer timer(calcCounter);
  // A first window no longer than readahead yields no group: [10000, 10500) with 600 gives g2 =
  // 9900. Its positions fall to a later group, as g1 is held at the shard's begin.
  if (g2 > g1) processGroup(g1, g2, reads_);
}

// XOR leaves the bits that differ: a record flag of 0x1 against a fix of 0x9 gives 0x8 and counts
// one U_errors. The whole flag is replaced, so bits set on the record before this call would be
// lost.
void Dedup::Engine::applyFix(const Read* read, BamRecord& record, int32_t library) {
  auto it = fixes_.find(read);
  if (it == fixes_.end()) return;
  const MateFix& fix = it->second;
  if (fix.flag != record.flag) {
    auto& c = counters_[library];
    if ((fix.flag ^ record.flag) & 0x8) ++c["U_errors"];
    if ((fix.flag ^ record.flag) & 0x20) ++c["R_errors"];
    record.flag = static_cast<uint16_t>(fix.flag);
  }
  if (dd_->fixisize && fix.insertSize != record.insertSize) {
    ++counters_[library]["isize_errors"];
    record.insertSize = fix.insertSize;
  }
}

void Dedup::Engine::processGroup(uint32_t begin, uint32_t end, const std::list<Read*>& reads) {
  static profile_counter* const writeCounter = profile_get("write");
  const Shard& shard = context->shard;
  // The first group of an interval also writes the reads that start in the
  // gap after the previous interval of the contig and reach into it.
  uint32_t own = begin;
  if (shard.range && begin == shard.range->begin)
    own = dd_->previousIntervalEnd(shard.contig, begin);
  const GroupBounds bounds{static_cast<int32_t>(own), static_cast<int32_t>(begin),
                           static_cast<int32_t>(end)};
  const InputHeader& header = context->cache->header();

  if (dd_->function == 2) {
    profile_timer timer(writeCounter);
    for (Read* r : reads) {
      if (!bounds.owns(*r)) continue;
      // A null from filterRead means the name is listed. This branch touches no counters.
      const bool listed = !dd_->filterRead(r);
      if (listed && dd_->rmdup) continue;
      r->toRecord(record_);
      if (listed) record_.flag |= 0x400;
      writeRecord(record_, originOf(*r));
    }
    return;
  }

  if (dd_->function == 1) {
    fixes_.clear();
    dd_->marker.fixMate(header, mates_, bounds, reads, fixes_);
    profile_timer timer(writeCounter);
    for (Read* r : reads) {
      if (!bounds.owns(*r)) continue;
      r->toRecord(record_);
      applyFix(r, record_, libraryOf(r));
      writeRecord(record_, originOf(*r));
    }
    return;
  }

  dups_.clear();
  if (dd_->fixmate) fixes_.clear();
  // Gets the margin reads as well, since they can be partners of the group's reads; the loop below
  // counts and writes just those the group owns.
  dd_->marker.markDup(header, mates_, bounds, reads, dups_, dd_->libraryOf, counters_,
                      dd_->pixelDistance, histograms_, dd_->fixmate ? &fixes_ : nullptr,
                      &mateMissing_);
  profile_timer timer(writeCounter);
  for (Read* r : reads) {
    if (!bounds.owns(*r)) continue;
    const int32_t library = libraryOf(r);
    const bool dup = dups_.count(r) != 0;
    if (dup) {
      auto& c = counters_[library];
      ++c["duped"];
      // Paired here means flag 0x1 set and 0x8 clear: 0x63 counts as duped_paired, while 0x49
      // (mate unmapped) and 0x10 (no pair) count as duped_unpaired.
      ++c[(r->flag & 0x9) == 0x1 ? "duped_paired" : "duped_unpaired"];
      if (r->tid >= 0 && r->mateTid >= 0 && r->tid != r->mateTid) ++c["duped_chimeric_paired"];
      if (dd_->outputDupReadName) dupNames_.insert(r->name);
      // Leaves the read out only after it has been counted and its name kept, so the metrics are
      // the same with and without --rmdup.
      if (dd_->rmdup) continue;
    }
    if (dd_->outputDupReadName) continue;
    r->toRecord(record_);
    // Must come before the duplicate bit is set, because applyFix overwrites the whole flag.
    if (dd_->fixmate) applyFix(r, record_, library);
    if (dup) record_.flag |= 0x400;
    writeRecord(record_, originOf(*r));
  }
}

// Reads without a coordinate have no position to compare, so outside a name-list run they are
// counted as unmapped and copied without a duplicate check.
void Dedup::Engine::processNoCoor() {
  static profile_counter* const fetchCounter = profile_get("fetch");
  static profile_counter* const writeCounter = profile_get("write");
  fetched_.clear();
  {
    profile_timer timer(fetchCounter);
    context->cache->collect(0, fetched_);
  }
  profile_timer timer(writeCounter);
  for (Read* r : fetched_) {
    if (dd_->function == 2) {
      // Listed unmapped reads are marked like mapped ones.
      const bool listed = !dd_->filterRead(r);
      if (listed && dd_->rmdup) continue;
      r->toRecord(record_);
      if (listed) record_.flag |= 0x400;
      writeRecord(record_, originOf(*r));
      continue;
    }
    // Counted before the names-only test, so that the metrics include these reads even when no
    // reads are written.
    if (!counters_.empty()) ++counters_[libraryOf(r)]["unmapped"];
    if (dd_->outputDupReadName) continue;
    r->toRecord(record_);
    writeRecord(record_, originOf(*r));
  }
}

// Closes the shard's read part into the result, if there is one, then adds the counts. The set
// yields the names in byte order. Ownership passes to the caller and ends in merge.
Algo::Result* Dedup::Engine::finish() {
  auto result = std::make_unique<Result>("", nullptr);
  if (partWriter) closeReadPart(*partWriter, *result);
  result->counters = counters_;
  result->histograms = histograms_;
  result->dupNames.assign(dupNames_.begin(), dupNames_.end());
  dupNames_.clear();
  result->mateMissing = mateMissing_;
  return result.release();
}

namespace {
TemplateAlgoBuilder<Dedup> dedupBuilder("Dedup", "Dedup");
}  // namespace
