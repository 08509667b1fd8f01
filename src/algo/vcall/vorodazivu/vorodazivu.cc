/*
 * Sets up the caller from its command line: the constructor declares the options, parses them,
 * settles those that depend on each other, and then builds the pair HMM, the likelihood rows and
 * the debug list. The order matters, since the emit mode decides about phasing, and the ploidy
 * fixes the ALT limit and the shape of the rows. The two free functions do the parts that need no
 * caller object: reading a k-mer list and computing the rows. Engines made later by newEngine read
 * the results through their pointer to this object.
 */
#include "algo/vcall/vorodazivu/vorodazivu.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/vcall/genotype/genotype_index.h"
#include "algo/vcall/region/assembly_options.h"
#include "algo/vcall/region/region_debug.h"
#include "algo/vcall/vorodazivu/vorodazivu_engine.h"
#include "base/error.h"
#include "base/log_math.h"
#include "base/logging.h"
#include "base/parse.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/reference/region.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

Logger logger("Vorodazivu");
TemplateAlgoBuilder<Vorodazivu> builder("Vorodazivu", "Vorodazivu");

}  // namespace

bool parseKmerSizes(const char* text, std::vector<int>& sizes) {
  // With a leading '+' the existing sizes stay, so "+" alone succeeds when the list already has
  // entries, while an empty text clears the list and fails.
  if (*text == '+') {
    ++text;
  } else {
    sizes.clear();
  }
  while (*text) {
    const char* p = text;
    int v = 0;
    if (*p < '1' || *p > '9') return false;  // no sign, no leading zero, no empty item
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + (*p - '0');
      // Testing inside the digit loop stops a long run of digits before v can overflow.
      if (v > kMaxKmerSize) return false;
      ++p;
    }
    if (*p != ',' && *p != 0) return false;
    if (v < kMinKmerSize) return false;
    sizes.push_back(v);
    // After a comma the scan goes on behind it; when that comma was the last character, text now
    // points at the terminator and the loop ends, which is why "25," is accepted.
    text = *p ? p + 1 : p;
  }
  return !sizes.empty();
}

// Entry k of a row is log10(((P - k) * (1 - e) + k * e / 3) / P): a read base comes from any of
// the P chromosomes alike, and an error turns into each of the three other bases equally often.
// For q = 30, P = 2 and k = 1 that is (0.999 + 0.000333) / 2, about -0.301.
std::vector<double> buildQualityRows(int ploidy, bool withIndelRow) {
  const int P = ploidy;
  std::vector<double> rows;
  rows.reserve(size_t(257) * (P + 1));
  const double log10P = log10_int(P);
  for (int q = 0; q < 256; ++q) {
    const double e = std::pow(10.0, -q / 10.0);
    // For q = 0 the error is 1, so match is minus infinity. The ends k = 0 and k = P are stored
    // directly because the sum would need log10 of zero for one of its terms.
    const double match = std::log10(1 - e);
    const double miss = -q / 10.0 - std::log10(3.0);
    for (int k = 0; k <= P; ++k) {
      if (k == 0)
        rows.push_back(match);
      else if (k == P)
        rows.push_back(miss);
      else
        rows.push_back(approx_log10_sum_log10(log10_int(P - k) + match, miss + log10_int(k)) - log10P);
    }
  }
  // The extra row uses one fixed error of 10^-4.5 in place of a base quality, and does not divide
  // it by 3 as the quality rows do.
  if (withIndelRow) {
    const double hit = -1.3733814532412263e-05;  // log10(1 - 10^-4.5)
    for (int k = 0; k <= P; ++k) {
      if (k == 0)
        rows.push_back(hit);
      else if (k == P)
        rows.push_back(-4.5);
      else
        rows.push_back(approx_log10_sum_log10(log10_int(P - k) + hit, log10_int(k) - 4.5) - log10P);
    }
  }
  return rows;
}

Vorodazivu::Vorodazivu(AlgoContext* ctx, int32_t argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
  setCommandLine(argc, argv);
  Param& p = param;
  AlgoOptions options(*this);
  using Shared = SharedCallerOption;
  setUpOptions(options, true);
  addSharedOption(options, Shared::annotation);
  addSharedOption(options, Shared::dbsnp);
  addSharedOption(options, Shared::callConf);
  addSharedOption(options, Shared::emitConf);
  addSharedOption(options, Shared::emitModeGvcf);
  addSharedOption(options, Shared::given);
  addSharedOption(options, Shared::gqBands);
  // The lambdas hold references to the parameter block and the algo object, and the k-mer list is
  // changed in place, so a leading '+' extends the defaults set in Param.
  options.custom("kmer_sizes", 1, [&](const char* v) {
    if (!parseKmerSizes(v, p.kmer_sizes)) throw std::invalid_argument(name + ": kmer size list " + v);
  }).shows([&] { return commaList(p.kmer_sizes); }).hidden();
  addSharedOption(options, Shared::merge);
  options.integer("max_alt_alleles", &p.max_alt_alleles, p.max_alt_alleles, 0, INT_MAX).hidden();
  options.integer("min_base_qual", &p.min_base_qual, p.min_base_qual, 0, 255)
      .help(format_text("Minimum base quality to consider (default: %d)", p.min_base_qual));
  options.integer("min_map_qual", &p.min_map_qual, p.min_map_qual, 0, 255).hidden();
  options.choice("pcr_indel_model", &p.pcr_indel_model,
                 {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"}, true, "invalid PCR indel model ")
      .help("PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)");
  // Phasing is on by default only where it can run at all.
  // Recorded as it takes effect, -1 (automatic) settled: on only in a
  // diploid GVCF run.
  options.integer("phasing", &p.phasing, p.phasing, -1, 1)
      .shows([&] { return std::string(emitMode == EMIT_GVCF && p.ploidy == 2 && p.phasing != 0 ? "1" : "0"); })
      .help("Disable/enable phasing: 0 or 1 (default: 1 for diploid\ngvcf output, otherwise 0; "
            "applicable only to diploid in gvcf mode)");
  // How many haplotypes the pair HMM scores in one batch: no score changes.
  options.count("phmm_chunk_size", &p.phmm_chunk_size).unrecorded().hidden();
  options.text("phmm_param", &p.phmm_param).hidden();
  options.integer("ploidy", &p.ploidy, p.ploidy, 1, kMaxPloidy).help(format_text("Sample ploidy (default: %d)", p.ploidy));
  options.count("prune_factor", &p.prune_factor)
      .help(format_text("Pruning factor in the kmer graph (default: %d)", p.prune_factor));
  options.count("refconf_margin", &p.refconf_margin).hidden();
  options.flag("trim_soft_clip", &p.trim_soft_clip).help("Trim off soft-clipped bases");
  options.integer("assemble_mode", &p.assemble_mode, p.assemble_mode, 0, 4).hidden();
  // -1 sizes the assembly queue by itself.
  options.integer("assemble_qlen", &p.assemble_qlen, p.assemble_qlen, -1, INT_MAX).hidden();
  addAssemblyGraphRows(options, p);
  // A GVCF calls and emits every site: the confidence levels given are not
  // the ones in effect.
  options.settle([this] {
    if (emitMode == EMIT_GVCF) callConf = emitConf = 0;
  });
  // Either early return, here or after the operands, leaves pairHMM null and qualTables empty, so
  // no engine can work from such an object.
  if (!options.parse(argc, argv)) return;
  if (p.resample_read_len < 1) throw std::invalid_argument(name + ": invalid resample_read_len " + std::to_string(p.resample_read_len));

  if (takeOperands(options)) return;
  if (!ctx->reference && !ctx->cache) throw std::invalid_argument(name + ": missing reference and bam input");
  if (!ctx->reference) throw std::invalid_argument(name + ": missing reference");
  if (!ctx->cache) throw std::invalid_argument(name + ": missing bam input");

  if (!givenPath.empty()) {
    if (emitMode == EMIT_GVCF)
      throw std::invalid_argument(name + ": cannot specify a given vcf in gvcf emit mode");
    openGiven(givenPath.c_str());
    // Given sites are written whatever their quality, so the filter that
    // marks the weak ones must be declared.
    if (!(callConf > emitConf || emitMode == EMIT_ALL))
      header.addEntry("FILTER", "LowQual", "Description", "\"Low quality\"", nullptr);
  }
  // Annotations are added before the removals below, so a key that is removed there stays out even
  // when it was asked for by name.
  if (!annotationWords.empty()) parseAnnotations(annotationWords);
  if (emitMode == EMIT_GVCF) {
    for (const char* key : {"AC", "AF", "AN", "QD"}) removeInfoAnnotation(key);
  } else {
    // Outside GVCF mode even an explicit request for phasing is switched off without an error, so
    // the ploidy check below can throw only in a GVCF run.
    p.phasing = 0;
  }
  removeInfoAnnotation("MQ0");
  if (p.phasing != 0) {
    if (p.ploidy == 2) {
      header.addFormat("PGT", "1", "String",
                       "\"Physical phasing haplotype information, describing how the alternate "
                       "alleles are phased in relation to one another\"");
      header.addFormat("PID", "1", "String",
                       "\"Physical phasing ID information, where each unique ID within a given "
                       "sample (but not across samples) connects records within a phasing group\"");
    } else if (p.phasing > 0) {
      throw std::invalid_argument(name + ": phasing is only support for diploid samples");
    } else {
      // The automatic setting gives way quietly for other ploidies, while an explicit 1 is an
      // error. In a diploid GVCF run -1 is left as it is, and engines take any nonzero value as
      // on.
      p.phasing = 0;
    }
  }

  pairHMM = PairHMM::forHaplotypes(p.pcr_indel_model);
  // The text is a list such as "a=1,b=0.5". A trailing comma is accepted because the loop ends at
  // the text's end, but an empty item between two commas has no '=' and throws. A repeated key
  // keeps its last value.
  if (!p.phmm_param.empty()) {
    PairHMM::Params params;
    const std::string& text = p.phmm_param;
    size_t at = 0;
    while (at < text.size()) {
      size_t comma = text.find(',', at);
      if (comma == std::string::npos) comma = text.size();
      const std::string item = text.substr(at, comma - at);
      at = comma + 1;
      const size_t eq = item.find('=');
      double value = 0;
      if (eq == std::string::npos || eq + 1 >= item.size() || eq == 0 ||
          parse_whole_double(item.c_str() + eq + 1, &value) != 0)
        throw std::invalid_argument(name + ": invalid phmm_param format " + text);
      params[item.substr(0, eq)] = value;
    }
    pairHMM->setParams(params);
  }

  // Picks the largest ALT count that keeps the genotypes of a site within 1000000. For ploidy 2, n
  // = 1412 gives 998991 and n = 1413 gives 1000405, so the limit is 1412; for ploidy 32 it is 5.
  // Starting at 2 means that the result is at least 1.
  if (p.max_alt_alleles == 0) {
    for (int n = 2;; ++n) {
      // C(ploidy + n, n) genotypes over n ALT alleles and REF.
      if (GenotypeIndex::genotypeCount(n + 1, p.ploidy) > 1000000) {
        p.max_alt_alleles = n - 1;
        break;
      }
    }
  }

  // The caller's 257 rows must come first and include the indel row, because activityRow skips
  // exactly 257 * (ploidy + 1) entries to reach the second block. For ploidy 2 the blocks hold 771
  // and 768 values. The activity block has its own row width, which differs for ploidy 1, where
  // its rows have 3 entries and the caller's have 2.
  qualTables = buildQualityRows(p.ploidy, true);
  const std::vector<double> activity = buildQualityRows(activityPloidy(), false);
  qualTables.insert(qualTables.end(), activity.begin(), activity.end());

  loadDebugLocations();
}

Vorodazivu::~Vorodazivu() = default;

Algo::Engine* Vorodazivu::newEngine(EngineContext* ctx, int32_t) { return new Engine(ctx, this); }
