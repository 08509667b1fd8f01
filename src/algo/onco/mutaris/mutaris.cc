#include "algo/onco/mutaris/mutaris.h"

#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "algo/algo_builder.h"
#include "algo/onco/somatic_core/somatic_engine.h"
#include "algo/onco/mutaris/mutaris_merge.h"
#include "algo/options.h"
#include "algo/run_files.h"
#include "algo/sv/caller/sv_caller.h"
#include "algo/vcf_output.h"
#include "algo/sv/evidence/tnsv_engine.h"
#include "algo/vcall/core/vc_engine.h"
#include "base/env_tunables.h"
#include "base/error_format.h"
#include "base/logging.h"
#include "base/message.h"
#include "base/parse.h"
#include "base/sysutil.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/vcf/vcf_contig_check.h"

namespace {

TemplateAlgoBuilder<Mutaris> builder("Mutaris", "Mutaris");
Logger logger("Mutaris");

constexpr int32_t kMaxInt = INT32_MAX;
constexpr double kMaxDouble = DBL_MAX;

// The options of the structural-variant caller that this build accepts and
// never reads.
const char* const kUnreadSvOptions[] = {"MinSVSize",          "MaxSVSize",   "MinMutLen",      "MinReadSupport",
                                        "InitMinMutLen",      "InitMinReadSupport", "gaptolinit", "svtype",
                                        "MinSVMatchedLen",    "isize_margin", "MinReadPairSupport"};

const char* const kSynPrefixes[] = {"snv:syn_", "snv:chrx:syn_", "indel:syn_", "indel:chrx:syn_"};

// The option table, in usage order for the rows with help.
std::vector<OptionEntry> optionTable(std::vector<std::string>& synNames) {
  auto row = [](const char* name, int arg, const char* help = nullptr) { return OptionEntry{name, arg, 0, help}; };
  std::vector<OptionEntry> t;
  for (const char* n : {"max_locus_gap", "min_read_support", "max_seq_padding", "min_mut_len",
                        "init_min_read_support", "min_maq_sv", "sv_data_tmp_output", "sv_bam_tmp_output",
                        "sv_mate_tmp_output"})
    t.push_back(row(n, 1));
  for (const char* n : kUnreadSvOptions) t.push_back(row(n, 1));
  t.push_back(row("normal_sample", 1, "Normal sample name"));
  t.push_back(row("tumor_sample", 1, "Tumor sample name"));
  t.push_back(row("min_map_qual", 1));
  t.push_back(row("syn_mode", 0));
  t.push_back(row("max_isize", 1));
  t.push_back(row("min_isize", 1));
  t.push_back(row("min_base_qual", 1, "Minimal base quality to consider (default: 10)"));
  t.push_back(row("pcr_indel_model", 1, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"));
  t.push_back(row("phasing", 1, "Disable/enable phasing: 0 or 1 (default: 1)"));
  t.push_back(row("phmm_chunk_size", 1));
  t.push_back(row("prune_factor", 1, "Pruning factor in the kmer graph (default: 2)"));
  for (const char* n : {"assemble_mode", "resample_depth", "resample_read_len", "fg_min_base_qual", "fg_min_depth",
                        "fg_min_indel_support", "fg_min_indel_ratio", "fg_min_snp_support", "fg_min_snp_ratio",
                        "fg_min_scaffold_support", "fg_max_haplotype", "fg_extend_softclip",
                        "fg_extend_softclip_thresh"})
    t.push_back(row(n, 1));
  t.push_back(OptionEntry{"dbsnp", 1, 'd', "dbSNP file"});
  t.push_back(row("cosmic", 1, "Cosmic file"));
  t.push_back(row("pon", 1, "Panel-of-normal file"));
  t.push_back(row("min_init_tumor_lod", 1, "Minimum tumorLOD for canidate selection (default: 4.0)"));
  t.push_back(row("min_init_normal_lod", 1, "Minimum normalLOD for canidate selection (default: 0.5)"));
  t.push_back(row("min_tumor_lod", 1, "Minimum tumorLOD (default: 6.3)"));
  t.push_back(row("min_normal_lod", 1, "Minimum normalLOD (default: 2.2)"));
  t.push_back(row("min_dbsnp_normal_lod", 1, "Minimum normalLOD at dbSNP site (default: 5.5)"));
  for (const char* n : {"max_normal_alt_cnt", "max_normal_alt_qsum", "max_normal_alt_frac", "min_tumor_allele_frac"})
    t.push_back(row(n, 1));
  t.push_back(row("tumor_contamination_frac", 1, "Estimated tumor contamination fraction (default: 0.)"));
  t.push_back(row("normal_contamination_frac", 1, "Estimated normal contamination fraction (default: 0.)"));
  for (const char* n : {"contamination_downsample_mode", "kmer_sizes", "no_mapq_cap", "ignore_normal_lod_loc",
                        "filter_str_contraction", "max_error_per_read", "clip_by_minbq", "filter_t_alt_frac",
                        "min_noramlLOD_active", "max_normalAlt_active", "area_info"})
    t.push_back(row(n, 1));
  t.push_back(row("given", 1, "Call only the variants given in a vcf file"));
  synNames.clear();
  for (const char* prefix : {"snv:syn_", "indel:syn_", "snv:chrx:syn_", "indel:chrx:syn_"})
    for (const char* field : SynThresholds::kFieldNames) synNames.push_back(std::string(prefix) + field);
  for (const std::string& n : synNames) t.push_back(row(n.c_str(), 1));
  t.push_back(row("sv_mask_ext", 1, "Mask range for detected sv (default: 1000)"));
  t.push_back(row("sv_map_cmd", 1, "Command to re-align low mapping qual reads"));
  for (const char* n : {"output_sv_pileup", "sv_debug"}) t.push_back(row(n, 0));
  for (const char* n : {"disable_detector", "enable_detector"}) t.push_back(row(n, 1));
  for (const char* n : {"merge", "merge_sv_data", "merge_sv_mate", "sv_solver", "keep_tmp_output"})
    t.push_back(row(n, 0));
  t.push_back(row("pre_output", 1));
  t.push_back(OptionEntry{nullptr, 0, 0, nullptr});
  return t;
}

// Restarts getopt's scanner for whoever parses next, also after a throw.
struct ScannerReset {
  ~ScannerReset() { optind = 0; }
};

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
  partContext = *ctx;
  if (svSolver) return;
  novoPart = std::make_unique<DEravozudevaDuda>(&partContext, "Mutaris", param, names, synThresholds);
  if (!svDisabled) svPart = std::make_unique<TNsv>(&partContext, "Mutaris", svParam, svNames);
}

Mutaris::~Mutaris() = default;

void Mutaris::makeScratchDir() {
  scratchDir.create(name, scratchParentFor(context->temp_dir, outputPath), baseNameOf(outputPath));
  // --keep_tmp_output keeps them also when the run fails.
  if (keepTmpOutput) scratchDir.keep();
}

void Mutaris::removeScratchDir() {
  if (scratchDir.path().empty()) return;
  if (keepTmpOutput)
    print_message("%s: intermediate files kept in %s\n", name.c_str(), scratchDir.path().c_str());
  else
    scratchDir.remove();
}

bool MutarisOptions::read(AlgoContext* context, const std::string& name, int32_t argc, char** argv) {
  std::string commandLine = "\"" + context->command_line + " --algo";
  for (int32_t i = 0; i < argc; ++i) commandLine += std::string(" ") + argv[i];
  commandLine += "\"";
  names.commandLine = commandLine;

  std::vector<std::string> synNames;
  std::vector<OptionEntry> table = optionTable(synNames);
  OptionParser parser;
  parser.add(table.data());

  if (context->mode == kModeHelp) {
    helpRun = true;
    print_message("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                  argv[0], argv[0]);
    print_message("Options for %s:\n", argv[0]);
    parser.usage(message_stream(), nullptr);
    return false;
  }

  param.setDefaults();
  param.filter_str_contraction = false;
  param.perSampleRankSums = true;
  param.pcr_indel_model = 3;
  param.filter_t_alt_frac = 0.015;
  svParam = SVParam();

  // The rows acted on during the scan; a repeated list keeps every path.
  std::vector<std::string> cosmic, pon, operands;
  auto detectors = [&](const char* value, bool disable) {
    std::string text = value;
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
            withoutNewline(KORV_ERROR_MESSAGE("%s: Unknown detector %s\n", argv[0], piece.c_str())));
    }
  };
  {
    ScannerReset reset;
    for (int c, index = -1; (c = parser.parse(argc, argv, &index)) != -1; index = -1) {
      if (c == 'd') {
        parsedOptions["dbsnp"] = optarg;
        continue;
      }
      if (c != 0 || index < 0) throw std::invalid_argument(name + ": unknown option ");
      const std::string opt = table[size_t(index)].name;
      const char* value = table[size_t(index)].has_arg ? optarg : "";
      if (opt == "sv_mask_ext") {
        int32_t v = 0;
        const int rc = parse_int_range(value, &v, 0, kMaxInt);
        if (rc == EINVAL)
          throw std::runtime_error(withoutNewline(KORV_ERROR_MESSAGE("%s: Invalid %s value %s\n", argv[0], "sv_mask_ext", value)));
        if (rc != 0)
          throw std::runtime_error(withoutNewline(KORV_ERROR_MESSAGE("%s: %s val %s is out of range [%s, %s]\n", argv[0],
                                                                     "sv_mask_ext", value, "0", "2147483647")));
        svMaskExt = v;
        svMaskExtGiven = true;
      } else if (opt == "sv_map_cmd") {
        svMapCmd = value;
      } else if (opt == "output_sv_pileup") {
        outputSvPileup = true;
      } else if (opt == "sv_debug") {
        svDebug = true;
      } else if (opt == "disable_detector" || opt == "enable_detector") {
        detectors(value, opt == "disable_detector");
      } else if (opt == "merge") {
        mergeMode = 1;
      } else if (opt == "merge_sv_data") {
        mergeMode = 2;
      } else if (opt == "merge_sv_mate") {
        mergeMode = 3;
      } else if (opt == "sv_solver") {
        svSolver = true;
      } else if (opt == "keep_tmp_output") {
        keepTmpOutput = true;
      } else if (opt == "pre_output") {
        names.output = value;
      } else if (opt == "sv_data_tmp_output") {
        svNames.data = value;
      } else if (opt == "sv_bam_tmp_output") {
        svNames.bam = value;
      } else if (opt == "sv_mate_tmp_output") {
        svNames.mate = value;
      } else if (opt == "cosmic") {
        cosmic.push_back(value);
      } else if (opt == "pon") {
        pon.push_back(value);
      } else {
        parsedOptions[opt] = value;
      }
    }
    for (int i = optind; i < argc; ++i) operands.push_back(argv[i]);
  }
  auto given = [&](const char* option) { return parsedOptions.count(option) != 0; };

  // given switches the structural-variant detector off: the detector check
  // sees the switch.
  if (given("given")) {
    svDisabled = true;
    names.given = parsedOptions["given"];
  }
  if (svDisabled) {
    if (snvIndelDisabled) throw std::invalid_argument(name + ": sv and snv_indel detectors cannot be both disabled");
    if (svSolver) throw std::invalid_argument(name + ": Cannot run --sv_solver when --disable_sv is on");
  }
  for (const char* unread : kUnreadSvOptions)
    if (given(unread)) logger.log(LOG_WARN, "%s: option --%s is accepted and has no effect", name.c_str(), unread);

  auto intValue = [&](const char* option, int32_t low, int32_t high, int32_t* out) {
    auto it = parsedOptions.find(option);
    if (it == parsedOptions.end()) return false;
    const char* v = it->second.c_str();
    const int rc = parse_int_range(v, out, low, high);
    if (rc == EINVAL) throw std::runtime_error(withoutNewline(KORV_ERROR_MESSAGE("%s: Invalid %s value %s\n", name.c_str(), option, v)));
    if (rc != 0)
      throw std::runtime_error(withoutNewline(KORV_ERROR_MESSAGE("%s: %s val %s is out of range [%s, %s]\n", name.c_str(),
                                                                 option, v, std::to_string(low).c_str(),
                                                                 std::to_string(high).c_str())));
    return true;
  };
  auto doubleValue = [&](const char* option, double low, double high, double* out) {
    auto it = parsedOptions.find(option);
    if (it == parsedOptions.end()) return false;
    const char* v = it->second.c_str();
    const int rc = parse_double_range(v, out, low, high);
    if (rc == EINVAL) throw std::runtime_error(withoutNewline(KORV_ERROR_MESSAGE("%s: Invalid %s value %s\n", name.c_str(), option, v)));
    if (rc != 0) {
      char lo[64], hi[64];
      std::snprintf(lo, sizeof lo, "%f", low);
      std::snprintf(hi, sizeof hi, "%f", high);
      throw std::runtime_error(
          withoutNewline(KORV_ERROR_MESSAGE("%s: %s val %s is out of range [%s, %s]\n", name.c_str(), option, v, lo, hi)));
    }
    return true;
  };
  auto setInt = [&](const char* option, int32_t low, int32_t high, int* target) {
    int32_t v = 0;
    if (intValue(option, low, high, &v)) *target = v;
  };
  auto setBool = [&](const char* option, bool* target) {
    int32_t v = 0;
    if (intValue(option, 0, 1, &v)) *target = v != 0;
  };
  auto setDouble = [&](const char* option, double low, double high, double* target) {
    double v = 0;
    if (doubleValue(option, low, high, &v)) *target = v;
  };
  auto setFloat = [&](const char* option, double low, double high, float* target) {
    double v = 0;
    if (doubleValue(option, low, high, &v)) *target = float(v);
  };
  auto setMapQual = [&](int32_t v) {
    param.min_map_qual = v;
    param.fg_min_map_qual = v;
    param.active_min_map_qual = v;
  };

  int32_t synMode = given("syn_mode") ? 4 : 0;
  if (const char* env = syndbgmode) {
    int32_t v = 0;
    const int rc = parse_int_range(env, &v, 0, 4);
    if (rc == EINVAL)
      throw std::runtime_error(withoutNewline(KORV_ERROR_MESSAGE("%s: Invalid %s value %s\n", name.c_str(), "syndbgmode", env)));
    if (rc != 0)
      throw std::runtime_error(withoutNewline(
          KORV_ERROR_MESSAGE("%s: %s val %s is out of range [%s, %s]\n", name.c_str(), "syndbgmode", env, "0", "4")));
    synMode = v;
  }
  param.synMode = synMode;
  svParam.syn_mode = synMode != 0 ? 1 : 0;
  if (synMode >= 1 && synMode <= 4) {
    param.no_mapq_cap = true;
    param.ignore_normal_lod_loc = true;
    param.pcr_indel_model = 0;
    param.max_error_per_read = 3.0;
    setMapQual(6);
    param.assemble_mode = 4;
    SynThresholds* records[] = {&synThresholds.synSnv, &synThresholds.synSnvChrX, &synThresholds.synIndel,
                                &synThresholds.synIndelChrX};
    for (size_t r = 0; r < 4; ++r)
      for (size_t f = 0; f < SynThresholds::kFieldCount; ++f) {
        const std::string option = std::string(kSynPrefixes[r]) + SynThresholds::kFieldNames[f];
        setDouble(option.c_str(), 0, kMaxDouble, &records[r]->values[f]);
      }
  }

  if (given("normal_sample")) names.normal_sample = svNames.normal_sample = parsedOptions["normal_sample"];
  if (given("tumor_sample")) names.tumor_sample = svNames.tumor_sample = parsedOptions["tumor_sample"];
  {
    int32_t v = 0;
    if (intValue("min_map_qual", 0, 255, &v)) {
      setMapQual(v);
      svParam.min_mapQ = v;
      svParam.min_mapQ_given = 1;
    }
  }
  {
    int32_t v = 0;
    if (intValue("min_base_qual", 0, 255, &v)) {
      param.min_base_qual = v;
      param.fg_min_base_qual = v;
    }
  }
  if (given("pcr_indel_model")) {
    static const char* const kModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
    const std::string& v = parsedOptions["pcr_indel_model"];
    int found = -1;
    for (int i = 0; i < 4; ++i)
      if (strcasecmp(v.c_str(), kModels[i]) == 0) found = i;
    if (found < 0) throw std::invalid_argument(name + ": invalid PCR indel model " + v);
    param.pcr_indel_model = found;
  }
  setBool("phasing", &param.phasing);
  setInt("phmm_chunk_size", 0, kMaxInt, &param.phmm_chunk_size);
  // A minimum support of 0 selects every haplotype; the selection ends.
  setInt("prune_factor", 0, kMaxInt, &param.prune_factor);
  setInt("assemble_mode", 0, 4, &param.assemble_mode);
  setInt("resample_depth", 0, kMaxInt, &param.resample_depth);
  // The depth of a region is a mean over windows of this many positions.
  setInt("resample_read_len", 1, kMaxInt, &param.resample_read_len);
  setInt("fg_min_base_qual", 0, 255, &param.fg_min_base_qual);
  setInt("fg_min_depth", 0, kMaxInt, &param.fg_min_depth);
  setInt("fg_min_indel_support", 0, kMaxInt, &param.fg_min_indel_support);
  setDouble("fg_min_indel_ratio", 0, 1, &param.fg_min_indel_ratio);
  setInt("fg_min_snp_support", 0, kMaxInt, &param.fg_min_snp_support);
  setDouble("fg_min_snp_ratio", 0, 1, &param.fg_min_snp_ratio);
  setInt("fg_min_scaffold_support", 0, kMaxInt, &param.fg_min_scaffold_support);
  setInt("fg_max_haplotype", 0, kMaxInt, &param.fg_max_haplotype);
  setBool("fg_extend_softclip", &param.fg_extend_softclip);
  // The ranges hold the defaults (-10, -500 and 4), so each can be given.
  setInt("fg_extend_softclip_thresh", INT32_MIN, kMaxInt, &param.fg_extend_softclip_thresh);
  if (given("dbsnp")) names.dbsnp = parsedOptions["dbsnp"];
  if (!names.dbsnp.empty()) {
    std::string faults;
    if (!checkVcfContigs(context->reference, names.dbsnp.c_str(), false, faults))
      throw std::invalid_argument(name + ": Contigs in vcf " + names.dbsnp + " are not compatible with reference");
  }
  names.cosmic = cosmic;
  names.pon = pon;
  setFloat("min_init_tumor_lod", 0, kMaxDouble, &param.min_init_tumor_lod);
  setDouble("min_init_normal_lod", 0, kMaxDouble, &param.min_init_normal_lod);
  setFloat("min_tumor_lod", 0, kMaxDouble, &param.min_tumor_lod);
  setDouble("min_normal_lod", 0, kMaxDouble, &param.min_normal_lod);
  setFloat("min_dbsnp_normal_lod", 0, kMaxDouble, &param.min_dbsnp_normal_lod);
  setInt("max_normal_alt_cnt", 0, kMaxInt, &param.max_normal_alt_cnt);
  setInt("max_normal_alt_qsum", 0, kMaxInt, &param.max_normal_alt_qsum);
  setDouble("max_normal_alt_frac", 0, 1, &param.max_normal_alt_frac);
  setFloat("min_tumor_allele_frac", 0, 1, &param.min_tumor_allele_frac);
  setDouble("tumor_contamination_frac", 0, 1, &param.tumor_contamination_frac);
  setDouble("normal_contamination_frac", 0, 1, &param.normal_contamination_frac);
  setInt("contamination_downsample_mode", 0, kMaxInt, &param.contamination_downsample_mode);
  if (given("kmer_sizes")) {
    const std::string& v = parsedOptions["kmer_sizes"];
    if (!parseSomaticKmerSizes(v.c_str(), param.kmer_sizes))
      throw std::invalid_argument(name + ": kmer size list " + (v[0] == '+' ? v.substr(1) : v));
  }
  {
    int32_t v = 0;
    if (intValue("min_map_qual", 0, 255, &v)) setMapQual(v);
  }
  setBool("no_mapq_cap", &param.no_mapq_cap);
  setBool("ignore_normal_lod_loc", &param.ignore_normal_lod_loc);
  setBool("filter_str_contraction", &param.filter_str_contraction);
  setDouble("max_error_per_read", 0, kMaxDouble, &param.max_error_per_read);
  setBool("clip_by_minbq", &param.clip_by_minbq);
  setDouble("filter_t_alt_frac", 0, 1, &param.filter_t_alt_frac);
  setDouble("min_noramlLOD_active", 0, kMaxDouble, &param.min_noramlLOD_active);
  setInt("max_normalAlt_active", 0, kMaxInt, &param.max_normalAlt_active);
  if (given("area_info")) names.area_info = parsedOptions["area_info"];
  setInt("max_locus_gap", 0, kMaxInt, &svParam.max_locus_gap);
  setInt("min_read_support", 0, kMaxInt, &svParam.min_read_support);
  setInt("max_seq_padding", 0, kMaxInt, &svParam.max_seq_padding);
  setInt("min_mut_len", 0, kMaxInt, &svParam.min_mut_len);
  setInt("init_min_read_support", 0, kMaxInt, &svParam.init_min_read_support);
  setInt("max_isize", 0, kMaxInt, &svParam.MaxGap);
  setInt("min_isize", INT32_MIN, kMaxInt, &svParam.MinGap);
  setInt("min_maq_sv", 0, 255, &svParam.min_mapQ);

  if (!svMaskExtGiven && synMode != 4) svMaskExt = 0;

  if (operands.empty()) throw std::invalid_argument(name + ": missing output file");
  if (operands.size() > 1 && mergeMode == 0) throw std::invalid_argument(name + ": extra argument after output");
  outputPath = operands[0];

  if (mergeMode != 0) {
    if (context->mode != kModeNonTraversal)
      throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
    if (operands.size() < 2) throw std::invalid_argument(name + ": no partial files for merge");
    std::vector<std::string> parts(operands.begin() + 1, operands.end());
    if (mergeMode != 1) {
      mergeEvidenceParts(name, parts, outputPath);
      return false;
    }
    // Appending trusts the order given: parts out of order would give an
    // unsorted output under a wrong index.
    checkPartsInOrder(name, parts);
    PartialVcfMerge merger(context, name.c_str(), outputPath);
    std::vector<const char*> partNames;
    for (const std::string& p : parts) partNames.push_back(p.c_str());
    merger.mergeFiles(int(partNames.size()), partNames.data());
    return false;
  }

  const bool sharded = context->mode == kModeShardedTraversal;
  if (svSolver) {
    if (sharded) throw std::invalid_argument(name + ": --sv_solver and sharded mode are exclusive");
    if (names.output.empty() || svNames.data.empty() || svNames.bam.empty() || svNames.mate.empty())
      throw std::invalid_argument(name +
                                  ": --sv_solver requires options --pre_output -data_tmp_output --bam_tmp_output "
                                  "--mate_tmp_output");
    smallVariantVcfPath = names.output;
    svDataPath = svNames.data;
    svBamPath = svNames.bam;
    svMatePath = svNames.mate;
  } else if (!sharded) {
    if (svDisabled) names.output = smallVariantVcfPath = outputPath;
  } else {
    if (!names.output.empty()) throw std::invalid_argument(name + ": sharded mode doesn't need --pre_output");
    if (!svDisabled && (svNames.data.empty() || svNames.bam.empty() || svNames.mate.empty()))
      throw std::invalid_argument(name +
                                  ": sharded mode requires options --data_tmp_output --bam_tmp_output "
                                  "--mate_tmp_output");
    names.output = smallVariantVcfPath = outputPath;
    svDataPath = svNames.data;
    svBamPath = svNames.bam;
    svMatePath = svNames.mate;
  }
  svNames.output = outputPath + "_sv.data";
  if (names.output.empty()) names.preVcfName = outputPath + "_pre.vcf.gz";

  mergesOutputs = context->mode != kModeNonTraversal && (svSolver || (!sharded && !svDisabled));

  return true;
}

void Mutaris::init() {
  if (context->mode == kModeNonTraversal || context->mode == kModeHelp) return;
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
  if (svPart) {
    svPart->done();
    svDataPath = svPart->dataPath();
    svBamPath = svPart->bamPath();
    svMatePath = svPart->matePath();
    svPart.reset();
  }
  if (novoPart) {
    novoPart->done();
    smallVariantVcfPath = novoPart->outputPath;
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
  if (outputSvPileup) pileups = {"sv_normal_pileup", "sv_tumor_pileup"};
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
  in.svPath = svVcfPath;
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
