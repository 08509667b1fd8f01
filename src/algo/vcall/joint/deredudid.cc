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
#include "algo/output/run_declarations.h"
#include "base/error.h"
#include "base/error_format.h"
#include "base/input_file.h"
#include "base/logging.h"
#include "base/parse.h"
#include "base/sysutil.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

const Logger logger("DEREdudid");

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
  // It calls from GVCFs: no read of an -i input reaches its records.
  readsAlignments = false;
  using Shared = SharedCallerOption;
  AlgoOptions options(*this);
  setUpOptions(options, false);
  options.usage("-r reference.fasta", "-v input.g.vcf[.gz] [algo_options] output.vcf[.gz]")
      .usage("-r reference.fasta", "[algo_options] output.vcf[.gz] input.g.vcf[.gz] ...");
  // Its annotations come from its inputs' headers, read after the options.
  annotationBaseKnown = false;
  addSharedOption(options, Shared::annotation);
  addSharedOption(options, Shared::dbsnp);
  options.texts("vcf", &inputFiles).inputFile(InputRead::seeks).letter('v').help("Input gVCF file");
  addSharedOption(options, Shared::callConf);
  addSharedOption(options, Shared::emitConf);
  addSharedOption(options, Shared::emitMode);
  options
      .custom("max_alt_alleles", 1,
              [this](const char* text) {
                int64_t v = 0;
                const int code = parse_whole_long(text, &v);
                if (code == EINVAL) refuseOptionValue("max_alt_alleles", text);
                if (v < 0) throw std::invalid_argument(name + ": invalid max_alt_alleles " + text);
                if (code != 0 || v > 1000000) refuseOptionValue("max_alt_alleles", text);
                maxAltAlleles = int(v);
              })
      .shows([this] { return std::to_string(maxAltAlleles); })
      .help("Maximum number of alternate alleles (default: 100)");
  addSharedOption(options, Shared::merge);
  addSharedOption(options, Shared::splitBySample);
  options.flag("uniquify_samples", &uniquifySamples).hidden();
  if (!options.parse(argc, argv)) return;
  // Its annotations are applied once the inputs' headers are read, after
  // the run has started: a name that is none is refused now.
  refuseUnknownAnnotations(annotationWords);
  const std::vector<const char*>& operands = options.operands();
  outputPath = options.output(true);
  if (mergeMode) {
    if (ctx->mode != kModeNonTraversal)
      throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
    if (operands.size() < 2) throw std::invalid_argument(name + ": no partial files for merge");
    mergeFiles(static_cast<int>(operands.size() - 1), operands.data() + 1);
    return;
  }
  // The -v files went through the option row's check; those named after
  // the output and those listed on standard input get the same one here.
  const size_t checked = inputFiles.size();
  for (size_t i = 1; i < operands.size(); ++i) inputFiles.emplace_back(operands[i]);
  size_t listed = inputFiles.size();
  if (!inputFiles.empty() && inputFiles.back() == "-") {
    inputFiles.pop_back();
    listed = inputFiles.size();
    readInputList();
  }
  if (inputFiles.empty()) throw std::invalid_argument(name + ": missing input vcf files");
  for (size_t i = checked; i < inputFiles.size(); ++i) {
    const std::string fault = optionInputFault(i < listed ? "input GVCF" : "input GVCF listed on standard input",
                                               inputFiles[i], InputRead::seeks, false);
    if (!fault.empty()) throw ComponentError(ErrorKind::input, name, name + ": " + fault);
  }
  std::map<std::string, int> seen;
  for (const std::string& f : inputFiles) ++seen[f];
  for (const auto& [path, count] : seen)
    if (count > 1)
      logger.log(LOG_WARN, "Warning: %s: input file %s specified more than once", name.c_str(),
                 path.c_str());
  if (!ctx->reference) throw std::invalid_argument(name + ": missing reference");
  // Each GVCF is read by region: one without an index this build reads
  // ends the run before it starts, not after the run log.
  refuse_vcfs_without_index(inputFiles);
  // The driver refuses the run before init when the output (or an index
  // written beside it) is one of the GVCFs it reads.
  for (const std::string& f : inputFiles) declareRunVcfInput(f);
  declareOutput();
  // GVCFs named after the output or read from standard input are inputs as
  // much as -v's: a part records them all.
  for (PartSetting& setting : recordSettings)
    if (setting.name == "--vcf" && ctx->mode == kModeShardedTraversal) setting.values = fileFingerprints(inputFiles);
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
