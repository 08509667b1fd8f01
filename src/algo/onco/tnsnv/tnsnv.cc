/*
 * Runs the tumour-normal SNV caller around its engines: command line, model tables, VCF header,
 * and a VCF with up to six text side outputs. The constructor parses the options and either joins
 * partial text files at once or prepares a calling run. For a run, init opens readers and outputs,
 * merge hands a shard's result to the VCF and to the declared side outputs, and done closes them.
 * A slot number ties together a side output's path, its sink, its part path and its recorded kind,
 * so the slot-indexed arrays must keep one order.
 */
#include "algo/onco/tnsnv/tnsnv.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/algo_builder.h"
#include "algo/onco/common/known_site_files.h"
#include "algo/onco/common/sample_roles.h"
#include "algo/onco/tnsnv/tnsnv_engine.h"
#include "algo/parts/merge_parts.h"
#include "algo/options.h"
#include "algo/output/output_file.h"
#include "algo/output/run_declarations.h"
#include "base/error.h"
#include "base/profile.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/part_end.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

TemplateAlgoBuilder<TNsnv> builder("TNsnv", "TNsnv");

// The shard's call-stats part, as the text sink takes it.
struct CallStatsPart : Algo::Result {
  std::string partPath;
};

const char* const kSideOptions[kTnsnvSlots] = {"call_stats_out", nullptr,        "stdcov_out",      "q20cov_out",
                                               "power_out",      "tumor_depth_out", "normal_depth_out"};

}  // namespace

// The first two names have to stay contig and position, in that order: mergeTnsnvText recognises
// the column line by them and would otherwise try to read it as a record.
const char* const kCallStatsColumns =
    "contig\tposition\tcontext\tref_allele\talt_allele\ttumor_name\tnormal_name\tscore\tdbsnp_site\tcovered\t"
    "power\ttumor_power\tnormal_power\tnormal_power_nsp\tnormal_power_wsp\ttotal_reads\tmap_Q0_reads\t"
    "init_t_lod\tt_lod_fstar\tt_lod_fstar_forward\tt_lod_fstar_reverse\ttumor_f\tcontaminant_fraction\t"
    "contaminant_lod\tt_q20_count\tt_ref_count\tt_alt_count\tt_ref_sum\tt_alt_sum\tt_ref_max_mapq\t"
    "t_alt_max_mapq\tt_ins_count\tt_del_count\tnormal_best_gt\tinit_n_lod\tnormal_f\tn_q20_count\t"
    "n_ref_count\tn_alt_count\tn_ref_sum\tn_alt_sum\tpower_to_detect_positive_strand_artifact\t"
    "power_to_detect_negative_strand_artifact\tstrand_bias_counts\ttumor_alt_fpir_median\t"
    "tumor_alt_fpir_mad\ttumor_alt_rpir_median\ttumor_alt_rpir_mad\tobserved_in_normals_count\t"
    "failure_reasons\tjudgement\n";

// Tells whether a new fixedStep line is needed before values starting at first; n is the position
// after the last of them, 0-based. After chr1 0-1000, a stretch of chr1 from 1000 continues
// silently, while one from 1500 or on another contig needs a line. The state moves on in both
// cases, so it must be called once per stretch, in output order.
bool WiggleCursor::advance(const std::string& c, int32_t first, int32_t n, bool verbose) {
  const bool fresh = verbose || empty || c != contig || first != next;
  empty = false;
  contig = c;
  next = n;
  return fresh;
}

WiggleSink::WiggleSink(std::string algo, bool verbose)
    : TextPartSink(std::move(algo), kWiggleTrackLine), verbose_(verbose) {}

// Takes ownership of result, which must be a WigglePart. The values in a part carry no coordinates
// of their own, so the fixedStep line has to be written before the part is appended, and parts
// have to come in genome order.
void WiggleSink::merge(Algo::Result* result) {
  std::unique_ptr<WigglePart> part(static_cast<WigglePart*>(result));
  if (part->noWiggle) {
    // An empty part: nothing to append, and the cursor stays.
    if (!part->partPath.empty()) std::remove(part->partPath.c_str());
    return;
  }
  if (cursor_.advance(part->contig, part->first, part->next, verbose_)) {
    // Wiggle positions are 1-based, so a part whose first is 999 starts at 1000.
    char line[512];
    const int n = std::snprintf(line, sizeof line, "fixedStep chrom=%s start=%d step=1\n", part->contig.c_str(),
                                part->first + 1);
    writeText(line, size_t(n));
  }
  appendPart(part->partPath);
}

// Joins call-stats or wiggle parts into one file, deciding between the two by the first part's
// first line. Lines are copied as they stand, after checks of their place and order; repeated
// headers and needless fixedStep lines are left out. Output goes to the writePath of the
// OutputFile and is committed only at the very end, so a refusal on the way throws before the
// commit.
void mergeTnsnvText(const std::string& algo, const std::string& output, const std::vector<std::string>& given) {
  // Parts are appended: in genome order, whatever order they were named in.
  std::vector<MergePart> stamps;
  for (const std::string& path : given) stamps.push_back(readTextPartStamp(algo, path));
  const std::vector<std::string> parts = orderMergeParts(algo, {output}, stamps, PartJoin::appended);
  OutputFile file(output, {});
  file.create();
  FILE* out = std::fopen(file.writePath().c_str(), "w");
  if (!out)
    throw std::runtime_error(algo + ": Failed to open file " + output + ", " + std::strerror(errno));
  // The error number comes in as an argument because fclose may overwrite errno before the message
  // is built.
  auto writeFailed = [&](int err) {
    std::fclose(out);
    throw std::runtime_error(algo + ": Failed to write to file " + output + ", " + errno_text(err));
  };
  auto put = [&](const std::string& line) {
    // Cleared first so that a failed write does not report an error left over from an earlier
    // call.
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) writeFailed(errno);
  };
  // A refusal closes the output first.
  auto checked = [&](auto&& step) {
    try {
      return step();
    } catch (...) {
      std::fclose(out);
      throw;
    }
  };
  bool wiggle = false;
  // The cursor outlives a part on purpose: it lets the first run of the next part continue the
  // last run of this one. The flags declared inside the loop start afresh with each part.
  WiggleCursor cursor;
  int32_t position = 0;  // where the next wiggle value lies
  std::string contig;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The stamps are in the order given, the parts in genome order, so the stamp is looked up by
    // its path. It is dereferenced right after, which relies on orderMergeParts returning the
    // paths unchanged.
    const MergePart* stamp = nullptr;
    for (const MergePart& s : stamps)
      if (s.path == parts[i]) stamp = &s;
    PartRecordCheck records(algo, *stamp);
    // Rows are appended as they stand: a part's rows must be in genome
    // order, its header lines before them.
    PartRecordOrder order(algo, parts[i]);
    auto refuse = [&](const std::string& what) {
      throw std::runtime_error(algo + ": partial file " + parts[i] + " " + what);
    };
    // Plain or block-gzip, as the part's bytes say.
    std::unique_ptr<IOHandle> in(openIOHandleByContent(parts[i].c_str()));
    if (!in) {
      // Saved before fclose, which may change errno.
      const int err = errno;
      std::fclose(out);
      throw std::runtime_error(algo + ": Failed to open file " + parts[i] + ", " + std::strerror(err));
    }
    // A part cut short reads like a whole one with fewer lines.
    PartEndCheck end = checked([&] { return PartEndCheck(algo, parts[i], in.get()); });
    std::string line;
    long lineNo = 0;     // of the part's lines, the stamp left out
    long fileLine = 0;   // of the part's lines
    bool runs = false;   // a wiggle part's "fixedStep" line was read
    // A run's values stand one after another by their run's line: the run
    // is held to the order where it starts and where it ends.
    bool runStarts = false, runValues = false;
    int32_t runRank = -1;
    bool readFailed = false;
    while (true) {
      // A false return means either the end of the part or a read error. The handle's error state
      // tells them apart, and the failure is thrown after the loop.
      if (!readPartLine(in.get(), line)) {
        readFailed = in->error() != 0;
        break;
      }
      ++fileLine;
      // The end check sees a line before anything else does, stamp lines included. Lines it claims
      // for itself are not copied to the output.
      if (checked([&] { return end.line(line); })) continue;
      if (line.back() != '\n') break;  // cut: refused below
      if (isPartStampLine(line)) continue;
      ++lineNo;
      // Decided once, on the first line that is not a stamp, and kept for the parts that follow. A
      // stamp line at the top must not be counted, or the track line would be missed and the
      // values taken for table rows.
      if (lineNo == 1 && i == 0) wiggle = line.compare(0, 6, "track ") == 0;
      if (!wiggle) {
        // A call-stats table: its two header lines, which the first part
        // gives the output, then its rows. No row holds "position" where
        // its position stands.
        if (line[0] == '#' || line.compare(0, 16, "contig\tposition\t") == 0 || line == "contig\tposition\n") {
          checked([&] { order.headerLine(fileLine); });
          if (i == 0) put(line);
          continue;
        }
        // The position is the second column. A row without a tab gets 0, as does one with text
        // there, and both are refused; the test for zero also comes before stop is dereferenced,
        // which is still null when there was no tab. A row like chr1, tab, 12x is refused because
        // parsing stops at the x.
        const size_t tab = line.find('\t');
        char* stop = nullptr;
        const long long pos = tab == std::string::npos ? 0 : std::strtoll(line.c_str() + tab + 1, &stop, 10);
        if (pos <= 0 || (*stop != '\t' && *stop != '\n'))
          checked([&] { refuse("holds a malformed record at line " + std::to_string(fileLine)); });
        // Views the buffer of line, so it is only good until the next line is read. The check
        // above has already thrown if there was no tab.
        const std::string_view chrom(line.data(), tab);
        checked([&] { order.record(chrom, records.at(chrom, pos), pos, fileLine); });
        put(line);
        continue;
      }
      if (line.compare(0, 6, "track ") == 0) {
        // A run's line starts the track's body as a value does.
        if (runs) checked([&] { refuse("holds a header line among its records at line " + std::to_string(fileLine)); });
        if (i == 0) put(line);
        continue;
      }
      if (line.compare(0, 10, "fixedStep ") == 0) {
        // The run that ends here is held to the order by its last value.
        if (runValues) checked([&] { order.record(contig, runRank, position, fileLine - 1); });
        runs = true;
        runStarts = true;
        runValues = false;
        // The width in the format leaves one byte for the terminator and has to change with this
        // size.
        char chrom[4096];
        int start = 0;
        if (std::sscanf(line.c_str(), "fixedStep chrom=%4095s start=%d", chrom, &start) != 2) {
          std::fclose(out);
          throw std::runtime_error(algo + ": Failed to read file " + parts[i] + ", malformed fixedStep line " +
                                   std::to_string(lineNo));
        }
        // A run that goes on where the previous one stopped keeps going.
        const bool continues = !cursor.empty && cursor.contig == chrom && cursor.next == start - 1;
        contig = chrom;
        position = start - 1;
        cursor.empty = false;
        cursor.contig = contig;
        cursor.next = position;
        if (!continues) put(line);
        continue;
      }
      // A value takes its place from the run line above it in its part.
      if (!runs)
        checked([&] { refuse("holds a value before its first fixedStep line, at line " + std::to_string(fileLine)); });
      // Values are checked by their 1-based position, computed in 64 bits so that adding one
      // cannot overflow.
      const int64_t at = int64_t(position) + 1;
      // The range check runs for each value, the order check only for the first of a run, as the
      // values after it follow by steps of one. The rank is kept for the check made when the next
      // run line arrives.
      checked([&] {
        const int32_t rank = records.at(contig, at);
        if (runStarts) order.record(contig, rank, at, fileLine);
        runRank = rank;
      });
      runStarts = false;
      runValues = true;
      put(line);
      // Both move together, so that after the last value the cursor holds the place where a
      // continuing run would have to start.
      cursor.next = ++position;
    }
    if (readFailed) {
      const std::string why = in->error_string();
      std::fclose(out);
      throw std::runtime_error(algo + ": Failed to read file " + parts[i] + ", " + why);
    }
    // Comes after the read-error test, so that a failed read is reported as such and not as a part
    // cut short.
    checked([&] { end.finish(); });
  }
  errno = 0;
  // Buffered data may reach the disk only now, so a full disk can first show up here or in fclose.
  // The earlier of the two errors is the one reported.
  const bool flushFailed = std::fflush(out) != 0 || std::ferror(out);
  int err = errno;
  if (std::fclose(out) != 0 && !flushFailed) err = errno;
  if (flushFailed || err) throw std::runtime_error(algo + ": Failed to write to file " + output + ", " + errno_text(err));
  // Reached only when writing, flushing and closing went through.
  file.commit();
}

// Declares the options, parses them and prepares what the engines share. It returns early when
// parse reports false, after a text merge, or when takeOperands reports true; the tables and
// sample ids are then not set up. Help texts print the values param holds before parsing, which
// makes them the defaults.
TNsnv::TNsnv(AlgoContext* ctx, int32_t argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
  setCommandLine(argc, argv);
  TnsnvParam& p = param;
  AlgoOptions options(*this);
  options.usage("-i input.bam -r reference.fasta", "[algo_options] output.vcf[.gz]")
      .unknownText(": unknown option ")
      .fixedBounds();
  options
      .custom("dbsnp", 1, [this](const char* v) { dbsnpPath = v; })
      .shows([this] { return dbsnpPath; })
      .inputFile(InputRead::seeks)
      .letter('d')
      .help("dbSNP file");
  options.text("normal_sample", &normal_sample).help("Normal sample name");
  options.text("tumor_sample", &tumor_sample).help("Tumor sample name");
  options.texts("cosmic", &cosmicPaths).inputFile(InputRead::seeks).anyOrder().help("Cosmic file");
  options.texts("pon", &ponPaths).inputFile(InputRead::seeks).anyOrder().help("Panel-of-normal file");
  refuseSomaticVcfsWithoutIndex(options, dbsnpPath, cosmicPaths, ponPaths);
  options.text("call_stats_out", &sidePaths[kCallStatsSlot]).outputPath().help("Call stats output file");
  options.text("stdcov_out", &sidePaths[kStdCovSlot]).outputPath().help("Standard coverage output file");
  options.text("q20cov_out", &sidePaths[kQ20CovSlot]).outputPath().help("Q20 coverage output file");
  options.text("power_out", &sidePaths[kPowerSlot]).outputPath().help("Power output file");
  options.text("tumor_depth_out", &sidePaths[kTumorDepthSlot]).outputPath().help("Tumor read depth output file");
  options.text("normal_depth_out", &sidePaths[kNormalDepthSlot]).outputPath().help("Normal read depth output file");
  options.flag("detect_pon", &p.detect_pon).help("Turn on PON VCF generation mode");
  // Writes to the same string as tumor_sample, so the code after parsing has one name to look at
  // in both modes.
  options.text("pon_sample", &tumor_sample).help("Sample name used in PON mode");
  options.flag("out_only_pass", &p.out_only_pass).hidden();
  options.atLeast("min_init_tumor_lod", &p.min_init_tumor_lod, 0, FLT_MAX)
      .help(format_text("Minimum tumor LOD for candidate selection (default: %.1f)", p.min_init_tumor_lod));
  options.atLeast("min_tumor_lod", &p.min_tumor_lod, 0, FLT_MAX)
      .help(format_text("Minimum tumor LOD (default: %.1f)", p.min_tumor_lod));
  options.fraction("contamination_frac", &p.contamination_frac)
      .help(format_text("Estimated contamination fraction (default: %g)", p.contamination_frac));
  options.fraction("min_cell_mutation_frac", &p.min_cell_mutation_frac)
      .help(format_text("Minimum fraction of mutated cells (default: %g)", p.min_cell_mutation_frac));
  options.atLeast("min_normal_lod", &p.min_normal_lod, 0)
      .floatPrecision()
      .help(format_text("Minimum normal LOD (default: %.1f)", p.min_normal_lod));
  options.atLeast("min_strand_bias_lod", &p.min_strand_bias_lod, 0, FLT_MAX)
      .help(format_text("Minimum strand bias LOD (default: %.1f)", p.min_strand_bias_lod));
  options.fraction("min_strand_bias_power", &p.min_strand_bias_power)
      .help(format_text("Minimum strand bias power (default: %.1f)", p.min_strand_bias_power));
  options.atLeast("min_dbsnp_normal_lod", &p.min_dbsnp_normal_lod, 0, FLT_MAX)
      .help(format_text("Minimum normal LOD at dbSNP locus (default: %.1f)", p.min_dbsnp_normal_lod));
  options.fraction("min_normal_allele_frac", &p.min_normal_allele_frac)
      .help(format_text("Minimum normal allele fraction (default: %g)", p.min_normal_allele_frac));
  options.fraction("min_tumor_allele_frac", &p.min_tumor_allele_frac)
      .help(format_text("Minimum tumor allele frac (default: %g)", p.min_tumor_allele_frac));
  options.quality("min_base_qual", &p.min_base_qual)
      .help(format_text("Minimum base quality to consider (default: %d)", p.min_base_qual));
  options.count("max_indel", &p.max_indel)
      .help(format_text("Maximum number of reads with nearby indel (default: %d)", p.max_indel));
  options.fraction("max_read_clip_frac", &p.max_read_clip_frac)
      .help(format_text("Maximum ratio of softclip reads (default: %g)", p.max_read_clip_frac));
  options.fraction("max_mapq0_frac", &p.max_mapq0_frac)
      .help(format_text("Maximum ratio of mapqual 0 reads (default: %g)", p.max_mapq0_frac));
  options.atLeast("min_pir_median", &p.min_pir_median, 0)
      .help(format_text("Minimum median of in-read-offset (default: %g.)", p.min_pir_median));
  options.atLeast("min_pir_mad", &p.min_pir_mad, 0)
      .help(format_text("Minimum MAD of in-read-offset (default: %g.)", p.min_pir_mad));
  // The field is a uint8_t while the parser delivers an int32_t, so a setter narrows the value.
  // That is why the row also needs its own text for showing it.
  options.quality("max_alt_mapq", [&p](int32_t v) { p.max_alt_mapq = uint8_t(v); })
      .shows([&p] { return std::to_string(p.max_alt_mapq); })
      .help(format_text("Minimum tumor max mapqual of alt allele reads\n(default: %d)", p.max_alt_mapq));
  options.count("max_normal_alt_cnt", &p.max_normal_alt_cnt)
      .help(format_text("Maximum number of normal alt allele reads (default: %d)", p.max_normal_alt_cnt));
  options.count("max_normal_alt_qsum", &p.max_normal_alt_qsum)
      .help(format_text("Maximum normal alt allele qual score sum (default: %d)", p.max_normal_alt_qsum));
  options.fraction("max_normal_alt_frac", &p.max_normal_alt_frac)
      .help(format_text("Maximum normal alt allele fraction (default: %g)", p.max_normal_alt_frac));
  options.fraction("power_allele_frac", &p.power_allele_frac)
      .floatPrecision()
      .help(format_text("Allele frac used in power calc (default: %g)", p.power_allele_frac));
  options.flag("out_all_locus", &p.out_all_locus).hidden();
  options.flag("out_all_allele", &p.out_all_allele).hidden();
  options.flag("verbose_wiggle_file", &p.verbose_wiggle_file).hidden();
  options.flag("more_info_in_vcf", &p.more_info_in_vcf).hidden();
  options.flag("merge", &mergeMode).hidden();
  // One flag for two options: merge_txt sets it and merge_vcf clears it again. It has an effect
  // only together with merge; merge alone goes on to takeOperands below.
  bool mergeText = false;
  options.custom("merge_vcf", 0, [&mergeText](const char*) { mergeText = false; }).unrecorded().hidden();
  options.custom("merge_txt", 0, [&mergeText](const char*) { mergeText = true; }).unrecorded().hidden();
  if (!options.parse(argc, argv)) return;

  // The first operand is the output and the rest are the parts: with --merge --merge_txt out.txt
  // a.txt b.txt, a.txt and b.txt are joined into out.txt. At least one part is required, and a
  // reference or BAM input is refused because nothing is traversed.
  if (mergeMode && mergeText) {
    outputPath = options.output(true);
    if (context->mode != kModeNonTraversal)
      throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
    const std::vector<const char*>& operands = options.operands();
    if (operands.size() < 2) throw std::invalid_argument(name + ": no partial files for merge");
    std::vector<std::string> parts(operands.begin() + 1, operands.end());
    // Checked before the output is created, since a merge onto one of its own parts would replace
    // that input.
    for (const std::string& part : parts)
      if (samePartFile(outputPath, part))
        throw std::invalid_argument(name + ": output file " + outputPath + " is also a partial file to merge");
    // Nor any index beside a part.
    for (const std::string& part : parts) declareRunVcfInput(part);
    checkOutputAgainstInputs(name, outputPath, {});
    mergeInputs = parts;
    // The lambda holds the local parts by reference, so the merge has to be finished before the
    // constructor returns.
    runNamedMerge(name, [&] { mergeTnsnvText(name, outputPath, parts); });
    return;
  }
  if (takeOperands(options)) return;

  if (!context->reference)
    throw std::invalid_argument(name + (context->cache ? ": missing reference" : ": missing reference and bam input"));
  // resolveSamples reads the header through the cache, so a missing input has to be refused before
  // that.
  if (!context->cache) throw std::invalid_argument(name + ": missing bam input");
  // Only side outputs with a path are declared, and init and merge skip the others by asking
  // declared(). The VCF slot is left out because the base class handles that output.
  for (int slot = 0; slot < kTnsnvSlots; ++slot)
    if (slot != kVcfSlot && !sidePaths[size_t(slot)].empty())
      sideOutputs[size_t(slot)].declare(this, sidePaths[size_t(slot)], {});

  // The larger of the two fractions serves as the contamination level: 0.02 and 0.05 give 0.05.
  // The tumour power table and the contamination model both take it, so they work from the same
  // assumption.
  effectiveContamination = double(std::max(p.contamination_frac, p.min_cell_mutation_frac));
  {
    PROFILE_SCOPE(timer, "algo_cache_init");
    tables = std::make_unique<TnsnvTables>(p.min_base_qual);
    // These tables are computed from parsed parameters, so they cannot be set up before parse. The
    // strand-bias calculation passes 0 where the tumour table passes the contamination level.
    tumorPowerTable.init(p.maxPowerDepth, p.baseErrorRate, effectiveContamination, double(p.min_tumor_lod),
                         p.power_allele_frac, 1);
    strandBiasPowerCalc.init(p.maxPowerDepth, p.baseErrorRate, 0, double(p.min_strand_bias_lod), 1.0);
    // Two normal tables that differ only in their LOD threshold, one for ordinary sites and one
    // for dbSNP sites, where min_dbsnp_normal_lod applies.
    normalPowerTable.init(p.maxPowerDepth, p.baseErrorRate, p.min_normal_lod);
    dbsnpNormalPowerTable.init(p.maxPowerDepth, p.baseErrorRate, double(p.min_dbsnp_normal_lod));
    hetModel = std::make_unique<VarAlleleDiploidModelWithCache>(0.5, 0);
    contaminationModel = std::make_unique<VarAlleleDiploidModelWithCache>(effectiveContamination, 0);
  }
  resolveSamples();
  debugRegions = DebugRegions::fromEnvironment("TNsnv");
  emitMode = EMIT_VARIANT;
  infoAnnotations.clear();
  formatAnnotations.clear();
}

TNsnv::~TNsnv() = default;

// Turns the sample names into ids, using the read groups of the input header. It has to run before
// init, because addHeaderLines writes the names into the VCF header.
void TNsnv::resolveSamples() {
  // An empty tumour name under detect_pon takes the one sample's SM.
  const SomaticSampleIds ids = resolveSomaticSamples(name, context->cache->header().readGroups, param.detect_pon,
                                                     false, tumor_sample, normal_sample);
  tumorSampleId = ids.tumor;
  normalSampleId = ids.normal;
}

namespace {
// The kind each side output's parts record: parts of two outputs never join.
const char* const kSideKinds[kTnsnvSlots] = {"call-stats", "", "stdcov-wiggle", "q20cov-wiggle",
                                             "power-wiggle", "tumor-depth-wiggle", "normal-depth-wiggle"};
}  // namespace

// For help and merge runs it stops right after the base setup, as those need neither readers nor
// outputs. Otherwise the order matters: addHeaderLines fills the header before openOutput, and the
// stamps of the side outputs take header.samples from it.
void TNsnv::init() {
  modes |= (1u << kModeShardedTraversal) | (1u << kModeNonTraversal);
  Algo::init();
  if (context->mode == kModeHelp || context->mode == kModeNonTraversal) return;
  if (!dbsnpPath.empty()) dbsnp = std::make_unique<VCFCache>(dbsnpPath.c_str());
  for (const std::string& path : cosmicPaths) cosmicReaders.push_back(std::make_unique<VCFCache>(path.c_str()));
  for (const std::string& path : ponPaths) ponReaders.push_back(std::make_unique<VCFCache>(path.c_str()));
  addHeaderLines();
  openOutput();
  for (int slot = 0; slot < kTnsnvSlots; ++slot) {
    ShardedOutput& out = sideOutputs[size_t(slot)];
    if (!out.declared()) continue;
    // The call-stats part gets a program line and the column line as its header. mergeTnsnvText
    // treats a line starting with # and the column line as headers, so a change to either has to
    // keep to that form.
    if (slot == kCallStatsSlot)
      out.open(std::make_unique<TextPartSinkOf<CallStatsPart>>(name, "##korvnta " + name + "\n" + kCallStatsColumns),
               partStampFor(*this, kSideKinds[slot], header.samples));
    else
      out.open(std::make_unique<WiggleSink>(name, param.verbose_wiggle_file),
               partStampFor(*this, kSideKinds[slot], header.samples));
  }
}

// Fills the VCF header for the fields this caller writes. With more_info_in_vcf it also adds the
// single failure reasons as filters, three FORMAT ratios and the two LOD scores.
void TNsnv::addHeaderLines() {
  auto quoted = [](const char* text) { return std::string("\"") + text + "\""; };
  auto filter = [&](const char* id, const char* description) {
    header.addEntry("FILTER", id, "Description", quoted(description).c_str(), nullptr);
  };
  filter("PASS", "Accept as a confident somatic mutation");
  filter("REJECT", "Rejected as a confident somatic mutation");
  if (param.more_info_in_vcf) {
    // The bit number indexes both arrays, so names and descriptions must each have twelve entries
    // in the same order.
    for (int bit = 0; bit < 12; ++bit) filter(kTnsnvFailureNames[bit], kTnsnvFailureDescriptions[bit]);
    header.addFormat("RLOWBQ", "1", "Float", quoted("ratio of low base quality < 5 ").c_str());
    header.addFormat("RMAPQ0", "1", "Float", quoted("ratio of mapq0 reads ").c_str());
    header.addFormat("RSC", "1", "Float", quoted("ratio of softclip reads ").c_str());
  }
  header.addStandardFormat("AD");
  header.addFormat("BQ", "A", "Float", quoted("Average base quality for reads supporting alleles").c_str());
  header.addFormat("DP", "1", "Integer",
                   quoted("Approximate read depth (reads with MQ=255 or with bad mates are filtered)").c_str());
  header.addFormat("FA", "A", "Float",
                   quoted("Allele fraction of the alternate allele with regard to reference").c_str());
  header.addStandardFormat("GQ");
  header.addStandardFormat("GT");
  header.addStandardFormat("PL");
  header.addFormat("SS", "1", "Integer",
                   quoted("Variant status relative to non-adjacent Normal,0=wildtype,1=germline,2=somatic,3=LOH,4=post-"
                          "transcriptional modification,5=unknown")
                       .c_str());
  header.addInfo("DB", "0", "Flag", quoted("dbSNP Membership").c_str());
  header.addInfo("MQ0", "1", "Integer", quoted("Total Mapping Quality Zero Reads").c_str());
  header.addInfo("SOMATIC", "0", "Flag", quoted("Somatic event").c_str());
  header.addInfo("VT", "1", "String", quoted("Variant type, can be SNP, INS or DEL").c_str());
  if (param.more_info_in_vcf) {
    header.addInfo("NLOD", "1", "Float", quoted("Normal LOD score").c_str());
    header.addInfo("TLOD", "1", "Float", quoted("Tumor LOD score").c_str());
  }
  // The list is rebuilt so that the tumour comes first and the normal second. Without a normal
  // sample there is just the tumour column.
  header.samples.clear();
  header.addSample(tumor_sample.c_str());
  if (hasNormal()) header.addSample(normal_sample.c_str());
}

// Takes ownership of the shard's result; a null result adds nothing. The VCF part goes to the base
// class and the rest is split up by slot. Shards must arrive in genome order, because the wiggle
// sinks compare a part's start with the end of the one before.
void TNsnv::merge(const Shard& shard, Algo::Result* result) {
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  if (!r) return;
  VariantCallAlgo::merge(shard, r->vcf.release());
  for (int slot = 0; slot < kTnsnvSlots; ++slot) {
    ShardedOutput& out = sideOutputs[size_t(slot)];
    if (!out.declared()) continue;
    if (slot == kCallStatsSlot) {
      auto part = std::make_unique<CallStatsPart>();
      part->partPath = r->partPaths[slot];
      out.merge(part.release());
      continue;
    }
    // The wiggle outputs of a shard cover the same stretch, so they share contig, first and next
    // and differ only in their path. The path is passed on even with noWiggle set, since the sink
    // then removes the file.
    auto part = std::make_unique<WigglePart>();
    part->partPath = r->partPaths[slot];
    part->contig = r->contig;
    part->first = r->first;
    part->next = r->next;
    part->noWiggle = r->noWiggle;
    out.merge(part.release());
  }
}

// Called once the shards are merged. finish is called on undeclared side outputs too, so it has to
// accept those without doing harm.
void TNsnv::done() {
  VariantCallAlgo::done();
  for (ShardedOutput& out : sideOutputs) out.finish();
}

Algo::Engine* TNsnv::newEngine(EngineContext* ctx, int32_t) { return new Engine(ctx, this); }
