#pragma once
// Vorodazivu: the germline SNV and indel caller that works by local
// re-assembly. The algo object parses the options into the parameter block
// every engine copies, builds the pair hidden Markov model and the
// per-quality likelihood rows, and makes one engine per walker thread
// (vorodazivu_engine.h). Header, annotators, thresholds, writer, per-shard
// temp files and merging come from VariantCallAlgo.
//
// After construction everything here is read-only: the engines of all
// walker threads read it without locks.

#include <mutex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/likelihood/pair_hmm.h"
#include "algo/vcall/region/assembly_task.h"
#include "algo/vcall/region/read_scoring.h"
#include "algo/vcall/core/variant_call_algo.h"

class Vorodazivu : public VariantCallAlgo {
 public:
  class Engine;

  // The option values; each engine holds a copy. The assembly and read
  // scoring options of an active region come from AssemblyParam and
  // ScoringParam.
  struct Param : AssemblyParam, ScoringParam {
    int max_alt_alleles = 0;  // 0 until derived from the ploidy
    int ploidy = 2;
    int phasing = -1;         // -1 automatic: on in diploid gvcf runs
    int pcr_indel_model = 3;
    std::string phmm_param;
    int assemble_qlen = -1;
    int refconf_margin = 20;
  };

  // argv[0] is the algo name, the other words its options and operands.
  // Throws std::invalid_argument "<name>: ..." for a bad option.
  Vorodazivu(AlgoContext* context, int32_t argc, char** argv);
  ~Vorodazivu() override;

  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;

  // Row of P + 1 log10 likelihoods of a base of quality q that matches the
  // reference under k = 0..P non-reference chromosomes (P the ploidy); the
  // indel row follows the 256 quality rows. A mismatching base reads the
  // row backwards.
  const double* refModelRow(int q) const { return qualTables.data() + size_t(q) * (param.ploidy + 1); }
  const double* refModelIndelRow() const { return refModelRow(256); }
  // The same rows for the activity model, built for max(ploidy, 2).
  int activityPloidy() const { return param.ploidy < 2 ? 2 : param.ploidy; }
  const double* activityRow(int q) const {
    return qualTables.data() + size_t(257) * (param.ploidy + 1) + size_t(q) * (activityPloidy() + 1);
  }

  Param param;
  std::unique_ptr<PairHMM> pairHMM;
  std::vector<double> qualTables;
};

// Largest accepted --ploidy: the genotype count, and with it the work per
// site, grows as a power of the ploidy.
inline constexpr int kMaxPloidy = 32;

// Reads a --kmer_sizes value into `sizes`: a leading '+' appends to the
// list, anything else replaces it. Items are decimal integers in
// [kMinKmerSize, kMaxKmerSize] separated by commas (a trailing comma ends
// the list); no sign, no leading zero, nothing after the digits. False on
// a bad item (`sizes` may then hold part of the list).
bool parseKmerSizes(const char* text, std::vector<int>& sizes);

// The log10 rows of `ploidy` + 1 entries for qualities 0..255 followed by
// the indel row: what Vorodazivu::qualTables holds for one ploidy.
std::vector<double> buildQualityRows(int ploidy, bool withIndelRow);
