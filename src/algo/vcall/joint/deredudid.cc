#include "algo/vcall/joint/deredudid.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/run_files.h"
#include "base/error_format.h"
#include "base/logging.h"
#include "base/parse.h"
#include "base/sysutil.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

const Logger logger("DEREdudid");

const OptionEntry kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"vcf", 1, 'v', "Input gVCF file"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"max_alt_alleles", 1, 0, "Maximum number of alternate alleles (default: 100)"},
    {"merge", 0, 0, nullptr},
    {"split_by_sample", 1, 0, nullptr},
    {"uniquify_samples", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<DEREdudid> builder("DEREdudid", "vcall");

// The whole text must be the number: a threshold of "3O" silently read as 3
// would change every call.
bool wholeText(const char* text) {
  char* end = nullptr;
  std::strtod(text, &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  return end && end != text && *end == '\0';
}

[[noreturn]] void invalidValue(const std::string& algo, const char* option, const char* value) {
  std::string text = KORV_ERROR_MESSAGE("%s: Invalid %s value %s\n", algo.c_str(), option, value);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  throw std::invalid_argument(text);
}

double strictDouble(const std::string& algo, const char* option, const char* value) {
  double v = 0;
  if (parse_double(value, &v) != 0 || !wholeText(value)) invalidValue(algo, option, value);
  return v;
}

}  // namespace

DEREdudid::DEREdudid(AlgoContext* ctx, int32_t argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
  setCommandLine(argc, argv);
  OptionParser parser;
  parser.add(kOptions);
  if (ctx->mode == kModeHelp) {
    modes |= 1u << kModeHelp;
    const char* n = name.c_str();
    std::fprintf(stderr,
                 "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n         --algo %s "
                 "-v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\n",
                 n, n);
    std::fprintf(stderr, "Or,\n");
    std::fprintf(stderr,
                 "  driver -r reference.fasta [driver_options] \\\n         --algo %s "
                 "[algo_options] output.vcf[.gz] input.g.vcf[.gz] ...\n\n",
                 n);
    std::fprintf(stderr, "Options for %s:\n", n);
    parser.usage(stderr, nullptr);
    return;
  }
  for (int c, index; (c = parser.parse(argc, argv, &index)) != -1;) {
    std::string opt;
    if (c == 'd')
      opt = "dbsnp";
    else if (c == 'v')
      opt = "vcf";
    else if (c == 0)
      opt = parser.rows()[size_t(index)].name;
    else
      throw std::invalid_argument(name + ": unknown option");
    if (opt == "vcf") {
      inputFiles.emplace_back(optarg);
    } else if (opt == "call_conf" || opt == "emit_conf") {
      (opt == "call_conf" ? callConf : emitConf) = strictDouble(name, opt.c_str(), optarg);
    } else if (opt == "max_alt_alleles") {
      int64_t v = 0;
      const int code = parse_long(optarg, &v);
      if (code == EINVAL || !wholeText(optarg)) invalidValue(name, "max_alt_alleles", optarg);
      if (v < 0) throw std::invalid_argument(name + ": invalid max_alt_alleles " + optarg);
      if (code != 0 || v > 1000000) invalidValue(name, "max_alt_alleles", optarg);
      maxAltAlleles = int(v);
    } else if (opt == "uniquify_samples") {
      uniquifySamples = true;
    } else if (!applySharedOption(opt, optarg, false)) {
      throw std::invalid_argument(name + ": unknown option");
    }
  }
  if (optind >= argc) throw std::invalid_argument(name + ": missing output file");
  outputPath = argv[optind];
  if (mergeMode) {
    if (ctx->mode != kModeNonTraversal)
      throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
    if (argc - optind < 2) throw std::invalid_argument(name + ": no partial files for merge");
    mergeFiles(argc - optind - 1, argv + optind + 1);
    return;
  }
  for (int i = optind + 1; i < argc; ++i) inputFiles.emplace_back(argv[i]);
  if (!inputFiles.empty() && inputFiles.back() == "-") {
    inputFiles.pop_back();
    readInputList();
  }
  if (inputFiles.empty()) throw std::invalid_argument(name + ": missing input vcf files");
  std::map<std::string, int> seen;
  for (const std::string& f : inputFiles) ++seen[f];
  for (const auto& [path, count] : seen)
    if (count > 1)
      logger.log(LOG_WARN, "Warning: %s: input file %s specified more than once", name.c_str(),
                 path.c_str());
  if (!ctx->reference) throw std::invalid_argument(name + ": missing reference");
  // The driver refuses the run before init when the output (or an index
  // written beside it) is one of the GVCFs it reads.
  for (const std::string& f : inputFiles) declareRunVcfInput(f);
  if (!dbsnpPath.empty()) declareRunVcfInput(dbsnpPath);
  declareOutput();
}

// One path per line, of any length; blank lines are skipped (a blank path
// can only fail later, far from its cause).
void DEREdudid::readInputList() {
  char* line = nullptr;
  size_t cap = 0;
  for (ssize_t len; (len = getline(&line, &cap, stdin)) >= 0;) {
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
    size_t start = 0;
    while (start < size_t(len) && (line[start] == ' ' || line[start] == '\t')) ++start;
    if (start == size_t(len)) continue;
    inputFiles.emplace_back(line, size_t(len));
  }
  std::free(line);
}

DEREdudid::~DEREdudid() = default;

void DEREdudid::init() {
  modes |= (1u << kModeShardedTraversal) | (1u << kModeNonTraversal);
  if (context->mode != kModeHelp && context->mode != kModeNonTraversal) mergeVCFHeaders();
  VariantCallAlgo::init();
}

Algo::Engine* DEREdudid::newEngine(EngineContext* ctx, int32_t) { return new Engine(ctx, this); }

void DEREdudid::summary(RunSummary& summary) {
  std::vector<std::string>& sizes = summary["input file size"];
  for (const std::string& f : inputFiles) {
    char text[32];
    std::snprintf(text, sizeof text, "%ld", long(file_size(f.c_str())));
    sizes.push_back(text);
  }
  VariantCallAlgo::summary(summary);
}
