#include "algo/onco/mutaris/mutaris.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "algo/algo_builder.h"
#include "algo/onco/common/known_site_files.h"
#include "algo/onco/somatic_core/somatic_engine.h"
#include "algo/onco/somatic_core/somatic_options.h"
#include "algo/parts/merge_parts.h"
#include "algo/onco/mutaris/mutaris_merge.h"
#include "algo/options.h"
#include "algo/output/failure_scratch.h"
#include "algo/output/output_messages.h"
#include "algo/output/run_declarations.h"
#include "algo/output/run_output_set.h"
#include "algo/sv/caller/sv_caller.h"
#include "algo/vcall/likelihood/pair_hmm_engines.h"
#include "algo/parts/vcf_output.h"
#include "algo/sv/evidence/tnsv_engine.h"
#include "algo/vcall/core/vc_engine.h"
#include "base/env_tunables.h"
#include "base/error_format.h"
#include "base/logging.h"
#include "base/message.h"
#include "base/parse.h"
#include "base/path_names.h"
#include "base/sysutil.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/vcf/vcf_contig_check.h"

namespace {

TemplateAlgoBuilder<Mutaris> builder("Mutaris", "Mutaris");
Logger logger("Mutaris");

// The options of the structural-variant caller that this build accepts and
// never reads.
const char* const kUnreadSvOptions[] = {"MinSVSize",          "MaxSVSize",   "MinMutLen",      "MinReadSupport",
                                        "InitMinMutLen",      "InitMinReadSupport", "gaptolinit", "svtype",
                                        "MinSVMatchedLen",    "isize_margin", "MinReadPairSupport"};

// The per-position depth files of --output_sv_pileup, normal then tumour.
const char* const kDepthPrefixes[] = {"sv_normal_pileup", "sv_tumor_pileup"};

void setMapQual(SomaticAssemblyCaller::Param& p, int32_t v) {
  p.min_map_qual = v;
  p.fg_min_map_qual = v;
  p.active_min_map_qual = v;
}

// What the rows set that is settled after the scan, so that what wins
// does not depend on where on the command line an option stands.
struct LateValues {
  bool synMode = false;
  int32_t svMinMapQ = 0;
  // Taken only in synthetic mode.
  SynThresholdSet synThresholds;
  std::vector<const char*> unread;
  // The synthetic rows' names, which the rows point into.
  std::deque<std::string> synNames;
};

// The rows, in usage order for those with help; the order is also that in
// which getopt_long matches an abbreviation.
void declareRows(AlgoOptions& options, MutarisOptions& o, LateValues& late) {
  SomaticAssemblyCaller::Param& p = o.param;
  SVParam& sv = o.svParam;
  // The structural-variant settings count only with its detector on: with
  // it off a part records their defaults.
  const auto svOn = [&o] { return !o.svDisabled; };
  options.count("max_locus_gap", &sv.max_locus_gap).countsWhen(svOn).hidden();
  options.count("min_read_support", &sv.min_read_support).countsWhen(svOn).hidden();
  options.count("max_seq_padding", &sv.max_seq_padding).countsWhen(svOn).hidden();
  options.count("min_mut_len", &sv.min_mut_len).countsWhen(svOn).hidden();
  options.count("init_min_read_support", &sv.init_min_read_support).countsWhen(svOn).hidden();
  // The threshold the evidence uses: --min_map_qual given sets it too.
  options.quality("min_maq_sv", &late.svMinMapQ)
      .shows([&sv] { return std::to_string(sv.min_mapQ); })
      .countsWhen(svOn)
      .hidden();
  options.text("sv_data_tmp_output", &o.svNames.data).outputPath().hidden();
  options.text("sv_bam_tmp_output", &o.svNames.bam).outputPath().hidden();
  options.text("sv_mate_tmp_output", &o.svNames.mate).outputPath().hidden();
  for (const char* unread : kUnreadSvOptions)
    options.custom(unread, 1, [&late, unread](const char*) { late.unread.push_back(unread); }).unrecorded().hidden();
  options.text("normal_sample", &o.names.normal_sample).help("Normal sample name");
  options.text("tumor_sample", &o.names.tumor_sample).help("Tumor sample name");
  options.quality("min_map_qual", [&p](int32_t v) { setMapQual(p, v); })
      .shows([&p] { return std::to_string(p.min_map_qual); })
      .hidden();
  // The level in effect, which the environment's syndbgmode may set too.
  options.flag("syn_mode", &late.synMode).shows([&p] { return std::to_string(p.synMode); }).hidden();
  options.count("max_isize", &sv.MaxGap).countsWhen(svOn).hidden();
  options.integer("min_isize", &sv.MinGap, sv.MinGap).countsWhen(svOn).hidden();
  const SomaticRowWording wording{"canidate", false};
  addSomaticQualityRow(options, "min_base_qual", &p.min_base_qual, wording)
      .help(format_text("Minimal base quality to consider (default: %d)", p.min_base_qual));
  addSomaticAssemblyRows(options, p, wording);
  options.text("dbsnp", &o.names.dbsnp).inputFile(InputRead::seeks).letter('d').help("dbSNP file");
  options.texts("cosmic", &o.names.cosmic).inputFile(InputRead::seeks).anyOrder().help("Cosmic file");
  options.texts("pon", &o.names.pon).inputFile(InputRead::seeks).anyOrder().help("Panel-of-normal file");
  refuseSomaticVcfsWithoutIndex(options, o.names.dbsnp, o.names.cosmic, o.names.pon);
  addSomaticThresholdRows(options, p, wording);
  addSomaticSwitchRows(options, p);
  addSomaticReadFilterRows(options, p);
  options.atLeast("min_noramlLOD_active", &p.min_noramlLOD_active, 0).hidden();
  options.count("max_normalAlt_active", &p.max_normalAlt_active).hidden();
  options.text("area_info", &o.names.area_info).outputPath().hidden();
  options.text("given", &o.names.given).inputFile(InputRead::seeks).help("Call only the variants given in a vcf file");
  SynThresholdSet& syn = late.synThresholds;
  const std::pair<const char*, SynThresholds*> records[] = {{"snv:syn_", &syn.synSnv},
                                                            {"indel:syn_", &syn.synIndel},
                                                            {"snv:chrx:syn_", &syn.synSnvChrX},
                                                            {"indel:chrx:syn_", &syn.synIndelChrX}};
  // Each records the threshold in effect: outside synthetic mode the
  // defaults, whatever was given.
  SynThresholdSet& used = o.synThresholds;
  const std::pair<const char*, SynThresholds*> inEffect[] = {{"snv:syn_", &used.synSnv},
                                                              {"indel:syn_", &used.synIndel},
                                                              {"snv:chrx:syn_", &used.synSnvChrX},
                                                              {"indel:chrx:syn_", &used.synIndelChrX}};
  for (size_t r = 0; r < std::size(records); ++r)
    for (size_t f = 0; f < SynThresholds::kFieldCount; ++f) {
      const std::string& row =
          late.synNames.emplace_back(records[r].first + std::string(SynThresholds::kFieldNames[f]));
      const SynThresholds* shown = inEffect[r].second;
      options.atLeast(row.c_str(), &records[r].second->values[f], 0)
          .shows([shown, f] { return recordedNumber(shown->values[f]); })
          .hidden();
    }
  // Only the output merge after the SV call reads it, which no --shard
  // run makes (the run of --sv_solver does).
  options.count("sv_mask_ext", &o.svMaskExt)
      .unrecorded()
      .help(format_text("Mask range for detected sv (default: %d)", o.svMaskExt));
  // A --shard run never maps: the command runs in --sv_solver alone.
  options.text("sv_map_cmd", &o.svMapCmd).unrecorded().help("Command to re-align low mapping qual reads");
  options.flag("output_sv_pileup", &o.outputSvPileup).countsWhen(svOn).hidden();
  options.flag("sv_debug", &o.svDebug).countsWhen(svOn).hidden();
  for (const bool disable : {true, false})
    options.custom(disable ? "disable_detector" : "enable_detector", 1,
                   [&o, disable, &options](const char* v) { o.setDetectors(options.name(), v, disable); })
        // What the rows leave: the detectors that are off, or those on.
        .showsValues([&o, disable] {
          std::vector<std::string> detectors;
          if (o.snvIndelDisabled == disable) detectors.push_back("snv_indel");
          if (o.svDisabled == disable) detectors.push_back("sv");
          return detectors;
        })
        .repeats()
        .hidden();
  options.flag("merge", &o.mergeMode, 1).hidden();
  options.flag("merge_sv_data", &o.mergeMode, 2).hidden();
  options.flag("merge_sv_mate", &o.mergeMode, 3).hidden();
  options.flag("sv_solver", &o.svSolver).hidden();
  options.flag("keep_tmp_output", &o.keepTmpOutput).hidden();
  options.text("pre_output", &o.names.output).outputPath().hidden();
}

// The small-variant merge of partial VCFs: the shared caller merge under
// this algo's name.
class PartialVcfMerge : public VariantCallAlgo {
 public:
  PartialVcfMerge(AlgoContext* ctx, const char* name, const std::string& output) : VariantCallAlgo(ctx, name) {
    outputPath = output;
  }
  Algo::Engine* newEngine(EngineContext*, int32_t) override { return nullptr; }
};

}  // namespace

Mutaris::Mutaris(AlgoContext* ctx, int32_t argc, char** argv) : Algo(ctx, argv[0]) {
  syndbgmode = startup_env_tunables().syndbgmode.get();
  const bool build = read(ctx, name, argc, argv);
  if (helpRun) modes |= 1u << kModeHelp;
  if (!build) return;
  modes |= 1u << kModeShardedTraversal;
  if (mergesOutputs) mergedOutput.declare(this, outputPath, vcfOutputIndexPaths(outputPath));
  declareSmallVariantVcf();
  partContext = *ctx;
  if (svSolver) return;
  novoPart = std::make_unique<DEravozudevaDuda>(&partContext, "Mutaris", param, names, synThresholds);
  if (!svDisabled) svPart = std::make_unique<TNsv>(&partContext, "Mutaris", svParam, svNames);
}

Mutaris::~Mutaris() = default;

void Mutaris::declareSmallVariantVcf() {
  // --sv_solver reads it and the evidence files. A traversal writes it
  // through the small-variant part, which declares it with the outputs of
  // every other mode (the part's, the evidence files): after the merged
  // output, which must not take its place.
  if (!svSolver || !mergesOutputs || names.output.empty()) return;
  declareRunVcfInput(names.output);
  declareRunVcfInput(svDataPath);
  declareRunVcfInput(svMatePath);
  declareRunAlignmentInput(svBamPath);
}

// Said when the run ends, whether it succeeds or fails.
static std::string keptScratchLine(const std::string& name, const std::string& dir) {
  return format_text("%s: intermediate files kept in %s\n", name.c_str(), dir.c_str());
}

void Mutaris::makeScratchDir() {
  scratchDir.create(name, scratchParentFor(context->temp_dir, outputPath), baseNameOf(outputPath));
  // --keep_tmp_output keeps them also when the run fails.
  if (!keepTmpOutput) {
    // Its files are written for the output: messages name that.
    addOutputAlias(scratchDir.path(), outputPath, true);
    return;
  }
  scratchDir.keep();
  addFailureNote(keptScratchLine(name, scratchDir.realPath()));
}

void Mutaris::removeScratchDir() {
  if (scratchDir.path().empty()) return;
  if (keepTmpOutput) {
    const std::string line = keptScratchLine(name, scratchDir.realPath());
    dropFailureNote(line);
    print_message("%s", line.c_str());
  } else {
    scratchDir.remove();
  }
}

void MutarisOptions::setDetectors(const std::string& name, const char* list, bool disable) {
  const std::string text = list;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string piece = text.substr(start, comma - start);
    start = comma + 1;
    if (strcasecmp(piece.c_str(), "snv_indel") == 0)
      snvIndelDisabled = disable;
    else if (strcasecmp(piece.c_str(), "sv") == 0)
      svDisabled = disable;
    else
      throw std::invalid_argument(
          withoutNewline(KORV_ERROR_MESSAGE("%s: Unknown detector %s\n", name.c_str(), piece.c_str())));
  }
}

bool MutarisOptions::read(AlgoContext* context, const std::string& name, int32_t argc, char** argv) {
  // Before parsing: getopt_long may reorder argv.
  names.commandLine = commandLineHeaderText(recordedCommandLine(context->command_line, argc, argv));

  param.setDefaults();
  param.filter_str_contraction = false;
  param.perSampleRankSums = true;
  param.pcr_indel_model = 3;
  param.filter_t_alt_frac = 0.015;
  svParam = SVParam();

  AlgoOptions options(context, name);
  options.recordInto(&partSettings);
  options.usage("-i input.bam -r reference.fasta", "[algo_options] output.vcf[.gz]")
      .unknownText(": unknown option ")
      .fixedBounds()
      .valueFaults([&name](const AlgoOptions::ValueFault& fault) {
        throw std::runtime_error(AlgoOptions::faultText(name, fault));
      });
  LateValues late;
  declareRows(options, *this, late);
  options.settle([&] { settle(options, name, late.synMode, late.svMinMapQ, late.synThresholds); });
  // The small variants are scored with the pair HMM.
  options.environmentSetting("phmm", [this] {
    return snvIndelDisabled ? std::vector<std::string>{} : pairHMMPartRecord();
  });
  if (!options.parse(argc, argv)) {
    helpRun = true;
    return false;
  }
  for (const char* unread : late.unread)
    logger.log(LOG_WARN, "%s: option --%s is accepted and has no effect", name.c_str(), unread);

  svNames.normal_sample = names.normal_sample;
  svNames.tumor_sample = names.tumor_sample;
  if (!names.dbsnp.empty()) {
    std::string faults;
    if (!checkVcfContigs(context->reference, names.dbsnp.c_str(), false, faults))
      throw std::invalid_argument(name + ": Contigs in vcf " + names.dbsnp + " are not compatible with reference");
  }
  if (outputSvPileup) requireDepthFiles(context, name);

  outputPath = options.output(mergeMode != 0);
  const std::vector<const char*>& operands = options.operands();
  if (mergeMode != 0) {
    runNamedMerge(name, [&] {
      mergePartials(context, name, std::vector<std::string>(operands.begin() + 1, operands.end()));
    });
    return false;
  }
  setRunPaths(context->mode, name);
  if (svSolver) checkSolverSettings(name, options.recordSettings());
  return true;
}

void MutarisOptions::checkSolverSettings(const std::string& name, const std::vector<PartSetting>& own) const {
  // What this step sets itself, and what it never runs (the small-variant
  // scoring an environment engine changes), may differ from the shards'.
  static const char* const kStepSettings[] = {"--sv_solver", "--keep_tmp_output", "--output_sv_pileup", "--sv_debug"};
  std::vector<PartSetting> compared;
  for (const PartSetting& s : own)
    if (!s.name.empty() && s.name[0] == '-' &&
        std::find(std::begin(kStepSettings), std::end(kStepSettings), s.name) == std::end(kStepSettings))
      compared.push_back(s);
  for (const std::string& path : {svDataPath, svMatePath}) {
    PartStamp made;
    if (readRunSettings(name, path, made)) checkRunSettings(name, path, made, compared);
  }
}

void MutarisOptions::settle(const AlgoOptions& options, const std::string& name, bool synSwitch,
                            int32_t svMinMapQ, const SynThresholdSet& givenThresholds) {
  // given switches the structural-variant detector off: the detector check
  // sees the switch.
  if (options.given("given")) svDisabled = true;
  if (svDisabled) {
    if (snvIndelDisabled) throw std::invalid_argument(name + ": sv and snv_indel detectors cannot be both disabled");
    if (svSolver) throw std::invalid_argument(name + ": Cannot run --sv_solver when --disable_sv is on");
  }
  const int32_t synMode = syndbgmode ? options.readInteger("syndbgmode", syndbgmode, 0, 4) : synSwitch ? 4 : 0;
  param.synMode = synMode;
  svParam.syn_mode = synMode != 0 ? 1 : 0;
  if (synMode != 0) applySyntheticPresets(options, givenThresholds);
  if (options.given("min_map_qual")) {
    svParam.min_mapQ = param.min_map_qual;
    svParam.min_mapQ_given = 1;
  }
  if (options.given("min_maq_sv")) svParam.min_mapQ = svMinMapQ;
  if (options.given("min_base_qual") && !options.given("fg_min_base_qual"))
    param.fg_min_base_qual = param.min_base_qual;
  if (!options.given("sv_mask_ext") && synMode != 4) svMaskExt = 0;
}

void MutarisOptions::applySyntheticPresets(const AlgoOptions& options, const SynThresholdSet& given) {
  // A preset yields to the option that sets the same value.
  auto preset = [&options](const char* option, auto* target, auto value) {
    if (!options.given(option)) *target = value;
  };
  preset("no_mapq_cap", &param.no_mapq_cap, true);
  preset("ignore_normal_lod_loc", &param.ignore_normal_lod_loc, true);
  preset("pcr_indel_model", &param.pcr_indel_model, 0);
  preset("max_error_per_read", &param.max_error_per_read, 3.0);
  preset("assemble_mode", &param.assemble_mode, 4);
  if (!options.given("min_map_qual")) setMapQual(param, 6);
  synThresholds = given;
}

void MutarisOptions::requireDepthFiles(AlgoContext* context, const std::string& name) const {
  if (!context->reference) return;
  std::vector<Contig> contigs;
  std::map<std::string, int> ids;
  context->reference->getContigs(contigs, ids);
  // The option changes the calls only through these files, which no run
  // writes: without them it would be taken and do nothing.
  const std::string missing =
      missingDepthFile(std::vector<std::string>(std::begin(kDepthPrefixes), std::end(kDepthPrefixes)), contigs);
  if (!missing.empty())
    throw std::invalid_argument(name + ": --output_sv_pileup reads per-position depth files, and " + missing +
                                " is missing");
}

void MutarisOptions::mergePartials(AlgoContext* context, const std::string& name,
                                   const std::vector<std::string>& parts) const {
  if (context->mode != kModeNonTraversal)
    throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
  if (parts.empty()) throw std::invalid_argument(name + ": no partial files for merge");
  if (mergeMode != 1) {
    // Evidence lines are interleaved by position: only a part given twice
    // or overlapping another would change the result.
    std::vector<MergePart> stamps;
    for (const std::string& path : parts) stamps.push_back(readTextPartStamp(name, path));
    // The parts and the indexes beside them are inputs: neither the output
    // nor its index may be one.
    for (const std::string& path : parts) declareRunVcfInput(path);
    checkOutputAgainstInputs(name, outputPath, vcfOutputIndexPaths(outputPath));
    // TNsv writes the same evidence files as Mutaris's SV part: either's
    // parts are joined here, but not one's with the other's.
    const std::vector<std::string> ordered =
        orderMergeParts(name, {outputPath}, stamps, PartJoin::combined, {name, "TNsv"});
    const bool mate = mergeMode == 3;
    const char* kind = mate ? "sv-mate" : "sv-data";
    for (const MergePart& p : stamps)
      if (p.stamped && p.stamp.form != PartStampForm::first && p.stamp.kind != kind)
        throw std::invalid_argument(name + ": partial file " + p.path + " holds " + p.stamp.kind + " records; " +
                                    (mate ? "--merge_sv_mate" : "--merge_sv_data") + " joins " + kind + " parts");
    // A mate line sits at the mate's place; its shard owns its own read.
    for (const MergePart& p : stamps)
      PartRecordCheck(name, p).vcfRecords(mate ? PartRecordCheck::Place(mateLineAnchor) : nullptr);
    // Parts of one run record one set of settings (orderMergeParts): the
    // output keeps them for --sv_solver to compare its own with.
    PartStamp made;
    const bool kept = settingsKeptBy(stamps, made);
    mergeEvidenceParts(name, ordered, outputPath, kept ? &made : nullptr);
    return;
  }
  // The small-variant merge puts the parts in genome order itself.
  PartialVcfMerge merger(context, name.c_str(), outputPath);
  std::vector<const char*> partNames;
  for (const std::string& p : parts) partNames.push_back(p.c_str());
  merger.mergeFiles(int(partNames.size()), partNames.data());
}

void MutarisOptions::setRunPaths(int mode, const std::string& name) {
  const bool sharded = mode == kModeShardedTraversal;
  if (svSolver) {
    if (sharded) throw std::invalid_argument(name + ": --sv_solver and sharded mode are exclusive");
    if (names.output.empty() || svNames.data.empty() || svNames.bam.empty() || svNames.mate.empty())
      throw std::invalid_argument(name + ": --sv_solver requires options --pre_output --sv_data_tmp_output "
                                         "--sv_bam_tmp_output --sv_mate_tmp_output");
    smallVariantVcfPath = names.output;
    svDataPath = svNames.data;
    svBamPath = svNames.bam;
    svMatePath = svNames.mate;
  } else if (!sharded) {
    if (svDisabled) names.output = smallVariantVcfPath = outputPath;
  } else {
    if (!names.output.empty()) throw std::invalid_argument(name + ": sharded mode doesn't need --pre_output");
    if (!svDisabled && (svNames.data.empty() || svNames.bam.empty() || svNames.mate.empty()))
      throw std::invalid_argument(name + ": sharded mode requires options --sv_data_tmp_output "
                                         "--sv_bam_tmp_output --sv_mate_tmp_output");
    names.output = smallVariantVcfPath = outputPath;
    svDataPath = svNames.data;
    svBamPath = svNames.bam;
    svMatePath = svNames.mate;
  }
  svNames.output = outputPath + "_sv.data";
  if (names.output.empty()) names.preVcfName = outputPath + "_pre.vcf.gz";

  mergesOutputs = mode != kModeNonTraversal && (svSolver || (!sharded && !svDisabled));
  // The SV call and the merge read these back once they are written.
  if (mergesOutputs && !svSolver) {
    const std::pair<const char*, const std::string*> readBack[] = {{"--pre_output", &names.output},
                                                                   {"--sv_data_tmp_output", &svNames.data},
                                                                   {"--sv_bam_tmp_output", &svNames.bam},
                                                                   {"--sv_mate_tmp_output", &svNames.mate}};
    for (const auto& [option, path] : readBack)
      if (!path->empty()) checkReadBackOutput(name, option, *path);
  }
}

void Mutaris::init() {
  if (context->mode == kModeNonTraversal || context->mode == kModeHelp) return;
  // The parts' context was copied before the driver knew the shard.
  partContext.shard_regions = context->shard_regions;
  partContext.reference_digest = context->reference_digest;
  partContext.reference_bases = context->reference_bases;
  partContext.part_inputs = context->part_inputs;
  partContext.part_driver_settings = context->part_driver_settings;
  partContext.part_intervals = context->part_intervals;
  partContext.part_interval_span = context->part_interval_span;
  // The parts are built from Mutaris's options: their stamps record those.
  if (novoPart) novoPart->recordSettings = partSettings;
  if (svPart) svPart->recordSettings = partSettings;
  if (mergesOutputs) {
    makeScratchDir();
    partContext.temp_dir = scratchDir.path();
  }
  if (novoPart) novoPart->init();
  if (svPart) svPart->init();
}

void Mutaris::merge(const Shard& shard, Algo::Result* result) {
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  if (!r || svSolver) return;
  if (novoPart && r->novoResult) novoPart->merge(shard, r->novoResult.release());
  if (svPart && r->svResult) svPart->merge(shard, r->svResult.release());
}

Algo::Engine* Mutaris::newEngine(EngineContext* ctx, int32_t) { return new Engine(ctx, this); }

void Mutaris::done() {
  if (context->mode == kModeNonTraversal || context->mode == kModeHelp) return;
  // Files named by options wait, complete, for the run's other outputs
  // (run_output_set.h): the SV call and the merge read them where they are.
  if (svPart) {
    svPart->done();
    svDataPath = completedOutputPath(svPart->dataPath());
    svBamPath = completedOutputPath(svPart->bamPath());
    svMatePath = completedOutputPath(svPart->matePath());
    svPart.reset();
  }
  if (novoPart) {
    novoPart->done();
    smallVariantVcfPath = completedOutputPath(novoPart->outputPath);
    novoPart.reset();
  }
  // A sharded run leaves its partial files for the merge modes.
  if (!mergesOutputs) return;
  callSV();
  mergeOutputs();
  removeScratchDir();
}

void Mutaris::callSV() {
  if (svDisabled) return;
  std::vector<std::string> pileups;
  if (outputSvPileup) pileups.assign(std::begin(kDepthPrefixes), std::end(kDepthPrefixes));
  const std::string& tempDir = partContext.temp_dir;
  svVcfPath = Algo::tempfile(tempDir, outputPath + "_sv.vcf.gz", 7);
  const std::string mapScratch = Algo::tempfile(tempDir, svVcfPath + "_map_tmp", 0);
  SvCallRequest request;
  request.algoName = name;
  request.pool = context->pool;
  request.dataPath = svDataPath;
  request.bamPath = svBamPath;
  request.matePath = svMatePath;
  request.outputPath = svVcfPath;
  request.params = &svParam;
  request.normalSample = svNames.normal_sample;
  request.tumorSample = svNames.tumor_sample;
  request.mapCommand = svMapCmd;
  request.mapScratch = mapScratch;
  request.depthPrefixes = pileups;
  request.debug = svDebug;
  request.reference = context->reference;
  request.tempDir = tempDir;
  if (context->reference) {
    request.referencePath = context->reference->getPath();
    std::map<std::string, int> ids;
    context->reference->getContigs(request.contigs, ids);
  }
  callStructuralVariants(request);
}

void Mutaris::mergeOutputs() {
  if (svDisabled) return;
  CallSetMergeInputs in;
  in.name = name;
  in.smallPath = smallVariantVcfPath;
  in.svPath = completedOutputPath(svVcfPath);
  in.maskExtension = svMaskExt;
  if (context->reference) {
    std::map<std::string, int> ids;
    context->reference->getContigs(in.contigs, ids);
  }
  mergeCallSets(in, mergedOutput);
  removeIntermediateFiles(*this, svVcfPath);
}

void removeIntermediateFiles(const MutarisOptions& run, const std::string& svVcfPath) {
  if (run.keepTmpOutput) return;
  // Files named by options are the user's; the rest were made by this run.
  const std::string removals[] = {run.names.output.empty() ? run.smallVariantVcfPath : std::string(), svVcfPath,
                                  run.svNames.data.empty() ? run.svDataPath : std::string(),
                                  run.svNames.bam.empty() ? run.svBamPath : std::string(),
                                  run.svNames.mate.empty() ? run.svMatePath : std::string()};
  // A missing index ends a removal quietly: the files are scratch.
  for (const std::string& path : removals)
    if (!path.empty()) removeFileAndIndex(path);
}

void Mutaris::summary(RunSummary& summary) {
  summary["output file size"].push_back(std::to_string(long(file_size(outputPath.c_str()))));
}

Mutaris::Engine::Engine(EngineContext* ctx, Mutaris* a)
    : Algo::Engine(ctx, a), svSolver(a->svSolver), snvIndelDisabled(a->snvIndelDisabled) {
  if (svSolver) return;
  if (a->novoPart && !snvIndelDisabled)
    novoEngine.reset(a->novoPart->newEngine(ctx, 0));
  if (a->svPart) svEngine = std::make_unique<TNsv::Engine>(ctx, a->svPart.get());
}

Mutaris::Engine::~Engine() = default;

void Mutaris::Engine::begin() {
  if (svSolver) {
    Algo::Engine::begin();
    return;
  }
  span_begin = UINT32_MAX;
  span_end = 0;
  for (Algo::Engine* e : {novoEngine.get(), svEngine.get()}) {
    if (!e) continue;
    e->begin();
    span_begin = std::min(span_begin, e->span_begin);
    span_end = std::max(span_end, e->span_end);
  }
}

void Mutaris::Engine::process(uint32_t windowBegin, uint32_t windowEnd) {
  if (svSolver) {
    span_begin = windowBegin;
    // The walker fills windows whether or not an engine takes their reads,
    // and only a fetch or a release frees them: without this the cache
    // would keep every read of the contig.
    if (context->cache) context->cache->release();
    return;
  }
  span_begin = windowEnd;
  for (Algo::Engine* e : {novoEngine.get(), svEngine.get()}) {
    if (!e) continue;
    e->process(windowBegin, windowEnd);
    span_begin = std::min(span_begin, e->span_begin);
  }
}

Algo::Result* Mutaris::Engine::finish() {
  auto r = std::make_unique<Result>();
  if (svSolver) return r.release();
  if (novoEngine) r->novoResult.reset(novoEngine->finish());
  if (svEngine) r->svResult.reset(svEngine->finish());
  return r.release();
}
