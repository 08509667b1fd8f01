// The run's set: the outputs complete under their temporary names, gathered
// while the run goes on and put in place together once it is complete; each
// rename checked before the first is made; each file given the mode, owner,
// group and extended attributes of the file it replaces (as a shell's ">"
// keeps them), a step of its own after the checks and before the renames,
// through descriptors; the renames from the private folders' descriptors;
// the user's commit order taken before the hold of the stop signals around
// the renames; the test hook that sends a stop signal after the first
// output is in place.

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
using run_files_internal::CommitOrder;
using run_files_internal::CompleteOutput;
using run_files_internal::copyToDescriptor;
using run_files_internal::declarationOf;
using run_files_internal::forgetInTempFolder;
using run_files_internal::isWritten;
using run_files_internal::Output;
using run_files_internal::PrivateFolder;
using run_files_internal::Registry;
using run_files_internal::registry;
using run_files_internal::StopHold;

namespace {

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

// What a message calls a temporary file: the private folder's path.
std::string shownAs(const PrivateFolder& folder, const std::string& name) { return folder.path() + "/" + name; }

// A rename that failed, named by the file as the user gave it (`shown`):
// the private folder's name means nothing to them.
[[noreturn]] void renameFailed(const std::string& shown, int err) {
  throw std::runtime_error("Failed to put " + shown + " in place: " + errno_text(err));
}

// Renames `name` of the private folder to `to` (the file the user named
// `shown`), from the folder's descriptor: wherever the folder lies now,
// and whatever lies at the name it was made under.
void renameInto(const PrivateFolder& folder, const std::string& name, const std::string& to, const std::string& shown) {
  const int dirFd = ::open(directoryOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) renameFailed(shown, errno);
  const int failed = ::renameat(folder.fd(), name.c_str(), dirFd, baseNameOf(to).c_str()) == 0 ? 0 : errno;
  ::close(dirFd);
  if (failed != 0) renameFailed(shown, failed);
}

// The folder of `path` may be written by the run (as its effective user):
// else no name in it can be renamed or removed.
int folderWritable(const std::string& path) {
  return ::faccessat(AT_FDCWD, directoryOf(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// Refuses, before any rename of the set is made, a rename that would fail:
// a temporary file that is gone, a final name that is a directory, a
// folder the run may no longer write, or a rename across mounts (a move
// the system cannot make in one step). Throws std::runtime_error as
// putInPlace would.
void checkRename(const PrivateFolder& from, const std::string& name, const std::string& to, const std::string& shown) {
  auto fail = [&](int err) { renameFailed(shown, err); };
  struct statx source {}, dir {};
  if (::statx(from.fd(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &source) != 0)
    fail(errno);
  if (::statx(AT_FDCWD, directoryOf(to).c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &dir) != 0) fail(errno);
  // One mount is what a rename needs. Not the device numbers of a file and
  // a folder: on an overlay they differ where rename works.
  if (source.stx_mask & dir.stx_mask & STATX_MNT_ID) {
    if (source.stx_mnt_id != dir.stx_mnt_id) fail(EXDEV);
  } else {
    struct stat held, there;
    if (::fstat(from.fd(), &held) == 0 && ::stat(directoryOf(to).c_str(), &there) == 0 && held.st_dev != there.st_dev)
      fail(EXDEV);
  }
  if (const int err = folderWritable(to); err != 0) fail(err);
  struct stat final;
  if (::lstat(to.c_str(), &final) == 0 && S_ISDIR(final.st_mode)) fail(EISDIR);
  // What the check before the run refused, come about since.
  if (const std::string why = whyNoRenameOver(to); !why.empty())
    throw std::runtime_error("Failed to replace " + to + ": " + why);
}

void checkRemoval(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) throw std::runtime_error("Failed to remove " + path + ": " + errno_text(EISDIR));
  if (const int err = folderWritable(path); err != 0)
    throw std::runtime_error("Failed to remove " + path + ": " + errno_text(err));
  if (const std::string why = whyNoRenameOver(path); !why.empty())
    throw std::runtime_error("Failed to remove " + path + ": " + why);
}

// The temporary output still is the file the run made: nothing else goes
// into place under the output's name.
void checkMade(const CompleteOutput& o) {
  if (o.madeIno == 0) return;
  struct stat st;
  if (::fstatat(o.folder->fd(), o.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_dev != o.madeDev || st.st_ino != o.madeIno)
    throw std::runtime_error("Failed to put " + o.path + " in place: its temporary file is not the one the run made");
}

// Gives the file `name` of the private folder what the user set on the
// regular file it replaces, as the run began (`replaced`; a rename would
// leave it the temporary file's),
// through a descriptor: owner and group where the run may, extended
// attributes and the ACL, permission bits; `fresh` bits when there is
// none, as a shell's ">" keeps them (keepAttributesOf). A file system of
// one mode for every file refuses the change: the file is taken as it is
// unless it is wider open.
void giveAttributesOf(const PrivateFolder& folder, const std::string& name, const ReplacedAttributes& replaced,
                      mode_t fresh) {
  const std::string shown = shownAs(folder, name);
  int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // A writer may have left it unreadable to its owner (a umask of 0477):
  // no one else can enter the folder, so it is opened after a chmod.
  if (fd < 0 && errno == EACCES && ::fchmodat(folder.fd(), name.c_str(), 0600, 0) == 0)
    fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Failed to set the mode of " + shown + ": " + errno_text(errno));
  const int err = keepAttributesOf(fd, replaced, fresh);
  ::close(fd);
  if (err != 0) throw std::runtime_error("Failed to set the mode of " + shown + ": " + errno_text(err));
}

std::vector<CompleteOutput> takeGathered() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.gathering = false;
  return std::exchange(r.gathered, {});
}

}  // namespace

namespace run_files_internal {

// A lock no other user can take: in a folder of the user's own (0700, the
// user's, no link) in /tmp, whatever TMPDIR a run has, so that runs with
// different ones are ordered too. Taken before the stop signals are held,
// for a bounded time: a stop is never delayed by it, and a lock held too
// long (or none to be had) only gives up the order.
CommitOrder::CommitOrder() {
  const std::string dir = "/tmp/.korv-" + std::to_string(::geteuid());
  ::mkdir(dir.c_str(), 0700);
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return;
  struct stat st;
  if (::fstat(dirFd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
    fd_ = ::openat(dirFd, "commit.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::close(dirFd);
  if (fd_ < 0) return;
  for (int wait = 0; wait < 1000; ++wait) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK || stop_signal_arrived()) return;
    ::usleep(10000);
  }
}

CommitOrder::~CommitOrder() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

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
  checkMade(o);
  checkRename(*o.folder, o.name, o.target, o.path);
  for (const auto& index : o.indexes) {
    checkRemoval(index.first);
    if (isWritten(index.second)) checkRename(*o.folder, baseNameOf(index.second), index.first, index.first);
  }
  for (const std::string& path : o.stale) checkRemoval(path);
  for (const auto& link : o.indexLinks) checkRename(*link.folder, link.name, link.final, link.final);
}

void keepReplacedAttributes(const CompleteOutput& o) {
  if (o.descriptor >= 0) return;
  giveAttributesOf(*o.folder, o.name, o.replaced, o.freshMode);
  for (size_t i = 0; i < o.indexes.size(); ++i) {
    const auto& index = o.indexes[i];
    if (!isWritten(index.second)) continue;
    const ReplacedAttributes none;
    giveAttributesOf(*o.folder, baseNameOf(index.second), i < o.indexReplaced.size() ? o.indexReplaced[i] : none,
                     o.freshMode);
  }
}

void putInPlace(const CompleteOutput& o) {
  std::vector<const std::pair<std::string, std::string>*> written;
  for (const std::string& path : o.stale) removeFinal(path);
  for (const auto& index : o.indexes) {
    removeFinal(index.first);
    if (isWritten(index.second)) written.push_back(&index);
  }
  checkMade(o);
  renameInto(*o.folder, o.name, o.target, o.path);
  for (const auto* index : written) renameInto(*o.folder, baseNameOf(index->second), index->first, index->first);
  for (const auto& link : o.indexLinks) renameInto(*link.folder, link.name, link.final, link.final);
  forgetReplacedAtStart(o);
}

bool gather(CompleteOutput&& o) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!r.gathering) return false;
  r.gathered.push_back(std::move(o));
  return true;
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
    // Before the hold: a stop is honoured at once while it is awaited.
    CommitOrder order;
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
    if (err != 0)
      throw failed(o, std::runtime_error("Failed to write to " + o.path + ": " + errno_text(err) +
                                         leftByFailedSend(outputs, i)));
  }
  return true;
}

void discardRunOutputs() {
  // Their private folders go with them.
  takeGathered();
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
