/*
 * Registers the command options that assembly somatic callers share and ties them to the fields of
 * the caller's Param. Separate functions add the assembly, threshold, switch and read-filter rows,
 * while SomaticRowWording supplies the phrases that vary between callers. Help texts are formatted
 * at registration from the values then in Param, so defaults must be set before these functions
 * run. Param must also outlive the options, because the k-mer row keeps a reference to it.
 */
#include "algo/onco/somatic_core/somatic_options.h"

#include <stdexcept>
#include <iterator>
#include <string>
#include <vector>

#include "algo/vcall/region/assembly_options.h"
#include "base/error.h"

namespace {

// In the order of the model numbers (0 none ... 3 conservative).
const char* const kPcrIndelModels[] = {"none", "hostile", "aggressive", "conservative"};

}  // namespace

// Returns the registered row itself, so the caller can go on configuring it. Without
// qualityRefusal the row keeps the refusal text that options.quality gave it.
AlgoOptions::Row& addSomaticQualityRow(AlgoOptions& options, const char* name, int32_t* target,
                                       const SomaticRowWording& wording) {
  AlgoOptions::Row& row = options.quality(name, target);
  if (wording.qualityRefusal) row.refusal(std::string("invalid ") + name + " ");
  return row;
}

void addSomaticAssemblyRows(AlgoOptions& options, SomaticAssemblyCaller::Param& p,
                            const SomaticRowWording& wording) {
  // A model's number is its index in kPcrIndelModels, so the order of the names must not change.
  // The help text indexes the array with the current field, which must therefore already lie
  // between 0 and 3; 3 shows "conservative".
  options
      .choice("pcr_indel_model", &p.pcr_indel_model,
              std::vector<const char*>(std::begin(kPcrIndelModels), std::end(kPcrIndelModels)), true,
              "invalid PCR indel model ")
      .help(format_text("PCR indel error model: none, hostile, aggressive,\nor conservative (default: %s)",
                        kPcrIndelModels[p.pcr_indel_model]));
  options.onOff("phasing", &p.phasing)
      .help(format_text("Disable/enable phasing: 0 or 1 (default: %d)", p.phasing ? 1 : 0));
  // How many haplotypes the pair HMM scores in one batch: no score changes.
  options.count("phmm_chunk_size", &p.phmm_chunk_size).unrecorded().hidden();
  // A minimum support of 0 selects every haplotype; the selection ends.
  options.count("prune_factor", &p.prune_factor)
      .help(format_text("Pruning factor in the kmer graph (default: %d)", p.prune_factor));
  options.integer("assemble_mode", &p.assemble_mode, p.assemble_mode, 0, 4).hidden();
  // fg_min_base_qual refuses a value as min_base_qual does.
  addAssemblyGraphRows(options, p, [&](const char* name, int32_t* target) -> AlgoOptions::Row& {
    // The lambda spells out its reference return type because a deduced one would drop the
    // reference, and the receiver would not get the registered row.
    return addSomaticQualityRow(options, name, target, wording);
  });
}

void addSomaticThresholdRows(AlgoOptions& options, SomaticAssemblyCaller::Param& p,
                             const SomaticRowWording& wording) {
  // The caller's candidate wording fills the gap in the help texts of both initial thresholds.
  options.atLeast("min_init_tumor_lod", &p.min_init_tumor_lod, 0)
      .help(format_text("Minimum tumorLOD for %s selection (default: %.1f)", wording.candidate,
                        double(p.min_init_tumor_lod)));
  options.atLeast("min_init_normal_lod", &p.min_init_normal_lod, 0)
      .help(format_text("Minimum normalLOD for %s selection (default: %.1f)", wording.candidate,
                        p.min_init_normal_lod));
  // A call below this value is not dropped by addCallFilters, only marked t_lod_fstar; equality
  // passes.
  options.atLeast("min_tumor_lod", &p.min_tumor_lod, 0)
      .help(format_text("Minimum tumorLOD (default: %.1f)", double(p.min_tumor_lod)));
  options.atLeast("min_normal_lod", &p.min_normal_lod, 0)
      .floatPrecision()
      .help(format_text("Minimum normalLOD (default: %.1f)", p.min_normal_lod));
  // Takes the place of min_normal_lod where isGermlineAtRisk holds, so a dbSNP position that is
  // also in COSMIC keeps the ordinary threshold.
  options.atLeast("min_dbsnp_normal_lod", &p.min_dbsnp_normal_lod, 0)
      .help(format_text("Minimum normalLOD at dbSNP site (default: %.1f)",
                        double(p.min_dbsnp_normal_lod)));
  options.count("max_normal_alt_cnt", &p.max_normal_alt_cnt).hidden();
  // This limit is strict whatever the caller's policy: at a limit of 20, a sum of 20 does not mark
  // the call and 21 can, provided the count or fraction test fails too.
  options.count("max_normal_alt_qsum", &p.max_normal_alt_qsum).hidden();
  options.fraction("max_normal_alt_frac", &p.max_normal_alt_frac).hidden();
  options.fraction("min_tumor_allele_frac", &p.min_tumor_allele_frac).hidden();
  options.fraction("tumor_contamination_frac", &p.tumor_contamination_frac)
      .help(format_text("Estimated tumor contamination fraction (default: %g.)",
                        p.tumor_contamination_frac));
  options.fraction("normal_contamination_frac", &p.normal_contamination_frac)
      .help(format_text("Estimated normal contamination fraction (default: %g.)",
                        p.normal_contamination_frac));
  options.count("contamination_downsample_mode", &p.contamination_downsample_mode).hidden();
  const std::string name = options.name();
  // The parser lambda outlives this function, so it holds the name by value. A refused list is
  // reported without its leading plus sign: "+10,x" appears as "10,x". The shows callback reads
  // the list when it is called, so it gives the sizes in force then.
  options.custom("kmer_sizes", 1, [name, &p](const char* v) {
    if (!parseSomaticKmerSizes(v, p.kmer_sizes))
      throw std::invalid_argument(name + ": kmer size list " + (*v == '+' ? v + 1 : v));
  }).shows([&p] { return commaList(p.kmer_sizes); }).hidden();
}

void addSomaticSwitchRows(AlgoOptions& options, SomaticAssemblyCaller::Param& p) {
  options.onOff("no_mapq_cap", &p.no_mapq_cap).hidden();
  options.onOff("ignore_normal_lod_loc", &p.ignore_normal_lod_loc).hidden();
  // Turns on the str_contraction test of addCallFilters.
  options.onOff("filter_str_contraction", &p.filter_str_contraction).hidden();
}

void addSomaticReadFilterRows(AlgoOptions& options, SomaticAssemblyCaller::Param& p) {
  options.atLeast("max_error_per_read", &p.max_error_per_read, 0).hidden();
  options.onOff("clip_by_minbq", &p.clip_by_minbq).hidden();
  // Compared strictly in addCallFilters: at 0.05, a tumour fraction of 0.04 is marked
  // low_t_alt_frac and exactly 0.05 is not.
  options.fraction("filter_t_alt_frac", &p.filter_t_alt_frac).hidden();
}
