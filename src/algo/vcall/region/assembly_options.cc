#include "algo/vcall/region/assembly_options.h"

void addAssemblyGraphRows(AlgoOptions& options, AssemblyParam& p,
                          const QualityRowMaker& qualityRow) {
  options.count("resample_depth", &p.resample_depth).hidden();
  // The depth of a region is a mean over windows of this many positions.
  options.count("resample_read_len", &p.resample_read_len, 1).hidden();
  (qualityRow ? qualityRow("fg_min_base_qual", &p.fg_min_base_qual)
              : options.quality("fg_min_base_qual", &p.fg_min_base_qual))
      .hidden();
  options.count("fg_min_depth", &p.fg_min_depth).hidden();
  options.count("fg_min_indel_support", &p.fg_min_indel_support).hidden();
  options.fraction("fg_min_indel_ratio", &p.fg_min_indel_ratio).hidden();
  options.count("fg_min_snp_support", &p.fg_min_snp_support).hidden();
  options.fraction("fg_min_snp_ratio", &p.fg_min_snp_ratio).hidden();
  options.count("fg_min_scaffold_support", &p.fg_min_scaffold_support).hidden();
  options.count("fg_max_haplotype", &p.fg_max_haplotype).hidden();
  options.onOff("fg_extend_softclip", &p.fg_extend_softclip).hidden();
  // The whole range, so each of the defaults (-10, -500 and 4) can be given.
  options.integer("fg_extend_softclip_thresh", &p.fg_extend_softclip_thresh).hidden();
}
