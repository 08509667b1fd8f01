// The run's set: the outputs complete under their temporary names, gathered
// while the run goes on and put in place together once it is complete; each
// rename checked before the first is made; each file given the mode, owner,
// group and extended attributes of the file it replaces (as a shell's ">"
// keeps them), a step of its own after the checks and before the renames; the directory lock and the hold of the
// stop signals around the renames; the test hook that sends a stop signal
// after the first output is in place.

#include "algo/output/run_output_set.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/output/failure_scratch.h"
#include "algo/output/run_files_registry.h"
#include "base/env_tunables.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "base/keep_attributes.h"
#include "base/path_names.h"
#include "base/replace_check.h"

using run_files_internal::commitMutex;
using run_files_internal::CompleteOutput;
using run_files_internal::copyToDescriptor;
using run_files_internal::declarationOf;
using run_files_internal::forgetInTempFolder;
using run_files_internal::isWritten;
using run_files_internal::Output;
using run_files_internal::Registry;
using run_files_internal::registry;
using run_files_internal::StopHold;

namespace {

// Holds an exclusive lock on a directory while the outputs in it change.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // Without the lock (a file system that has none) commit still works;
    // only two runs committing at the same instant may mix their indexes.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_;
};

void removeFinal(const std::string& path) {
  // A name longer than the folder takes names nothing.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENAMETOOLONG)
    throw std::runtime_error("Failed to remove " + path + ": " + errno_text(errno));
}

// The test hook's signal, 0 when none is asked for. Checked by
// checkCommitSignalHook before the run writes anything.
int commitSignal() {
  const char* text = startup_env_tunables().korvanta_test_signal_at_commit.get();
  if (!text) return 0;
  char* end = nullptr;
  errno = 0;
  const long sig = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || sig <= 0 || sig > INT32_MAX) return -1;
  return stop_signal_honoured(static_cast<int>(sig)) ? static_cast<int>(sig) : -1;
}

// The test hook of KORVANTA_TEST_SIGNAL_AT_COMMIT: once the run's first
// output is in place, the signal is sent and has arrived before the run
// goes on to the next rename. Bounded: a signal that never arrives holds
// nothing for ever.
void signalAtFirstCommit() {
  static std::atomic<bool> sent{false};
  const int sig = commitSignal();
  if (sig <= 0 || sent.exchange(true)) return;
  ::kill(::getpid(), sig);
  for (int wait = 0; wait < 60000 && !stop_signal_arrived(); ++wait) ::usleep(1000);
}

void renameInto(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    throw std::runtime_error("Failed to rename " + from + " to " + to + ": " + errno_text(errno));
}

// Refuses, before any rename of the set is made, a rename that would fail:
// a temporary file that is gone, a final name that is a directory, or a
// rename across filesystems (a move the system cannot make in one step).
// Throws std::runtime_error as putInPlace would.
void checkRename(const std::string& from, const std::string& to) {
  auto fail = [&](int err) {
    throw std::runtime_error("Failed to rename " + from + " to " + to + ": " + errno_text(err));
  };
  struct stat source, dir, final;
  if (::lstat(from.c_str(), &source) != 0) fail(errno);
  if (::stat(directoryOf(to).c_str(), &dir) != 0) fail(errno);
  if (source.st_dev != dir.st_dev) fail(EXDEV);
  if (::lstat(to.c_str(), &final) == 0 && S_ISDIR(final.st_mode)) fail(EISDIR);
  // What the check before the run refused, come about since.
  if (const std::string why = whyNoRenameOver(to); !why.empty())
    throw std::runtime_error("Failed to replace " + to + ": " + why);
}

void checkRemoval(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) throw std::runtime_error("Failed to remove " + path + ": " + errno_text(EISDIR));
  if (const std::string why = whyNoRenameOver(path); !why.empty())
    throw std::runtime_error("Failed to remove " + path + ": " + why);
}

// Gives `file` what the user set on the regular file `replaced` (a rename
// would leave it the temporary file's): owner and group where the run may,
// extended attributes and the ACL, permission bits; `fresh` bits when
// there is none, as a shell's ">" keeps them (keepAttributesOf). A file
// system of one mode for every file refuses the change: the file is taken
// as it is unless it is wider open.
void giveAttributesOf(const std::string& file, const std::string& replaced, mode_t fresh) {
  if (const int err = keepAttributesOf(file, replaced, fresh); err != 0)
    throw std::runtime_error("Failed to set the mode of " + file + ": " + errno_text(err));
}

std::vector<CompleteOutput> takeGathered() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.gathering = false;
  return std::exchange(r.gathered, {});
}

}  // namespace

namespace run_files_internal {

bool isWritten(const std::string& tempPath) {
  struct stat st;
  return ::lstat(tempPath.c_str(), &st) == 0;
}

std::mutex& commitMutex() { return registry().commitMutex; }

void checkPutInPlace(const CompleteOutput& o) {
  if (o.descriptor >= 0) {
    if (!isWritten(o.writePath)) throw std::runtime_error("Failed to write to " + o.path + ": " + errno_text(errno));
    return;
  }
  checkRename(o.writePath, o.target);
  for (const auto& index : o.indexes) {
    checkRemoval(index.first);
    if (isWritten(index.second)) checkRename(index.second, index.first);
  }
  for (const std::string& path : o.stale) checkRemoval(path);
  for (const auto& link : o.indexLinks) checkRename(link.second, link.first);
}

void keepReplacedAttributes(const CompleteOutput& o) {
  if (o.descriptor >= 0) return;
  giveAttributesOf(o.writePath, o.target, o.freshMode);
  for (const auto& index : o.indexes)
    if (isWritten(index.second)) giveAttributesOf(index.second, index.first, o.freshMode);
}

void putInPlace(const CompleteOutput& o) {
  DirectoryLock lock(directoryOf(o.target));
  std::vector<const std::pair<std::string, std::string>*> written;
  for (const std::string& path : o.stale) removeFinal(path);
  for (const auto& index : o.indexes) {
    removeFinal(index.first);
    if (isWritten(index.second)) written.push_back(&index);
  }
  renameInto(o.writePath, o.target);
  for (const auto* index : written) renameInto(index->second, index->first);
  for (const auto& link : o.indexLinks) renameInto(link.second, link.first);
}

bool gather(CompleteOutput&& o) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!r.gathering) return false;
  r.gathered.push_back(std::move(o));
  return true;
}

void forgetScratch(const CompleteOutput& o) {
  dropFailureScratch(o.writePath);
  for (const auto& index : o.indexes) dropFailureScratch(index.second);
  for (const auto& link : o.indexLinks) dropFailureScratch(link.second);
}

void unlinkIndexLinks(const CompleteOutput& o) {
  for (const auto& link : o.indexLinks) ::unlink(link.second.c_str());
}

}  // namespace run_files_internal

void gatherRunOutputs() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.gathering = true;
}

namespace {

// What a failed write through a descriptor leaves, said after its reason:
// the files are in place by then, each descriptor before it sent whole,
// none after it sent. Outputs in the order declared.
std::string leftByFailedSend(const std::vector<CompleteOutput>& outputs, size_t failed) {
  std::vector<std::pair<size_t, std::string>> complete, unsent;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (i == failed) continue;
      const Output* declared = declarationOf(r, outputs[i].path);
      const size_t rank = declared ? size_t(declared - r.outputs.data()) : r.outputs.size() + i;
      (outputs[i].descriptor >= 0 && i > failed ? unsent : complete).emplace_back(rank, outputs[i].path);
    }
  }
  auto listed = [](std::vector<std::pair<size_t, std::string>> names) {
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name.second;
    return text;
  };
  std::string text = "; the output " + outputs[failed].path + " is cut short";
  if (!complete.empty()) text += ", and the run's other outputs are complete and in place: " + listed(complete);
  if (!unsent.empty()) text += "; nothing was sent through " + listed(unsent);
  return text;
}

}  // namespace

bool putRunOutputsInPlace() {
  const std::vector<CompleteOutput> outputs = takeGathered();
  if (outputs.empty()) return true;
  // A failure names the algo whose output it is.
  auto failed = [](const CompleteOutput& o, const std::exception& e) {
    std::string algo;
    {
      Registry& r = registry();
      std::lock_guard<std::mutex> lock(r.mutex);
      if (const Output* declared = declarationOf(r, o.path)) algo = declared->algo;
    }
    const std::string text = e.what();
    return std::runtime_error(algo.empty() || text.starts_with(algo + ":") ? text : algo + ": " + text);
  };
  {
    StopHold hold;
    // Nothing in place yet: the stop's clean-up removes them all.
    if (!hold.taken()) return false;
    std::lock_guard<std::mutex> whole(commitMutex());
    // Every rename of the set is checked before the first is made: one
    // that cannot be made fails the run with every output old.
    for (const CompleteOutput& o : outputs) {
      try {
        checkPutInPlace(o);
        keepReplacedAttributes(o);
      } catch (const std::runtime_error& e) {
        throw failed(o, e);
      }
    }
    for (const CompleteOutput& o : outputs) {
      if (o.descriptor >= 0) continue;
      try {
        putInPlace(o);
      } catch (const std::runtime_error& e) {
        throw failed(o, e);
      }
      forgetScratch(o);
      signalAtFirstCommit();
    }
  }
  // Descriptors last, once the rest of the set is in place, and without a
  // hold: a write to a pipe nobody reads may wait for ever, and a stop
  // must still end it. A stop that came during the renames sends nothing.
  // From here on a failure naming a descriptor output is about the
  // descriptor itself, not its scratch in a temp folder.
  for (const CompleteOutput& o : outputs)
    if (o.descriptor >= 0) forgetInTempFolder(o.path);
  for (size_t i = 0; i < outputs.size(); ++i) {
    const CompleteOutput& o = outputs[i];
    if (o.descriptor < 0) continue;
    if (stop_signal_arrived()) return false;
    const int err = copyToDescriptor(o.writePath, o.descriptor);
    ::unlink(o.writePath.c_str());
    forgetScratch(o);
    if (err != 0)
      throw failed(o, std::runtime_error("Failed to write to " + o.path + ": " + errno_text(err) +
                                         leftByFailedSend(outputs, i)));
  }
  return true;
}

void discardRunOutputs() {
  for (const CompleteOutput& o : takeGathered()) {
    ::unlink(o.writePath.c_str());
    for (const auto& index : o.indexes) ::unlink(index.second.c_str());
    unlinkIndexLinks(o);
    forgetScratch(o);
  }
}

std::string completedOutputPath(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const CompleteOutput& o : r.gathered)
    if (o.path == path) return o.writePath;
  return path;
}

void checkCommitSignalHook() {
  if (commitSignal() < 0)
    throw std::invalid_argument("KORVANTA_TEST_SIGNAL_AT_COMMIT=" +
                                std::string(startup_env_tunables().korvanta_test_signal_at_commit.get()) +
                                " is not the number of a stop signal this run honours");
}
