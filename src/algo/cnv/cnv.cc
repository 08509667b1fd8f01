#include "algo/cnv/cnv.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "algo/algo_builder.h"
#include "algo/cnv/cnv_engine.h"
#include "algo/cnv/coverage_file.h"
#include "algo/cnv/panel.h"
#include "algo/cnv/target_weight_matrix.h"
#include "algo/cnv/text_output.h"
#include "algo/options.h"
#include "algo/output/run_declarations.h"
#include "algo/output/side_outputs.h"
#include "base/error.h"
#include "base/error_format.h"
#include "base/logging.h"
#include "base/message.h"
#include "base/parse.h"
#include "readdata/align/bam_handle.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/contig.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/reference/range_refusal.h"

int cnvDebugLevel = 0;

namespace {

TemplateAlgoBuilder<CNV> builder("CNV", "CNV");

const Logger logger("CNV");

bool byBounds(const IntervalListEntry& a, const IntervalListEntry& b) {
  return a.start != b.start ? a.start < b.start : a.end < b.end;
}

std::string usageTextFor(const std::string& name) {
  const char* n = name.c_str();
  return format_text(
      "Usage for %s: Two algo modes: \n"
      "  1. Create Panel of Normal:\n"
      "      driver -r reference.fasta -i BAM_file1 [-i BAM_file2] [driver_options] \\\n"
      "         --algo %s [algo_options] --target target.bed \\\n"
      "         --create_pon output_PoN.h5\n"
      "  2. Call Copy Number Variant:\n"
      "      driver -r reference.fasta -i BAM_file1 [-i BAM_file2] [driver_options] \\\n"
      "         --algo %s [algo_options] --target target.bed \\\n"
      "         --pon input_pon.h5 output_vcall\n"
      "  \n"
      "Algo options:\n",
      n, n, n);
}

// The option-value faults of CNV, in its own words.
[[noreturn]] void throwInvalidValue(const std::string& algo, const char* option, const char* text) {
  throw std::invalid_argument(withoutNewline(
      KORV_ERROR_MESSAGE("%s: Invalid %s value %s.\n", algo.c_str(), option, text)));
}

[[noreturn]] void throwOutOfRange(const std::string& algo, const char* option, const char* text,
                                  const std::string& low, const std::string& high) {
  throw std::invalid_argument(outOfRangeText(algo, option, text, low, high, RangeWording::valueSentence));
}

[[noreturn]] void throwOverflow(const std::string& algo, const char* option, const char* text) {
  throw std::invalid_argument(withoutNewline(
      KORV_ERROR_MESSAGE("%s: %s value %s is out of range.\n", algo.c_str(), option, text)));
}

// The permutation counts the segmentation takes: the tables of the
// boundary computation hold nperm values each.
constexpr int32_t kMaxPermutations = 1000000;
constexpr int kMaxBoundaryRows = 300;


}  // namespace

CNV::CNV(AlgoContext* context, int32_t argc, char** argv) : Algo(context, argv[0]) {
  Options& o = opt_;
  AlgoOptions options(*this);
  options.usageText(usageTextFor(name)).unknownText(": invalid option").stopAtFirstFault();

  // Numbers are read whole; a bounded row refuses values outside its range,
  // an unbounded one only values that overflow its type.
  options.fixedBounds().valueFaults([this](const AlgoOptions::ValueFault& f) {
    using Kind = AlgoOptions::ValueFault::Kind;
    if (f.kind == Kind::invalid) throwInvalidValue(name, f.option, f.text);
    if (f.kind == Kind::unbounded) throwOverflow(name, f.option, f.text);
    throwOutOfRange(name, f.option, f.text, f.low, f.high);
  });
  auto integer = [&](const char* key, int32_t* target, bool bounded, int32_t low = INT_MIN,
                     int32_t high = INT_MAX) -> AlgoOptions::Row& {
    if (!bounded) return options.unbounded(key, target);
    return options.integer(key, target, *target, low, high).bounds(nullptr, high == INT_MAX ? "INT_MAX" : nullptr);
  };
  auto real = [&](const char* key, double* target, bool bounded, double low = -DBL_MAX,
                  double high = DBL_MAX) -> AlgoOptions::Row& {
    return bounded ? options.bounded(key, target, low, high) : options.unbounded(key, target);
  };

  options
      .custom("target", 1,
              [this](const char* v) {
                opt_.target = v;
                targetList_ = std::make_unique<IntervalList>();
                // load() has printed what is wrong with the file.
                if (!targetList_->load(v))
                  throw std::invalid_argument(name + ": cannot load target file " + v);
              })
      .inputFile(InputRead::streams)
      .help("Target file (Required)");
  integer("target_padding", &o.target_padding, true, 0, INT_MAX).help("Target padding. Default 250");
  options.flag("create_pon", &o.create_pon).help("Create Panel of Normals from input BAMs");
  options.flag("create_coverage", &o.create_coverage).hidden();
  options.text("coverage", &o.coverage).inputFile(InputRead::streams).help("Path to target coverage file.");
  options.text("pon", &o.pon).inputFile(InputRead::seeks).help("Panel of Normals file");
  real("min_median_target_percentile", &o.min_median_target_percentile, true, 0, 100).hidden();
  real("max_zero_sample_percentile", &o.max_zero_sample_percentile, true, 0, 100).hidden();
  real("max_zero_target_percentile", &o.max_zero_target_percentile, true, 0, 100).hidden();
  real("outlier_median_sample_percentile", &o.outlier_median_sample_percentile, true, 0, 50).hidden();
  real("truncate_percentile", &o.truncate_percentile, true, 0, 49).hidden();
  // Below 1 the panel picks the count itself (the default, -1).
  integer("num_eigen_samples", &o.num_eigen_samples, true, -1, INT_MAX).hidden();
  options.flag("no_qc", &o.no_qc).hidden();
  // A significance level below 0.5: at 1 or more the permutation tests
  // cannot be set up, below 0 they have no boundary.
  real("alpha", &o.alpha, true, 0, 0.5).hidden();
  integer("nperm", &o.nperm, true, 100, kMaxPermutations).hidden();
  integer("min_target_per_segment", &o.min_target_per_segment, true, 2, 5).hidden();
  integer("kmax", &o.kmax, true, 1, INT_MAX).hidden();
  integer("nmin", &o.nmin, true, 1, INT_MAX).hidden();
  // Trimming keeps at least the middle 2% of the values.
  real("trim", &o.trim, true, 0, 0.49).hidden();
  options.custom("undo_splits", 1, [this](const char* v) {
    if (std::strcmp(v, "prune") != 0 && std::strcmp(v, "sdundo") != 0)
      throw std::invalid_argument(name + ": undoSplits option can only be 'prune' or 'sdundo'.");
    opt_.undo_splits = v;
  }).shows([this] { return opt_.undo_splits; }).hidden();
  real("undo_prune", &o.undo_prune, true, 0, 1).hidden();
  integer("undo_SD", &o.undo_SD, true, 1, INT_MAX).hidden();
  real("outlier_cutoff", &o.outlier_cutoff, true, 0, 10).hidden();
  real("neutral_threshold", &o.neutral_threshold, true, 0, DBL_MAX).bounds(nullptr, "DOUBLE_MAX").hidden();
  options.flag("dump_pon", &o.dump_pon).hidden();
  integer("debug", &o.debug, true, 0, INT_MAX).hidden();

  if (!options.parse(argc, argv)) return;  // help printed
  cnvDebugLevel = o.debug;
  // The count of a target takes every read over it and its padding, and a
  // call every target of the panel: a traversal cut to the intervals would
  // count some targets short and others not at all.
  if (context->intervals)
    throw std::invalid_argument(name +
                                ": --interval is not supported: CNV counts every target of --target with its "
                                "padding; give only the targets to count in --target instead.");

  if (4 * int64_t{o.kmax} >= o.nmin)
    throw std::invalid_argument(name + ": nmin should be larger than 4 * kmax.");
  // The stopping boundary has nperm * alpha + 1 rows and its computation
  // grows with their cube: past the bound it would run for minutes.
  if (o.nperm * o.alpha > kMaxBoundaryRows)
    throw std::invalid_argument(format_text(
        "%s: nperm value %d with alpha %g needs a stopping boundary of %d rows; nperm * alpha must be at most %d.",
        name.c_str(), o.nperm, o.alpha, static_cast<int>(o.nperm * o.alpha) + 1, kMaxBoundaryRows));
  // Before the operands: each mode written with its own output is two
  // operands, which would otherwise be refused as an extra argument.
  if (o.create_coverage && o.create_pon)
    throw std::invalid_argument(name +
                                ": --create_pon and --create_coverage cannot be combined: a run either creates a "
                                "Panel of Normals or writes a coverage table; run CNV once for each.");
  output_ = options.output();
  if (!context->reference) throw std::invalid_argument(name + ": missing reference");
  noBamInput_ = context->cache == nullptr;
  if (o.create_coverage) coverageOutput_ = output_;
  else if (o.create_pon || !o.pon.empty()) coverageOutput_ = output_ + ".targetWeights";
  else
    throw std::invalid_argument(
        "You need to define the file of Panel of Normals to run CNV, or use --create_pon option "
        "to create Panel of Normals.");
  if (noBamInput_ && o.coverage.empty())
    throw std::invalid_argument(name +
                                ": You need to specify either the input BAM file(s) or input "
                                "target weight file (use --coverage algo option).");
  // Calls from a coverage table read no reads: a recalibration table or a
  // read filter would change nothing.
  for (const std::string& option : context->read_options)
    if (noBamInput_)
      throw std::invalid_argument(name + ": " + option + " is not supported with --coverage: CNV reads no reads "
                                  "when it calls from a coverage table; give " + option +
                                  " to the run that counted the coverage instead.");
  if (cnvDebugLevel >= 1) printConfig(message_stream());
  if (o.target.empty()) throw std::invalid_argument(name + ": missing target file.");
  checkTargets();
  placeSideOutputFiles();
  declareFiles();
  // Read before the run, so that a sample both in the BAM headers and in
  // the table is refused before a read is counted.
  if (!o.coverage.empty()) {
    loaded_ = readCoverage(o.coverage);
    refuseRepeatedSamples();
  }
}

void CNV::declareFiles() {
  const Options& o = opt_;
  // The driver declares -i and -r, the option rows the target, coverage
  // and panel files.
  declareRunOutput(this, name, output_);
  if (sideOutputsNowhere_) return;
  for (const std::string& path : sideOutputPaths()) declareRunOutput(this, name, path);
}

void CNV::placeSideOutputFiles() {
  // A panel is written with seeks, which no device or FIFO takes: refused
  // now, not once the counts are done. The null device takes it as it
  // takes any output: the panel is built, checked and kept nowhere.
  if (opt_.create_pon && !opt_.create_coverage && !isNullDeviceOutput(output_))
    PanelOfNormals::checkSavePath(output_);
  sideOutputsNowhere_ = placeSideOutputs(name, output_, sideOutputPaths(), kPlaceSideOutputsBesideAFile) ==
                        SideOutputPlace::nowhere;
}

std::vector<std::string> CNV::sideOutputPaths() const {
  const Options& o = opt_;
  std::vector<std::string> outputs;
  if (coverageOutput_ != output_) outputs.push_back(coverageOutput_);
  const bool call = !o.create_pon && !o.create_coverage;
  if (call) outputs.push_back(output_ + ".tn.tsv");
  if (call && o.dump_pon) {
    for (const char* suffix : kPanelDumpSuffixes) outputs.push_back(output_ + ".pon" + suffix);
  }
  if (o.debug >= 1 && call) {
    for (const char* suffix : {"fnt.txt", ".betaHats.txt", ".preTangent.txt"}) outputs.push_back(output_ + suffix);
  }
  if (o.debug >= 1 && o.create_pon && !o.create_coverage) {
    for (const char* suffix : {".tn.tsv", ".betaHats.txt", ".preTangent.txt", ".QC.logNorm.txt", ".QC.norm.txt",
                               ".QC.tn.tsv", ".QC.betaHats.txt", ".QC.preTangent.txt"})
      outputs.push_back(output_ + suffix);
    for (const char* suffix : kPanelDumpSuffixes) {
      outputs.push_back(output_ + suffix);
      outputs.push_back(output_ + ".QC" + suffix);
    }
  }
  return outputs;
}

CNV::~CNV() = default;

void CNV::printConfig(FILE* out) const {
  const Options& o = opt_;
  fprintf(out, "cmdline = %s.\n", context->command_line.c_str());
  fprintf(out, "target = %s.\n", o.target.c_str());
  fprintf(out, "padding = %d.\n", o.target_padding);
  fprintf(out, "createPON = %s.\n", o.create_pon ? "True" : "False");
  fprintf(out, "pon = %s.\n", o.pon.c_str());
  fprintf(out, "minTargetMedianPercentile = %g.\n", o.min_median_target_percentile);
  fprintf(out, "max_zero_percentile_by_sample = %g.\n", o.max_zero_sample_percentile);
  fprintf(out, "max_Zero_percentile_by_target = %g.\n", o.max_zero_target_percentile);
  fprintf(out, "outlier_sample_median_percentile = %g.\n", o.outlier_median_sample_percentile);
  fprintf(out, "truncate_percentile = %g.\n", o.truncate_percentile);
  fprintf(out, "numEigenSamples = %d.\n", o.num_eigen_samples);
  fprintf(out, "output file = %s.\n", output_.c_str());
  fprintf(out, "targetWeights = %s.\n", coverageOutput_.c_str());
}

const CNV::ContigTargets* CNV::findContigTargets(const char* contig) const {
  auto it = targetsByContig_.find(contig);
  return it == targetsByContig_.end() ? nullptr : &it->second;
}

namespace {

// "<file>, line <n>", or the file alone for an entry not read from one.
std::string fileLine(const std::string& path, int32_t line) {
  return line > 0 ? format_text("%s, line %d", path.c_str(), line) : path;
}

}  // namespace

void CNV::checkTargets() {
  checkTargetsOnReference();
  // A list of region texts names no target.
  try {
    targetList_->getTargets(false);
  } catch (const std::runtime_error& e) {
    throw std::invalid_argument(std::string(e.what()) + "\n" + opt_.target);
  }
  checkTargetNames();
  checkUnpaddedOverlaps();
  numberTargets();
}

void CNV::checkTargetNames() const {
  std::vector<Contig> contigs;
  std::map<std::string, int> contigNumbers;
  context->reference->getContigs(contigs, contigNumbers);
  // The targets that get a row, in file order: the first fault of the
  // file is the one reported.
  std::vector<const IntervalListEntry*> rows;
  for (const std::vector<IntervalListEntry>& entries : targetList_->intervals)
    for (const IntervalListEntry& e : entries)
      if (e.start < e.end && contigNumbers.count(e.contig)) rows.push_back(&e);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const IntervalListEntry* a, const IntervalListEntry* b) { return a->line < b->line; });
  std::map<std::string_view, const IntervalListEntry*> named;
  for (const IntervalListEntry* e : rows) {
    if (e->name.empty())
      throw std::invalid_argument(format_text(
          "Target name cannot be empty in the input bed file. Exiting.\n%s\nEvery target needs a name: add a "
          "fourth column of unique target names to the file (such as %s_%u_%u for this line).",
          fileLine(opt_.target, e->line).c_str(), e->contig, e->start, e->end));
    auto [it, added] = named.emplace(e->name, e);
    if (!added)
      throw std::invalid_argument(format_text("Target name %s is not unique.\n%s: line %d has the same name",
                                              e->name.c_str(), fileLine(opt_.target, e->line).c_str(),
                                              it->second->line));
  }
}

void CNV::checkUnpaddedOverlaps() {
  for (const auto& [contig, entries] : *targetList_->getTargets(false)) {
    for (size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].start < entries[i - 1].end)
        throw std::invalid_argument(
            format_text("Invalid input bed file with overlapping intervals between target %s and %s.\n%s",
                        entries[i - 1].name.c_str(), entries[i].name.c_str(),
                        fileLine(opt_.target, std::max(entries[i - 1].line, entries[i].line)).c_str()));
    }
  }
}

void CNV::numberTargets() {
  std::vector<Contig> contigs;
  std::map<std::string, int> contigNumbers;
  context->reference->getContigs(contigs, contigNumbers);
  std::map<std::string, uint32_t> lengths;
  for (const Contig& c : contigs) lengths.emplace(c.name, c.length);
  // Empty targets get no row; the rest are sorted per contig so that the
  // padding overlaps split below are those of genome neighbours, whatever
  // the order of the file. Rows end within their contig, split where the
  // padded targets meet whatever the padding.
  for (std::vector<IntervalListEntry>& entries : targetList_->intervals) {
    std::erase_if(entries, [](const IntervalListEntry& e) { return e.start >= e.end; });
    std::stable_sort(entries.begin(), entries.end(), byBounds);
  }
  targetList_->padApart(opt_.target_padding, lengths);
  for (auto& [contig, entries] : *targetList_->getTargets(true)) {
    ContigTargets& t = targetsByContig_[contig];
    t.entries = entries;
    t.index.assign(entries.size(), -1);
  }
  for (const Contig& contig : contigs) {
    auto it = targetsByContig_.find(contig.name);
    if (it == targetsByContig_.end()) continue;
    ContigTargets& t = it->second;
    for (size_t i = 0; i < t.entries.size(); ++i) {
      IntervalListEntry& entry = t.entries[i];
      if (entry.start >= entry.end) continue;
      // checkTargetNames has refused empty and repeated names.
      const int32_t row = static_cast<int32_t>(targets_.size());
      targetIndex_.emplace(entry.name, row);
      t.index[i] = row;
      targets_.push_back(&entry);
    }
  }
  numTargets_ = static_cast<int64_t>(targetIndex_.size());
}

void CNV::checkTargetsOnReference() const {
  std::vector<Contig> contigs;
  std::map<std::string, int> contigNumbers;
  context->reference->getContigs(contigs, contigNumbers);
  std::map<std::string, uint32_t> lengths;
  for (const Contig& c : contigs) lengths.emplace(c.name, c.length);
  auto refuse = [&](const std::string& fault, const IntervalListEntry& e) {
    throw std::invalid_argument(fault + "\n" + opt_.target +
                                (e.line > 0 ? format_text(", line %d", e.line) : std::string()));
  };
  // Targets on contigs the reference lacks get no row; but a file without
  // any target on the reference, or with one that no read can reach, was
  // made for another reference.
  const IntervalListEntry* absent = nullptr;
  bool held = false;
  for (const std::vector<IntervalListEntry>& entries : targetList_->intervals) {
    for (const IntervalListEntry& e : entries) {
      if (e.start >= e.end) continue;
      auto it = lengths.find(e.contig);
      if (it == lengths.end()) {
        if (!absent || (e.line > 0 && e.line < absent->line)) absent = &e;
        continue;
      }
      held = true;
      if (e.start >= it->second)
        refuse(format_text("Target %s (%s:%u-%u) lies past the end of contig %s (%u bp) in the reference.",
                           e.name.c_str(), e.contig, e.start + 1, e.end, e.contig, it->second),
               e);
    }
  }
  if (!held && absent)
    refuse(format_text("No target lies on a contig of the reference: target %s lies on contig %s, which the "
                       "reference does not hold.",
                       absent->name.c_str(), absent->contig),
           *absent);
}

void CNV::init() {
  Algo::init();
  if (noBamInput_) {
    countsView_ = loaded_->matrix.get();
    for (const char* sample : countsView_->sampleNames) sampleNames_.emplace_back(sample);
  } else {
    for (const char* sample : context->cache->header().sampleNames) sampleNames_.emplace_back(sample);
    std::sort(sampleNames_.begin(), sampleNames_.end(),
              [](const std::string& a, const std::string& b) { return std::strcmp(a.c_str(), b.c_str()) < 0; });
    counts_ = std::make_unique<TargetWeightMatrix>(static_cast<int32_t>(numTargets_),
                                                   static_cast<int32_t>(sampleNames_.size()));
    countsView_ = counts_.get();
    for (const std::string& sample : sampleNames_) samplePointers_.push_back(sample.c_str());
    counts_->sampleNames = samplePointers_;
    counts_->targets = targets_;
  }
  for (size_t i = 0; i < sampleNames_.size(); ++i)
    sampleIndex_.emplace(sampleNames_[i], static_cast<int32_t>(i));
  numSamples_ = static_cast<int64_t>(sampleNames_.size());
  if (loaded_ && !loaded_->matrix->matchTargets(targets_, true))
    throw std::invalid_argument("ERROR: Input bed file does not match targets in the coverage file.\n" +
                                opt_.target + "\n" + opt_.coverage);

  // The samples of the BAM files and of the table, appended in done().
  const int64_t panelSamples = numSamples_ + (loaded_ && !noBamInput_ ? loaded_->matrix->cols() : 0);
  if (opt_.create_pon && !opt_.create_coverage && panelSamples < 2)
    throw std::invalid_argument(
        "ERROR: Need more than one sample to create a Panel of Normals. Recommend at least 40 "
        "samples.");
  if (!opt_.create_pon && !opt_.create_coverage) {
    if (numSamples_ > 1)
      throw std::invalid_argument(std::string("ERROR: Only a single-sample BAM file is supported for CNV call.") +
                                  (noBamInput_ ? "\n" + opt_.coverage : std::string()));
    // From a coverage table the call follows at once; with reads to count
    // first, a damaged panel is refused before any is.
    panel_ = std::make_unique<PanelOfNormals>(opt_.pon, opt_.dump_pon ? PanelOfNormals::Parts::callAndDump
                                                        : noBamInput_ ? PanelOfNormals::Parts::callInOnePass
                                                                      : PanelOfNormals::Parts::call);
    if (opt_.dump_pon && !sideOutputsNowhere_) panel_->dump(output_ + ".pon");
    // The ends too: a panel is made for these targets and no others.
    if (!countsView_->matchTargets(panel_->rawTargets, false) || !panel_->holdsTargetsOf(countsView_->targets))
      throw std::invalid_argument("ERROR: Input target list does not match that in the Panel of Normals.\n" +
                                  opt_.target + "\n" + opt_.pon);
  }

  if (!noBamInput_) {
    print_message("Sample list (total %u):\n", static_cast<unsigned>(numSamples_));
    if (cnvDebugLevel >= 1)
      for (size_t i = 0; i < sampleNames_.size(); ++i)
        print_message("%d. %s\n", static_cast<int>(i + 1), sampleNames_[i].c_str());
  }
  print_message("Target list (total %u).\n", static_cast<unsigned>(numTargets_));
}

Algo::Engine* CNV::newEngine(EngineContext* engineContext, int32_t) {
  return new Engine(engineContext, this);
}

void CNV::merge(const Shard&, Algo::Result* result) {
  std::unique_ptr<Result> counts(static_cast<Result*>(result));
  readsWithoutSample_ += counts->readsWithoutSample;
  for (const auto& [row, values] : counts->counts)
    for (int64_t j = 0; j < numSamples_; ++j)
      countsView_->set(row, static_cast<int32_t>(j),
                       countsView_->get(row, static_cast<int32_t>(j)) + static_cast<double>(values[j]));
}

void CNV::done() {
  if (readsWithoutSample_ > 0)
    logger.log(LOG_WARN, "%lld reads belong to a read group without a sample name (SM) and were not counted",
               static_cast<long long>(readsWithoutSample_));
  if (loaded_ && !noBamInput_) {
    counts_->appendColumns(*loaded_->matrix);
    numSamples_ = counts_->cols();
  }
  const bool call = !opt_.create_pon && !opt_.create_coverage;
  // A library without reads on the targets has no ratios to call: every
  // sample would come out copy-neutral.
  if (call) refuseSamplesWithoutReads(*countsView_, sampleSources());
  // The files go into place with the run's other outputs, once all are
  // complete.
  if (coverageOutput_ == output_ || !sideOutputsNowhere_) countsView_->writeCoverage(coverageOutput_);
  if (opt_.create_pon && !opt_.create_coverage) {
    if (countsView_->cols() > 0) divideColumnsByTotals(*countsView_, sampleSources());
    createPanelOfNormals();
  } else if (call) {
    std::unique_ptr<TargetWeightMatrix> caseMatrix = countsView_->clone();
    callCopyNumber(*caseMatrix);
  }
  panel_.reset();
  filtered_.reset();
  counts_.reset();
  loaded_.reset();
  countsView_ = nullptr;
}

std::string CNV::bamFilesOf(const std::string& sample) const {
  const InputHeader& header = context->cache->header();
  std::string files;
  for (size_t i = 0; i < header.readGroupIds.size() && i < header.inputs.size(); ++i) {
    bool holds = false;
    for (const auto& [id, group] : header.readGroupIds[i]) {
      const char* name = header.readGroups[static_cast<size_t>(group)].sample;
      holds = holds || (name && sample == name);
    }
    if (holds) files += (files.empty() ? "" : ", ") + header.inputs[i]->path;
  }
  return files;
}

std::vector<std::string> CNV::sampleSources() const {
  // The columns counted from the inputs come first, the table's after them.
  std::vector<std::string> sources;
  const int64_t counted = noBamInput_ ? 0 : static_cast<int64_t>(sampleNames_.size());
  for (int64_t c = 0; c < counted; ++c) sources.push_back(bamFilesOf(sampleNames_[static_cast<size_t>(c)]));
  for (int64_t c = counted; c < countsView_->cols(); ++c) sources.push_back(opt_.coverage);
  return sources;
}

void CNV::refuseRepeatedSamples() const {
  if (!loaded_) return;  // the BAM files' samples are distinct names
  // A table or panel with a sample twice is one no later run takes.
  std::map<std::string_view, int> columns;  // sample -> column of the table, 0-based
  const std::deque<std::string>& table = loaded_->sampleNames;
  for (size_t c = 0; c < table.size(); ++c) {
    auto [it, added] = columns.emplace(table[c], static_cast<int>(c));
    if (!added)
      throw std::invalid_argument(format_text(
          "ERROR: Sample %s has two columns in the coverage table (columns %d and %d): each sample may be "
          "given once.\n%s",
          table[c].c_str(), it->second + 5, static_cast<int>(c) + 5, opt_.coverage.c_str()));
  }
  if (noBamInput_) return;
  for (const char* sample : context->cache->header().sampleNames)
    if (columns.count(sample))
      throw std::invalid_argument(format_text(
          "ERROR: Sample %s is both counted from the input BAM files and a column of the coverage table: "
          "each sample may be given once.\n%s\n%s",
          sample, bamFilesOf(sample).c_str(), opt_.coverage.c_str()));
}

namespace {

// Whole counts sum exactly: no 32-bit wrap.
double columnTotal(const TargetWeightMatrix& counts, int32_t c) {
  double total = 0;
  for (int32_t r = 0; r < counts.rows(); ++r) total += counts.get(r, c);
  return total;
}

[[noreturn]] void throwNoReads(const TargetWeightMatrix& counts, int32_t c, const std::vector<std::string>& sources) {
  const char* sample = c < static_cast<int32_t>(counts.sampleNames.size()) ? counts.sampleNames[c] : "";
  std::string text = format_text("ERROR: Sample %s has no reads on the targets.", sample);
  if (static_cast<size_t>(c) < sources.size()) text += "\n" + sources[static_cast<size_t>(c)];
  throw std::invalid_argument(text);
}

}  // namespace

void refuseSamplesWithoutReads(const TargetWeightMatrix& counts, const std::vector<std::string>& sources) {
  for (int32_t c = 0; c < counts.cols(); ++c)
    if (columnTotal(counts, c) == 0) throwNoReads(counts, c, sources);
}

void divideColumnsByTotals(TargetWeightMatrix& counts, const std::vector<std::string>& sources) {
  for (int32_t c = 0; c < counts.cols(); ++c) {
    const double total = columnTotal(counts, c);
    if (total == 0) throwNoReads(counts, c, sources);
    for (int32_t r = 0; r < counts.rows(); ++r) counts.set(r, c, counts.get(r, c) / total);
  }
}
