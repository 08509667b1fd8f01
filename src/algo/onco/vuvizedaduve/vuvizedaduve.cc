#include "algo/onco/vuvizedaduve/vuvizedaduve.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/algo_builder.h"
#include "algo/onco/common/sample_roles.h"
#include "algo/onco/vuvizedaduve/vuvizedaduve_engine.h"
#include "algo/options.h"
#include "algo/run_files.h"
#include "algo/text_part_sink.h"
#include "algo/vcall/likelihood/pair_hmm.h"
#include "algo/vcall/region/region_debug.h"
#include "base/log_math.h"
#include "base/parse.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_contig_check.h"

namespace {

TemplateAlgoBuilder<VUvizedaduve> builder("VUvizedaduve", "VUvizedaduve");

// The default INFO annotations of a caller, none of which a somatic VCF
// carries.
const char* const kDroppedInfoAnnotations[] = {
    "AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR",
    "BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"};

// The shard's area-info part, as the text sink takes it.
struct AreaInfoPart : Algo::Result {
  std::string partPath;
};

std::vector<double> buildOncoQualTable() {
  constexpr double kLog10Two = 0.3010299956639812, kLog10Three = 0.47712125471966244;
  std::vector<double> t(size_t(257) * 7);
  for (int q = 0; q <= 256; ++q) {
    const double e = std::pow(10.0, -q / 10.0), le = -q / 10.0;
    double* row = t.data() + size_t(q) * 7;
    row[0] = std::log10(1 - e);
    row[1] = approx_log10_sum_log10(row[0] - kLog10Two, le - kLog10Three - kLog10Two);
    row[2] = le - kLog10Three;
    row[3] = 1 - e;
    row[4] = e / 3;
    row[5] = e / 3;
    row[6] = std::log10(2 * (1 - e) / 3);
  }
  return t;
}

}  // namespace

std::vector<std::vector<double>> buildSomaticPriors(double h) {
  std::vector<std::vector<double>> priors(2);
  for (int i = 0; i < 2; ++i) {
    std::vector<double>& v = priors[size_t(i)];
    v.assign(size_t(2 * i + 3), 0.0);
    double sum = 0;
    for (size_t k = 1; k < v.size(); ++k) {
      v[k] = std::log10(h / double(k));
      sum += h / double(k);
    }
    v[0] = std::log10(1 - sum);
  }
  return priors;
}

const std::vector<double>& oncoQualTable() {
  static const std::vector<double> table = buildOncoQualTable();
  return table;
}

const uint8_t* oncoBaseCodeTable() {
  static const struct Codes {
    uint8_t v[256];
    Codes() {
      std::memset(v, 4, sizeof v);
      v['A'] = 0;
      v['C'] = 1;
      v['G'] = 2;
      v['T'] = 3;
    }
  } codes;
  return codes.v;
}

bool parseSomaticKmerSizes(const char* text, std::vector<int>& sizes) {
  if (*text == '+')
    ++text;
  else
    sizes.clear();
  while (*text) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 0);
    if (*end != ',' && *end != 0) return false;
    if (errno == ERANGE || v < kMinKmerSize || v > kMaxKmerSize) return false;
    sizes.push_back(int(v));
    text = *end ? end + 1 : end;
  }
  return true;
}

VUvizedaduve::Param::Param() {
  kmer_sizes = {10, 25};
  prune_factor = 2;
  min_base_qual = 10;
  assemble_mode = 1;
  resample_depth = 10000;
  fg_min_read_length = 10;
  fg_min_map_qual = 20;
  fg_min_base_qual = 15;
  fg_realign_haplotypes = true;
  fg_extend_softclip = true;
  fg_extend_softclip_thresh = -10;
  // Dangling branches of any length are rejoined: a somatic allele may
  // sit near a read end in the few reads that carry it.
  min_dangling_length = 0;
}

VUvizedaduve::VUvizedaduve(AlgoContext* ctx, int32_t argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
  setCommandLine(argc, argv);
  Param& p = param;
  AlgoOptions options(*this);
  options.usage("-i input.bam -r reference.fasta", "[algo_options] output.vcf[.gz]").unknownText(": unknown option ");
  constexpr int32_t kMaxInt = INT32_MAX;
  auto count = [&](const char* name, int* target, int32_t low = 0) -> AlgoOptions::Row& {
    return options.integer(name, target, *target, low, kMaxInt);
  };
  auto onOff = [&](const char* name, bool* target) -> AlgoOptions::Row& {
    return options.integer(name, [target](int32_t v) { *target = v != 0; }, 0, 1);
  };
  auto fraction = [&](const char* name, double* target) -> AlgoOptions::Row& {
    return options.real(name, target, *target, 0, 1).bounds("0.000000", "1.000000");
  };
  auto single = [&](const char* name, float* target, double high) -> AlgoOptions::Row& {
    AlgoOptions::Row& row = options.real(name, [target](double v) { *target = float(v); }, 0, high);
    if (high == 1) row.bounds("0.000000", "1.000000");
    return row;
  };
  auto quality = [&](const char* name, std::function<void(int)> set) -> AlgoOptions::Row& {
    const std::string text = std::string(": invalid ") + name + " ";
    return options.custom(name, 1, [this, text, set](const char* v) {
      int32_t q = 0;
      if (parse_whole_int(v, &q, 0, 255) != 0) throw std::invalid_argument(this->name + text + v);
      set(q);
    });
  };
  quality("min_base_qual", [&p](int q) { p.min_base_qual = q; })
      .help("Minimum base quality to consider (default: 10)");
  options.choice("pcr_indel_model", &p.pcr_indel_model, {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"}, true,
                 "invalid PCR indel model ")
      .help("PCR indel error model: none, hostile, aggressive,\nor conservative (default: hostile)");
  onOff("phasing", &p.phasing).help("Disable/enable phasing: 0 or 1 (default: 1)");
  count("phmm_chunk_size", &p.phmm_chunk_size);
  count("prune_factor", &p.prune_factor).help("Pruning factor in the kmer graph (default: 2)");
  options.integer("assemble_mode", &p.assemble_mode, p.assemble_mode, 0, 4);
  count("resample_depth", &p.resample_depth);
  // The depth of a region is a mean over windows of this many positions.
  count("resample_read_len", &p.resample_read_len, 1);
  quality("fg_min_base_qual", [&p](int q) { p.fg_min_base_qual = q; });
  count("fg_min_depth", &p.fg_min_depth);
  count("fg_min_indel_support", &p.fg_min_indel_support);
  fraction("fg_min_indel_ratio", &p.fg_min_indel_ratio);
  count("fg_min_snp_support", &p.fg_min_snp_support);
  fraction("fg_min_snp_ratio", &p.fg_min_snp_ratio);
  count("fg_min_scaffold_support", &p.fg_min_scaffold_support);
  count("fg_max_haplotype", &p.fg_max_haplotype);
  onOff("fg_extend_softclip", &p.fg_extend_softclip);
  options.integer("fg_extend_softclip_thresh", &p.fg_extend_softclip_thresh, p.fg_extend_softclip_thresh);
  options.text("normal_sample", &normal_sample).help("Normal sample name");
  options.text("tumor_sample", &tumor_sample).help("Tumor sample name");
  options
      .custom("dbsnp", 1,
              [this](const char* v) {
                dbsnpPath = v;
                std::string faults;
                if (!checkVcfContigs(context->reference, v, false, faults))
                  throw std::invalid_argument(name + ": Contigs in vcf " + v + " are not compatible with reference");
              })
      .letter('d')
      .help("dbSNP file");
  options.texts("cosmic", &cosmicPaths).help("Cosmic file");
  options.texts("pon", &ponPaths).help("Panel-of-normal file");
  options.flag("detect_pon", &p.detect_pon).help("Turn on PON VCF generation mode");
  constexpr double kMaxDouble = DBL_MAX;
  single("min_init_tumor_lod", &p.min_init_tumor_lod, kMaxDouble)
      .help("Minimum tumorLOD for candidate selection (default: 4.0)");
  options.real("min_init_normal_lod", &p.min_init_normal_lod, p.min_init_normal_lod, 0, kMaxDouble)
      .help("Minimum normalLOD for candidate selection (default: 0.5)");
  single("min_tumor_lod", &p.min_tumor_lod, kMaxDouble).help("Minimum tumorLOD (default: 6.3)");
  options.real("min_normal_lod", &p.min_normal_lod, p.min_normal_lod, 0, kMaxDouble)
      .help("Minimum normalLOD (default: 2.2)");
  single("min_dbsnp_normal_lod", &p.min_dbsnp_normal_lod, kMaxDouble)
      .help("Minimum normalLOD at dbSNP site (default: 5.5)");
  count("max_normal_alt_cnt", &p.max_normal_alt_cnt);
  count("max_normal_alt_qsum", &p.max_normal_alt_qsum);
  fraction("max_normal_alt_frac", &p.max_normal_alt_frac);
  single("min_tumor_allele_frac", &p.min_tumor_allele_frac, 1);
  fraction("tumor_contamination_frac", &p.tumor_contamination_frac)
      .help("Estimated tumor contamination fraction (default: 0.)");
  fraction("normal_contamination_frac", &p.normal_contamination_frac)
      .help("Estimated normal contamination fraction (default: 0.)");
  count("contamination_downsample_mode", &p.contamination_downsample_mode);
  options.custom("kmer_sizes", 1, [this, &p](const char* v) {
    if (!parseSomaticKmerSizes(v, p.kmer_sizes))
      throw std::invalid_argument(name + ": kmer size list " + (*v == '+' ? v + 1 : v));
  });
  options.integer(
      "min_map_qual",
      [&p](int32_t v) {
        p.min_map_qual = v;
        p.fg_min_map_qual = v;
        p.active_min_map_qual = v;
      },
      0, 255);
  onOff("no_mapq_cap", &p.no_mapq_cap);
  onOff("ignore_normal_lod_loc", &p.ignore_normal_lod_loc);
  onOff("filter_str_contraction", &p.filter_str_contraction);
  onOff("filter_clustered_read_position", &p.filter_clustered_read_position)
      .help("Disable/enable clustered read position filter: 0 or 1 \n(default: 0)");
  options.real("min_pir_median", &p.min_pir_median, p.min_pir_median, 0, kMaxDouble)
      .help("Threshold of median read position for clustered \nread position filter (default: 10.)");
  options.real("min_pir_mad", &p.min_pir_mad, p.min_pir_mad, 0, kMaxDouble)
      .help("Threshold of MAD read position for clustered read \nposition filter (default: 3.)");
  onOff("filter_strand_bias", &p.filter_strand_bias)
      .help("Disable/enable strand bias filter: 0 or 1 (default: 0)");
  single("min_strand_bias_lod", &p.min_strand_bias_lod, kMaxDouble).help("Minimum strand bias LOD (default: 2.0)");
  single("min_strand_bias_power", &p.min_strand_bias_power, 1).help("Minimum strand bias power (default: 0.9)");
  // The sample columns always carry the SM names.
  bool originalNames = false;
  options.flag("output_original_names", &originalNames);
  options.real("max_error_per_read", &p.max_error_per_read, p.max_error_per_read, 0, kMaxDouble);
  onOff("clip_by_minbq", &p.clip_by_minbq);
  fraction("filter_t_alt_frac", &p.filter_t_alt_frac);
  options.real("min_noramlLOD_active", &p.min_noramlLOD_active, p.min_noramlLOD_active);
  count("max_normalAlt_active", &p.max_normalAlt_active);
  options.text("area_info", &areaInfoPath);
  addSharedOption(options, SharedCallerOption::merge);
  if (!options.parse(argc, argv)) return;
  if (takeOperands(options)) return;
  // The output may be none of the VCFs the run reads.
  for (const std::vector<std::string>* paths : {&cosmicPaths, &ponPaths})
    for (const std::string& path : *paths) declareRunVcfInput(path);
  setup();
}

VUvizedaduve::VUvizedaduve(AlgoContext* ctx, const char* n, const Param& block,
                           const VUvizedaduveNames& names)
    : VariantCallAlgo(ctx, n), param(block) {
  normal_sample = names.normal_sample;
  tumor_sample = names.tumor_sample;
  dbsnpPath = names.dbsnp;
  areaInfoPath = names.area_info;
  outputPath = names.output;
  cosmicPaths = names.cosmic;
  ponPaths = names.pon;
  if (!names.commandLine.empty()) addCommandLineHeader(names.commandLine);
  setup();
}

VUvizedaduve::~VUvizedaduve() = default;

void VUvizedaduve::setup() {
  const Param& p = param;
  if (!context->reference)
    throw std::invalid_argument(name + (context->cache ? ": missing reference" : ": missing reference and bam input"));
  if (!context->cache) throw std::invalid_argument(name + ": missing bam input");
  oncoQualTable();
  oncoBaseCodeTable();
  strandBiasPowerCalc.init(p.maxPowerDepth, p.baseErrorRate, 0, double(p.min_strand_bias_lod), 0);
  loadDebugLocations();

  const SomaticSampleIds ids = resolveSomaticSamples(name, context->cache->header().readGroups, p.detect_pon, true,
                                                     tumor_sample, normal_sample);
  tumorSampleId = ids.tumor;
  normalSampleId = ids.normal;

  if (!areaInfoPath.empty()) {
    // The table is written on the output road from init on; a path that
    // cannot be created is refused now, before any work.
    OutputFile probe(areaInfoPath, {});
    try {
      probe.create();
    } catch (const std::exception&) {
      throw std::runtime_error(name + ": failed to create area info file.");
    }
    probe.discard();
    areaInfo.declare(this, areaInfoPath, {});
  }

  pairHMM = PairHMM::forTumorNormal(p.pcr_indel_model, normalSampleId);
  if (p.no_mapq_cap) pairHMM->setParams({{"tumor:mapQualCap", 60}});
  emitMode = EMIT_VARIANT;
  for (const char* key : kDroppedInfoAnnotations) removeInfoAnnotation(key);
  // Substitution-only regions keep 50 bases of context around their events.
  param.trim_padding_snp = 50;
}

void VUvizedaduve::init() {
  modes |= (1u << kModeShardedTraversal) | (1u << kModeNonTraversal);
  Algo::init();
  if (context->mode == kModeHelp || context->mode == kModeNonTraversal) return;
  log10_cache_extend(5);
  if (!dbsnpPath.empty()) dbsnp = std::make_unique<VCFCache>(dbsnpPath.c_str());
  for (const std::string& path : cosmicPaths) cosmicReaders.push_back(std::make_unique<VCFCache>(path.c_str()));
  for (const std::string& path : ponPaths) ponReaders.push_back(std::make_unique<VCFCache>(path.c_str()));
  snvPriors = buildSomaticPriors(0.001);
  indelPriors = buildSomaticPriors(0.000125);
  addHeaderLines();
  initAnnotators();
  openOutput();
  if (areaInfo.declared()) areaInfo.open(std::make_unique<TextPartSinkOf<AreaInfoPart>>(name, kAreaInfoHeader));
}

void VUvizedaduve::addHeaderLines() {
  static const char* const kFilters[][2] = {
      {"PASS", "Accept as a confident somatic mutation"},
      {"alt_allele_in_normal", "Evidence seen in the normal sample"},
      {"clustered_events", "Clustered events observed in the tumor"},
      {"germline_risk", "Evidence indicates this site is germline, not somatic"},
      {"homologous_mapping_event", "More than three events were observed in the tumor"},
      {"multi_event_alt_allele_in_normal", "Multiple events observed in tumor and normal"},
      {"panel_of_normals", "Seen in at least 2 samples in the panel of normals"},
      {"str_contraction", "Site filtered due to contraction of short tandem repeat region"},
      {"t_lod_fstar", "Tumor does not meet likelihood threshold"},
      {"triallelic_site", "Site filtered because more than two alt alleles pass tumor LOD"},
      {"low_t_alt_frac", "Site filtered due to low alt allele fraction"},
  };
  auto quoted = [](const char* text) { return std::string("\"") + text + "\""; };
  auto filter = [&](const char* id, const char* description) {
    header.addEntry("FILTER", id, "Description", quoted(description).c_str(), nullptr);
  };
  auto info = [&](const char* id, const char* number, const char* type, const char* description) {
    header.addInfo(id, number, type, quoted(description).c_str());
  };
  for (const auto& f : kFilters) filter(f[0], f[1]);
  header.addStandardFormat("AD");
  header.addFormat("AF", "1", "Float", quoted("Allele fraction of the event in the tumor").c_str());
  header.addFormat("DP", "1", "Integer",
                   quoted("Approximate read depth (reads with MQ=255 or with bad mates are filtered)").c_str());
  header.addStandardFormat("GQ");
  header.addStandardFormat("GT");
  if (param.phasing) {
    header.addFormat("PGT", "1", "String",
                     quoted("Physical phasing haplotype information, describing how the alternate alleles are "
                            "phased in relation to one another")
                         .c_str());
    header.addFormat("PID", "1", "String",
                     quoted("Physical phasing ID information, where each unique ID within a given sample (but not "
                            "across samples) connects records within a phasing group")
                         .c_str());
  }
  header.addStandardFormat("PL");
  info("DB", "0", "Flag", "dbSNP Membership");
  info("ECNT", "1", "Integer", "Number of events in this haplotype");
  info("HCNT", "1", "Integer", "Number of haplotypes that support this variant");
  info("MAX_ED", "1", "Integer", "Maximum distance between events in this active region");
  info("MIN_ED", "1", "Integer", "Minimum distance between events in this active region");
  info("NLOD", "1", "Float", "Normal LOD score");
  info("PON", "1", "Integer", "Count from Panel of Normals");
  info("TLOD", "1", "Float", "Tumor LOD score");
  // The somatic annotators register these names; a name not registered
  // adds nothing.
  for (const char* n : {"ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS"}) addFormatAnnotation(n);
  for (const char* n : {"RPA", "RU", "STR"}) addInfoAnnotation(n);
  if (param.perSampleRankSums)
    for (const char* n : {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS",
                          "ReadPosEndDistPS", "NBQPS"})
      addFormatAnnotation(n);
  header.samples.clear();
  header.addSample(tumor_sample.c_str());
  if (normalSampleId != -1) header.addSample(normal_sample.c_str());
  if (param.filter_clustered_read_position) {
    filter("clustered_read_position", "Evidence for somatic variant clusters near the ends of reads");
    for (const char* n : {"MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET"})
      addInfoAnnotation(n);
  }
  if (param.filter_strand_bias) {
    filter("strand_artifact", "Evidence for alt allele comes from one read direction only");
    info("TLOD_FWD", "1", "Float", "TLOD from forward reads only");
    info("TLOD_REV", "1", "Float", "TLOD from reverse reads only");
    info("TUMOR_SB_POWER_FWD", "1", "Float", "Strand bias power for forward reads");
    info("TUMOR_SB_POWER_REV", "1", "Float", "Strand bias power for reverse reads");
  }
}

void VUvizedaduve::merge(const Shard& shard, Algo::Result* result) {
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  if (!r) return;
  VariantCallAlgo::merge(shard, r->vcf.release());
  if (areaInfo.declared()) {
    auto part = std::make_unique<AreaInfoPart>();
    part->partPath = r->areaInfoShardPath;
    areaInfo.merge(part.release());
  }
}

void VUvizedaduve::done() {
  VariantCallAlgo::done();
  areaInfo.finish();
}

Algo::Engine* VUvizedaduve::newEngine(EngineContext* ctx, int32_t) { return new Engine(ctx, this); }
