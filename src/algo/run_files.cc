#include "algo/run_files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "algo/output_file.h"
#include "base/error.h"
#include "readdata/featidx/genome_index.h"

namespace {

// A file as the system knows it. `name` is empty for an existing file; for
// one that does not exist yet it is the last path component, and dev/ino
// are those of its directory. Devices and pipes (/dev/null, a FIFO) hold no
// data a write could destroy, so they never clash.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  bool special = false;
  bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino && name == o.name; }
};

bool identify(const std::string& path, FileId& id) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    id = FileId{st.st_dev, st.st_ino, "", !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)};
    return true;
  }
  std::filesystem::path p(path);
  std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || ::stat(dir.c_str(), &st) != 0) return false;
  id = FileId{st.st_dev, st.st_ino, name, false};
  return true;
}

struct Output {
  const void* owner;
  std::string algo;
  std::string path;
};

struct Registry {
  std::mutex mutex;
  std::vector<std::string> inputs;
  std::vector<Output> outputs;
  std::set<std::string> scratch;
  bool exitHookInstalled = false;
};

Registry& registry() {
  // Never destroyed: the exit hook may run while static destructors do.
  static Registry* r = new Registry;
  return *r;
}

[[noreturn]] void sameAsInput(const std::string& algo, const std::string& out,
                              const std::string& in) {
  throw std::invalid_argument(algo + ": output " + out + " is the same file as input " + in);
}

// Caller holds the mutex.
void checkAgainstInputs(const Registry& r, const std::string& algo, const std::string& path) {
  FileId out;
  // A file that does not exist yet is no input.
  if (!identify(path, out) || !out.name.empty() || out.special) return;
  for (const std::string& in : r.inputs) {
    FileId id;
    if (identify(in, id) && id.name.empty() && id == out) sameAsInput(algo, path, in);
  }
}

void removeFailureScratchHook() { removeFailureScratch(); }

}  // namespace

void declareRunInput(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.inputs.push_back(path);
}

void declareRunVcfInput(const std::string& path) {
  declareRunInput(path);
  for (const std::string& index : genomeIndexPaths(path)) declareRunInput(index);
}

void declareRunOutput(const void* owner, const std::string& algo, const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.outputs.push_back(Output{owner, algo, path});
}

void checkRunFiles() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<FileId> ids(r.outputs.size());
  std::vector<bool> known(r.outputs.size());
  for (size_t i = 0; i < r.outputs.size(); ++i) {
    const Output& o = r.outputs[i];
    checkAgainstInputs(r, o.algo, o.path);
    checkOutputCreatable(o.algo, o.path);
    known[i] = identify(o.path, ids[i]) && !ids[i].special;
    for (size_t j = 0; j < i; ++j)
      if (known[i] && known[j] && r.outputs[j].owner != o.owner && ids[i] == ids[j])
        throw std::invalid_argument(o.algo + ": output " + o.path + " is also written by " +
                                    r.outputs[j].algo);
  }
}

void checkOutputAgainstInputs(const std::string& algo, const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  checkAgainstInputs(r, algo, path);
}

void clearRunFiles() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.inputs.clear();
  r.outputs.clear();
  r.scratch.clear();
}

void addFailureScratch(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.scratch.insert(path);
  if (!r.exitHookInstalled) {
    r.exitHookInstalled = true;
    std::at_quick_exit(removeFailureScratchHook);
  }
}

void dropFailureScratch(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.scratch.erase(path);
}

void removeFailureScratch() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const std::string& path : r.scratch) {
    // The failure path lets the engines stop first, but only for so long:
    // one still creating parts in a scratch directory while it is removed
    // leaves it standing; once it is gone, nothing can be created in it any
    // more. Best effort: the run is failing already.
    for (int pass = 0; pass < 100; ++pass) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) break;
    }
  }
  r.scratch.clear();
}

ScratchDir::~ScratchDir() {
  if (!kept_) remove();
}

void ScratchDir::create(const std::string& component, const std::string& parent, const std::string& name) {
  std::string dir = parent + "/." + name + ".tmp_XXXXXX";
  if (!::mkdtemp(dir.data()))
    throw ComponentError(ErrorKind::output, component,
                         component + ": Failed to create temporary directory " + dir + ": " + errno_text(errno));
  path_ = dir;
  addFailureScratch(path_);
}

void ScratchDir::keep() {
  kept_ = true;
  if (!path_.empty()) dropFailureScratch(path_);
}

void ScratchDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;  // best effort: what is left is scratch of this run
  std::filesystem::remove_all(path_, ec);
  dropFailureScratch(path_);
  path_.clear();
}

std::string scratchParentFor(const std::string& runTempDir, const std::string& output) {
  if (!runTempDir.empty()) return runTempDir;
  struct stat st;
  if (::stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return std::filesystem::temp_directory_path().string();
  return directoryOf(output);
}
