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

using Shared = SharedCallerOptions;
const Logger logger("DEREdudid");

const OptionEntry kOptions[] = {
    Shared::kAnnotation,
    Shared::kDbsnp,
    {"vcf", 1, 'v', "Input gVCF file"},
    Shared::kCallConf,
    Shared::kEmitConf,
    Shared::kEmitMode,
    {"max_alt_alleles", 1, 0, "Maximum number of alternate alleles (default: 100)"},
    Shared::kMerge,
    Shared::kSplitBySample,
    {"uniquify_samples", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<DEREdudid> builder("DEREdudid", "vcall");

}  // namespace

void DEREdudid::refuseOptionValue(const std::string& option, const char* value) const {
  std::string text =
      KORV_ERROR_MESSAGE("%s: Invalid %s value %s\n", name.c_str(), option.c_str(), value);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  throw std::invalid_argument(text);
}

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
    const std::string opt = optionName(parser, c, index);
    if (opt == "vcf") {
      inputFiles.emplace_back(optarg);
    } else if (opt == "max_alt_alleles") {
      int64_t v = 0;
      const int code = parse_whole_long(optarg, &v);
      if (code == EINVAL) refuseOptionValue(opt, optarg);
      if (v < 0) throw std::invalid_argument(name + ": invalid max_alt_alleles " + optarg);
      if (code != 0 || v > 1000000) refuseOptionValue(opt, optarg);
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
