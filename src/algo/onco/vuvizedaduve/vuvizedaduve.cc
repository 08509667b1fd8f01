/*
 * Turns the command line of the VUvizedaduve algo into its parameter block and creates its
 * engines. The constructor declares each option with a pointer or callback into the object, then
 * parses, takes the operands and calls setup. Help texts print the current parameter values as
 * defaults, so they have to be built before parsing changes those values. The genotyping itself is
 * done by the Engine that newEngine returns.
 */
#include "algo/onco/vuvizedaduve/vuvizedaduve.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "algo/algo_builder.h"
#include "algo/onco/common/known_site_files.h"
#include "algo/onco/somatic_core/somatic_options.h"
#include "algo/options.h"
#include "algo/output/run_declarations.h"
#include "algo/vcall/likelihood/pair_hmm_engines.h"
#include "base/error.h"
#include "base/parse.h"
#include "readdata/vcf/vcf_contig_check.h"

namespace {

// A namespace-scope object whose construction ties the algo name to the class; no other code here
// refers to it.
TemplateAlgoBuilder<VUvizedaduve> builder("VUvizedaduve", "VUvizedaduve");

}  // namespace

VUvizedaduve::VUvizedaduve(AlgoContext* ctx, int32_t argc, char** argv) : SomaticAssemblyCaller(ctx, argv[0]) {
  setCommandLine(argc, argv);
  // A reference to the member, not a copy: the option rows write straight into the parameters that
  // the engines read later.
  Param& p = param;
  AlgoOptions options(*this);
  options.usage("-i input.bam -r reference.fasta", "[algo_options] output.vcf[.gz]").unknownText(": unknown option ");
  SomaticRowWording wording;
  wording.qualityRefusal = true;
  addSomaticQualityRow(options, "min_base_qual", &p.min_base_qual, wording)
      .help(format_text("Minimum base quality to consider (default: %d)", p.min_base_qual));
  addSomaticAssemblyRows(options, p, wording);
  options.text("normal_sample", &normal_sample).help("Normal sample name");
  options.text("tumor_sample", &tumor_sample).help("Tumor sample name");
  // The contigs are compared with the reference while the option is parsed, so an incompatible
  // file ends construction with an exception that names the algo and the file.
  options
      .custom("dbsnp", 1,
              [this](const char* v) {
                dbsnpPath = v;
                std::string faults;
                if (!checkVcfContigs(context->reference, v, false, faults))
                  throw std::invalid_argument(name + ": Contigs in vcf " + v + " are not compatible with reference");
              })
      .shows([this] { return dbsnpPath; })
      .inputFile(InputRead::seeks)
      .letter('d')
      .help("dbSNP file");
  options.texts("cosmic", &cosmicPaths).inputFile(InputRead::seeks).anyOrder().help("Cosmic file");
  options.texts("pon", &ponPaths).inputFile(InputRead::seeks).anyOrder().help("Panel-of-normal file");
  refuseSomaticVcfsWithoutIndex(options, dbsnpPath, cosmicPaths, ponPaths);
  options.flag("detect_pon", &p.detect_pon).help("Turn on PON VCF generation mode");
  addSomaticThresholdRows(options, p, wording);
  // One hidden option sets three thresholds together, and shows reports the first. A new use of
  // the mapping quality limit that needs its own field must be added here too.
  options.quality("min_map_qual", [&p](int32_t v) {
    p.min_map_qual = v;
    p.fg_min_map_qual = v;
    p.active_min_map_qual = v;
  }).shows([&p] { return std::to_string(p.min_map_qual); }).hidden();
  addSomaticSwitchRows(options, p);
  options.onOff("filter_clustered_read_position", &p.filter_clustered_read_position)
      .help(format_text("Disable/enable clustered read position filter: 0 or 1 \n(default: %d)",
                        p.filter_clustered_read_position ? 1 : 0));
  options.atLeast("min_pir_median", &p.min_pir_median, 0)
      .help(format_text("Threshold of median read position for clustered \nread position filter (default: %g.)",
                        p.min_pir_median));
  options.atLeast("min_pir_mad", &p.min_pir_mad, 0)
      .help(format_text("Threshold of MAD read position for clustered read \nposition filter (default: %g.)",
                        p.min_pir_mad));
  options.onOff("filter_strand_bias", &p.filter_strand_bias)
      .help(format_text("Disable/enable strand bias filter: 0 or 1 (default: %d)", p.filter_strand_bias ? 1 : 0));
  options.atLeast("min_strand_bias_lod", &p.min_strand_bias_lod, 0)
      .help(format_text("Minimum strand bias LOD (default: %.1f)", double(p.min_strand_bias_lod)));
  options.fraction("min_strand_bias_power", &p.min_strand_bias_power)
      .help(format_text("Minimum strand bias power (default: %.1f)", double(p.min_strand_bias_power)));
  // The sample columns always carry the SM names.
  bool originalNames = false;
  // The option is still accepted, but its value goes into a local that nothing reads afterwards.
  options.flag("output_original_names", &originalNames).hidden();
  addSomaticReadFilterRows(options, p);
  options.unbounded("min_noramlLOD_active", &p.min_noramlLOD_active).hidden();
  options.count("max_normalAlt_active", &p.max_normalAlt_active).hidden();
  options.text("area_info", &areaInfoPath).outputPath().hidden();
  addSharedOption(options, SharedCallerOption::merge);
  options.environmentSetting("phmm", pairHMMPartRecord);
  // Either early return leaves the object without setup, so code that needs a completed setup must
  // come after both.
  if (!options.parse(argc, argv)) return;
  if (takeOperands(options)) return;
  setup();
}

// The index is ignored: engines differ only by their context and share this algo object.
Algo::Engine* VUvizedaduve::newEngine(EngineContext* ctx, int32_t) { return new Engine(ctx, this); }
