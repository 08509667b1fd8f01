#include "algo/preprocess/read_writer_algo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "base/error_format.h"
#include "base/parse.h"
#include "base/output_format.h"
#include "base/profile.h"
#include "base/sysutil.h"
#include "base/text_split.h"
#include "readdata/reference/interval_list.h"
#include "readdata/align/output_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/region.h"

const char* const ReadWriterAlgo::kVersion = "korvanta-genomics-201704.03";

ReadWriterAlgo::ReadWriterAlgo(AlgoContext* context, const char* name) : Algo(context, name) {
  modes = 1u << kModeTraversal;
}

void ReadWriterAlgo::setCommandLine(int32_t argc, char** argv) {
  commandLine = recordedCommandLine(context->command_line, argc, argv);
}

ReadWriterAlgo::ReadWriterAlgo(AlgoContext* context, int32_t argc, char** argv)
    : ReadWriterAlgo(context, argv[0]) {
  setCommandLine(argc, argv);
  AlgoOptions options(*this);
  options.usage("-i input.bam", "[algo_options] output.bam");
  addWriterOptions(options);
  if (!options.parse(argc, argv)) return;
  const char* output = options.output();
  checkOptions();
  if (!context->cache) throw std::invalid_argument(name + ": missing bam input");
  outputPath = output;
  declareOutput();
  modes |= 1u << kModeShardedTraversal;
}

void ReadWriterAlgo::declareOutput() {
  if (outputPath.empty()) return;
  // Checked when the output is declared, before the run, rather than
  // when the first part is opened.
  const OutputFormat format = decideOutputFormat(outputPath, outputFormat);
  if (format == OutputFormat::Cram && !context->reference)
    throw std::invalid_argument("CramWriter: cram output requires reference");
  ReadWriter::checkOptions(writerOptions, format == OutputFormat::Cram ? "cram" : "bam");
  if (format == OutputFormat::Cram && context->cache) {
    // The input's @SQ digests against the reference, while a refusal can
    // still end the run before it starts.
    const InputHeader& in = context->cache->header();
    BamHeaderPtr sq(buildBamHeader("@HD\tVN:1.5", in.contigs, in.sqEntries, {}, {}, {}, {}));
    ReadWriter::checkHeader(context->reference, sq.get(), "cram");
  }
  output.declare(this, outputPath,
                 readOutputIndexPaths(outputPath, writerOptions,
                                      decideOutputFormat(outputPath, outputFormat) == OutputFormat::Cram));
}

ReadWriterAlgo::~ReadWriterAlgo() = default;

void ReadWriterAlgo::addWriterOptions(AlgoOptions& options) {
  // The level is checked by checkOptions, once every row (cram_write_options
  // may set it too) has been read. None of the three is in a part's stamp:
  // they say how the reads are encoded, not which, and the parts a merge
  // joins (the metrics) do not hold them.
  options
      .custom("bam_compression", 1,
              [this](const char* value) { writerOptions["bam_compression"] = value; })
      .unrecorded()
      .help("BAM compression: 0-9, 0-faster, 9-better (default: 6)");
  options.text("output_format", &outputFormat)
      .unrecorded()
      .help("Output file format: BAM or CRAM (default: BAM)");
  options
      .custom("cram_write_options", 1,
              [this](const char* value) { parse_key_values(value, ",", "=", writerOptions); })
      .unrecorded()
      .help("CRAM output options");
}

void ReadWriterAlgo::checkOptions() const {
  auto it = writerOptions.find("bam_compression");
  if (it == writerOptions.end()) return;
  // A level that is no whole number from 0 to 9 would silently mean
  // another level; "+5" and "05" are 5.
  const std::string& v = it->second;
  int32_t level = 0;
  if (parse_whole_int(v.c_str(), &level, 0, 9) != 0) {
    std::string text = KORV_ERROR_MESSAGE("%s: Invalid %s value %s\n", name.c_str(),
                                          "bam_compression", v.c_str());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    throw std::invalid_argument(text);
  }
}

void ReadWriterAlgo::init() {
  Algo::init();
  if (outputPath.empty()) return;
  if (!context->cache) throw std::invalid_argument(name + ": missing bam input");

  std::string pg = formatHeaderLine(
      "PG", {{"ID", "korvanta-" + name}, {"VN", kVersion}, {"CL", commandLine}});
  const InputHeader& in = context->cache->header();
  outputHeader.reset(buildBamHeader("@HD\tVN:1.5\tSO:coordinate", in.contigs, in.sqEntries,
                                in.rgLines, {pg}, in.coLines, in.otherLines));

  // Any name but a ".cram" one is written as BAM.
  const OutputFormat format = decideOutputFormat(outputPath, outputFormat);
  if (!outputFormat.empty() && format == OutputFormat::Unknown)
    throw std::invalid_argument(name + ": Invalid output_format " + outputFormat);
  outputFormat = format == OutputFormat::Cram ? "cram" : "bam";

  if (context->intervals) {
    IntervalMap map;
    context->intervals->toIntervalMap(map);
    for (const auto& [contig, list] : map) {
      std::vector<uint32_t>& ends = intervalEnds_[contig];
      for (const Interval& iv : list) ends.push_back(iv.end);
      std::sort(ends.begin(), ends.end());
    }
  }

  if (!output.declared()) declareOutput();
  output.open(std::make_unique<ReadOutputSink>(outputWriter, context->reference, writerOptions,
                                               outputFormat, outputHeader.get()));
  if (outputWriter) inputBytes = outputWriter->inputBytes(context->cache->header().inputs);
}

uint32_t ReadWriterAlgo::previousIntervalEnd(const char* contig, uint32_t begin) const {
  auto it = intervalEnds_.find(contig);
  if (it == intervalEnds_.end()) return 0;
  const std::vector<uint32_t>& ends = it->second;
  auto after = std::upper_bound(ends.begin(), ends.end(), begin);
  return after == ends.begin() ? 0 : *(after - 1);
}

Algo::Engine* ReadWriterAlgo::newEngine(EngineContext* context, int32_t) {
  return new Engine(context, this);
}

void ReadWriterAlgo::merge(const Shard&, Algo::Result* result) { output.merge(result); }

void ReadWriterAlgo::done() {
  outputHeader.reset();
  output.finish();
}

void ReadWriterAlgo::summary(RunSummary& summary) {
  std::vector<std::string>& sizes = summary["output file size"];
  if (outputPath.empty()) return;
  char text[32];
  std::snprintf(text, sizeof text, "%ld", static_cast<long>(file_size(outputPath.c_str())));
  sizes.push_back(text);
}

// ------------------------------------------------------------ the engine

ReadWriterAlgo::Engine::Engine(EngineContext* context, ReadWriterAlgo* algo)
    : Algo::Engine(context, algo), rwAlgo(algo) {
  if (!algo->outputPath.empty())
    partWriter.reset(ReadWriter::create(algo->outputPath, context->reference,
                                        algo->writerOptions, algo->outputFormat));
}

ReadWriterAlgo::Engine::~Engine() { bam_record_free_data(record_); }

void ReadWriterAlgo::Engine::begin() {
  Algo::Engine::begin();
  if (!partWriter) return;
  partWriter->reuseInputs(rwAlgo->inputBytes);
  openReadPart(*partWriter, rwAlgo->output, *this, rwAlgo->outputHeader.get());
}

void ReadWriterAlgo::Engine::process(uint32_t windowBegin, uint32_t windowEnd) {
  static profile_counter* const fetchCounter = profile_get("fetch");
  static profile_counter* const writeCounter = profile_get("write");
  span_begin = windowEnd;
  // A read is written by the window it starts in; the first window of an
  // interval also takes those starting in the gap after the interval
  // before it on the contig (earlier ones were written there).
  uint32_t lowest = windowBegin;
  const Shard& shard = context->shard;
  if (shard.range && windowBegin == shard.range->begin)
    lowest = rwAlgo->previousIntervalEnd(shard.contig, windowBegin);
  reads_.clear();
  // One clock reading between steps: the fetch starts from the walker's
  // last one, the write from the fetch's end, and the walker's next step
  // from the write's (a reading is a system call, thousands per second).
  profile_timer timer(fetchCounter, profile_resume);
  context->cache->fetch(windowBegin, windowEnd, 0, reads_);
  timer.next(writeCounter);
  for (Read* read : reads_) {
    if (static_cast<uint32_t>(read->pos) < lowest) continue;
    writeRead(*read);
  }
  timer.stop_and_hand_on();
}

void ReadWriterAlgo::Engine::processNoCoor() {
  static profile_counter* const fetchCounter = profile_get("fetch");
  static profile_counter* const writeCounter = profile_get("write");
  reads_.clear();
  profile_timer timer(fetchCounter);
  context->cache->collect(0, reads_);
  timer.next(writeCounter);
  for (Read* read : reads_) writeRead(*read);
}

Algo::Result* ReadWriterAlgo::Engine::finish() {
  auto* result = new Result("", nullptr);
  if (partWriter) {
    std::unique_ptr<Result> owned(result);
    closeReadPart(*partWriter, *result);
    owned.release();
  }
  return result;
}

void ReadWriterAlgo::Engine::writeRecord(const BamRecord& record, const RecordOrigin& origin) {
  partWriter->write(record, origin);
}

RecordOrigin ReadWriterAlgo::Engine::originOf(const Read& read) {
  return RecordOrigin{read.inputIndex, read.origin};
}

void ReadWriterAlgo::Engine::writeRead(Read& read) {
  // Most reads are written straight from their own block.
  BamRecord view;
  if (read.recordView(view)) {
    writeRecord(view, originOf(read));
    return;
  }
  read.toRecord(record_);
  writeRecord(record_, originOf(read));
}

namespace {
TemplateAlgoBuilder<ReadWriterAlgo> readWriterBuilder("ReadWriter", "ReadWriter");
}  // namespace
