/*
 * Sets up and closes down the collection of structural-variant evidence, while the engines work on
 * the reads. Either constructor fixes parameters, sample names and output paths, declares the
 * outputs and resolves the sample ids. init then makes the paths still empty, builds the BAM
 * header and opens three sinks; it has to run before an engine begins, as engines take part paths
 * and the header from here. merge hands a shard's parts to the outputs and done finishes them. A
 * separate helper finds the place a mate line belongs to.
 */
#include "algo/sv/evidence/tnsv.h"


#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/output/side_outputs.h"
#include "algo/parts/merge_parts.h"
#include "algo/parts/read_output.h"
#include "algo/parts/text_part_sink.h"
#include "algo/sv/evidence/tnsv_engine.h"
#include "algo/sv/evidence_files.h"
#include "base/error.h"
#include "base/message.h"
#include "base/one_line_text.h"
#include "readdata/align/input_header.h"
#include "readdata/align/output_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

TemplateAlgoBuilder<TNsv> builder("TNsv", "__INTERNAL__");

constexpr const char* kVersion = "korvanta-genomics-201704.03";

std::vector<std::string> sortedIndexPaths(const std::string& path) { return vcfIndexNames(path); }

}  // namespace

// Runs before options are registered or a block is copied, because the option table reads its
// numeric defaults out of params.
void TNsv::setDefaults() {
  modes = 1u << kModeTraversal;
  params = SVParam();
}

TNsv::TNsv(AlgoContext* context, int32_t argc, char** argv) : Algo(context, argv[0]) {
  setDefaults();
  AlgoOptions options(*this);
  options.usage("-i tumor.bam [-i normal.bam] -r reference.fasta",
                "--tumor_sample NAME [--normal_sample NAME] [algo_options] output_base");
  // An unknown option stops the scan, after the scanner's own line naming it.
  options.unknownText(": unknown option ").stopAtFirstFault();
  constexpr int32_t kMax = INT32_MAX;
  std::string data, bam, mate;
  options.text("normal_sample", &normal_sample).help("Normal sample name");
  options.text("tumor_sample", &tumor_sample).help("Tumor sample name");
  options.integer("max_locus_gap", &params.max_locus_gap, params.max_locus_gap, 0, kMax)
      .help("Largest distance at which a clip joins a breakpoint (default: 0)");
  options.integer("min_read_support", &params.min_read_support, params.min_read_support, 0, kMax)
      .help("Least read support of a breakpoint in synthetic mode (default: 3)");
  options.integer("max_seq_padding", &params.max_seq_padding, params.max_seq_padding, 0, kMax).hidden();
  options.integer("min_mut_len", &params.min_mut_len, params.min_mut_len, 0, kMax)
      .help("Least clip length of a breakpoint (default: 10)");
  options
      .integer("init_min_read_support", &params.init_min_read_support,
               params.init_min_read_support, 0, kMax)
      .help("Clip reads a breakpoint needs beyond the first (default: 1)");
  options.integer("min_maq_sv", &params.min_mapQ, params.min_mapQ, 0, 255)
      .help("Least mapping quality of pair evidence (default: 6)");
  options.text("data_tmp_output", &data).outputPath().help("Data evidence file (default: BASE.data.vcf.gz)");
  options.text("bam_tmp_output", &bam).outputPath().help("Evidence BAM file (default: BASE.bam)");
  options.text("mate_tmp_output", &mate).outputPath().help("Mate evidence file (default: BASE.mat.vcf.gz)");
  if (!options.parse(argc, argv)) return;
  outputBase = options.output();
  // An option's path wins over the base. With base out/s1 and no option, the data path becomes
  // out/s1.data.vcf.gz; with neither, it stays empty and declareOutputs throws.
  dataPath_ = data.empty() && !outputBase.empty() ? outputBase + ".data.vcf.gz" : data;
  matePath_ = mate.empty() && !outputBase.empty() ? outputBase + ".mat.vcf.gz" : mate;
  bamPath_ = bam.empty() && !outputBase.empty() ? outputBase + ".bam" : bam;
  placeNamedFromBase(data.empty(), bam.empty(), mate.empty());
  declareOutputs();
  checkSamples();
}

TNsv::TNsv(AlgoContext* context, const char* name, const SVParam& block, const TNsvNames& names)
    : Algo(context, name) {
  setDefaults();
  params = block;
  normal_sample = names.normal_sample;
  tumor_sample = names.tumor_sample;
  outputBase = names.output;
  dataPath_ = names.data;
  bamPath_ = names.bam;
  matePath_ = names.mate;
  declareOutputs();
  checkSamples();
}

TNsv::~TNsv() = default;

// Each flag says that its path was made from the base name; only such paths go to
// placeSideOutputs, and their options are named in the message.
void TNsv::placeNamedFromBase(bool data, bool bam, bool mate) {
  if (outputBase.empty()) return;
  std::vector<std::string> named, options;
  for (const auto& [fromBase, path, option] : {std::tuple{data, &dataPath_, "--data_tmp_output"},
                                               std::tuple{bam, &bamPath_, "--bam_tmp_output"},
                                               std::tuple{mate, &matePath_, "--mate_tmp_output"}})
    if (fromBase) {
      named.push_back(*path);
      options.push_back(option);
    }
  std::string how = "name them with ";
  // Joins the options as prose: nothing before the first, " and " before the last, a comma before
  // one in between, as in --data_tmp_output, --bam_tmp_output and --mate_tmp_output.
  for (size_t i = 0; i < options.size(); ++i)
    how += (i == 0 ? "" : i + 1 == options.size() ? " and " : ", ") + options[i];
  how += ", give the base a file name (they are written beside it), or /dev/null to make none of them";
  if (placeSideOutputs(name, outputBase, named, how) != SideOutputPlace::nowhere) return;
  // Written through the device's own name, as any output is.
  for (std::string* path : {&dataPath_, &bamPath_, &matePath_})
    for (const std::string& n : named)
      if (*path == n) *path = outputBase;
}

void TNsv::declareOutputs() {
  // Engines and merges need all three outputs: a base name that a path
  // would be made from must name something.
  if (outputBase.empty() && (dataPath_.empty() || matePath_.empty() || bamPath_.empty()))
    throw std::invalid_argument(name + ": missing output file");
  // A combined caller may leave single paths empty as long as it gives a base name; those are
  // skipped here and declared by init once it has made them.
  if (!dataPath_.empty()) dataOutput_.declare(this, dataPath_, sortedIndexPaths(dataPath_));
  if (!matePath_.empty()) mateOutput_.declare(this, matePath_, sortedIndexPaths(matePath_));
  if (!bamPath_.empty()) bamOutput_.declare(this, bamPath_, readOutputIndexPaths(bamPath_, {}));
}

// An id of -1 means not found yet. Tumour and normal are matched by sample name, and a second
// sample index under the same name throws. A name that is neither of the two also throws, so no
// read group is left unassigned.
void TNsv::checkSamples() {
  if (!context->reference)
    throw std::invalid_argument(name + (context->cache ? ": missing reference"
                                                       : ": missing reference and bam input"));
  if (!context->cache) throw std::invalid_argument(name + ": missing bam input");
  for (const ReadGroup& rg : context->cache->header().readGroups) {
    const int32_t id = rg.sampleIndex;
    // Several read groups can share a sample index, say three lanes of one tumour; after the first
    // has set the id, the rest pass here instead of being reported as multiple.
    if (id == tumorSampleId || id == normalSampleId) continue;
    const std::string sm = rg.sample ? rg.sample : "";
    if (sm == tumor_sample) {
      if (tumorSampleId != -1) throw std::invalid_argument(name + ": multiple tumor sample id");
      tumorSampleId = id;
    } else if (sm == normal_sample) {
      if (normalSampleId != -1) throw std::invalid_argument(name + ": multiple normal sample id");
      normalSampleId = id;
    } else {
      throw std::invalid_argument(name + ": unmatched sample name");
    }
  }
  if (tumorSampleId == -1) throw std::invalid_argument(name + ": tumor sample id not initialized");
  if (!normal_sample.empty() && normalSampleId == -1)
    throw std::invalid_argument(name + ": normal sample id not initialized");
  // Each engine's constructor passes these options to its part writer, as init does to the final
  // one, so they are set while the algo is still being built.
  writerOptions["bam_compression"] = "1";
  modes |= 1u << kModeShardedTraversal;
}

void TNsv::init() {
  Algo::init();
  // Paths a combined caller left empty are scratch files of the run.
  const std::string& tmp = context->temp_dir;
  if (dataPath_.empty()) {
    dataPath_ = Algo::tempfile(tmp, outputBase + ".data.vcf.gz", 7);
    dataOutput_.declare(this, dataPath_, sortedIndexPaths(dataPath_));
  }
  if (matePath_.empty()) {
    matePath_ = Algo::tempfile(tmp, outputBase + ".mat.vcf.gz", 7);
    mateOutput_.declare(this, matePath_, sortedIndexPaths(matePath_));
  }
  if (bamPath_.empty()) {
    bamPath_ = Algo::tempfile(tmp, outputBase + ".bam", 4);
    bamOutput_.declare(this, bamPath_, readOutputIndexPaths(bamPath_, {}));
  }
  const InputHeader& in = context->cache->header();
  using PartSink = SortedPartSinkOf<Result::TextPart>;
  const std::vector<std::string> samples = {tumor_sample, normal_sample};
  dataOutput_.open(std::make_unique<PartSink>(name, in.contigs, 1000000, context->pool, tmp, true),
                   partStampFor(*this, "sv-data", samples));
  mateOutput_.open(std::make_unique<PartSink>(name, in.contigs, 1000000, context->pool, tmp, true),
                   partStampFor(*this, "sv-mate", samples));
  // A header record ends at a line break, so the command line goes through one_line_text first; a
  // break inside CL would split the @PG line.
  const std::string pg = formatHeaderLine(
      "PG", {{"ID", "korvanta-" + name}, {"VN", kVersion}, {"CL", one_line_text(context->command_line)}});
  evidenceHeader_.reset(buildBamHeader("@HD\tVN:1.5\tSO:coordinate", in.contigs, in.sqEntries,
                                       in.rgLines, {pg}, in.coLines, in.otherLines));
  bamOutput_.open(std::make_unique<ReadOutputSink>(bamWriter_, context->reference, writerOptions,
                                                   "bam", evidenceHeader_.get()));
}

Algo::Engine* TNsv::newEngine(EngineContext* context, int32_t) { return new Engine(context, this); }

void TNsv::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  // The unique_ptr frees the shard result at return, while release hands each part over as a plain
  // pointer, so nothing here deletes a part after the outputs have it.
  std::unique_ptr<Result> owned(static_cast<Result*>(result));
  dataOutput_.merge(owned->data.release());
  mateOutput_.merge(owned->mate.release());
  bamOutput_.merge(owned->bam.release());
}

void TNsv::done() {
  // The BAM output is finished before the header is freed, because its sink was opened with a
  // pointer to that header.
  bamOutput_.finish();
  evidenceHeader_.reset();
  dataOutput_.finish();
  mateOutput_.finish();
}

void mateLineAnchor(const std::string& line, const std::string& file, std::string& contig, int64_t& pos) {
  // Works on a copy and drops one line feed, then one carriage return. A carriage return left
  // behind would stick to the last INFO value, and the reader refuses a number with anything but
  // digits in it.
  std::string text(line, 0, line.size() - (!line.empty() && line.back() == '\n' ? 1 : 0));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  VCFLine parsed;
  if (parsed.parse(text.data()) != 0)
    throw std::runtime_error("Malformed mate line " + text.substr(0, 200) + " in " + file);
  const MateLineFields m = readMateLine(parsed, file);
  contig.assign(m.contig);
  // Widened before the addition: the reader admits positions up to 2147483647, and one more does
  // not fit a signed 32-bit integer.
  pos = int64_t{m.pos} + 1;
}
