#include "algo/parts/read_output.h"

#include <algorithm>
#include <utility>

#include "algo/output/output_file.h"
#include "algo/output/output_names.h"

std::vector<std::string> readOutputIndexPaths(const std::string& path,
                                              const WriterOptions& options, bool cram) {
  auto it = options.find("output_index_file");
  std::vector<std::string> paths;
  // An empty name asks a CRAM writer for no index.
  if (it != options.end() && !(cram && it->second.empty())) paths.push_back(it->second);
  // The kinds beside the output that are not written must not stay stale;
  // a name that is one of them is listed once.
  for (const char* suffix : {".crai", ".bai"}) {
    if (!cram && std::string(suffix) == ".crai") continue;
    if (paths.empty() || paths.front() != path + suffix) paths.push_back(path + suffix);
  }
  for (const std::string& index : alignmentIndexNames(path))
    if (std::find(paths.begin(), paths.end(), index) == paths.end()) paths.push_back(index);
  return paths;
}

ReadOutputSink::ReadOutputSink(std::unique_ptr<ParallelReadWriter>& writer,
                               FASTAHandle* reference, WriterOptions options, std::string format,
                               BamHeader* header)
    : writer_(writer),
      reference_(reference),
      options_(std::move(options)),
      format_(std::move(format)),
      header_(header) {}

ReadOutputSink::~ReadOutputSink() { writer_.reset(); }

void ReadOutputSink::open(const OutputFile& file) {
  WriterOptions options = options_;
  // Without a name a CRAM writer makes both index kinds beside the file it
  // writes, where writePathOf puts them; an empty name makes none.
  auto it = options.find("output_index_file");
  if (format_ != "cram" || (it != options.end() && !it->second.empty()))
    options["output_index_file"] = file.writePathOf(file.indexPaths().front());
  writer_.reset(ParallelReadWriter::create(file.writePath(), reference_, options, format_));
  writer_->shownPath = file.path();
  writer_->open(header_);
}

void ReadOutputSink::merge(Algo::Result* result) {
  // Only this output's engines make its results (closeReadPart's kind).
  auto* part = static_cast<ReadShardResult*>(result);
  if (!writer_) {
    delete part;
    return;
  }
  writer_->merge(part);
}

void ReadOutputSink::close() {
  if (!writer_) return;
  std::unique_ptr<ParallelReadWriter> writer = std::move(writer_);
  writer->release();
}

void openReadPart(ReadWriter& writer, const ShardedOutput& output, const Algo::Engine& engine,
                  BamHeader* header) {
  std::string part = output.partPath(engine, 0);
  writer.open(part.c_str(), header, 0, 1);
  if (engine.context->pool) writer.writeBlocks(engine.context->pool);
}

void closeReadPart(ReadWriter& writer, ParallelReadWriter::Result& into) {
  writer.close();
  into.path = writer.filePath;
  delete into.data;
  into.data = writer.takeData();
}
