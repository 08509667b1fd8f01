/*
 * Estimates the share of foreign DNA per sample, per read group or for the whole input, from the
 * bases that reads show at sites where the genotype VCF has a homozygous variant. init() opens
 * both VCFs and the table. Each engine starts a shard with begin(); process() then picks a
 * window's sites, piles up the read bases and turns them into records per site and category, three
 * steps that share sites_, info_ and pileups_ and depend on that order. finish() hands over the
 * shard's tallies, merge() joins them by category index, and done() writes the estimates.
 */
#include "algo/metrics/contamination_assessment.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/output/run_declarations.h"
#include "algo/parts/text_part_sink.h"
#include "base/env_tunables.h"
#include "base/error.h"
#include "base/logging.h"
#include "base/message.h"
#include "base/parse.h"
#include "base/profile.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

const Logger logger("ContaminationAssessment");

// Reads left out: unmapped, secondary, failing quality checks, duplicates.
constexpr uint32_t kExcludedFlags = 0x704;
// A finer grid costs memory per site record without a meaningful gain.
constexpr double kFinestPrecision = 0.001;
constexpr double kCoarsestPrecision = 100;
// Indexed by the codes of baseCode(), so the two must keep the same order.
constexpr char kLetters[] = "ACGT";

// The columns follow the row built in writeTable(), where population_fit is printed as "n/a".
const char kTableHeader[] =
    "name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
    "confidence_interval_95_low\tconfidence_interval_95_high\tsites\n";
// The columns follow the line built in evaluateSites(), which leaves rs_id empty.
const char kBaseReportHeader[] =
    "lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\t"
    "major_allele_counts\tminor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts\n";


// Upper-case letters alone get a code from 0 to 3; 'N', lower case and anything else give 4, which
// evaluateSites() keeps out of its counts.
uint8_t baseCode(char base) {
  switch (base) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return 4;
  }
}

}  // namespace

// The first bad site is the one of the earliest merged result that has any, so it depends on the
// merge order. The contig is copied as a pointer, so the name must live until done() logs it.
void ContaminationCounters::add(const ContaminationCounters& other) {
  basesTraversed += other.basesTraversed;
  populationSites += other.populationSites;
  homVarSites += other.homVarSites;
  coveredSites += other.coveredSites;
  siteRecords += other.siteRecords;
  if (!firstBadContig && other.firstBadContig) {
    firstBadContig = other.firstBadContig;
    firstBadPosition = other.firstBadPosition;
  }
  badFrequencySites += other.badFrequencySites;
}

// ------------------------------------------------------------ the algo

ContaminationAssessment::ContaminationAssessment(AlgoContext* context, int32_t argc, char** argv)
    : Algo(context, argv[0]) {
  modes = 1u << kModeTraversal;
  AlgoOptions options(*this);
  options.usage("-i input.bam -r reference.fasta", "[algo_options] output.txt");
  options.choice("type", &kind, {"SAMPLE", "READGROUP", "META"}, false,
                 "invalid type (must be SAMPLE, READGROUP or META) ")
      .help("estimate type SAMPLE,READGROUP or META (default: META)");
  options.integer("min_bq", &minBaseQual, 20, 0, 255).help("min base qual (default: 20)");
  options.integer("min_map_qual", &minMapQual, 20, 0, 255).help("min mapping qual (default: 20)");
  options.real("trim_frac", &trimFraction, 0.01, 0, 1)
      .help("most fraction of sites should be trimmed (default: 0.01)");
  // Two names of one threshold.
  options.real("beta_thresh", &trimThreshold, 0.95, 0, 1).hidden();
  options.real("trim_thresh", &trimThreshold, 0.95, 0, 1)
      .help("threshold for p(f>=0.5) to trim (default: 0.95)");
  options.real("precision", &precision, 0.1, kFinestPrecision, kCoarsestPrecision)
      .help("estimation precision on percent (default: 0.1)");
  options.integer64("min_basecount", &minBaseCount, 500, 0)
      .help("minimal base count in a lane/sample (default: 500)");
  options.text("population", &population).help("select the population name (default: CEU)");
  // Accepted for old command lines; all but min_depth change nothing.
  options.custom("trim_interval", 1, [](const char*) {}).unrecorded().hidden();
  // The fewest usable bases a category needs at a site; evaluateSites() passes over those with
  // less.
  options.integer("min_depth", &minDepth, 0, 0).hidden();
  options.custom("min_genotype_depth", 1, [](const char*) {}).unrecorded().hidden();
  options.custom("min_genotype_ratio", 1, [](const char*) {}).unrecorded().hidden();
  options.custom("min_ug_likelihood", 1, [](const char*) {}).unrecorded().hidden();
  options.text("pop_vcf", &populationVcf).inputFile(InputRead::seeks).help("population vcf");
  options.text("genotype_vcf", &genotypeVcf).inputFile(InputRead::seeks).help("genotype vcf for input samples");
  options.text("base_report", &baseReportPath).help("base report file name");
  if (!options.parse(argc, argv)) return;

  outputPath_ = options.output();
  // The reference is tested first so that one message can name both inputs when both are missing.
  if (!context->reference)
    throw std::invalid_argument(name + (context->cache ? ": missing reference"
                                                       : ": missing reference and bam input"));
  if (!context->cache) throw std::invalid_argument(name + ": missing bam input");
  if (populationVcf.empty()) throw std::invalid_argument(name + ": must provide population vcf name");
  if (genotypeVcf.empty()) throw std::invalid_argument(name + ": must provide genotype vcf name");
  // One sample index serves all categories, so they share the same set of sites.
  genotypeSample = 0;
  gridPoints = contaminationGridPoints(precision);

  const InputHeader& header = context->cache->header();
  // The names must stand in the header's order, because categoryOf() returns sample and read group
  // indexes that are used to look them up.
  if (kind == kContaminationBySample) {
    for (const char* sample : header.sampleNames) categoryNames_.emplace_back(sample);
  } else if (kind == kContaminationByReadGroup) {
    for (const ReadGroup& rg : header.readGroups) categoryNames_.emplace_back(rg.id);
  } else {
    categoryNames_.emplace_back("META");
  }

  table_ = std::make_unique<MetricsReport>(name, outputPath_);
  if (!baseReportPath.empty()) baseReport.declare(this, baseReportPath, {});
}

ContaminationAssessment::~ContaminationAssessment() = default;

// The result indexes categoryNames_ and the tallies. By sample or read group the read must have a
// read group, since the pointer is followed without a test.
int32_t ContaminationAssessment::categoryOf(const Read& read) const {
  switch (kind) {
    case kContaminationBySample: return read.readGroup->sampleIndex;
    case kContaminationByReadGroup: return read.readGroup->index;
    default: return 0;
  }
}

void ContaminationAssessment::init() {
  if (context->mode == kModeHelp) return;
  Algo::init();
  // Bit 1 traces pileups and records in evaluateSites(), bit 2 the estimates in writeTable(); 3
  // gives both. Text that is not a whole number turns tracing off.
  if (const char* text = startup_env_tunables().dbglevel.get()) {
    int32_t mask = 0;
    debugMask = parse_whole_int(text, &mask) == 0 ? mask : 0;
  }
  populationReader = std::make_unique<VCFCache>(populationVcf.c_str());
  genotypeReader = std::make_unique<VCFCache>(genotypeVcf.c_str());
  try {
    table_->create();
  } catch (const std::exception& e) {
    // The reason is the system's, after the last ", " of the refusal.
    const std::string line = error_line(e);
    const size_t comma = line.rfind(", ");
    throw ComponentError(ErrorKind::output, name,
                         name + ": failed to open out file " + outputPath_ + ", " +
                             (comma == std::string::npos ? line : line.substr(comma + 2)));
  }
  // Size, grid and threshold match the tallies made in Engine::begin(), since merge() pairs the
  // two vectors index by index.
  tallies_.assign(static_cast<size_t>(categoryCount()), ContaminationTally(gridPoints, trimThreshold));
  if (!baseReport.declared()) return;
  try {
    baseReport.open(std::make_unique<TextPartSinkOf<Result>>(name, kBaseReportHeader));
  } catch (const std::invalid_argument& e) {
    // The output road's refusal to create the file names the file but not
    // who wanted it.
    const std::string line = error_line(e);
    // A message that already starts with the algo's name goes on unchanged, so the name is not put
    // in front twice.
    if (line.rfind(name + ": ", 0) == 0) throw;
    throw ComponentError(ErrorKind::output, name, name + ": " + line);
  }
}

Algo::Engine* ContaminationAssessment::newEngine(EngineContext* context, int32_t) {
  return new Engine(context, this);
}

// Takes over a result that finish() released. A null result adds nothing.
void ContaminationAssessment::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  auto* r = static_cast<Result*>(result);
  counters_.add(r->counters);
  for (size_t c = 0; c < r->tallies.size(); ++c) tallies_[c].absorb(std::move(r->tallies[c]));
  r->tallies.clear();
  // This has to come last: the tallies and counters must be taken out before the result is freed,
  // and r dangles afterwards.
  baseReport.merge(result);  // appends the part and frees the result
}

void ContaminationAssessment::done() {
  if (context->mode == kModeHelp) return;
  baseReport.finish();
  // Positions are kept 0-based and printed 1-based, hence the + 1 below.
  if (counters_.badFrequencySites > 0)
    logger.log(LOG_WARN,
               "skipped %" PRId64 " sites of population %s with a frequency outside [0, 1], the "
               "first at %s:%d",
               counters_.badFrequencySites, population.c_str(), counters_.firstBadContig,
               counters_.firstBadPosition + 1);
  // The commit follows whatever status writeTable() sets, so a run without any estimate still
  // commits a table holding just the header line.
  writeTable();
  table_->commit();
}

// The tests follow the order in which sites are filtered, so the status tells the first stage that
// left nothing: 1 for population sites, 2 for homozygous variants, 3 for coverage, 4 when no
// category gave a row. Windows without reads do not reach findSites(), so an input without reads
// also ends in status 1.
void ContaminationAssessment::writeTable() {
  table_->addLine(withoutNewline(kTableHeader));
  if (counters_.populationSites == 0) {
    logger.log(LOG_WARN, "no valid site having variant for population %s", population.c_str());
    status_ = 1;
    return;
  }
  if (counters_.homVarSites == 0) {
    logger.log(LOG_WARN, "no valid hom variant site from genotype vcf");
    status_ = 2;
    return;
  }
  if (counters_.coveredSites == 0) {
    logger.log(LOG_WARN, "no valid site with enough read coverage");
    status_ = 3;
    return;
  }
  FILE* trace = (debugMask & 2) ? message_stream() : nullptr;
  bool anyRow = false;
  for (int32_t c = 0; c < categoryCount(); ++c) {
    const ContaminationTally& tally = tallies_[c];
    const char* category = categoryNames_[c].c_str();
    // coveredSites is raised before evaluateSites() compares the alleles, and over all categories
    // together, so a category can get here without a single record.
    if (tally.records() == 0) {
      logger.log(LOG_WARN, "no valid sites for category %s", category);
      continue;
    }
    // A category with too few bases loses its row but does not stop the others.
    if (tally.totalBases() < minBaseCount) {
      logger.log(LOG_WARN, "cnt of total valid bases (%" PRId64 ") is smaller than %" PRId64
                           " for category %s",
                 tally.totalBases(), minBaseCount, category);
      continue;
    }
    const ContaminationEstimate e = tally.estimate(trimFraction, trace);
    const std::string row =
        format_text("%s\t%s\t%s\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%" PRId64, category,
                    population.c_str(), "n/a", e.contamination, e.width, e.low, e.high, e.sites);
    table_->addLine(row);
    if (trace) std::fprintf(trace, "%s\n", row.c_str());
    anyRow = true;
  }
  // Frees the per-site records once the rows are written. A second call would index an empty
  // vector.
  tallies_.clear();
  if (!anyRow) status_ = 4;
}

uint64_t ContaminationAssessment::Result::size() const {
  uint64_t bytes = sizeof(*this);
  for (const ContaminationTally& tally : tallies) bytes += tally.bytes();
  return bytes;
}

// ------------------------------------------------------------ the engine

ContaminationAssessment::Engine::Engine(EngineContext* context, ContaminationAssessment* algo)
    : Algo::Engine(context, algo), algo_(algo) {
  // Each engine works on its own copy, because begin() and findSites() move the reader to a contig
  // and window. The algo's readers are empty when init() returned early in help mode.
  if (algo->populationReader) population_ = std::make_unique<VCFCache>(*algo->populationReader);
  if (algo->genotypeReader) genotype_ = std::make_unique<VCFCache>(*algo->genotypeReader);
}

ContaminationAssessment::Engine::~Engine() = default;

// Must run before the first process() of a shard: finish() gives result_ away, so a new one with
// empty tallies is needed here.
void ContaminationAssessment::Engine::begin() {
  Algo::Engine::begin();
  population_->setContig(context->shard.contig);
  genotype_->setContig(context->shard.contig);
  result_ = std::make_unique<Result>();
  result_->tallies.assign(static_cast<size_t>(algo_->categoryCount()),
                          ContaminationTally(algo_->gridPoints, algo_->trimThreshold));
  reportLines_.clear();
}

// The window is 0-based and half-open, [b, e). span_begin moves to e even when the window turns
// out to be empty.
void ContaminationAssessment::Engine::process(uint32_t b, uint32_t e) {
  PROFILE_SCOPE(timer, "Engine_exec");
  span_begin = e;
  if (e <= b) return;
  windowBegin_ = b;
  windowEnd_ = e;
  const uint32_t len = e - b;
  // Counted before the early returns below, so windows without reads or sites are included.
  result_->counters.basesTraversed += len;
  {
    PROFILE_SCOPE(refTimer, "fetch_ref");
    ref_.assign(len, 'N');
    if (context->reference->fetch(context->shard.contig, b, e, ref_.data()) < 0)
      throw ComponentError(ErrorKind::input, algo->name,
                           algo->name + ": cannot fetch reference of " + context->shard.contig +
                               ":" + std::to_string(uint64_t{b} + 1) + "-" + std::to_string(e));
  }
  reads_.clear();
  {
    PROFILE_SCOPE(fetchTimer, "fetch");
    context->cache->fetch(b, e, kExcludedFlags, reads_);
  }
  // A window without reads has nothing to count: its sites are not read.
  if (reads_.empty()) return;
  // Site counters therefore cover just the windows that have reads.
  findSites(b, e);
  if (sites_.events().empty()) return;
  PROFILE_SCOPE(estTimer, "calcReadEst");
  collectPileup(reads_);
  evaluateSites();
}

// Marks sites in two passes: bit 1 for a usable population frequency, bit 2 for a homozygous
// variant genotype on top of it. The second pass tests bit 1, so the passes cannot be swapped.
// Positions with bit 2 become the window's sites.
void ContaminationAssessment::Engine::findSites(uint32_t b, uint32_t e) {
  const uint32_t len = e - b;
  flags_.assign(len, 0);
  // Entries of the last window stay in place here. That does no harm, because evaluateSites()
  // reads info_ just at sites whose flags were set in this window.
  info_.resize(len);
  ContaminationCounters& counters = result_->counters;
  // column() counts from the VCF's ID field: 1 is REF, 2 ALT, 5 INFO, 6 FORMAT and 7 the sample
  // data. A/G passes, while AT/A and A/G,T do not, which leaves out indels and sites with several
  // alternates.
  auto singleBase = [](const VCFLine* line) {
    const char* ref = line->column(1);
    const char* alt = line->column(2);
    return ref[0] && !ref[1] && alt[0] && !alt[1];
  };

  population_->advance(b, e);
  lines_.clear();
  population_->fetch(b, e, lines_);
  for (const VCFLine* line : lines_) {
    // The range test protects the indexing by pos - b, which would wrap around for a line that
    // starts before the window.
    if (line->pos < b || line->pos >= e || !singleBase(line)) continue;
    // The line is parsed into a copy, so one that fails a test below leaves the entry of an
    // earlier line at the same position intact.
    PositionInfo entry = info_[line->pos - b];
    if (!parsePopulationFrequency(line->column(5), algo_->population.c_str(), entry)) continue;
    if (!validMinorFrequency(entry.minorFrequency)) {
      // The model has no meaning there (its probabilities turn negative).
      if (counters.badFrequencySites++ == 0) {
        counters.firstBadContig = context->shard.contig;
        counters.firstBadPosition = static_cast<int32_t>(line->pos);
      }
      continue;
    }
    info_[line->pos - b] = entry;
    flags_[line->pos - b] |= 1;
    // Counts lines, not positions: two valid lines at one position count twice, and the later one
    // sets the entry.
    ++counters.populationSites;
  }

  genotype_->advance(b, e);
  lines_.clear();
  genotype_->fetch(b, e, lines_);
  for (const VCFLine* line : lines_) {
    if (line->pos < b || line->pos >= e || !singleBase(line)) continue;
    const uint32_t i = line->pos - b;
    if (!(flags_[i] & 1)) continue;
    if (!isHomVarGenotype(line->column(6), line->column(7), algo_->genotypeSample)) continue;
    flags_[i] |= 2;
    ++counters.homVarSites;
    // Kept for evaluateSites(), which drops the site unless this base is the population's minor
    // allele.
    info_[i].genotypeAlt = line->column(2)[0];
  }

  // Collected in ascending order; pileups_[k] belongs to the k-th of these positions.
  sitePositions_.clear();
  for (uint32_t i = 0; i < len; ++i)
    if (flags_[i] & 2) sitePositions_.push_back(b + i);
  sites_.init(b, e, sitePositions_);
  pileups_.resize(sitePositions_.size());
  // clear() keeps the capacity, so the memory is reused from window to window.
  for (auto& pileup : pileups_) {
    pileup.clear();
    if (pileup.capacity() < 1000) pileup.reserve(1000);
  }
}

// Cuts each read to the window, trims adapter from short fragments and adds its bases to the
// pileups of the sites it covers. Bases of low quality are added too, without kValid, so that the
// trace can show them.
void ContaminationAssessment::Engine::collectPileup(const std::vector<Read*>& reads) {
  const std::vector<uint32_t>& sites = sites_.events();
  for (Read* read : reads) {
    // Signed 64-bit bounds keep the sums with insert sizes below from wrapping.
    int64_t lower = std::max<int64_t>(read->pos, windowBegin_);
    int64_t upper = std::min<int64_t>(read->end, windowEnd_);
    if (lower >= upper) continue;
    // Equal counts mean that no site lies in [lower, upper). With sites at 105 and 220, a read
    // from 110 to 210 gives 1 and 1 and is passed over cheaply.
    if (sites_.getEventCntBefore(static_cast<uint32_t>(upper)) ==
        sites_.getEventCntBefore(static_cast<uint32_t>(lower)))
      continue;
    // Bases read past the other end of a short fragment are adapter.
    const int64_t isize = read->insertSize;
    const uint16_t f = read->flag;
    // Trimming needs a paired read with both ends mapped and on opposite strands; otherwise the
    // insert size does not tell where the fragment ends.
    if (isize != 0 && isize <= 100 && (f & 0x1) && !(f & 0x4) && !(f & 0x8) &&
        ((f & 0x10) != 0) != ((f & 0x20) != 0)) {
      // A reverse read from 960 to 1060 whose mate starts at 1000 keeps 1000 to 1060. A forward
      // read from 1000 to 1100 with mate position 1000 and insert size 60 also keeps 1000 to 1060.
      if (f & 0x10) {
        if (read->end > int64_t{read->matePos} + 1) lower = std::max<int64_t>(lower, read->matePos);
      } else if (read->pos <= int64_t{read->matePos} + isize) {
        upper = std::min<int64_t>(upper, read->pos + (isize < 0 ? -isize : isize));
      }
      if (lower >= upper) continue;
    }
    const int32_t category = algo_->categoryOf(*read);
    const bool mapqPasses = int32_t{read->mapq} >= algo_->minMapQual;
    // A read stored without bases shows no base at any site.
    if (!read->hasBases()) continue;
    ReadBlockIter it;
    read->initBlocks(it, static_cast<uint32_t>(lower), static_cast<uint32_t>(upper), 1 | 4);
    while (read->nextBlock(it)) {
      if (it.kind != 1) continue;  // a deletion shows no base
      // The number of sites before a position is also the index of the first site at or after it,
      // so [first, last) are the sites inside the block.
      const uint64_t first = sites_.getEventCntBefore(static_cast<uint32_t>(it.refBegin));
      const uint64_t last = sites_.getEventCntBefore(static_cast<uint32_t>(it.refEnd));
      if (first == last) continue;
      for (uint64_t k = first; k < last; ++k) {
        // Distance from the block's start, moved into read coordinates: with refBegin 1000,
        // readBegin 5 and a site at 1012, the offset is 17.
        const int64_t offset = int64_t{it.readBegin} + static_cast<int32_t>(sites[k]) - it.refBegin;
        const uint8_t quality = read->qualAt(offset);
        const uint8_t valid =
            (mapqPasses && int32_t{quality} >= algo_->minBaseQual) ? kValid : 0;
        pileups_[k].push_back({read, category, baseCode(read->baseAt(offset)), quality, valid});
      }
    }
  }
}

// Goes through each site's pileup once per category, and adds a record for a category that passes
// the depth and allele tests.
void ContaminationAssessment::Engine::evaluateSites() {
  const std::vector<uint32_t>& sites = sites_.events();
  const bool trace = algo_->debugMask & 1;
  const bool report = algo_->baseReport.declared();
  const char* contig = context->shard.contig;
  ContaminationCounters& counters = result_->counters;
  for (size_t k = 0; k < sites.size(); ++k) {
    std::vector<PileupBase>& pileup = pileups_[k];
    if (pileup.empty()) continue;
    const uint32_t p = sites[k];
    const PositionInfo& info = info_[p - windowBegin_];
    if (trace) {
      print_message("Locus: %d\norg pileup:\n", static_cast<int32_t>(p) + 1);
      printPileup(message_stream(), pileup, 0);
    }
    for (int32_t c = 0; c < algo_->categoryCount(); ++c) {
      int64_t counts[4] = {0, 0, 0, 0};
      included_.clear();
      for (PileupBase& base : pileup) {
        // Clears the mark left by the previous category's pass, which would otherwise show up in
        // this category's filtered trace.
        base.flags &= static_cast<uint8_t>(~kIncluded);
        if (base.code > 3 || !(base.flags & kValid) || base.category != c) continue;
        base.flags |= kIncluded;
        ++counts[base.code];
        included_.push_back({base.code, base.quality});
      }
      const int64_t n = static_cast<int64_t>(included_.size());
      if (trace) {
        print_message("Category: %s\nfiltered pileup:\n", algo_->categoryName(c).c_str());
        printPileup(message_stream(), pileup, kIncluded);
      }
      // At the default depth of 0 this skips nothing, so a category without a usable base at a
      // site that has a pileup goes on with n = 0.
      if (n < algo_->minDepth) continue;
      ++counters.coveredSites;
      const uint8_t majorCode = baseCode(info.majorAllele);
      const uint8_t minorCode = baseCode(info.minorAllele);
      // The genotype is homozygous for the minor allele, so major allele bases speak against it.
      // With major A, minor G and a pileup of 28 G, 2 A and 1 T, matching is 28, mismatching 2 and
      // n 31.
      const int64_t mismatching = majorCode < 4 ? counts[majorCode] : 0;
      const int64_t matching = minorCode < 4 ? counts[minorCode] : 0;
      // Without this match the counts above would not describe the genotype: the called variant
      // has to be the allele whose frequency the population gives.
      if (info.minorAllele != info.genotypeAlt) continue;
      if (trace || report) {
        const std::string line = format_text(
            "%s\t%s\t%d\t\t%c\t%c\t%c\t%c%c\t%1.4f\t%" PRId64 "\t%" PRId64 "\t%" PRId64
            "\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\n",
            algo_->categoryName(c).c_str(), contig, static_cast<int32_t>(p) + 1,
            ref_[p - windowBegin_], info.majorAllele, info.minorAllele, info.minorAllele,
            info.minorAllele, info.minorFrequency, mismatching, matching, counts[0], counts[1],
            counts[2], counts[3]);
        if (trace) print_message("%s", line.c_str());
        // Buffered for the whole shard; finish() writes it to the part file.
        if (report) reportLines_ += line;
      }
      ContaminationData record = makeContaminationData(
          contig, static_cast<int32_t>(p), included_, info.majorAllele, info.minorAllele,
          info.minorFrequency, matching, mismatching, n, algo_->gridPoints);
      if (trace) {
        print_message("pop fit: %1.4f\n", record.popFit);
        for (double bin : record.bins) print_message("%1.4f,", bin);
        print_message("\n");
      }
      // The record is moved away here, so the trace of its bins has to come before.
      result_->tallies[c].add(std::move(record));
      ++counters.siteRecords;
    }
  }
}

// Prints the entries that have all bits of mask set; a mask of 0 prints them all. The lines are
// sorted as text, so the output does not depend on the order of the reads.
void ContaminationAssessment::Engine::printPileup(FILE* out, const std::vector<PileupBase>& pileup,
                                                  uint8_t mask) const {
  std::vector<std::string> texts;
  for (const PileupBase& base : pileup) {
    if ((base.flags & mask) != mask) continue;
    // Printed with %d, so an A shows as 65 and a base without a code as 0.
    const int letter = base.code < 4 ? kLetters[base.code] : 0;
    texts.push_back(format_text("%s %d %d %d", base.read->name, base.read->mapq, letter,
                                base.quality));
  }
  std::sort(texts.begin(), texts.end());
  for (const std::string& text : texts) std::fprintf(out, "%s\n", text.c_str());
  std::fprintf(out, "Total cnt = %d\n", static_cast<int32_t>(texts.size()));
}

// Writes the shard's report lines, if a base report was asked for, and gives the result to the
// caller. result_ is empty afterwards, so begin() must run before the next window.
Algo::Result* ContaminationAssessment::Engine::finish() {
  if (algo_->baseReport.declared()) {
    const std::string path = algo_->baseReport.partPath(*this, 0);
    FILE* part = std::fopen(path.c_str(), "w");
    if (!part)
      throw ComponentError(ErrorKind::output, algo->name,
                           algo->name + ": cannot open file " + path + ", " + std::strerror(errno));
    errno = 0;
    bool failed = !reportLines_.empty() &&
                  std::fwrite(reportLines_.data(), 1, reportLines_.size(), part) != reportLines_.size();
    // The flush stands first in the condition so that it runs even after a failed write.
    failed = std::fflush(part) != 0 || failed;
    // Saved before fclose(), which may change errno. The close error is used just when nothing
    // failed earlier, so the first failure is the one reported.
    int err = errno;
    if (std::fclose(part) != 0 && !failed) {
      failed = true;
      err = errno;
    }
    if (failed)
      throw ComponentError(ErrorKind::output, algo->name,
                           algo->name + ": Failed to write to file " + path + ", " +
                               errno_text(err));
    // Set after the part is fully written and closed, since merge() appends the file at this path.
    result_->partPath = path;
    reportLines_.clear();
  }
  return result_.release();
}

namespace {
TemplateAlgoBuilder<ContaminationAssessment> contaminationAssessmentBuilder(
    "ContaminationAssessment", "ContaminationAssessment");
}  // namespace
