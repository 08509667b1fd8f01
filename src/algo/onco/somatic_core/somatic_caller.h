#pragma once
// The base of the assembly somatic callers (VUvizedaduve and the small-
// variant part of Mutaris): a tumour sample called by local re-assembly
// against an optional matched normal. It holds the parameter block every
// engine copies, resolves the tumour and normal samples from the inputs'
// read groups, builds the tumour/normal pair hidden Markov model and the
// strand-bias power calculator, writes the somatic VCF header and, when
// asked, the area-info table: one line per active region whose reads were
// scored against its haplotypes. Its engine (somatic_engine.h) screens
// every position for somatic activity, cuts active regions and scores
// them; each caller derives its own engine for the genotyping.
//
// After construction and init everything here is read-only: the engines of
// all walker threads read it without locks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/common/power.h"
#include "algo/onco/common/somatic_alleles.h"
#include "algo/onco/common/somatic_defaults.h"
#include "algo/parts/sharded_output.h"
#include "algo/vcall/core/variant_call_algo.h"
#include "algo/vcall/region/assembly_task.h"
#include "readdata/vcf/vcf_record.h"

class PairHMM;
class VCFCache;

// The names the block constructor takes (a combined caller's part).
struct SomaticCallerNames {
  std::string normal_sample, tumor_sample, dbsnp, area_info, output;
  std::vector<std::string> cosmic, pon;
  std::string given;        // not read by this constructor
  std::string commandLine;  // the header's command-line value; empty for none
};

class SomaticAssemblyCaller : public VariantCallAlgo {
 public:
  class Engine;
  class Result;

  // The event map of a region (the shared somatic allele helpers').
  using VarMapEntry = SomaticEvent;
  using VarMap = SomaticEventMap;

  // The option values; each engine holds a copy. The assembly options of
  // an active region (prune_factor, min_base_qual, kmer_sizes,
  // assemble_mode, resample_depth, resample_read_len and the feature-graph
  // fields fg_*) are
  // those of AssemblyParam; fg_min_read_length and fg_realign_haplotypes
  // are this caller's fixed 10 and true. The defaults are the values in
  // force when an option is absent.
  struct Param : AssemblyParam {
    Param();
    // Back to the defaults (a block a combined caller fills starts here too).
    void setDefaults() { *this = Param(); }

    bool detect_pon = false;
    float min_tumor_allele_frac = 0.00001f;
    float min_init_tumor_lod = somatic_defaults::kMinInitTumorLod;
    float min_tumor_lod = somatic_defaults::kMinTumorLod;
    float min_dbsnp_normal_lod = somatic_defaults::kMinDbsnpNormalLod;
    double min_normal_lod = double(somatic_defaults::kMinNormalLod);
    double min_pir_median = somatic_defaults::kMinPirMedian;
    double min_pir_mad = somatic_defaults::kMinPirMad;
    float min_strand_bias_lod = somatic_defaults::kMinStrandBiasLod;
    float min_strand_bias_power = somatic_defaults::kMinStrandBiasPower;
    double baseErrorRate = double(0.001f);
    int max_normal_alt_cnt = 1;
    double max_normal_alt_frac = somatic_defaults::kMaxNormalAltFrac;
    int max_normal_alt_qsum = somatic_defaults::kMaxNormalAltQsum;
    int maxPowerDepth = 1024;
    double min_init_normal_lod = 0.5;
    double tumor_contamination_frac = 0;
    double normal_contamination_frac = 0;
    int contamination_downsample_mode = 1;
    int active_min_map_qual = 20;
    double min_noramlLOD_active = 1.0;
    int max_normalAlt_active = 4;
    bool no_mapq_cap = false;
    bool ignore_normal_lod_loc = false;
    bool filter_str_contraction = true;
    bool filter_clustered_read_position = false;
    bool filter_strand_bias = false;
    int min_map_qual = 20;
    int phmm_chunk_size = 12800;
    int pcr_indel_model = 1;  // 0 none, 1 hostile, 2 aggressive, 3 conservative
    double max_error_per_read = 2.0;
    double filter_t_alt_frac = 0;
    bool clip_by_minbq = false;
    bool perSampleRankSums = false;
    bool phasing = true;
    double hcDiffScale = 0.5;
    double tumorAfFloor = 0.0;
    double normalAfFloor = 0.2;
    int synMode = 0;
  };

  // From a ready parameter block: checks the inputs and samples and builds
  // the models. Throws std::invalid_argument "<name>: ..." for a bad input,
  // std::runtime_error for an area-info file that cannot be created.
  SomaticAssemblyCaller(AlgoContext* context, const char* name, const Param& param,
                        const SomaticCallerNames& names);
  ~SomaticAssemblyCaller() override;

  void init() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  void done() override;
  // The FILTER, FORMAT and INFO entries, the requested annotations and the
  // sample columns of the somatic VCF.
  virtual void addHeaderLines();

  Param param;
  std::string tumor_sample, normal_sample;
  int tumorSampleId = -1, normalSampleId = -1;
  std::vector<std::string> cosmicPaths, ponPaths;
  std::string areaInfoPath;
  // The dbSNP reader is the base's `dbsnp`; these are opened in init.
  std::vector<std::unique_ptr<VCFCache>> cosmicReaders, ponReaders;
  std::unique_ptr<PairHMM> pairHMM;
  PowerCalculator strandBiasPowerCalc;
  // log10 priors by allele count: [0] counts 0..2, [1] counts 0..4.
  std::vector<std::vector<double>> snvPriors, indelPriors;
  // The area-info table on the sharded road (declared only with a path).
  ShardedOutput areaInfo;

 protected:
  // A caller that parses its own command line fills the block and names,
  // then calls setup.
  SomaticAssemblyCaller(AlgoContext* context, const char* name);
  // The checks and models of the block constructor.
  void setup();
};

// The header line of the area-info table.
inline constexpr const char* kAreaInfoHeader =
    "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\tpoor_read_ratio\t"
    "entropy\n";

// Reads a kmer_sizes value into `sizes`: a leading '+' appends to the
// list, anything else replaces it. Items separated by ',' are read with
// strtol in base 0 (decimal, 0x hexadecimal, leading-0 octal) and must end
// at the ',' or the end; each must lie in [kMinKmerSize, kMaxKmerSize] (so
// an empty item, read as 0, is refused); a trailing ',' adds nothing.
// False on a bad item (`sizes` may then hold part of the list).
bool parseSomaticKmerSizes(const char* text, std::vector<int>& sizes);

// Per base quality q in 0..256, seven values of the screen's fixed-quality
// model with e = 10^(-q/10): log10(1 - e); log10((1 - e)/2 + e/6) through
// the table-corrected sum; log10(e/3); 1 - e; e/3; e/3; log10(2(1 - e)/3).
// Entries 1..7 of row q are at [7q .. 7q + 6]. The fifth entry is e/3, the
// chance of one given wrong base: see the screen's non-reference term.
const std::vector<double>& oncoQualTable();
// The log10 priors by allele count from heterozygosity h: one vector of
// counts 0..2 and one of counts 0..4; entry k >= 1 is log10(h / k), entry
// 0 the rest of the mass. The algo keeps them for h 0.001 (SNVs) and
// 0.000125 (indels).
std::vector<std::vector<double>> buildSomaticPriors(double h);
// 'A' 0, 'C' 1, 'G' 2, 'T' 3, every other byte 4.
const uint8_t* oncoBaseCodeTable();
