#include "algo/run_files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

#include "base/env_tunables.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "base/logging.h"
#include "readdata/featidx/genome_index.h"

namespace {

// Six characters for a temporary name; unpredictable, so names made by
// other processes in the same directory do not collide with ours.
std::string randomToken() {
  static const char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng(std::random_device{}() ^
                                   (static_cast<uint64_t>(::getpid()) << 32));
  std::string s(6, 'x');
  for (char& c : s) c = kLetters[rng() % (sizeof kLetters - 1)];
  return s;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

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
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error("Failed to remove " + path + ": " + errno_text(errno));
}

// The lock a commit holds against removeFailureScratch (see Registry).
std::mutex& commitMutex();
// True when `path` lies in a scratch directory the run removes when it
// fails: a file moved there is no output of the run.
bool insideFailureScratch(const std::string& path);
// True when `path` lies in a scratch directory kept on purpose
// (ScratchDir::keep): its files are intermediate files, not the run's set.
bool insideKeptScratch(const std::string& path);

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

// Throws as checkOutputAgainstInputs, without an algo's name.
void refuseOutputOverInput(const std::string& path, const std::vector<std::string>& indexPaths);

void renameInto(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    throw std::runtime_error("Failed to rename " + from + " to " + to + ": " + errno_text(errno));
}

// The number in "<prefix>N" when `path` is exactly that, else -1.
int numberAfter(const std::string& path, const std::string& prefix) {
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return -1;
  int n = 0;
  for (size_t i = prefix.size(); i < path.size(); ++i) {
    if (path[i] < '0' || path[i] > '9' || n > 1000000) return -1;
    n = n * 10 + (path[i] - '0');
  }
  return n;
}

// Where outputs that are no regular file keep their scratch (see
// setOutputScratchDir); the system's temporary directory when unset.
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

// Writes all of the file at `from` to descriptor `fd`, from its current
// offset as the shell left it (appending when it was opened so). Returns 0
// or the errno of the failed read or write.
int copyToDescriptor(const std::string& from, int fd) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  std::vector<char> buffer(1 << 20);
  int err = 0;
  while (err == 0) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t w = ::write(fd, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = errno;
      else done += w;
    }
  }
  ::close(in);
  return err;
}

// The descriptors the process was started with, once noted.
struct InheritedDescriptors {
  bool noted = false;
  std::set<int> fds;
};

InheritedDescriptors& inheritedDescriptors() {
  static InheritedDescriptors* d = new InheritedDescriptors;
  return *d;
}

// True when `fd` is one the process was given (when they were noted) and
// is open for writing: never one the run opened itself, such as an input.
bool writableDescriptor(int fd) {
  const InheritedDescriptors& d = inheritedDescriptors();
  if (d.noted && d.fds.count(fd) == 0) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

}  // namespace

void noteInheritedDescriptors() {
  InheritedDescriptors& d = inheritedDescriptors();
  d.fds.clear();
  std::error_code ec;
  std::vector<int> listed;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = numberAfter("/" + e.path().filename().string(), "/");
    if (fd >= 0) listed.push_back(fd);
  }
  // The listing's own descriptor is gone by now, so each is checked.
  for (int fd : listed)
    if (::fcntl(fd, F_GETFD) >= 0) d.fds.insert(fd);
  if (ec)
    for (int fd = 0; fd < 1024; ++fd)
      if (::fcntl(fd, F_GETFD) >= 0) d.fds.insert(fd);
  d.noted = true;
}

int outputDescriptorOf(const std::string& path) {
  if (path == "-" || path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const int fd = numberAfter(path, prefix);
    if (fd >= 0) return fd;
  }
  return -1;
}

void setOutputScratchDir(const std::string& dir) { outputScratchDirSetting() = dir; }

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void checkOutputCreatable(const std::string& algo, const std::string& path) {
  if (path.empty()) return;
  auto refuse = [&](int err) {
    throw ComponentError(ErrorKind::output, algo,
                         algo + ": cannot open file " + path + ", " + errno_text(err));
  };
  // A descriptor is written as the shell opened it: it must be open for
  // writing, whatever it points at.
  const int fd = outputDescriptorOf(path);
  if (fd >= 0) {
    if (!writableDescriptor(fd)) refuse(EBADF);
    return;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // A directory would only fail the rename once the whole output is written.
    if (S_ISDIR(st.st_mode)) refuse(EISDIR);
    // The rename would replace a file the user may not write, where a
    // shell redirection fails: refused as it would be.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) refuse(errno);
    if (!S_ISREG(st.st_mode)) return;
  }
  // As create() does: a symbolic link's target is what gets replaced.
  std::string target = path;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (!ec) target = real.string();
  }
  const std::string dir = directoryOf(target);
  if (::stat(dir.c_str(), &st) != 0) refuse(errno);
  if (!S_ISDIR(st.st_mode)) refuse(ENOTDIR);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) refuse(errno);
}

namespace {

// What `path` is when it is no regular file the run writes; "" when it is
// one (isRegularFileOutput).
std::string notARegularFile(const std::string& path) {
  if (path == "-") return "standard output";
  for (const char* stream : {"/dev/stdin", "/dev/stdout", "/dev/stderr"})
    if (path == stream) return "a standard stream";
  // /dev/fd/N and /proc/self/fd/N lie in a /proc/<pid>/fd directory.
  std::error_code ec;
  const std::string dir = std::filesystem::canonical(directoryOf(path), ec).string();
  if (!ec && dir.starts_with("/proc/") && dir.ends_with("/fd")) return "a file descriptor";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISDIR(st.st_mode)) return "a directory";
  return "a special file";
}

}  // namespace

bool isRegularFileOutput(const std::string& path) { return notARegularFile(path).empty(); }

void checkReadBackOutput(const std::string& algo, const std::string& option, const std::string& path) {
  const std::string what = notARegularFile(path);
  if (!what.empty())
    throw ComponentError(ErrorKind::usage, algo,
                         algo + ": " + option + " " + path +
                             " is read back by the run and must be a regular file, not " + what);
}

OutputFile::OutputFile(std::string path, std::vector<std::string> indexPaths)
    : path_(std::move(path)), indexPaths_(std::move(indexPaths)), writePath_(path_) {}

OutputFile::~OutputFile() { discard(); }

void OutputFile::create() {
  // Also for outputs no algo declared: whatever the mode, an output never
  // replaces a file the run reads.
  refuseOutputOverInput(path_, indexPaths_);
  writePath_ = target_ = path_;
  form_ = Form::regular;
  descriptor_ = outputDescriptorOf(path_);
  open_ = true;
  auto refuse = [&](int err) {
    open_ = false;
    // Named as the user wrote it: a temporary name means nothing to them.
    throw std::invalid_argument("cannot open file " + path_ + ", " + errno_text(err));
  };
  struct stat st;
  if (descriptor_ >= 0) {
    if (!writableDescriptor(descriptor_)) refuse(EBADF);
    // Written to a scratch file and copied through the descriptor on
    // commit: a regular file behind it is appended to or written at the
    // shell's offset, never truncated or replaced, and its index (which
    // nothing could find beside a descriptor) goes with the scratch.
    form_ = Form::descriptor;
  } else if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // A device or FIFO is written in place, through a link in the run's
    // scratch: writers put their index beside the name they open, and that
    // must never be beside the device.
    form_ = Form::special;
  }
  // The temporary name: in the run's scratch for an output that is no
  // regular file, else beside the file the data replaces.
  std::string prefix, suffix, linkTarget;
  mode_t mode = 0666;
  if (form_ != Form::regular) {
    prefix = outputScratchDir() + "/.korv_";
    suffix = "_" + baseNameOf(path_);
    std::error_code ec;
    linkTarget = std::filesystem::absolute(path_, ec).string();
    mode = 0600;
  } else {
    // A symbolic link stays a link: its target is what gets replaced.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::error_code ec;
      std::filesystem::path real = std::filesystem::canonical(path_, ec);
      if (!ec) target_ = real.string();
    }
    // Also for outputs made after the driver's check.
    if (::stat(target_.c_str(), &st) == 0 && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0)
      refuse(errno);
    prefix = directoryOf(target_) + "/.korv_";
    suffix = "_" + baseNameOf(target_);
  }
  for (int attempt = 0;; ++attempt) {
    std::string token = randomToken();
    std::string temp = createFailureScratch([&] {
      const std::string name = prefix + token + suffix;
      if (form_ == Form::special) return ::symlink(linkTarget.c_str(), name.c_str()) == 0 ? name : std::string();
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd < 0) return std::string();
      ::close(fd);
      return name;
    });
    if (!temp.empty()) {
      token_ = token;
      writePath_ = temp;
      break;
    }
    if (errno != EEXIST || attempt >= 100) refuse(errno);
  }
  // Messages name the output as given, never the run's temporary names.
  addOutputAlias(writePath_, path_);
  for (const std::string& index : indexPaths_) {
    addFailureScratch(writePathOf(index));
    addOutputAlias(writePathOf(index), index);
  }
}

bool OutputFile::namedByOutput(const std::string& indexPath) const {
  return indexPath.size() > path_.size() && indexPath.compare(0, path_.size(), path_) == 0;
}

std::string OutputFile::writePathOf(const std::string& indexPath) const {
  if (writePath_ == path_) return indexPath;
  if (namedByOutput(indexPath)) return writePath_ + indexPath.substr(path_.size());
  // An output that is no regular file keeps every index in its scratch.
  const std::string dir = form_ == Form::regular ? directoryOf(indexPath) : directoryOf(writePath_);
  return dir + "/.korv_" + token_ + "_" + baseNameOf(indexPath);
}

std::string OutputFile::finalPathOf(const std::string& indexPath) const {
  // Beside the file the data replaces: the index renamed within the same
  // directory, so on the same filesystem, and never apart from its data.
  if (namedByOutput(indexPath) && target_ != path_) return target_ + indexPath.substr(path_.size());
  return indexPath;
}

namespace {

// An output complete under its temporary name, with where it goes.
struct CompleteOutput {
  std::string path;    // as the user named it
  std::string target;  // the file replaced (a symbolic link's target)
  std::string writePath;
  std::vector<std::pair<std::string, std::string>> indexes;  // final, written
  // Index names beside a symbolic link whose indexes go beside its target:
  // whatever lies there is stale once the new output is in place.
  std::vector<std::string> stale;
  // Readers look for an index beside the name they open, the link: a link
  // to the new index goes there (final name, the link under a temporary name).
  std::vector<std::pair<std::string, std::string>> indexLinks;
};

// True when `path` names the same file as `other` does or will (a link to
// it, or `other` itself).
bool sameFileAs(const std::string& path, const std::string& other) {
  std::error_code ec;
  const std::filesystem::path a = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const std::filesystem::path b = std::filesystem::weakly_canonical(other, ec);
  return !ec && a == b;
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
}

void checkRemoval(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw std::runtime_error("Failed to remove " + path + ": " + errno_text(EISDIR));
}

void checkPutInPlace(const CompleteOutput& o) {
  checkRename(o.writePath, o.target);
  for (const auto& index : o.indexes) {
    checkRemoval(index.first);
    if (exists(index.second)) checkRename(index.second, index.first);
  }
  for (const std::string& path : o.stale) checkRemoval(path);
  for (const auto& link : o.indexLinks) checkRename(link.second, link.first);
}

// Caller holds commitMutex. The old index goes before the new output
// arrives: a new output may lack its index for a moment, but never sits
// beside a stale one.
void putInPlace(const CompleteOutput& o) {
  DirectoryLock lock(directoryOf(o.target));
  std::vector<const std::pair<std::string, std::string>*> written;
  for (const std::string& path : o.stale) removeFinal(path);
  for (const auto& index : o.indexes) {
    removeFinal(index.first);
    if (exists(index.second)) written.push_back(&index);
  }
  renameInto(o.writePath, o.target);
  for (const auto* index : written) renameInto(index->second, index->first);
  for (const auto& link : o.indexLinks) renameInto(link.second, link.first);
}

// Hands `o` to the run's set; false when the run gathers no outputs.
bool gather(CompleteOutput&& o);
void forgetScratch(const CompleteOutput& o) {
  dropFailureScratch(o.writePath);
  for (const auto& index : o.indexes) dropFailureScratch(index.second);
  for (const auto& link : o.indexLinks) dropFailureScratch(link.second);
}

void unlinkIndexLinks(const CompleteOutput& o) {
  for (const auto& link : o.indexLinks) ::unlink(link.second.c_str());
}

// A hold of the stop signals for one scope; taken() is false when a stop
// is under way already.
class StopHold {
 public:
  StopHold() : taken_(hold_stop_signals()) {}
  ~StopHold() {
    if (taken_) release_stop_signals();
  }
  StopHold(const StopHold&) = delete;
  StopHold& operator=(const StopHold&) = delete;
  bool taken() const { return taken_; }

 private:
  bool taken_;
};

}  // namespace

void OutputFile::commit() {
  if (!open_) return;
  if (writePath_ == path_) {
    open_ = false;
    return;
  }
  if (form_ == Form::special) {
    // Written in place already; only the scratch link and indexes go.
    discard();
    return;
  }
  if (form_ == Form::descriptor) {
    const int err = copyToDescriptor(writePath_, descriptor_);
    discard();
    if (err != 0) throw std::runtime_error("Failed to write to " + path_ + ": " + errno_text(err));
    return;
  }
  CompleteOutput complete{path_, target_, writePath_, {}, {}, {}};
  for (const std::string& index : indexPaths_) {
    complete.indexes.emplace_back(finalPathOf(index), writePathOf(index));
    const std::string& final = complete.indexes.back().first;
    if (final == index || sameFileAs(index, final)) continue;
    if (!exists(complete.indexes.back().second)) {
      complete.stale.push_back(index);
      continue;
    }
    // Made now, beside the user's link, so that putting it in place is a
    // rename within that directory like the others.
    const std::string temp = createFailureScratch([&] {
      const std::string name = directoryOf(index) + "/.korv_" + token_ + "_link_" + baseNameOf(index);
      return ::symlink(final.c_str(), name.c_str()) == 0 ? name : std::string();
    });
    if (temp.empty()) {
      const int err = errno;
      for (const auto& made : complete.indexLinks) {
        ::unlink(made.second.c_str());
        dropFailureScratch(made.second);
      }
      discard();
      throw std::runtime_error("Failed to create " + index + ": " + errno_text(err));
    }
    complete.indexLinks.emplace_back(index, temp);
  }
  // A file moved into the run's own scratch (an algo's intermediate file)
  // is no output: it goes now, and a stop still removes it at once. So do
  // the files of a scratch directory kept on purpose, which a failed run
  // leaves for a look.
  const bool scratch = insideFailureScratch(target_);
  if (!scratch && !insideKeptScratch(target_) && gather(CompleteOutput(complete))) {
    open_ = false;  // the run's set has it now
    return;
  }
  try {
    checkPutInPlace(complete);
    std::optional<StopHold> hold;
    if (!scratch) {
      hold.emplace();
      if (!hold->taken()) throw std::runtime_error("Stopped before " + path_ + " was put in place");
    }
    std::lock_guard<std::mutex> whole(commitMutex());
    putInPlace(complete);
  } catch (...) {
    unlinkIndexLinks(complete);
    forgetScratch(complete);
    discard();
    throw;
  }
  open_ = false;
  forgetScratch(complete);
}

void OutputFile::discard() {
  if (!open_) return;
  open_ = false;
  if (writePath_ == path_) return;
  // Never the output itself: a device or FIFO is reached through a link of
  // the run's, which is all that goes.
  ::unlink(writePath_.c_str());
  dropFailureScratch(writePath_);
  for (const std::string& index : indexPaths_) {
    ::unlink(writePathOf(index).c_str());
    dropFailureScratch(writePathOf(index));
  }
}

// ------------------------------------------------------------ the registry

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
  const int fd = outputDescriptorOf(path);
  if (fd >= 0 ? ::fstat(fd, &st) == 0 : ::stat(path.c_str(), &st) == 0) {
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
  // Held across the renames of a commit and by removeFailureScratch, so a
  // run stopped meanwhile leaves each output either all old or all new.
  std::mutex commitMutex;
  std::vector<std::string> inputs;
  std::vector<Output> outputs;
  std::set<std::string> scratch;
  std::vector<std::string> notes;  // failure notes, in the order added
  bool exitHookInstalled = false;
  // Set once the scratch is removed: the process is ending, and whatever a
  // still running thread registers after that goes at once.
  bool scratchRemoved = false;
  // The run's set: outputs complete under their temporary names, in the
  // order committed, while the run gathers them.
  bool gathering = false;
  std::vector<CompleteOutput> gathered;
  std::set<std::string> kept;  // scratch directories kept on purpose
  // Files written for an output under another name (addOutputAlias).
  struct Alias {
    std::string written;
    std::string output;
    bool directory;
  };
  std::vector<Alias> aliases;
  std::set<std::string> leftReported;  // scratch paths said to be left behind
};

Registry& registry() {
  // Never destroyed: the exit hook may run while static destructors do.
  static Registry* r = new Registry;
  return *r;
}

std::mutex& commitMutex() { return registry().commitMutex; }

bool gather(CompleteOutput&& o) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!r.gathering) return false;
  r.gathered.push_back(std::move(o));
  return true;
}

std::vector<CompleteOutput> takeGathered() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.gathering = false;
  return std::exchange(r.gathered, {});
}

bool insideOneOf(const std::set<std::string>& dirs, const std::string& path) {
  for (const std::string& dir : dirs)
    if (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/') return true;
  return false;
}

bool insideFailureScratch(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return insideOneOf(r.scratch, path);
}

bool insideKeptScratch(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return insideOneOf(r.kept, path);
}

void keepScratch(const std::string& dir) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.kept.insert(dir);
}

// Best effort: the run is failing already. An engine still creating files
// in a scratch directory while it is removed leaves it standing; once it is
// gone, nothing can be created in it any more.
// Returns the last failure's error when something of `path` is left.
std::error_code removeTree(const std::string& path) {
  std::error_code failed;
  for (int pass = 0; pass < 100; ++pass) {
    std::error_code ec;
    std::filesystem::remove_all(path, failed);
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  }
  // A folder that lost its write permission keeps what it holds, without
  // an error for the folder itself.
  return failed ? failed : std::make_error_code(std::errc::permission_denied);
}

[[noreturn]] void sameAsInput(const std::string& algo, const std::string& out,
                              const std::string& in) {
  throw std::invalid_argument((algo.empty() ? "" : algo + ": ") + "output " + out +
                              " is the same file as input " + in);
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

void refuseOutputOverInput(const std::string& path, const std::vector<std::string>& indexPaths) {
  checkOutputAgainstInputs("", path, indexPaths);
}

}  // namespace

void gatherRunOutputs() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.gathering = true;
}

bool putRunOutputsInPlace() {
  const std::vector<CompleteOutput> outputs = takeGathered();
  if (outputs.empty()) return true;
  StopHold hold;
  // Nothing in place yet: the stop's clean-up removes them all.
  if (!hold.taken()) return false;
  std::lock_guard<std::mutex> whole(commitMutex());
  // Every rename of the set is checked before the first is made: one that
  // cannot be made fails the run with every output old.
  for (const CompleteOutput& o : outputs) checkPutInPlace(o);
  for (const CompleteOutput& o : outputs) {
    putInPlace(o);
    forgetScratch(o);
    signalAtFirstCommit();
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

void declareRunInput(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.inputs.push_back(path);
}

void declareRunVcfInput(const std::string& path) {
  declareRunInput(path);
  for (const std::string& index : genomeIndexPaths(path)) declareRunInput(index);
}

namespace {

// `path` less `extension` (compared without case) when it ends so, else "".
std::string stemOf(const std::string& path, const std::string& extension) {
  if (path.size() <= extension.size() || baseNameOf(path).size() <= extension.size()) return "";
  if (::strcasecmp(path.c_str() + path.size() - extension.size(), extension.c_str()) != 0) return "";
  return path.substr(0, path.size() - extension.size());
}

}  // namespace

void declareRunAlignmentInput(const std::string& path) {
  declareRunInput(path);
  for (const char* suffix : {".bai", ".csi", ".crai"}) declareRunInput(path + suffix);
  // samtools names a BAM's index either way; the reader takes both.
  const std::string stem = stemOf(path, ".bam");
  if (!stem.empty()) declareRunInput(stem + ".bai");
}

void declareRunReferenceInput(const std::string& path) {
  declareRunInput(path);
  declareRunInput(path + ".fai");
  // The reader takes ref.fai for ref.fa when ref.fa.fai is missing.
  const std::string name = baseNameOf(path);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0)
    declareRunInput(path.substr(0, path.size() - (name.size() - dot)) + ".fai");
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
  // An output that is no regular file gets no index: the index names
  // declared with it are never created, so they are not checked.
  auto writtenInPlace = [](const std::string& path) {
    struct stat st;
    return outputDescriptorOf(path) >= 0 || (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode));
  };
  auto indexOfInPlace = [&](size_t i) {
    const Output& o = r.outputs[i];
    for (size_t j = 0; j < i; ++j) {
      const Output& main = r.outputs[j];
      if (main.owner == o.owner && o.path.size() > main.path.size() &&
          o.path.compare(0, main.path.size(), main.path) == 0 && writtenInPlace(main.path))
        return true;
    }
    return false;
  };
  for (size_t i = 0; i < r.outputs.size(); ++i) {
    const Output& o = r.outputs[i];
    if (indexOfInPlace(i)) continue;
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

void checkOutputAgainstInputs(const std::string& algo, const std::string& path,
                              const std::vector<std::string>& indexPaths) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  checkAgainstInputs(r, algo, path);
  for (const std::string& index : indexPaths) checkAgainstInputs(r, algo, index);
}

void clearRunFiles() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.inputs.clear();
  r.outputs.clear();
  r.scratch.clear();
  r.notes.clear();
  r.scratchRemoved = false;
  r.gathering = false;
  r.gathered.clear();
  r.kept.clear();
  r.aliases.clear();
  r.leftReported.clear();
}

namespace {

// Caller holds the mutex.
void installExitHook(Registry& r) {
  if (r.exitHookInstalled) return;
  r.exitHookInstalled = true;
  std::at_quick_exit(removeFailureScratchHook);
}

// Caller holds the mutex.
void registerScratch(Registry& r, const std::string& path) {
  r.scratch.insert(path);
  installExitHook(r);
}

}  // namespace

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
    removeTree(path);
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
  if (!path.empty()) registerScratch(r, path);
  return path;
}

void dropFailureScratch(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.scratch.erase(path);
}

void removeFailureScratch() {
  Registry& r = registry();
  std::lock_guard<std::mutex> commit(r.commitMutex);
  std::lock_guard<std::mutex> lock(r.mutex);
  // Kept, not forgotten: a stopped run removes them once more just before
  // it dies, in case a thread still running wrote one of the names since.
  std::vector<std::string> left;
  for (const std::string& path : r.scratch) {
    const std::error_code ec = removeTree(path);
    if (ec && r.leftReported.insert(path).second) left.push_back(path + " is left behind: " + ec.message() + "\n");
  }
  r.scratchRemoved = true;
  // One unbuffered write each: quick_exit flushes no stream. Said once.
  for (const std::string& line : r.notes) log_plain_whole(line.c_str());
  r.notes.clear();
  for (const std::string& line : left) log_plain_whole(line.c_str());
}

void addOutputAlias(const std::string& written, const std::string& output, bool directory) {
  if (written.empty() || written == output) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.aliases.push_back(Registry::Alias{written, output, directory});
}

namespace {

// Where a file name in a message ends: it is followed by the error text
// (", ..." or ": ...") or by the rest of a sentence.
bool endsName(const std::string& text, size_t at) {
  return at >= text.size() || std::strchr(",: \n\t'\")", text[at]) != nullptr;
}
bool startsName(const std::string& text, size_t at) {
  return at == 0 || std::strchr(" \t'\"(=", text[at - 1]) != nullptr;
}
size_t nameEnd(const std::string& text, size_t at) {
  while (!endsName(text, at)) ++at;
  return at;
}
bool namesWhole(const std::string& text, const std::string& name) {
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1))
    if (startsName(text, at) && endsName(text, at + name.size())) return true;
  return false;
}

// The output `name` is written for, through every alias that begins it
// (a file in a scratch directory made for an output is written for that
// output too); "" when none does. Caller holds the mutex.
std::string outputOf(const Registry& r, std::string name) {
  std::string output;
  for (int depth = 0; depth < 8; ++depth) {
    // The longest alias that begins the name (a writer's own side file,
    // such as a header written apart, takes its file's name and a suffix),
    // for a directory as a folder of it: an index's temporary name is
    // longer than its output's.
    const Registry::Alias* best = nullptr;
    for (const Registry::Alias& a : r.aliases) {
      const bool match = name.starts_with(a.written) &&
                         (!a.directory || (name.size() > a.written.size() && name[a.written.size()] == '/'));
      if (match && (!best || a.written.size() > best->written.size())) best = &a;
    }
    if (!best) break;
    output = name = best->output;
  }
  return output;
}

}  // namespace

std::string withOutputsAsGiven(const std::string& message) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::string text = message;
  std::string named;  // the first output named in place of another file
  size_t at = 0;
  while (at < text.size()) {
    if (!startsName(text, at)) {
      ++at;
      continue;
    }
    const size_t end = nameEnd(text, at);
    const std::string output = end > at ? outputOf(r, text.substr(at, end - at)) : std::string();
    if (output.empty() || namesWhole(message, output)) {
      at = end + (end == at);
      continue;
    }
    if (named.empty()) named = output;
    text.replace(at, end - at, output);
    at += output.size();
  }
  if (named.empty()) return text;
  for (const Output& o : r.outputs)
    if (o.path == named) return text.starts_with(o.algo + ":") ? text : o.algo + ": " + text;
  return text;
}

ScratchDir::~ScratchDir() {
  if (!kept_) remove();
}

void ScratchDir::create(const std::string& component, const std::string& parent, const std::string& name) {
  std::string dir = parent + "/." + name + ".tmp_XXXXXX";
  std::string made = createFailureScratch([&dir] { return ::mkdtemp(dir.data()) ? dir : std::string(); });
  if (made.empty())
    throw ComponentError(ErrorKind::output, component,
                         component + ": Failed to create temporary directory " + dir + ": " + errno_text(errno));
  path_ = made;
}

void ScratchDir::keep() {
  kept_ = true;
  if (path_.empty()) return;
  dropFailureScratch(path_);
  keepScratch(path_);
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
  if (outputDescriptorOf(output) >= 0 || (::stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
    return outputScratchDir();
  return directoryOf(output);
}
