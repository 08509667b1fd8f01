#include "algo/onco/vuvizedaduve/vuvizedaduve.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/run_files.h"
#include "base/parse.h"
#include "readdata/vcf/vcf_contig_check.h"

namespace {

TemplateAlgoBuilder<VUvizedaduve> builder("VUvizedaduve", "VUvizedaduve");

}  // namespace

VUvizedaduve::VUvizedaduve(AlgoContext* ctx, int32_t argc, char** argv) : SomaticAssemblyCaller(ctx, argv[0]) {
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

Algo::Engine* VUvizedaduve::newEngine(EngineContext* ctx, int32_t) { return new Engine(ctx, this); }
