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
#include "algo/run_files.h"
#include "algo/vcf_output.h"
#include "base/error_format.h"
#include "base/logging.h"
#include "base/message.h"
#include "base/parse.h"
#include "base/text_split.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_contig_check.h"

namespace {

const OptionEntry kVarCalOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"resource", 1, 0, "Resource VCF file name"},
    {"resource_param", 1, 0, "Resource params, must be paired with --resource"},
    {"aggregate_data", 1, 0, "Aggregate VCF file"},
    {"annotation", 1, 0, "Annotation"},
    {"tranche", 1, 0, nullptr},
    {"all_poly", 1, 0, nullptr},
    {"ignore_input_filters", 1, 0, nullptr},
    {"max_gaussians", 1, 0, "Maximum of gaussians for the positive model\n(default: 8/SNP, 4/INDEL)"},
    {"max_neg_gaussians", 1, 0, "Maximum of gaussians for the negative model (default: 2)"},
    {"srand", 1, 0, "random seed"},
    {"consistent", 0, 0, nullptr},
    {"partsize", 1, 0, nullptr},
    {"shrinkage", 1, 0, nullptr},
    {"dirichlet", 1, 0, nullptr},
    {"prior_counts", 1, 0, nullptr},
    {"max_mq", 1, 0, "Maximum MQ"},
    {"kmeans_iter", 1, 0, nullptr},
    {"max_iter", 1, 0, "Maximum of VBEM iterations (default: 150)"},
    {"min_iter", 1, 0, nullptr},
    {"min_training_variants", 1, 0, nullptr},
    {"std_thresh", 1, 0, nullptr},
    {"prob_tol", 1, 0, nullptr},
    {"min_accept_lod", 1, 0, nullptr},
    {"bad_lod_thresh", 1, 0, nullptr},
    {"tranches_file", 1, 0, "Tranches output file"},
    {"plot_sample_size", 1, 0, nullptr},
    {"plot_simu_steps", 1, 0, nullptr},
    {"plot_file", 1, 0, "Plot datat output file"},
    {"target_titv", 1, 0, nullptr},
    {"iter_for_marginal", 1, 0, nullptr},
    {"iter_for_marginal_mode", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const int64_t kDefaultSeed = 47382911;

[[noreturn]] void outOfRange(const std::string& algo, const char* option, const char* text) {
  throw std::invalid_argument(
      withoutNewline(KORV_ERROR_MESSAGE("%s: %s val %s is out of range\n", algo.c_str(), option, text)));
}

[[noreturn]] void outOfBounds(const std::string& algo, const char* option, const char* text,
                              const char* min, const char* max) {
  throw std::invalid_argument(withoutNewline(KORV_ERROR_MESSAGE(
      "%s: %s val %s is out of range [%s, %s]\n", algo.c_str(), option, text, min, max)));
}

// Option values are whole numbers: "12abc" is refused, not read as 12.
int wholeInt(const std::string& algo, const char* option, const char* text) {
  int32_t value = 0;
  int rc = parse_whole_int(text, &value);
  if (rc == EINVAL) throwInvalidOptionValue(algo, option, text);
  if (rc != 0) outOfRange(algo, option, text);
  return value;
}

int intAtLeast(const std::string& algo, const char* option, const char* text, int32_t min,
               const char* minText) {
  int32_t value = 0;
  int rc = parse_whole_int(text, &value, min, INT32_MAX);
  if (rc == EINVAL) throwInvalidOptionValue(algo, option, text);
  if (rc != 0) outOfBounds(algo, option, text, minText, "INT_MAX");
  return value;
}

double wholeDouble(const std::string& algo, const char* option, const char* text) {
  double value = 0;
  int rc = parse_whole_double(text, &value);
  if (rc == EINVAL) throwInvalidOptionValue(algo, option, text);
  if (rc != 0) outOfRange(algo, option, text);
  return value;
}

double doubleIn(const std::string& algo, const char* option, const char* text, double min, double max,
                const char* maxText) {
  double value = 0;
  int rc = parse_whole_double(text, &value, min, max);
  if (rc == EINVAL) throwInvalidOptionValue(algo, option, text);
  if (rc != 0) {
    char minText[64];
    std::snprintf(minText, sizeof minText, "%f", min);
    outOfBounds(algo, option, text, minText, maxText);
  }
  return value;
}

void requireCompatible(const AlgoContext* context, const std::string& algo, const char* path, bool strict) {
  std::string faults;
  if (!checkVcfContigs(context->reference, path, strict, faults))
    throw std::invalid_argument(faults + algo + ": Contigs in vcf " + path +
                                " are not compatible with reference");
}

}  // namespace

double phredToLog10Odds(double phred) {
  // log10(t) - log10(1 - t) with 1 - t = 10^(-p/10): the subtraction
  // 1 - t rounds to 0 for priors above ~160 and would give infinity.
  return phred / 10 + std::log1p(-std::pow(10.0, -phred / 10)) / std::log(10.0);
}

void VarCal::parseResource(const std::string& algo, const std::string& text, Resource& resource) {
  size_t comma = text.find(',');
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
  static const Flag kFlags[] = {
      {"known", &Resource::known}, {"training", &Resource::training}, {"bad", &Resource::bad},
      {"truth", &Resource::truth}, {"consensus", &Resource::consensus},
  };
  for (const Flag& flag : kFlags) {
    auto it = items.find(flag.key);
    if (it == items.end()) continue;
    if (parse_bool(it->second.c_str(), &(resource.*flag.field)) != 0)
      throwInvalidOptionValue(algo, flag.key, it->second.c_str());
  }
  auto prior = items.find("prior");
  if (prior != items.end() && parse_whole_double(prior->second.c_str(), &resource.prior) != 0)
    throwInvalidOptionValue(algo, "prior", prior->second.c_str());
}

VarCal::VarCal(AlgoContext* context, int32_t argc, char** argv) : Algo(context, argv[0]) {
  modes = 1u << kModeTraversal;
  params_.max_gaussians = -1;  // chosen by var_type below unless given
  if (context->mode == kModeHelp) {
    modes |= 1u << kModeHelp;
    std::fprintf(stderr,
                 "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                 "         --algo %s --vcf input.vcf --var_type SNP \\\n"
                 "         --resource resource.vcf --resource_param resource_params \\\n"
                 "         --annotation AN1 --annotation AN2 --plot_file plot_data_output \\\n"
                 "         --tranches_file tranches_file [algo_options] recal.vcf\n\n",
                 name.c_str(), name.c_str());
    std::fprintf(stderr, "Options for %s:\n", name.c_str());
    OptionParser parser;
    parser.add(kVarCalOptions);
    parser.usage(stderr, nullptr);
    return;
  }
  parseOptions(argc, argv);
}

void VarCal::parseOptions(int32_t argc, char** argv) {
  OptionParser parser;
  parser.add(kVarCalOptions);
  OptionWords words = parseOptionWords(parser, argc, argv);
  if (words.unknown) throw std::invalid_argument(name + ": unknown option");
  const std::string pairError = name + ": --resource_param need follow --resource";
  bool pendingResource = false;
  int64_t seed = kDefaultSeed;
  for (const OptionValue& o : words.options) {
    const std::string option = o.name;
    const char* v = o.value;
    if (option == "vcf") {
      requireCompatible(context, name, v, true);
      vcf_ = v;
    } else if (option == "var_type") {
      if (strcasecmp(v, "SNP") == 0) varType_ = 1;
      else if (strcasecmp(v, "INDEL") == 0) varType_ = 2;
      else if (strcasecmp(v, "BOTH") == 0) varType_ = 3;
      else throwInvalidOptionValue(name, "var_type", v);
      varTypeText_ = v;
    } else if (option == "resource") {
      if (pendingResource) throw std::invalid_argument(pairError);
      requireCompatible(context, name, v, false);
      resourcePairs_.emplace_back(v, "");
      pendingResource = true;
    } else if (option == "resource_param") {
      if (!pendingResource) throw std::invalid_argument(pairError);
      // Checked here rather than when the files open, so a misspelt
      // parameter fails before the run starts.
      Resource probe;
      parseResource(name, v, probe);
      resourcePairs_.back().second = v;
      pendingResource = false;
    } else if (option == "aggregate_data") {
      aggregatePaths_.push_back(v);
    } else if (option == "annotation") {
      for (const std::string& a : annotations_)
        if (a == v) throw std::invalid_argument(name + ": --annotation " + v + " duplicated");
      annotations_.push_back(v);
    } else if (option == "tranche") {
      tranches_.push_back(doubleIn(name, "tranche", v, 0, 100, "100.000000"));
    } else if (option == "all_poly") {
      if (parse_bool(v, &allPoly_) != 0) throwInvalidOptionValue(name, "all_poly", v);
    } else if (option == "ignore_input_filters") {
      std::vector<std::string> pieces;
      split(v, ",", pieces);
      for (const std::string& piece : pieces)
        if (!piece.empty() && piece != ".") ignoreFilters_.insert(piece);
    } else if (option == "max_gaussians") {
      params_.max_gaussians = intAtLeast(name, "max_gaussians", v, 1, "1");
    } else if (option == "max_neg_gaussians") {
      params_.max_neg_gaussians = intAtLeast(name, "max_neg_gaussians", v, 1, "1");
    } else if (option == "srand") {
      int rc = parse_whole_long(v, &seed);
      if (rc == EINVAL) throwInvalidOptionValue(name, "srand", v);
      if (rc != 0) outOfRange(name, "srand", v);
    } else if (option == "consistent") {
      params_.consistent = 1;
    } else if (option == "partsize") {
      params_.partsize = intAtLeast(name, "partsize", v, 1, "1");
    } else if (option == "shrinkage") {
      params_.shrinkage = wholeDouble(name, "shrinkage", v);
    } else if (option == "dirichlet") {
      params_.dirichlet = wholeDouble(name, "dirichlet", v);
    } else if (option == "prior_counts") {
      params_.prior_counts = wholeDouble(name, "prior_counts", v);
    } else if (option == "max_mq") {
      params_.max_mq = doubleIn(name, "max_mq", v, 0, DBL_MAX, "DOUBLE_MAX");
    } else if (option == "kmeans_iter") {
      params_.kmeans_iter = wholeInt(name, "kmeans_iter", v);
    } else if (option == "max_iter") {
      // The model needs at least one iteration to have anything to score.
      params_.max_iter = intAtLeast(name, "max_iter", v, 1, "1");
    } else if (option == "min_iter") {
      params_.min_iter = wholeInt(name, "min_iter", v);
    } else if (option == "min_training_variants") {
      params_.min_training_variants = wholeInt(name, "min_training_variants", v);
    } else if (option == "std_thresh") {
      params_.std_thresh = doubleIn(name, "std_thresh", v, 0, DBL_MAX, "DOUBLE_MAX");
    } else if (option == "prob_tol") {
      params_.prob_tol = doubleIn(name, "prob_tol", v, 0, DBL_MAX, "DOUBLE_MAX");
    } else if (option == "min_accept_lod") {
      params_.min_accept_lod = wholeDouble(name, "min_accept_lod", v);
    } else if (option == "bad_lod_thresh") {
      params_.bad_lod_thresh = wholeDouble(name, "bad_lod_thresh", v);
    } else if (option == "tranches_file") {
      tranchesFile_ = v;
    } else if (option == "plot_sample_size") {
      plotSampleSize_ = intAtLeast(name, "plot_sample_size", v, 0, "0");
    } else if (option == "plot_simu_steps") {
      plotSimuSteps_ = intAtLeast(name, "plot_simu_steps", v, 0, "0");
    } else if (option == "plot_file") {
      plotFile_ = v;
    } else if (option == "target_titv") {
      targetTiTv_ = doubleIn(name, "target_titv", v, 0, DBL_MAX, "DOUBLE_MAX");
    } else if (option == "iter_for_marginal") {
      params_.iter_for_marginal = intAtLeast(name, "iter_for_marginal", v, 1, "1");
    } else if (option == "iter_for_marginal_mode") {
      params_.iter_for_marginal_mode = wholeInt(name, "iter_for_marginal_mode", v);
    } else {
      throw std::invalid_argument(name + ": unknown option");
    }
  }
  if (pendingResource) throw std::invalid_argument(pairError);

  if (params_.max_gaussians < 0) params_.max_gaussians = varType_ == 2 ? 4 : 8;
  print_message("maxGaussians = %d\n", params_.max_gaussians);

  if (words.operands.empty()) throw std::invalid_argument(name + ": missing output file");
  if (words.operands.size() > 1) throw std::invalid_argument(name + ": extra argument after output");
  if (!context->reference) throw std::invalid_argument(name + ": missing reference");
  if (vcf_.empty()) throw std::invalid_argument(name + ": missing input vcf file");
  if (resourcePairs_.empty())
    throw std::invalid_argument(name + ": missing options --resource and --resource_param");
  if (tranchesFile_.empty()) throw std::invalid_argument(name + ": missing option --tranches_file");
  if (annotations_.empty()) throw std::invalid_argument(name + ": missing option --annotation");
  // The plot's grid spans the sample's range: no sample, no range.
  if (!plotFile_.empty() && plotSampleSize_ == 0)
    throw std::invalid_argument(name + ": --plot_file needs a --plot_sample_size above 0");

  output_ = words.operands.front();
  context->reference->getContigs(contigs_, contigIds_);
  declareRunVcfInput(vcf_);
  for (const auto& pair : resourcePairs_) declareRunVcfInput(pair.first);
  for (const std::string& path : aggregatePaths_) declareRunVcfInput(path);
  // Each file its own owner: the outputs must not land on one another.
  declareRunOutput(&output_, name, output_);
  for (const std::string& index : vcfOutputIndexPaths(output_)) declareRunOutput(&output_, name, index);
  declareRunOutput(&tranchesFile_, name, tranchesFile_);
  if (!plotFile_.empty()) declareRunOutput(&plotFile_, name, plotFile_);

  if (seed == 0) {
    seed = urandomSeed();
    // Without it the run could not be repeated.
    static const Logger seedLog("VarCal");
    seedLog.log(LOG_INFO, "%s: --srand 0 drew the seed %lld", name.c_str(), static_cast<long long>(seed));
  }
  rng_ = std::make_unique<JavaUtil::Random>();
  seedRunGenerator(*rng_, seed);
}

VarCal::~VarCal() = default;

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
  if (!vcf_.empty()) input_ = std::make_unique<VCFCache>(vcf_.c_str());
  sourceData_.assign(1 + aggregatePaths_.size(), {});
}

Algo::Engine* VarCal::newEngine(EngineContext* context, int32_t) { return new Engine(context, this); }

void VarCal::merge(const Shard&, Algo::Result* result) {
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = dynamic_cast<Result*>(result);
  if (!r) return;
  for (size_t s = 0; s < r->data.size() && s < sourceData_.size(); ++s) {
    std::vector<VariantDatum>& to = sourceData_[s];
    to.insert(to.end(), std::make_move_iterator(r->data[s].begin()),
              std::make_move_iterator(r->data[s].end()));
  }
}

void VarCal::gatherData() {
  size_t total = data_.size();
  for (const auto& source : sourceData_) total += source.size();
  data_.reserve(total);
  for (auto& source : sourceData_) {
    data_.insert(data_.end(), std::make_move_iterator(source.begin()), std::make_move_iterator(source.end()));
    std::vector<VariantDatum>().swap(source);
  }
}

int VarCal::dumpData(const std::vector<Datum*>& list, const std::string& path) const {
  if (list.empty()) return 0;
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (!out) throw std::invalid_argument("cannot open file " + path + ", " + std::strerror(errno));
  const int width = static_cast<int>(list.front()->values.size());
  std::string values;
  for (const Datum* datum : list) {
    const auto& d = static_cast<const VariantDatum&>(*datum);
    values.clear();
    char number[512];
    for (double x : d.values) {
      std::snprintf(number, sizeof number, "%f, ", x);
      values += number;
    }
    if (!values.empty()) values.resize(values.size() - 2);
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
