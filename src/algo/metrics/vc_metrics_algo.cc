/*
 * Counts the variants of a call set, as a whole and per sample, split by whether dbSNP has them,
 * and writes a summary and a detail table. The constructor opens both VCFs once, and each engine
 * works on its own copies of the readers. Per shard an engine runs begin, process for the windows
 * and finish; process pairs the records with dbSNP lines by position and countRecord updates the
 * blocks. merge adds the shard blocks to the algo's, and done derives the ratios and writes both
 * reports. Sample order is that of the VCF header throughout, so one index serves names, columns,
 * codes and blocks.
 */
#include "algo/metrics/vc_metrics_algo.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "algo/algo_builder.h"
#include "algo/metrics/metric_table.h"
#include "algo/options.h"
#include "algo/output/run_declarations.h"
#include "algo/output/side_outputs.h"
#include "base/error.h"
#include "base/logging.h"
#include "base/profile.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_contig_check.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"

namespace {

const Logger& logger() {
  static const Logger log("CollectVCMetrics");
  return log;
}

// VCFLine column indexes (offsets[]).
enum { kRef = 1, kAlt = 2, kFilter = 4, kFormat = 6, kFirstSample = 7 };

std::string_view columnOf(const VCFLine& line, int i) { return line.column(i); }

// Position of the "AD" key in a FORMAT text, -1 when it has none.
int32_t adIndexOf(std::string_view format) {
  // "GT:AD:DP" gives 1. The whole key must match, so a longer key beginning with AD is passed
  // over.
  int32_t index = 0;
  size_t at = 0;
  for (;;) {
    size_t colon = format.find(':', at);
    if (format.substr(at, colon == format.npos ? format.npos : colon - at) == "AD") return index;
    if (colon == format.npos) return -1;
    at = colon + 1;
    ++index;
  }
}

}  // namespace

// ------------------------------------------------------------ the algo

CollectVCMetrics::CollectVCMetrics(AlgoContext* context, int32_t argc, char** argv)
    : Algo(context, argv[0]) {
  modes = 1u << kModeTraversal;
  // Each VCF is checked against the reference as soon as it is named.
  auto vcf = [this](std::string* path) {
    // The handler captures `path` by value; it points at a member of the algo, so it stays valid
    // after the outer lambda returns.
    return [this, path](const char* value) {
      *path = value;
      std::string faults;
      if (!checkVcfContigs(this->context->reference, value, false, faults))
        throw std::invalid_argument(name + ": Contigs in vcf " + value +
                                    " are not compatible with reference");
    };
  };
  AlgoOptions options(*this);
  options.usage("-r reference.fasta",
                "[algo_options] --vcf/-v input.vcf \\\n         --dbsnp/-d dbsnp.vcf outputPrefix");
  options.custom("dbsnp", 1, vcf(&dbsnpPath_)).inputFile(InputRead::seeks).letter('d').help("dbSNP file");
  options.custom("vcf", 1, vcf(&vcfPath_)).inputFile(InputRead::seeks).letter('v').help("input vcf file for analysis");
  // Returning here leaves both readers unopened and the sample list empty.
  if (!options.parse(argc, argv)) return;
  const char* output = options.output();
  if (!context->reference) throw std::invalid_argument(name + ": missing reference");
  outputPrefix_ = output;
  if (dbsnpPath_.empty()) throw std::invalid_argument(name + ": no reference dbSNP file");
  if (vcfPath_.empty()) throw std::invalid_argument(name + ": no vcf file for analysis");
  vcf_ = std::make_unique<VCFCache>(vcfPath_.c_str());
  dbsnp_ = std::make_unique<VCFCache>(dbsnpPath_.c_str());
  VCFHeader header;
  vcf_->getHeader(header);
  // These names fix the number and order of the detail blocks; sample columns are matched to them
  // by position alone.
  samples_ = header.getSamples();

  const std::string summaryPath = outputPrefix_ + ".variant_calling_summary_metrics",
                    detailPath = outputPrefix_ + ".variant_calling_detail_metrics";
  // With no place for the tables both report pointers stay null, which done() tests; the counting
  // itself runs as usual.
  if (placeSideOutputs(name, outputPrefix_, {summaryPath, detailPath},
                       "give a prefix that names a file (the tables are written beside it), or /dev/null to "
                       "make neither") == SideOutputPlace::nowhere)
    return;
  summaryReport_ = std::make_unique<MetricsReport>(name, summaryPath);
  detailReport_ = std::make_unique<MetricsReport>(name, detailPath);
}

// Engines (and their reader copies) are gone before the algo is.
CollectVCMetrics::~CollectVCMetrics() = default;

void CollectVCMetrics::init() {
  if (context->mode == kModeHelp) return;
  summary_ = VariantCallingSummary();
  details_.assign(samples_.size(), VariantCallingDetail());
}

Algo::Engine* CollectVCMetrics::newEngine(EngineContext* context, int32_t) {
  return new Engine(context, this);
}

void CollectVCMetrics::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  // Takes ownership, so the shard's result is freed when merge returns.
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  summary_.add(r->summary);
  for (size_t i = 0; i < details_.size() && i < r->details.size(); ++i) details_[i].add(r->details[i]);
}

void CollectVCMetrics::done() {
  if (!summaryReport_) return;  // the prefix is the null device
  // Must follow the last merge, because the ratios are taken from the final totals, and must
  // precede toRow, which prints them.
  summary_.finish();
  for (VariantCallingDetail& d : details_) d.finish();
  summaryReport_->addTable(VariantCallingSummary::header(), {summary_.toRow()});
  std::vector<std::string> rows;
  rows.reserve(details_.size());
  for (size_t i = 0; i < details_.size(); ++i) rows.push_back(details_[i].toRow(samples_[i]));
  detailReport_->addTable(VariantCallingDetail::header(), rows);
  // Both are created, then written, before either moves into place: a
  // failure leaves neither table, and any earlier pair as it was.
  for (MetricsReport* report : {summaryReport_.get(), detailReport_.get()}) {
    // A report that cannot be created is raised again as an output error, so it is not taken for a
    // bad argument.
    try {
      report->create();
    } catch (const std::invalid_argument& e) {
      throw ComponentError(ErrorKind::output, name, name + ": " + e.what());
    }
  }
  summaryReport_->write();
  detailReport_->write();
  summaryReport_->commit();
  detailReport_->commit();
}

void CollectVCMetrics::warnExtraColumns(const VCFLine& line) {
  // exchange returns the earlier value, so only the first caller logs, even when several engines
  // get here at once.
  if (warnedExtraColumns_.exchange(true)) return;
  logger().log(LOG_WARN,
               "Record at %s:%u of %s has more sample columns than the header's %zu samples; "
               "the extra columns are ignored",
               line.text, line.pos + 1, vcfPath_.c_str(), samples_.size());
}

// ------------------------------------------------------------ the engine

CollectVCMetrics::Engine::Engine(EngineContext* context, CollectVCMetrics* algo)
    : Algo::Engine(context, algo),
      vcm_(algo),
      vcf_(std::make_unique<VCFCache>(*algo->vcf_)),
      dbsnp_(std::make_unique<VCFCache>(*algo->dbsnp_)) {}

CollectVCMetrics::Engine::~Engine() = default;

void CollectVCMetrics::Engine::begin() {
  Algo::Engine::begin();
  // Both readers must be on the shard's contig before process asks them for windows. The blocks
  // restart from zero, so finish hands on this shard's counts alone.
  vcf_->setContig(context->shard.contig);
  dbsnp_->setContig(context->shard.contig);
  summary_ = VariantCallingSummary();
  details_.assign(vcm_->samples().size(), VariantCallingDetail());
}

void CollectVCMetrics::Engine::process(uint32_t windowBegin, uint32_t windowEnd) {
  static profile_counter* const handleCounter = profile_get("handleRead");
  span_begin = windowEnd;  // no reads are used
  lines_.clear();
  vcf_->advance(windowBegin, windowEnd);
  vcf_->fetch(windowBegin, windowEnd, lines_);
  // Lines starting before the window were counted where they start.
  auto first = std::find_if(lines_.begin(), lines_.end(),
                            [&](const VCFLine* l) { return l->pos >= windowBegin; });
  // With no record to count, the dbSNP lines of the window are not fetched at all.
  if (first == lines_.end()) return;

  dbsnpLines_.clear();
  dbsnp_->advance(windowBegin, windowEnd);
  dbsnp_->fetch(windowBegin, windowEnd, dbsnpLines_);
  // Kept parallel to dbsnpLines_, so that each mask is worked out once per window and not once per
  // record.
  dbsnpMasks_.clear();
  for (const VCFLine* d : dbsnpLines_)
    dbsnpMasks_.push_back(variantTypeMask(columnOf(*d, kRef), columnOf(*d, kAlt)));

  // One timing per window: two clock readings per record would cost more
  // than counting the record.
  profile_timer timer(handleCounter);
  // dbSNP lines come in position order, the input's too: `next` is the
  // first dbSNP line not before the current position, and `indelEnd` the
  // furthest end of the dbSNP indels before it.
  size_t next = 0;
  uint32_t indelEnd = 0;
  for (auto it = first; it != lines_.end(); ++it) {
    const VCFLine& line = **it;
    if (line.pos < windowBegin) continue;
    const uint32_t p = line.pos;
    // A dbSNP indel at 100 with end 105 sets indelEnd to 105: a record at 103 lies in it, one at
    // 105 does not. `next` never moves back, which is why both inputs must be in position order.
    // Only pure indel lines count, not mixed ones.
    for (; next < dbsnpLines_.size() && dbsnpLines_[next]->pos < p; ++next)
      if (dbsnpMasks_[next] == kVariantIndel) indelEnd = std::max(indelEnd, dbsnpLines_[next]->end);
    bool inDbsnpSnp = false;
    bool inDbsnpIndel = indelEnd > p;
    // Scans with its own index and leaves `next` in place, so that a second record at the same
    // position sees the same dbSNP lines.
    for (size_t j = next; j < dbsnpLines_.size() && dbsnpLines_[j]->pos == p; ++j) {
      inDbsnpSnp = inDbsnpSnp || dbsnpMasks_[j] == kVariantSnp;
      inDbsnpIndel = inDbsnpIndel || dbsnpMasks_[j] == kVariantIndel;
    }
    countRecord(line, inDbsnpSnp, inDbsnpIndel);
  }
}

// Applies `op` once to the call-set block and once to the block of each het or hom-var sample, so
// codes_ must already hold the current record's genotypes. For het, hom-ref and hom-var samples
// that is three calls: the call set, the first and the third.
template <class Op>
void CollectVCMetrics::Engine::forCarriers(Op op) {
  op(summary_);
  for (size_t i = 0; i < codes_.size(); ++i)
    if (codes_[i] == kGenotypeHet || codes_[i] == kGenotypeHomVar) op(details_[i]);
}

void CollectVCMetrics::Engine::countRecord(const VCFLine& line, bool inDbsnpSnp,
                                           bool inDbsnpIndel) {
  const std::string_view ref = columnOf(line, kRef), alt = columnOf(line, kAlt);
  const int32_t mask = variantTypeMask(ref, alt);
  // A mask of 0 means that ALT holds nothing but "." or REF itself, so there is no variant to
  // count.
  if (mask == 0 || !line.hasSamples()) return;

  // Genotype codes of the header's samples; a sample whose column the line
  // lacks is a no-call, columns beyond the header's samples are dropped.
  const size_t sampleCount = details_.size();
  codes_.assign(sampleCount, kGenotypeNoCall);
  columns_.assign(sampleCount, nullptr);
  // The text from here on still contains its tabs and ends with a NUL, so one pointer walks
  // through all sample columns.
  const char* at = line.column(kFirstSample);
  size_t counted = 0;
  bool anyColumn = false;
  for (size_t i = 0;; ++i) {
    const char* tab = std::strchr(at, '\t');
    const size_t length = tab ? static_cast<size_t>(tab - at) : std::strlen(at);
    // Tested before anything is stored, which keeps i inside codes_ and columns_. With no samples
    // in the header the loop leaves here at once and anyColumn stays false.
    if (i >= sampleCount) {
      vcm_->warnExtraColumns(line);
      break;
    }
    anyColumn = true;
    columns_[i] = at;
    codes_[i] = genotypeCode(std::string_view(at, length));
    ++counted;
    if (!tab) break;
    at = tab + 1;
  }
  if (!anyColumn) return;
  // A record where every column present is hom-ref is dropped before any counter moves. One
  // no-call among them is enough to keep it, and it then counts for the call set though no sample
  // carries it.
  if (std::all_of(codes_.begin(), codes_.begin() + static_cast<ptrdiff_t>(counted),
                  [](int32_t c) { return c == kGenotypeHomRef; }))
    return;
  // Cuts the codes to the columns the line really has, so the loops below never touch a null entry
  // of columns_.
  codes_.resize(counted);

  const std::string_view filter = columnOf(line, kFilter);
  // Filtered records stop here and so add nothing to genotype counts, singletons or depth sums.
  // Those of mixed or other types are not counted at all.
  if (filter != "PASS" && filter != ".") {
    if (mask == kVariantSnp) forCarriers([](VariantCallingSummary& b) { ++b.filteredSnps; });
    else if (mask == kVariantIndel) forCarriers([](VariantCallingSummary& b) { ++b.filteredIndels; });
    return;
  }

  // A het weighs 1 and a hom-var 2, so the sum is 1 only for exactly one het and no hom-var. Two
  // hets, or a single hom-var, already give 2. hetSample is then that one het. This runs for every
  // variant type, since it comes before the split by type.
  int32_t weight = 0;
  size_t hetSample = 0;
  for (size_t i = 0; i < codes_.size(); ++i) {
    if (codes_[i] == kGenotypeHet) {
      ++details_[i].hetCount;
      weight += 1;
      hetSample = i;
    } else if (codes_[i] == kGenotypeHomVar) {
      ++details_[i].homVarCount;
      weight += 2;
    }
  }
  if (weight == 1) {
    ++summary_.numSingletons;
    ++details_[hetSample].numSingletons;
  }

  const int32_t alts = altCount(alt);
  // REF "A" with ALT "G" goes here and "G,T" to the multi-allelic branch. A mixed "G,AT", or an
  // MNP, matches none of the branches and adds only to the genotype and singleton counts above.
  if (mask == kVariantSnp && alts == 1) {
    const bool transition = isTransition(ref, alt);
    forCarriers([&](VariantCallingSummary& b) {
      ++b.totalSnps;
      if (inDbsnpSnp) {
        ++b.numInDbSnp;
        ++(transition ? b.dbsnpTransitions : b.dbsnpTransversions);
      } else {
        ++(transition ? b.novelTransitions : b.novelTransversions);
      }
    });
    const int32_t adIndex = adIndexOf(columnOf(line, kFormat));
    if (adIndex < 0) return;
    for (size_t i = 0; i < codes_.size(); ++i) {
      if (codes_[i] != kGenotypeHet) continue;
      // columns_ points into the line's text, so the column has to be cut at the next tab; the
      // last one runs to the NUL.
      const char* end = std::strchr(columns_[i], '\t');
      alleleDepths(end ? std::string_view(columns_[i], end - columns_[i]) : columns_[i], adIndex,
                   depths_);
      // Without both depths the sample adds neither, which keeps the two sums over the same calls.
      if (depths_.size() < 2) continue;
      // Depths "12,7" add 12 and 7 to the call set and to this sample, so the call-set bias is
      // weighted by depth and is not a mean over samples.
      for (VariantCallingSummary* b : {&summary_, static_cast<VariantCallingSummary*>(&details_[i])}) {
        b->refDepthSum += depths_[0];
        b->altDepthSum += depths_[1];
      }
    }
  } else if (mask == kVariantSnp) {
    forCarriers([&](VariantCallingSummary& b) {
      ++b.totalMultiallelicSnps;
      if (inDbsnpSnp) ++b.numInDbSnpMultiallelic;
    });
  } else if (mask == kVariantIndel) {
    bool insertion = false;
    // An indel that fails the test is counted as complex, for example "AT" to "ATTT", or "A" to
    // "AT,ATT" with its two ALTs.
    if (isSimpleIndel(ref, alt, insertion)) {
      forCarriers([&](VariantCallingSummary& b) {
        ++b.totalIndels;
        if (inDbsnpIndel) {
          ++b.numInDbSnpIndels;
          ++(insertion ? b.dbsnpInsertions : b.dbsnpDeletions);
        } else {
          ++(insertion ? b.novelInsertions : b.novelDeletions);
        }
      });
    } else {
      forCarriers([&](VariantCallingSummary& b) {
        ++b.totalComplexIndels;
        if (inDbsnpIndel) ++b.numInDbSnpComplexIndels;
      });
    }
  }
}

// Hands over copies in a new object, which merge later deletes; the engine's own blocks stay as
// they are until the next begin.
Algo::Result* CollectVCMetrics::Engine::finish() {
  auto* result = new Result;
  result->summary = summary_;
  result->details = details_;
  return result;
}

TemplateAlgoBuilder<CollectVCMetrics> collectVCMetricsBuilder("CollectVCMetrics", "Metrics");
