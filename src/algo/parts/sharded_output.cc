#include "algo/parts/sharded_output.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "algo/output/failure_scratch.h"
#include "algo/output/output_file.h"
#include "algo/output/output_messages.h"
#include "algo/output/run_declarations.h"
#include "base/own_files.h"
#include "base/path_names.h"

ShardedOutput::Sink::~Sink() = default;

ShardedOutput::ShardedOutput() = default;

ShardedOutput::~ShardedOutput() {
  sink_.reset();  // the writer lets go of the file before it is removed
  removePartDir();
}

void ShardedOutput::declare(const Algo* algo, std::string path,
                            std::vector<std::string> indexPaths) {
  algo_ = algo;
  if (!path.empty()) {
    declareRunOutput(this, algo->name, path);
    for (const std::string& index : indexPaths) declareRunOutput(this, algo->name, index);
  }
  file_ = std::make_unique<OutputFile>(std::move(path), std::move(indexPaths));
}

const std::string& ShardedOutput::path() const {
  static const std::string kNone;
  return file_ ? file_->path() : kNone;
}

void ShardedOutput::open(std::unique_ptr<Sink> sink, std::string partStamp) {
  if (!file_ || file_->path().empty()) return;
  // Also for outputs declared too late for the driver's check.
  checkOutputAgainstInputs(algo_->name, file_->path());
  for (const std::string& index : file_->indexPaths()) checkOutputAgainstInputs(algo_->name, index);
  file_->create();

  const std::string& runTemp = algo_->context->temp_dir;
  if (!runTemp.empty()) {
    partDir_ = runTemp;
  } else {
    // Parts are as large as the output: a folder of their own in the
    // output's private folder (beside it, or in the system's temp folder
    // for an output written in place, such as a device), reached through
    // its descriptor like the output itself.
    const std::string parent = directoryOf(file_->writePath());
    const OwnName own{".", baseNameOf(file_->path()), ".parts_", ""};
    partDir_ = createFailureScratch([&] { return makeOwn(OwnKind::folder, parent, own).path; });
    if (partDir_.empty()) {
      int err = errno;
      throw std::runtime_error("Failed to create temporary directory " + ownNamePattern(parent, own) + ": " +
                               std::strerror(err));
    }
    ownPartDir_ = true;
    addOutputAlias(partDir_, file_->path(), true);
  }
  sink_ = std::move(sink);
  sink_->partStamp = std::move(partStamp);
  sink_->open(*file_);
}

std::string ShardedOutput::partPath(const Algo::Engine& engine, int32_t suffixLen) const {
  if (!ownPartDir_) {
    // In the run's temp dir beside other outputs' parts: named one by one.
    std::string part = engine.tempfile(path(), suffixLen);
    addOutputAlias(part, path());
    return part;
  }
  std::string name = baseNameOf(path());
  if (suffixLen < 0 || name.size() <= static_cast<size_t>(suffixLen))
    throw std::invalid_argument("Temporary file name " + name + " is not longer than its suffix");
  name.insert(name.size() - suffixLen, "_" + std::to_string(engine.context->shard.shard_number));
  return Algo::tempfile(partDir_, name, suffixLen);
}

void ShardedOutput::merge(Algo::Result* result) {
  if (!sink_) {
    delete result;
    return;
  }
  if (result) sink_->merge(result);
}

void ShardedOutput::finish() {
  if (!sink_) return;
  std::unique_ptr<Sink> sink = std::move(sink_);
  try {
    sink->close();
    sink.reset();
    file_->commit();
  } catch (...) {
    sink.reset();
    file_->discard();
    removePartDir();
    throw;
  }
  removePartDir();
}

void ShardedOutput::removePartDir() {
  if (!ownPartDir_) return;
  ownPartDir_ = false;
  removeScratchTree(partDir_);  // parts are gone unless the run failed
  dropFailureScratch(partDir_);
}
