#include "algo/preprocess/read_writer_algo.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "base/error_format.h"
#include "base/profile.h"
#include "base/sysutil.h"
#include "base/text_split.h"
#include "readdata/reference/interval_list.h"
#include "readdata/bam/output_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/region.h"

const char* const ReadWriterAlgo::kVersion = "korvanta-genomics-201704.03";

namespace {

const OptionEntry kReadWriterOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, "Output file format: BAM or CRAM (default: BAM)"},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {nullptr, 0, 0, nullptr},
};

std::string lowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool endsWith(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

ReadWriterAlgo::ReadWriterAlgo(AlgoContext* context, const char* name) : Algo(context, name) {
  modes = 1u << kModeTraversal;
}

ReadWriterAlgo::ReadWriterAlgo(AlgoContext* context, int32_t argc, char** argv)
    : ReadWriterAlgo(context, argv[0]) {
  commandLine = context->command_line + " --algo";
  for (int32_t i = 0; i < argc; ++i) commandLine += std::string(" ") + argv[i];
  if (context->mode == kModeHelp) {
    modes |= 1u << kModeHelp;
    printUsage();
    return;
  }
  OptionParser parser;
  parser.add(kReadWriterOptions);
  for (int c, index = -1; (c = parser.parse(argc, argv, &index)) != -1;) {
    if (c != 0 || !applyOption(parser.rows()[index].name, optarg))
      throw std::invalid_argument(name + ": unknown option");
  }
  if (optind >= argc) throw std::invalid_argument(name + ": missing output file");
  if (argc - optind > 1) throw std::invalid_argument(name + ": extra argument after output");
  checkOptions();
  if (!context->cache) throw std::invalid_argument(name + ": missing bam input");
  outputPath = argv[optind];
  modes |= 1u << kModeShardedTraversal;
}

ReadWriterAlgo::~ReadWriterAlgo() {
  // done() has normally disposed of both; a run that ended early still
  // frees the header here.
  if (outputHeader) {
    bam_header_free(outputHeader);
    std::free(outputHeader);
  }
}

bool ReadWriterAlgo::applyOption(const std::string& option, const char* value) {
  if (option == "bam_compression") {
    writerOptions["bam_compression"] = value;
  } else if (option == "output_format") {
    outputFormat = value;
  } else if (option == "cram_write_options") {
    parse_key_values(value, ",", "=", writerOptions);
  } else {
    return false;
  }
  return true;
}

void ReadWriterAlgo::checkOptions() const {
  auto it = writerOptions.find("bam_compression");
  if (it == writerOptions.end()) return;
  // A level that is not a digit 0-9 would silently mean another level.
  const std::string& v = it->second;
  if (v.size() != 1 || v[0] < '0' || v[0] > '9') {
    std::string text = KORV_ERROR_MESSAGE("%s: Invalid %s value %s\n", name.c_str(),
                                          "bam_compression", v.c_str());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    throw std::invalid_argument(text);
  }
}

void ReadWriterAlgo::printUsage() const {
  std::fprintf(stderr,
               "Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s "
               "[algo_options] output.bam\n\n",
               name.c_str(), name.c_str());
  std::fprintf(stderr, "Options for %s:\n", name.c_str());
  OptionParser parser;
  parser.add(kReadWriterOptions);
  parser.usage(stderr, nullptr);
}

void ReadWriterAlgo::init() {
  Algo::init();
  if (outputPath.empty()) return;
  if (outputPath == "-")
    throw std::invalid_argument(name + ": Don't support using \"-\" as output file name");
  if (!context->cache) throw std::invalid_argument(name + ": missing bam input");

  std::string pg = formatHeaderLine(
      "PG", {{"ID", "korvanta-" + name}, {"VN", kVersion}, {"CL", commandLine}});
  const InputHeader& in = context->cache->header();
  outputHeader = buildBamHeader("@HD\tVN:1.5\tSO:coordinate", in.contigs, in.sqEntries,
                                in.rgLines, {pg}, in.coLines, in.otherLines);

  if (!outputFormat.empty()) {
    std::string f = lowerCase(outputFormat);
    if (f != "bam" && f != "cram")
      throw std::invalid_argument(name + ": Invalid output_format " + outputFormat);
    outputFormat = f;
  } else {
    outputFormat = endsWith(outputPath, ".cram") ? "cram" : "bam";
  }
  if (outputFormat == "cram") throw std::invalid_argument(name + ": CRAM output is not supported yet");

  if (context->intervals) {
    IntervalMap map;
    context->intervals->toIntervalMap(map);
    for (const auto& [contig, list] : map) {
      std::vector<uint32_t>& ends = intervalEnds_[contig];
      for (const Interval& iv : list) ends.push_back(iv.end);
      std::sort(ends.begin(), ends.end());
    }
  }

  outputWriter.reset(ParallelReadWriter::create(outputPath, context->reference, writerOptions,
                                                outputFormat));
  outputWriter->open(outputHeader);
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

void ReadWriterAlgo::merge(const Shard&, Algo::Result* result) {
  auto* r = dynamic_cast<Result*>(result);
  if (!outputWriter || !r) {
    delete result;
    return;
  }
  outputWriter->merge(r);
}

void ReadWriterAlgo::done() {
  if (outputHeader) {
    bam_header_free(outputHeader);
    std::free(outputHeader);
    outputHeader = nullptr;
  }
  if (outputWriter) {
    std::unique_ptr<ParallelReadWriter> w = std::move(outputWriter);
    w->release();
  }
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
  std::string part = tempfile(rwAlgo->outputPath, 0);
  partWriter->open(part.c_str(), rwAlgo->outputHeader, 0, 1);
  if (context->pool) partWriter->writeBlocks(context->pool);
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
  {
    profile_timer timer(fetchCounter);
    context->cache->fetch(windowBegin, windowEnd, 0, reads_);
  }
  profile_timer timer(writeCounter);
  for (Read* read : reads_) {
    if (static_cast<uint32_t>(read->pos) < lowest) continue;
    read->toRecord(record_);
    writeRecord(record_);
  }
}

void ReadWriterAlgo::Engine::processNoCoor() {
  static profile_counter* const fetchCounter = profile_get("fetch");
  static profile_counter* const writeCounter = profile_get("write");
  reads_.clear();
  {
    profile_timer timer(fetchCounter);
    context->cache->collect(0, reads_);
  }
  profile_timer timer(writeCounter);
  for (Read* read : reads_) {
    read->toRecord(record_);
    writeRecord(record_);
  }
}

Algo::Result* ReadWriterAlgo::Engine::finish() {
  if (!partWriter) return new Result("", nullptr);
  partWriter->close();
  return new Result(partWriter->filePath, partWriter->takeData());
}

void ReadWriterAlgo::Engine::writeRecord(const BamRecord& record) { partWriter->write(record); }

namespace {
TemplateAlgoBuilder<ReadWriterAlgo> readWriterBuilder("ReadWriter", "ReadWriter");
}  // namespace
