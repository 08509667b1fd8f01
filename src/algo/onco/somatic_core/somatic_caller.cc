/*
 * Prepares what the engines of a somatic run read and hands on what they return. The block
 * constructor stores options and names and runs setup, which checks inputs, resolves the samples
 * and builds the models; init later opens the known-variant readers, fills the priors and the VCF
 * header and opens the outputs. That order matters, because the header's sample columns depend on
 * the normal sample id found in setup. merge splits each shard's result between the VCF road of
 * the base class and the area-info table, and done closes both.
 */
#include "algo/onco/somatic_core/somatic_caller.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/onco/common/sample_roles.h"
#include "algo/onco/somatic_core/somatic_engine.h"
#include "algo/output/output_file.h"
#include "algo/parts/text_part_sink.h"
#include "algo/vcall/likelihood/pair_hmm.h"
#include "algo/vcall/region/region_debug.h"
#include "base/log_math.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

// The default INFO annotations of a caller, none of which a somatic VCF
// carries.
const char* const kDroppedInfoAnnotations[] = {
    "AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR",
    "BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"};

// The shard's area-info part, as the text sink takes it.
struct AreaInfoPart : Algo::Result {
  // Path of one shard's part file, copied in merge from the result the engine returned.
  std::string partPath;
};

// Rows are stored one after another, seven values each, so a reader indexes with q * 7. For q =
// 30, e is 0.001 and the logs come to about -0.00043, -0.30132, -3.47712 and, in the last entry,
// -0.17653.
std::vector<double> buildOncoQualTable() {
  constexpr double kLog10Two = 0.3010299956639812, kLog10Three = 0.47712125471966244;
  std::vector<double> t(size_t(257) * 7);
  // Quality 0 makes e exactly 1, so the log10(1 - e) entry and the last entry of that row are
  // minus infinity; a sum that takes them in cannot recover.
  for (int q = 0; q <= 256; ++q) {
    const double e = std::pow(10.0, -q / 10.0), le = -q / 10.0;
    double* row = t.data() + size_t(q) * 7;
    row[0] = std::log10(1 - e);
    // Taking log10 2 from both terms halves them: half the mass sits on the allele seen, (1 -
    // e)/2, and half on another one misread as it, e/6.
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

// With h = 0.001 the three-entry vector holds log10(0.9985), about -0.00065, then -3 and about
// -3.301. The five-entry vector sums h(1 + 1/2 + 1/3 + 1/4), about 0.00208, before it fills entry
// 0.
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
    // Entry 0 is filled last because it needs the finished sum, which must stay below 1 for the
    // logarithm to be finite.
    v[0] = std::log10(1 - sum);
  }
  return priors;
}

const std::vector<double>& oncoQualTable() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together; the reference stays valid for the rest of the run.
  static const std::vector<double> table = buildOncoQualTable();
  return table;
}

const uint8_t* oncoBaseCodeTable() {
  static const struct Codes {
    uint8_t v[256];
    Codes() {
      // Everything starts as 4 and four entries are then overwritten, so lower-case letters and N
      // keep 4.
      std::memset(v, 4, sizeof v);
      v['A'] = 0;
      v['C'] = 1;
      v['G'] = 2;
      v['T'] = 3;
    }
  } codes;
  return codes.v;
}

// An empty text clears the list and succeeds, while a lone '+' succeeds and leaves the list as it
// was. With the defaults 10 and 25, "+35" gives 10, 25, 35 if 35 is in range.
bool parseSomaticKmerSizes(const char* text, std::vector<int>& sizes) {
  if (*text == '+')
    ++text;
  else
    sizes.clear();
  while (*text) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // refuse a good item.
    errno = 0;
    const long v = std::strtol(text, &end, 0);
    if (*end != ',' && *end != 0) return false;
    if (errno == ERANGE || v < kMinKmerSize || v > kMaxKmerSize) return false;
    sizes.push_back(int(v));
    // At the terminator the pointer stays put, which ends the loop; otherwise it steps over the
    // comma.
    text = *end ? end + 1 : end;
  }
  return true;
}

// These fields belong to the AssemblyParam base, so they are assigned in the body rather than
// given initialisers in the class.
SomaticAssemblyCaller::Param::Param() {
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

SomaticAssemblyCaller::SomaticAssemblyCaller(AlgoContext* ctx, const char* n, const Param& block,
                           const SomaticCallerNames& names)
    : VariantCallAlgo(ctx, n), param(block) {
  normal_sample = names.normal_sample;
  tumor_sample = names.tumor_sample;
  dbsnpPath = names.dbsnp;
  areaInfoPath = names.area_info;
  outputPath = names.output;
  cosmicPaths = names.cosmic;
  ponPaths = names.pon;
  // The names and paths above must be in place before setup, which reads the sample names and the
  // area-info path.
  if (!names.commandLine.empty()) addCommandLineHeader(names.commandLine);
  setup();
}

SomaticAssemblyCaller::SomaticAssemblyCaller(AlgoContext* ctx, const char* n) : VariantCallAlgo(ctx, n) {}

SomaticAssemblyCaller::~SomaticAssemblyCaller() = default;

// Runs once, before any engine exists, since each engine copies the parameter block that the last
// line here still changes.
void SomaticAssemblyCaller::setup() {
  const Param& p = param;
  if (!context->reference)
    throw std::invalid_argument(name + (context->cache ? ": missing reference" : ": missing reference and bam input"));
  if (!context->cache) throw std::invalid_argument(name + ": missing bam input");
  // Both tables are built here so that the engines later find them ready; the returned references
  // are not needed.
  oncoQualTable();
  oncoBaseCodeTable();
  strandBiasPowerCalc.init(p.maxPowerDepth, p.baseErrorRate, 0, double(p.min_strand_bias_lod), 0);
  loadDebugLocations();

  const SomaticSampleIds ids = resolveSomaticSamples(name, context->cache->header().readGroups, p.detect_pon, true,
                                                     tumor_sample, normal_sample);
  // The ids come before the pair HMM below, which is built around the normal one; -1 for the
  // normal means that there is none.
  tumorSampleId = ids.tumor;
  normalSampleId = ids.normal;

  if (!areaInfoPath.empty()) {
    // The table is written on the output road from init on; a path that
    // cannot be created is refused now, before any work.
    OutputFile probe(areaInfoPath, {});
    try {
      probe.create();
    } catch (const std::exception& e) {
      // The reason names the path and the system's error.
      throw std::runtime_error(name + ": failed to create area info file. " + e.what());
    }
    probe.discard();
    // Declaring the table is what makes declared() true, and init, merge and the engines' begin
    // test that rather than the path.
    areaInfo.declare(this, areaInfoPath, {});
  }

  pairHMM = PairHMM::forTumorNormal(p.pcr_indel_model, normalSampleId);
  if (p.no_mapq_cap) pairHMM->setParams({{"tumor:mapQualCap", 60}});
  emitMode = EMIT_VARIANT;
  // The defaults are removed before init runs initAnnotators.
  for (const char* key : kDroppedInfoAnnotations) removeInfoAnnotation(key);
  // Substitution-only regions keep 50 bases of context around their events.
  param.trim_padding_snp = 50;
}

void SomaticAssemblyCaller::init() {
  modes |= (1u << kModeShardedTraversal) | (1u << kModeNonTraversal);
  // This calls Algo's init by name and so passes over any init of VariantCallAlgo; the dbSNP
  // reader, header, annotators and output are set up by hand below.
  Algo::init();
  // In these two modes the readers, priors and outputs stay unopened.
  if (context->mode == kModeHelp || context->mode == kModeNonTraversal) return;
  log10_cache_extend(5);
  if (!dbsnpPath.empty()) dbsnp = std::make_unique<VCFCache>(dbsnpPath.c_str());
  for (const std::string& path : cosmicPaths) cosmicReaders.push_back(std::make_unique<VCFCache>(path.c_str()));
  for (const std::string& path : ponPaths) ponReaders.push_back(std::make_unique<VCFCache>(path.c_str()));
  snvPriors = buildSomaticPriors(0.001);
  indelPriors = buildSomaticPriors(0.000125);
  // The header step also requests annotations by name, so it comes before initAnnotators; the
  // output is opened once the header is filled.
  addHeaderLines();
  initAnnotators();
  openOutput();
  if (areaInfo.declared()) areaInfo.open(std::make_unique<TextPartSinkOf<AreaInfoPart>>(name, kAreaInfoHeader));
}

void SomaticAssemblyCaller::addHeaderLines() {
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
  // Descriptions must stand in double quotes in a VCF header. The temporary string lives until the
  // end of the full expression, so its c_str() holds for the call it is passed to.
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
  // Existing sample columns are dropped so that the order is fixed: tumour first, then the normal
  // if one was resolved.
  header.samples.clear();
  header.addSample(tumor_sample.c_str());
  if (normalSampleId != -1) header.addSample(normal_sample.c_str());
  // The filter and the four offset annotations it goes with are requested together, so neither
  // appears in the output without the option.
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

// Takes ownership of the result, which must be this class's own Result because the cast is
// unchecked. A null result adds nothing to either output.
void SomaticAssemblyCaller::merge(const Shard& shard, Algo::Result* result) {
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  if (!r) return;
  // The VCF part is released to the base here, so the result's destructor no longer frees it.
  VariantCallAlgo::merge(shard, r->vcf.release());
  if (areaInfo.declared()) {
    auto part = std::make_unique<AreaInfoPart>();
    part->partPath = r->areaInfoShardPath;
    areaInfo.merge(part.release());
  }
}

void SomaticAssemblyCaller::done() {
  VariantCallAlgo::done();
  areaInfo.finish();
}
