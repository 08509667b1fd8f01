/*
 * Turns the command line into a configured variant recalibration run and gathers the per-shard
 * data that done() later models. The constructor parses and checks the options, declares the
 * output files and seeds the generator; init() then opens the caches that engines copy, and sizes
 * the per-source lists. merge() appends a shard's lists to those, and gatherData() joins them into
 * the one list behind data(), input records first. So init() has to come before newEngine() and
 * merge(), and gatherData() after the last merge. The two dumpData() overloads write such data as
 * text for debugging.
 */
#include "algo/varcal/varcal_algo.h"

#include <strings.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/output/run_declarations.h"
#include "algo/parts/vcf_output.h"
#include "base/error_format.h"
#include "base/logging.h"
#include "base/message.h"
#include "base/parse.h"
#include "base/text_split.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_contig_check.h"

namespace {

// Fixed, so that runs without --srand draw the same numbers; an explicit 0 asks for a fresh seed
// instead.
const int64_t kDefaultSeed = 47382911;

// Stops option parsing when the contigs of a VCF do not fit the reference. The checker's own
// findings come first in the message, then the algo name and the path.
void requireCompatible(const AlgoContext* context, const std::string& algo, const char* path, bool strict) {
  std::string faults;
  if (!checkVcfContigs(context->reference, path, strict, faults))
    throw std::invalid_argument(faults + algo + ": Contigs in vcf " + path +
                                " are not compatible with reference");
}

}  // namespace

// Phred 10 means t = 0.9: 10 / 10 + log10(1 - 0.1) = 1 - 0.046 = 0.954, which is log10(9). Phred 0
// gives minus infinity, as log1p(-1) does.
double phredToLog10Odds(double phred) {
  // log10(t) - log10(1 - t) with 1 - t = 10^(-p/10): the subtraction
  // 1 - t rounds to 0 for priors above ~160 and would give infinity.
  return phred / 10 + std::log1p(-std::pow(10.0, -phred / 10)) / std::log(10.0);
}

// Splits at the first comma: the text before it is the name, the rest key=value items. For
// "r1,training=true,prior=15" the name is r1, training becomes true, prior 15, and the other flags
// keep what the caller's Resource held.
void VarCal::parseResource(const std::string& algo, const std::string& text, Resource& resource) {
  size_t comma = text.find(',');
  // A name alone is refused: without a comma there is no item list to read.
  if (comma == std::string::npos)
    throw std::invalid_argument(withoutNewline(
        KORV_ERROR_MESSAGE("%s: Failed to parse training data source %s\n", algo.c_str(), text.c_str())));
  resource.name = text.substr(0, comma);
  std::map<std::string, std::string> items;
  parse_key_values(text.c_str() + comma + 1, ",", "=", items);
  struct Flag {
    const char* key;
    bool Resource::*field;
  };
  // Pairs a key with the member it sets, so a new flag needs one more row here, and a copy line in
  // the Engine constructor.
  static const Flag kFlags[] = {
      {"known", &Resource::known}, {"training", &Resource::training}, {"bad", &Resource::bad},
      {"truth", &Resource::truth}, {"consensus", &Resource::consensus},
  };
  for (const Flag& flag : kFlags) {
    auto it = items.find(flag.key);
    // An absent key is no error and leaves the member as it was.
    if (it == items.end()) continue;
    if (parse_bool(it->second.c_str(), &(resource.*flag.field)) != 0)
      throwInvalidOptionValue(algo, flag.key, it->second.c_str());
  }
  // The prior stays in Phred units here; Engine::finish() converts it, after the largest one has
  // been chosen for a datum.
  auto prior = items.find("prior");
  if (prior != items.end() && parse_whole_double(prior->second.c_str(), &resource.prior) != 0)
    throwInvalidOptionValue(algo, "prior", prior->second.c_str());
}

VarCal::VarCal(AlgoContext* context, int32_t argc, char** argv) : Algo(context, argv[0]) {
  modes = 1u << kModeTraversal;
  params_.max_gaussians = -1;  // chosen by var_type below unless given
  parseOptions(argc, argv);
}

// Registers a handler or target for each option, lets options.parse() fill them, then checks what
// depends on several options together. Handlers capture locals such as pendingResource and seed by
// reference, so parsing has to finish inside this method.
void VarCal::parseOptions(int32_t argc, char** argv) {
  const std::string pairError = name + ": --resource_param need follow --resource";
  // True between a --resource and its --resource_param. The two must alternate strictly: two files
  // in a row, a parameter text without a file, and a last file without parameters all end in
  // pairError.
  bool pendingResource = false;
  int64_t seed = kDefaultSeed;
  VBEMParams& P = params_;
  using Fault = AlgoOptions::RangeFault;
  AlgoOptions options(*this);
  options.usage("-r reference.fasta",
                "--vcf input.vcf --var_type SNP \\\n"
                "         --resource resource.vcf --resource_param resource_params \\\n"
                "         --annotation AN1 --annotation AN2 --plot_file plot_data_output \\\n"
                "         --tranches_file tranches_file [algo_options] recal.vcf");
  options
      .custom("vcf", 1,
              [&](const char* v) {
                // The input is checked with strict set, the resources further down without it.
                requireCompatible(context, name, v, true);
                vcf_ = v;
              })
      .inputFile(InputRead::seeks)
      .letter('v')
      .help("VCF file");
  options
      .custom("var_type", 1,
              [&](const char* v) {
                // The values are bits, 1 for SNP and 2 for INDEL, so BOTH is 1 | 2 = 3 and
                // Engine::addLines() can test a record's class with a single &.
                if (strcasecmp(v, "SNP") == 0) varType_ = 1;
                else if (strcasecmp(v, "INDEL") == 0) varType_ = 2;
                else if (strcasecmp(v, "BOTH") == 0) varType_ = 3;
                else throwInvalidOptionValue(name, "var_type", v, "SNP, INDEL or BOTH");
                // Keeps the user's own spelling for error messages and plot headings, while
                // decisions go by varType_.
                varTypeText_ = v;
              })
      .shows([&] { return std::string(varType_ == 3 ? "BOTH" : varType_ == 2 ? "INDEL" : "SNP"); })
      .help("Variant type: SNP, INDEL, or BOTH (default: SNP)");
  options
      .custom("resource", 1,
              [&](const char* v) {
                if (pendingResource) throw std::invalid_argument(pairError);
                requireCompatible(context, name, v, false);
                // The empty text is a placeholder that the following --resource_param overwrites
                // through back().
                resourcePairs_.emplace_back(v, "");
                pendingResource = true;
              })
      .inputFile(InputRead::seeks)
      .repeats()
      .help("Resource VCF file name");
  options
      .custom("resource_param", 1,
              [&](const char* v) {
                if (!pendingResource) throw std::invalid_argument(pairError);
                // Checked here rather than when the files open, so a misspelt
                // parameter fails before the run starts.
                Resource probe;
                // The parsed probe is dropped; init() parses the stored text again into the
                // Resource that is kept.
                parseResource(name, v, probe);
                resourcePairs_.back().second = v;
                pendingResource = false;
              })
      .recordsText()
      .repeats()
      .help("Resource params, must be paired with --resource");
  options.texts("aggregate_data", &aggregatePaths_).inputFile(InputRead::seeks).help("Aggregate VCF file");
  options
      .custom("annotation", 1,
              [&](const char* v) {
                // The comparison is exact, so MQ and mq pass as two annotations.
                // Engine::fillDatum() matches INFO keys just as exactly.
                for (const std::string& a : annotations_)
                  if (a == v) throw std::invalid_argument(name + ": --annotation " + v + " duplicated");
                annotations_.push_back(v);
              })
      .recordsText()
      .repeats()
      .help("Annotation");
  // Without a --tranche the list stays empty, and writeTranches() fills in its own levels.
  options.real("tranche", [&](double v) { tranches_.push_back(v); }, 0, 100)
      .bounds("0.000000", "100.000000").recordsText().repeats().hidden();
  options.custom("all_poly", 1, [&](const char* v) {
    if (parse_bool(v, &allPoly_) != 0) throwInvalidOptionValue(name, "all_poly", v);
  }).shows([&] { return std::string(allPoly_ ? "true" : "false"); }).hidden();
  options.custom("ignore_input_filters", 1, [&](const char* v) {
    std::vector<std::string> pieces;
    split(v, ",", pieces);
    // Empty pieces and "." are left out because isPass() in the engine accepts them anyway.
    for (const std::string& piece : pieces)
      if (!piece.empty() && piece != ".") ignoreFilters_.insert(piece);
  }).showsValues([&] { return std::vector<std::string>(ignoreFilters_.begin(), ignoreFilters_.end()); })
      .repeats()
      .hidden();
  // A negative value still means "not given", so the text shown is worked out from the variant
  // type: 4 for INDEL, otherwise 8.
  options.count("max_gaussians", &P.max_gaussians, 1).bounds("1", "INT_MAX")
      .shows([&] { return std::to_string(P.max_gaussians < 0 ? (varType_ == 2 ? 4 : 8) : P.max_gaussians); })
      .help("Maximum of gaussians for the positive model\n(default: 8/SNP, 4/INDEL)");
  options.count("max_neg_gaussians", &P.max_neg_gaussians, 1).bounds("1", "INT_MAX")
      .help(format_text("Maximum of gaussians for the negative model (default: %d)", P.max_neg_gaussians));
  options.integer64("srand", &seed, seed).fault(Fault::outOfRangeUnbounded).help("random seed");
  options.flag("consistent", &P.consistent).hidden();
  options.count("partsize", &P.partsize, 1).bounds("1", "INT_MAX").hidden();
  options.bounded("shrinkage", &P.shrinkage, 0, DBL_MAX).bounds("0.000000", "DOUBLE_MAX").hidden();
  options.bounded("dirichlet", &P.dirichlet, 0, DBL_MAX).bounds("0.000000", "DOUBLE_MAX").hidden();
  options.bounded("prior_counts", &P.prior_counts, 0, DBL_MAX).bounds("0.000000", "DOUBLE_MAX").hidden();
  options.bounded("max_mq", &P.max_mq, 0, DBL_MAX).bounds("0.000000", "DOUBLE_MAX").help("Maximum MQ");
  options.count("kmeans_iter", &P.kmeans_iter, 0).bounds("0", "INT_MAX").hidden();
  // The model needs at least one iteration to have anything to score.
  options.count("max_iter", &P.max_iter, 1).bounds("1", "INT_MAX").help(format_text("Maximum of VBEM iterations (default: %d)", P.max_iter));
  options.count("min_iter", &P.min_iter, 0).bounds("0", "INT_MAX").hidden();
  options.count("min_training_variants", &P.min_training_variants, 0).bounds("0", "INT_MAX").hidden();
  options.bounded("std_thresh", &P.std_thresh, 0, DBL_MAX).bounds("0.000000", "DOUBLE_MAX").hidden();
  options.bounded("min_variance", &P.min_variance, 0, DBL_MAX).bounds("0.000000", "DOUBLE_MAX").hidden();
  options.bounded("missing_sd", &P.missing_sd, 0, DBL_MAX).bounds("0.000000", "DOUBLE_MAX").hidden();
  options.bounded("prob_tol", &P.prob_tol, 0, DBL_MAX).bounds("0.000000", "DOUBLE_MAX").hidden();
  options.unbounded("min_accept_lod", &P.min_accept_lod).hidden();
  options.unbounded("bad_lod_thresh", &P.bad_lod_thresh).hidden();
  options.text("tranches_file", &tranchesFile_).help("Tranches output file");
  options.count("plot_sample_size", &plotSampleSize_, 0).bounds("0", "INT_MAX").hidden();
  options.count("plot_simu_steps", &plotSimuSteps_, 0).bounds("0", "INT_MAX").hidden();
  options.text("plot_file", &plotFile_).help("Plot datat output file");
  options.bounded("target_titv", &targetTiTv_, 0, DBL_MAX).bounds("0.000000", "DOUBLE_MAX").hidden();
  options.count("iter_for_marginal", &P.iter_for_marginal, 1).bounds("1", "INT_MAX").hidden();
  options.integer("iter_for_marginal_mode", &P.iter_for_marginal_mode, P.iter_for_marginal_mode, 0, 1).hidden();
  // On a false return nothing below has run: output_ and contigs_ are empty and rng_ is null, so
  // rng() must not be used.
  if (!options.parse(argc, argv)) return;
  // Catches a --resource that ended the command line without its parameters; the handlers see a
  // missing partner only when another option of the pair follows.
  if (pendingResource) throw std::invalid_argument(pairError);

  // Resolved after parsing, so --var_type may stand before or after the other options. BOTH takes
  // the SNP value, 8.
  if (params_.max_gaussians < 0) params_.max_gaussians = varType_ == 2 ? 4 : 8;
  print_message("maxGaussians = %d\n", params_.max_gaussians);

  const char* output = options.output();
  // From here on the options are checked for presence, before output files are declared or a seed
  // is drawn.
  if (!context->reference) throw std::invalid_argument(name + ": missing reference");
  if (vcf_.empty()) throw std::invalid_argument(name + ": missing input vcf file");
  if (resourcePairs_.empty())
    throw std::invalid_argument(name + ": missing options --resource and --resource_param");
  if (tranchesFile_.empty()) throw std::invalid_argument(name + ": missing option --tranches_file");
  if (annotations_.empty()) throw std::invalid_argument(name + ": missing option --annotation");
  // The plot's grid spans the sample's range: no sample, no range.
  if (!plotFile_.empty() && plotSampleSize_ == 0)
    throw std::invalid_argument(name + ": --plot_file needs a --plot_sample_size above 0");

  output_ = output;
  context->reference->getContigs(contigs_, contigIds_);
  // Each file its own owner: the outputs must not land on one another.
  declareRunOutput(&output_, name, output_);
  // The index files are declared under the same owner as the recal VCF, being parts of one output.
  for (const std::string& index : vcfOutputIndexPaths(output_)) declareRunOutput(&output_, name, index);
  declareRunOutput(&tranchesFile_, name, tranchesFile_);
  if (!plotFile_.empty()) declareRunOutput(&plotFile_, name, plotFile_);

  // Draws a real seed in place of 0 and logs it; passing the logged number to --srand repeats the
  // run.
  if (seed == 0) {
    try {
      seed = urandomSeed();
    } catch (const std::exception& e) {
      throw std::runtime_error(name + ": " + e.what());
    }
    // Without it the run could not be repeated.
    static const Logger seedLog("VarCal");
    seedLog.log(LOG_INFO, "%s: --srand 0 drew the seed %lld", name.c_str(), static_cast<long long>(seed));
  }
  // Created once the seed is final. The jitter, normalisation, models and plot sample all draw
  // from this one generator, so its sequence is part of the result.
  rng_ = std::make_unique<JavaUtil::Random>();
  seedRunGenerator(*rng_, seed);
}

VarCal::~VarCal() = default;

// Opens the shared caches in option order. Engines copy them in their constructor, so this must
// run before newEngine().
void VarCal::init() {
  if (context->mode == kModeHelp) return;
  for (const std::string& path : aggregatePaths_) aggregateCaches_.push_back(std::make_unique<VCFCache>(path.c_str()));
  for (const auto& [path, params] : resourcePairs_) {
    Resource resource;
    resource.path = path;
    parseResource(name, params, resource);
    resource.cache = std::make_unique<VCFCache>(path.c_str());
    resources_.push_back(std::move(resource));
  }
  // Without an input cache Engine::process() returns early and collects nothing.
  if (!vcf_.empty()) input_ = std::make_unique<VCFCache>(vcf_.c_str());
  // One list for the input and one for each aggregate file; merge() ignores sources beyond this
  // size.
  sourceData_.assign(1 + aggregatePaths_.size(), {});
}

Algo::Engine* VarCal::newEngine(EngineContext* context, int32_t) { return new Engine(context, this); }

void VarCal::merge(const Shard&, Algo::Result* result) {
  // Ownership is taken before the type check, so the early return below frees the result too.
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = dynamic_cast<Result*>(result);
  if (!r) return;
  for (size_t s = 0; s < r->data.size() && s < sourceData_.size(); ++s) {
    // Appending keeps the order in which shards are merged, so genome order in data_ rests on
    // merging shards in genome order.
    std::vector<VariantDatum>& to = sourceData_[s];
    to.insert(to.end(), std::make_move_iterator(r->data[s].begin()),
              std::make_move_iterator(r->data[s].end()));
  }
}

void VarCal::gatherData() {
  size_t total = data_.size();
  for (const auto& source : sourceData_) total += source.size();
  // Reserved in one go, so the list does not regrow while the elements are moved in.
  data_.reserve(total);
  for (auto& source : sourceData_) {
    data_.insert(data_.end(), std::make_move_iterator(source.begin()), std::make_move_iterator(source.end()));
    // The swap releases the source's memory before the next one is moved; clear() would keep the
    // capacity.
    std::vector<VariantDatum>().swap(source);
  }
}

// Lines follow the order of the list, and positions are printed 1-based while the data hold them
// 0-based.
int VarCal::dumpData(const std::vector<Datum*>& list, const std::string& path) const {
  if (list.empty()) return 0;
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (!out) throw std::invalid_argument("cannot open file " + path + ", " + std::strerror(errno));
  const int width = static_cast<int>(list.front()->values.size());
  std::string values;
  for (const Datum* datum : list) {
    const auto& d = static_cast<const VariantDatum&>(*datum);
    values.clear();
    // Large enough for %f of the biggest double: a sign, 309 digits, the point, 6 decimals and ",
    // " make 319 characters.
    char number[512];
    for (double x : d.values) {
      std::snprintf(number, sizeof number, "%f, ", x);
      values += number;
    }
    // Cuts the ", " left after the last value.
    if (!values.empty()) values.resize(values.size() - 2);
    // A contig the reference does not have carries index -1 and is printed as ".".
    const char* contig = d.contig >= 0 && static_cast<size_t>(d.contig) < contigs_.size()
                             ? contigs_[static_cast<size_t>(d.contig)].name
                             : ".";
    std::fprintf(out,
                 "%s\t%d\tqual=%f\tprior=%f\tsnp=%d\ttraining=%d\tknown=%d\tbad=%d\tti=%d\ttruth=%d\tcc=%d\t"
                 "aggre=%d\toutlier=%d\tlod=%.2f\tx[%d]=[%s]\n",
                 contig, d.pos + 1, d.qual, d.prior, d.snp, d.training, d.known, d.bad, d.ti, d.truth, d.cc,
                 d.aggre, d.outlier, d.lod, width, values.c_str());
  }
  return std::fclose(out);
}

int VarCal::dumpData(std::vector<VariantDatum>& data, const std::string& path) const {
  std::vector<Datum*> list;
  list.reserve(data.size());
  for (VariantDatum& d : data) list.push_back(&d);
  return dumpData(list, path);
}

namespace {
TemplateAlgoBuilder<VarCal> varCalBuilder("VarCal", "VarCal");
}  // namespace
