#pragma once
// The option rows of the assembly somatic callers' parameter block, in
// blocks that keep their order in every caller that takes them (the order
// is that of the usage text and of getopt_long's abbreviation matching).
// VUvizedaduve and Mutaris declare them between rows of their own.

#include "algo/onco/somatic_core/somatic_caller.h"
#include "algo/options.h"

// Where the callers word the shared rows differently.
struct SomaticRowWording {
  // The help's spelling of "candidate".
  const char* candidate = "candidate";
  // A bad base quality throws "<algo>: invalid <option> <value>" instead of
  // the invalid-value and out-of-range texts.
  bool qualityRefusal = false;
};

// pcr_indel_model through fg_extend_softclip_thresh: the assembly of an
// active region. The help prints the block's values as the defaults.
void addSomaticAssemblyRows(AlgoOptions& options, SomaticAssemblyCaller::Param& p,
                            const SomaticRowWording& wording);
// min_init_tumor_lod through kmer_sizes: the LOD, normal-evidence and
// contamination thresholds.
void addSomaticThresholdRows(AlgoOptions& options, SomaticAssemblyCaller::Param& p,
                             const SomaticRowWording& wording);
// no_mapq_cap, ignore_normal_lod_loc, filter_str_contraction.
void addSomaticSwitchRows(AlgoOptions& options, SomaticAssemblyCaller::Param& p);
// max_error_per_read, clip_by_minbq, filter_t_alt_frac.
void addSomaticReadFilterRows(AlgoOptions& options, SomaticAssemblyCaller::Param& p);

// A base-quality row as `wording` words its faults.
AlgoOptions::Row& addSomaticQualityRow(AlgoOptions& options, const char* name, int32_t* target,
                                       const SomaticRowWording& wording);
