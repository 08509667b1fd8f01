// Failure scratch: what a run removes when it fails (temporary outputs,
// index names, part and scratch directories), the notes it prints then, the
// exit hook that removes them when a stage failure ends the process, the
// folders kept on purpose, ScratchDir, and the run's temp folder where the
// scratch of an output that is no regular file goes.

#include "algo/output/failure_scratch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "algo/output/output_names.h"
#include "algo/output/run_files_registry.h"
#include "base/error.h"
#include "base/held_folder.h"
#include "base/logging.h"
#include "base/path_names.h"

using run_files_internal::outputScratchDir;
using run_files_internal::Registry;
using run_files_internal::registry;

namespace {

bool insideOneOf(const std::set<std::string>& dirs, const std::string& path) {
  for (const std::string& dir : dirs)
    if (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/') return true;
  return false;
}

// `path` inside one of `dirs`, as named or where it lies (a name through a
// held folder's descriptor). Caller holds the mutex.
bool insideOneOfHeld(const Registry& r, const std::set<std::string>& dirs, const std::string& path) {
  return insideOneOf(dirs, path) || insideOneOf(dirs, run_files_internal::realPathOf(r, path));
}

void keepScratch(const std::string& dir) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.kept.insert(run_files_internal::realPathOf(r, dir));
}

// The held folder `path` names (as made, or through its descriptor);
// nullptr when it is none. Caller holds the mutex.
const HeldFolder* heldFolderOf(const Registry& r, const std::string& path) {
  if (const auto held = r.heldFolders.find(path); held != r.heldFolders.end()) return &held->second;
  // A held folder made in another is known by a path through that one's
  // descriptor: compared where both lie.
  const std::string real = run_files_internal::realPathOf(r, path);
  for (const auto& [made, held] : r.heldFolders)
    if (made == real || run_files_internal::realPathOf(r, made) == real) return &held;
  return nullptr;
}

// Best effort: the run is failing already. Removes `path` with what it
// holds but the folders kept on purpose, never through a link, entering
// only the folders the run made as they were made (removeOwnTree); an
// engine still creating files in a scratch directory while it is removed
// leaves it standing, and once it is gone nothing can be created in it any
// more. Caller holds the mutex. Returns the last failure's error when
// something of `path` is left.
std::error_code removeTree(const Registry& r, const std::string& path) {
  // A held folder goes through its descriptor, wherever it lies now.
  if (const HeldFolder* held = heldFolderOf(r, path)) {
    std::set<std::string> kept;
    for (const std::string& k : r.kept) kept.insert(run_files_internal::realPathOf(r, k));
    const int err = removeHeldFolder(*held, kept);
    return err == 0 ? std::error_code() : std::error_code(err, std::generic_category());
  }
  RemovalBounds bounds;
  bounds.made = r.madeFolders;
  bounds.kept = r.kept;
  const int err = removeOwnTree(path, bounds);
  return err == 0 ? std::error_code() : std::error_code(err, std::generic_category());
}

void removeFailureScratchHook() { removeFailureScratch(); }

// Caller holds the mutex.
void installExitHook(Registry& r) {
  if (r.exitHookInstalled) return;
  r.exitHookInstalled = true;
  for (int& fd : r.spareDescriptors) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::at_quick_exit(removeFailureScratchHook);
}

// Caller holds the mutex.
void registerScratch(Registry& r, const std::string& path) {
  r.scratch.insert(path);
  installExitHook(r);
}

}  // namespace

namespace run_files_internal {

bool insideFailureScratch(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return insideOneOfHeld(r, r.scratch, path);
}

bool insideKeptScratch(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return insideOneOfHeld(r, r.kept, path);
}

}  // namespace run_files_internal

void addFailureNote(const std::string& line) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.notes.push_back(line);
  installExitHook(r);
}

void dropFailureNote(const std::string& line) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::erase(r.notes, line);
}

void addFailureScratch(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.scratchRemoved) {
    removeTree(r, path);
    return;
  }
  registerScratch(r, path);
}

std::string createFailureScratch(const std::function<std::string()>& make) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.scratchRemoved) {
    errno = ECANCELED;
    return {};
  }
  std::string path = make();
  if (path.empty()) return path;
  registerScratch(r, path);
  // A folder is removed only while it is still the one made here.
  FolderId id;
  if (folderIdOf(path, id)) r.madeFolders[path] = id;
  return path;
}

namespace {

// Forgets the scratch `path` however it was registered: as named, where it
// lies, or through the descriptor of the held folder it was made in.
// Caller holds the mutex.
void forgetScratch(Registry& r, const std::string& path) {
  const std::string real = run_files_internal::realPathOf(r, path);
  std::erase_if(r.scratch, [&](const std::string& s) {
    return s == path || s == real || run_files_internal::realPathOf(r, s) == real;
  });
}

}  // namespace

void dropFailureScratch(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  forgetScratch(r, path);
}

std::error_code removeScratchTree(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return removeTree(r, path);
}

void removeFailureScratch() {
  Registry& r = registry();
  std::lock_guard<std::mutex> commit(r.commitMutex);
  std::lock_guard<std::mutex> lock(r.mutex);
  // Kept, not forgotten: a stopped run removes them once more just before
  // it dies, in case a thread still running wrote one of the names since.
  std::vector<std::string> left;
  for (int& fd : r.spareDescriptors)
    if (fd >= 0) ::close(std::exchange(fd, -1));
  for (const std::string& path : r.scratch) {
    // A directory holding one kept on purpose (the run's temp folder) keeps
    // that one, and what leads to it, alone.
    const std::error_code ec = removeTree(r, path);
    if (!ec || !r.leftReported.insert(path).second) continue;
    // Named where it was made (a user can go there, not to /proc), and
    // where it lies now when another process moved it.
    const HeldFolder* held = heldFolderOf(r, path);
    left.push_back((held ? heldFolderLeftText(*held, ec.value())
                         : run_files_internal::realPathOf(r, path) + " is left behind: " + ec.message()) +
                   "\n");
  }
  r.scratchRemoved = true;
  // One unbuffered write each: quick_exit flushes no stream. Said once.
  for (const std::string& line : r.notes) log_plain_whole(line.c_str());
  r.notes.clear();
  for (const std::string& line : left) log_plain_whole(line.c_str());
}

namespace run_files_internal {

std::shared_ptr<PrivateFolder> PrivateFolder::make(const std::string& parent, std::string& why) {
  std::shared_ptr<PrivateFolder> folder(new PrivateFolder);
  HeldFolder& held = folder->held_;
  OwnName name;
  name.prefix = ".korv_";
  why.clear();
  const std::string made = createFailureScratch([&] {
    return makeHeldFolder(parent, name, HeldReach::throughWhenCan, held, why) ? held.path : std::string();
  });
  if (made.empty()) {
    const int err = errno;
    if (why.empty()) why = errno_text(err);
    folder.reset();
    errno = err;
    return nullptr;
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.heldFolders[held.path] = held;
  return folder;
}

std::string PrivateFolder::writePathOf(const std::string& name) const { return heldPathOf(held_, name); }

PrivateFolder::~PrivateFolder() {
  if (held_.fd < 0) return;  // never made
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::set<std::string> kept;
  for (const std::string& k : r.kept) kept.insert(realPathOf(r, k));
  // Best effort: what is left is scratch of this run, said by the failure
  // clean-up if it still is.
  const int err = removeHeldFolder(held_, kept);
  const bool gone = err == 0;
  // Moved where the run could not remove it (another user's folder): said,
  // as the run goes on or ends well with nothing else to say of it.
  if (!gone && r.leftReported.insert(held_.path).second)
    log_plain_whole((heldFolderLeftText(held_, err) + "\n").c_str());
  // Every name of the run's through this descriptor means another folder
  // once the number is used again: forgotten with it (but as a message's
  // alias, which a later folder's replaces: a failure is said after its
  // output's folder went).
  auto lay = [&](const std::string& name) { return name != held_.path && liesInHeld(held_, name); };
  std::erase_if(r.scratch, lay);
  std::erase_if(r.madeFolders, [&](const auto& made) { return lay(made.first); });
  std::erase_if(r.kept, lay);
  r.heldFolders.erase(held_.path);
  // One left behind was said; at its name lies nothing of the run's now.
  r.scratch.erase(held_.path);
  r.madeFolders.erase(held_.path);
  ::close(held_.fd);
}

}  // namespace run_files_internal

std::string createScratchFolder(const std::string& parent, const OwnName& name, std::string& why) {
  why.clear();
  std::string made;
  HeldFolder held;
  if (!holdNeedOf(parent).must) {
    made = createFailureScratch([&] { return makeOwn(OwnKind::folder, parent, name).path; });
  } else {
    made = createFailureScratch([&] {
      if (!makeHeldFolder(parent, name, HeldReach::byNameWhenSafe, held, why)) return std::string();
      registry().heldFolders[held.path] = held;  // createFailureScratch holds the mutex
      return held.path;
    });
  }
  if (made.empty()) {
    if (why.empty()) why = errno_text(errno);
    return made;
  }
  return held.fd < 0 ? made : heldPathOf(held, "");
}

std::string scratchRealPath(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return run_files_internal::realPathOf(r, path);
}

bool removeEmptyScratchFolder(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const HeldFolder* held = heldFolderOf(r, path);
  if (held ? removeEmptyHeldFolder(*held) != 0 : ::rmdir(path.c_str()) != 0) return false;
  forgetScratch(r, path);
  return true;
}

void releaseScratchFolder(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const HeldFolder* found = heldFolderOf(r, path);
  if (!found) return;
  const HeldFolder held = *found;
  // Every name through the descriptor means another folder once its
  // number is used again: forgotten with it.
  auto lay = [&](const std::string& name) {
    std::string asMade = name;
    return asMadeThroughHeld(held, asMade);
  };
  std::erase_if(r.scratch, lay);
  std::erase_if(r.madeFolders, [&](const auto& made) { return lay(made.first); });
  std::erase_if(r.kept, lay);
  r.heldFolders.erase(held.path);
  ::close(held.fd);
}

ScratchDir::~ScratchDir() {
  if (!kept_) remove();
  else releaseScratchFolder(path_);
}

void ScratchDir::create(const std::string& component, const std::string& parent, const std::string& name) {
  const OwnName own{".", name, ".tmp_", ""};
  std::string why;
  std::string made = createScratchFolder(parent, own, why);
  if (made.empty())
    throw ComponentError(ErrorKind::output, component,
                         component + ": Failed to create temporary directory " +
                             ownNamePattern(scratchRealPath(parent), own) + ": " + why);
  path_ = made;
}

std::string ScratchDir::realPath() const { return scratchRealPath(path_); }

void ScratchDir::keep() {
  kept_ = true;
  if (path_.empty()) return;
  dropFailureScratch(path_);
  keepScratch(path_);
}

void ScratchDir::remove() {
  if (path_.empty()) return;
  removeScratchTree(path_);  // best effort: what is left is scratch of this run
  dropFailureScratch(path_);
  releaseScratchFolder(path_);
  path_.clear();
}

namespace run_files_internal {

std::string& outputScratchDirSetting() {
  static std::string* dir = new std::string;
  return *dir;
}

std::string outputScratchDir() {
  const std::string& dir = outputScratchDirSetting();
  struct stat st;
  if (!dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  std::error_code ec;
  std::string tmp = std::filesystem::temp_directory_path(ec).string();
  return ec || tmp.empty() ? "/tmp" : tmp;
}

}  // namespace run_files_internal

void setOutputScratchDir(const std::string& dir) { run_files_internal::outputScratchDirSetting() = dir; }

std::string scratchParentFor(const std::string& runTempDir, const std::string& output) {
  if (!runTempDir.empty()) return runTempDir;
  const ResolvedOutput out = resolveOutput(output);
  if (out.form != ResolvedOutput::Form::regular) return outputScratchDir();
  return directoryOf(out.path);
}
