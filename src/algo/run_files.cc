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

// True when `fd` is one the process was given (any, when they were not
// noted).
bool inheritedDescriptor(int fd) {
  const InheritedDescriptors& d = inheritedDescriptors();
  return !d.noted || d.fds.count(fd) != 0;
}

// True when `fd` is one the process was given and is open for writing:
// never one the run opened itself, such as an input.
bool writableDescriptor(int fd) {
  if (!inheritedDescriptor(fd)) return false;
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

namespace {

// The descriptor `path` names by its spelling, -1 for none: the standard
// streams, /dev/fd/N and /proc/self/fd/N, also a folder that is this
// process's /proc/<pid>/fd however it is spelled.
int descriptorNamed(const std::string& path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const int fd = numberAfter(path, prefix);
    if (fd >= 0) return fd;
  }
  const std::string dir = directoryOf(path);
  if (dir.find("fd") == std::string::npos) return -1;
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(dir, ec);
  if (ec || real != std::filesystem::path("/proc/" + std::to_string(::getpid()) + "/fd")) return -1;
  return numberAfter("/" + baseNameOf(path), "/");
}

}  // namespace

ResolvedOutput resolveOutput(const std::string& name) {
  ResolvedOutput r;
  using Form = ResolvedOutput::Form;
  auto descriptor = [&](int fd, const std::string& spelled) {
    r.form = Form::descriptor;
    r.descriptor = fd;
    r.path = name;
    r.what = name == "-" ? "standard output"
             : spelled == "/dev/stdin" || spelled == "/dev/stdout" || spelled == "/dev/stderr"
                 ? "a standard stream"
                 : "a file descriptor";
    return r;
  };
  if (name == "-") return descriptor(1, name);
  std::string p = name;
  struct stat st;
  // Link by link, so that a link to a descriptor's name stays that
  // descriptor and a dangling link ends at the file a shell would make.
  for (int hop = 0;; ++hop) {
    const int fd = descriptorNamed(p);
    if (fd >= 0) return descriptor(fd, p);
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || hop >= 40) break;
    std::vector<char> text(size_t(st.st_size > 0 ? st.st_size : 4095) + 1);
    const ssize_t n = ::readlink(p.c_str(), text.data(), text.size());
    if (n <= 0 || size_t(n) >= text.size()) break;
    r.links.push_back(p);
    const std::string to(text.data(), size_t(n));
    p = to[0] == '/' ? to : directoryOf(p) + "/" + to;
  }
  r.path = p;
  if (!r.links.empty()) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::weakly_canonical(p, ec);
    if (!ec) r.path = real.string();
  }
  if (::stat(r.path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return r;
  r.form = S_ISDIR(st.st_mode) ? Form::directory : Form::special;
  r.what = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
           : S_ISFIFO(st.st_mode)                     ? "a FIFO"
           : S_ISSOCK(st.st_mode)                     ? "a socket"
           : S_ISDIR(st.st_mode)                      ? "a directory"
                                                      : "a special file";
  return r;
}

int outputDescriptorOf(const std::string& path) { return resolveOutput(path).descriptor; }

namespace {

// `path` less `extension` (compared without case) when it ends so, else "".
std::string stemOf(const std::string& path, const std::string& extension) {
  if (path.size() <= extension.size() || baseNameOf(path).size() <= extension.size()) return "";
  if (::strcasecmp(path.c_str() + path.size() - extension.size(), extension.c_str()) != 0) return "";
  return path.substr(0, path.size() - extension.size());
}

}  // namespace

std::vector<std::string> vcfIndexNames(const std::string& path) {
  return {path + ".tbi", path + ".csi", path + ".idx"};
}

std::vector<std::string> alignmentIndexNames(const std::string& path) {
  std::vector<std::string> names = {path + ".bai", path + ".csi", path + ".crai"};
  // samtools names an index either way; readers take both.
  if (const std::string stem = stemOf(path, ".bam"); !stem.empty()) names.push_back(stem + ".bai");
  if (const std::string stem = stemOf(path, ".cram"); !stem.empty()) names.push_back(stem + ".crai");
  return names;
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
  const ResolvedOutput out = resolveOutput(path);
  switch (out.form) {
    case ResolvedOutput::Form::descriptor:
      // Written as the shell opened it: it must be open for writing,
      // whatever it points at.
      if (!writableDescriptor(out.descriptor)) refuse(EBADF);
      return;
    case ResolvedOutput::Form::directory:
      // It would only fail the rename once the whole output is written.
      refuse(EISDIR);
      return;
    case ResolvedOutput::Form::special:
      if (::faccessat(AT_FDCWD, out.path.c_str(), W_OK, AT_EACCESS) != 0) refuse(errno);
      return;
    case ResolvedOutput::Form::regular:
      break;
  }
  struct stat st;
  // The rename would replace a file the user may not write, where a shell
  // redirection fails: refused as it would be.
  if (::stat(out.path.c_str(), &st) == 0 && ::faccessat(AT_FDCWD, out.path.c_str(), W_OK, AT_EACCESS) != 0)
    refuse(errno);
  const std::string dir = directoryOf(out.path);
  if (::stat(dir.c_str(), &st) != 0) refuse(errno);
  if (!S_ISDIR(st.st_mode)) refuse(ENOTDIR);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) refuse(errno);
}

bool isRegularFileOutput(const std::string& path) {
  return resolveOutput(path).form == ResolvedOutput::Form::regular;
}

void checkReadBackOutput(const std::string& algo, const std::string& option, const std::string& path) {
  const ResolvedOutput out = resolveOutput(path);
  if (out.form != ResolvedOutput::Form::regular)
    throw ComponentError(ErrorKind::usage, algo,
                         algo + ": " + option + " " + path +
                             " is read back by the run and must be a regular file, not " + out.what);
}

OutputFile::OutputFile(std::string path, std::vector<std::string> indexPaths)
    : path_(std::move(path)), indexPaths_(std::move(indexPaths)), writePath_(path_) {}

OutputFile::~OutputFile() { discard(); }

void OutputFile::create() {
  auto refuse = [&](int err) {
    open_ = false;
    // Named as the user wrote it: a temporary name means nothing to them.
    throw std::invalid_argument("cannot open file " + path_ + ", " + errno_text(err));
  };
  resolved_ = resolveOutput(path_);
  form_ = resolved_.form;
  descriptor_ = resolved_.descriptor;
  writePath_ = target_ = path_;
  // A descriptor that is not the shell's is refused before the input check:
  // the number may have been reused for an input by now.
  if (form_ == Form::descriptor && !writableDescriptor(descriptor_)) refuse(EBADF);
  // Also for outputs no algo declared: whatever the mode, an output never
  // replaces a file the run reads.
  refuseOutputOverInput(path_, indexPaths_);
  open_ = true;
  // A descriptor output is written to a scratch file and copied through the
  // descriptor once the run's set is in place: a regular file behind it is
  // appended to or written at the shell's offset, never truncated or
  // replaced, and its index (which nothing could find beside a descriptor)
  // goes with the scratch. A device or FIFO is written in place, through a
  // link in the run's scratch: writers put their index beside the name they
  // open, and that must never be beside the device.
  if (form_ == Form::directory) refuse(EISDIR);
  // The temporary name: in the run's scratch for an output that is no
  // regular file, else beside the file the data replaces.
  std::string prefix, suffix, linkTarget;
  mode_t mode = 0666;
  if (form_ != Form::regular) {
    prefix = outputScratchDir() + "/.korv_";
    suffix = "_" + baseNameOf(path_);
    std::error_code ec;
    linkTarget = std::filesystem::absolute(resolved_.path, ec).string();
    mode = 0600;
  } else {
    // A symbolic link stays a link: the end of its chain is what gets
    // replaced, made when it does not exist yet.
    target_ = resolved_.path;
    struct stat st;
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
  // A descriptor output's number: its bytes at writePath are written
  // through it once every other output of the set is in place.
  int descriptor = -1;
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

// The index `index` of the output `from` named by its stem (out.bai for
// out.bam, out.crai for out.cram) as the output `to` would have it; "" when
// it is no such index or `to` has no such name.
std::string stemIndexFor(const std::string& index, const std::string& from, const std::string& to) {
  for (const auto& [extension, suffix] : {std::pair<const char*, const char*>{".bam", ".bai"}, {".cram", ".crai"}}) {
    const std::string stem = stemOf(from, extension);
    if (stem.empty() || index != stem + suffix) continue;
    const std::string toStem = stemOf(to, extension);
    return toStem.empty() ? "" : toStem + suffix;
  }
  return "";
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
  if (o.descriptor >= 0) {
    if (!exists(o.writePath)) throw std::runtime_error("Failed to write to " + o.path + ": " + errno_text(errno));
    return;
  }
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
    // Its index lies in the scratch, where nothing could find it.
    for (const std::string& index : indexPaths_) {
      ::unlink(writePathOf(index).c_str());
      dropFailureScratch(writePathOf(index));
    }
    CompleteOutput complete;
    complete.path = complete.target = path_;
    complete.writePath = writePath_;
    complete.descriptor = descriptor_;
    // Sent once the rest of the set is in place: a run that fails or is
    // stopped before then sends nothing.
    if (!insideKeptScratch(writePath_) && gather(std::move(complete))) {
      open_ = false;
      return;
    }
    const int err = copyToDescriptor(writePath_, descriptor_);
    discard();
    if (err != 0) throw std::runtime_error("Failed to write to " + path_ + ": " + errno_text(err));
    return;
  }
  CompleteOutput complete;
  complete.path = path_;
  complete.target = target_;
  complete.writePath = writePath_;
  auto dropIndexLinks = [&] {
    for (const auto& made : complete.indexLinks) {
      ::unlink(made.second.c_str());
      dropFailureScratch(made.second);
    }
  };
  for (const std::string& index : indexPaths_) complete.indexes.emplace_back(finalPathOf(index), writePathOf(index));
  // Beside every link of the chain, where a reader of that name looks: a
  // link to each new index, and no index of another kind.
  for (const std::string& link : resolved_.links) {
    for (size_t i = 0; i < indexPaths_.size(); ++i) {
      const std::string& index = indexPaths_[i];
      if (!namedByOutput(index)) continue;
      const std::string beside = link + index.substr(path_.size());
      const std::string& final = complete.indexes[i].first;
      if (beside == final || sameFileAs(beside, final)) continue;
      if (!exists(complete.indexes[i].second)) {
        complete.stale.push_back(beside);
        continue;
      }
      // Made now, beside the link, so that putting it in place is a rename
      // within that directory like the others.
      const std::string temp = createFailureScratch([&] {
        const std::string name = directoryOf(beside) + "/.korv_" + token_ + "_link_" + baseNameOf(beside);
        return ::symlink(final.c_str(), name.c_str()) == 0 ? name : std::string();
      });
      if (temp.empty()) {
        const int err = errno;
        dropIndexLinks();
        discard();
        throw std::runtime_error("Failed to create " + beside + ": " + errno_text(err));
      }
      complete.indexLinks.emplace_back(beside, temp);
    }
  }
  // An index named by the output's stem (out.bai beside out.bam) goes
  // stale beside every other name of the chain too.
  for (const std::string& index : indexPaths_) {
    if (namedByOutput(index)) continue;
    std::vector<std::string> names = resolved_.links;
    names.push_back(target_);
    for (const std::string& name : names) {
      const std::string other = stemIndexFor(index, path_, name);
      if (!other.empty() && other != index) complete.stale.push_back(other);
    }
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
  // A descriptor the shell did not give names nothing: its number may be
  // one the run opened itself, for an input.
  if (fd >= 0 && !inheritedDescriptor(fd)) return false;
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
  // A failure names the algo whose output it is.
  auto failed = [](const CompleteOutput& o, const std::exception& e) {
    std::string algo;
    {
      Registry& r = registry();
      std::lock_guard<std::mutex> lock(r.mutex);
      for (const Output& declared : r.outputs)
        if (declared.path == o.path) algo = declared.algo;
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
  for (const CompleteOutput& o : outputs) {
    if (o.descriptor < 0) continue;
    if (stop_signal_arrived()) return false;
    const int err = copyToDescriptor(o.writePath, o.descriptor);
    ::unlink(o.writePath.c_str());
    forgetScratch(o);
    if (err != 0) throw failed(o, std::runtime_error("Failed to write to " + o.path + ": " + errno_text(err)));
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
  for (const std::string& index : vcfIndexNames(path)) declareRunInput(index);
}

void declareRunAlignmentInput(const std::string& path) {
  declareRunInput(path);
  for (const std::string& index : alignmentIndexNames(path)) declareRunInput(index);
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
    return resolveOutput(path).form != ResolvedOutput::Form::regular;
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
    // A directory holding one kept on purpose (the run's temp folder) stays.
    bool holdsKept = false;
    for (const std::string& kept : r.kept) holdsKept = holdsKept || insideOneOf({path}, kept);
    if (holdsKept) continue;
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
  // The temp folder a file lies in, "" when it lies elsewhere: the run's
  // temp folder, or the system's that an output that is no regular file
  // keeps its scratch in.
  const std::string given = outputScratchDirSetting(), system = outputScratchDir();
  auto tempFolderOf = [&](const std::string& file) {
    if (!given.empty()) return file.starts_with(given + "/") ? given : std::string();
    return directoryOf(file) == system && baseNameOf(file).starts_with(".korv_") ? system : std::string();
  };
  std::string text = message;
  std::string named;  // the first output named in place of another file
  size_t at = 0;
  while (at < text.size()) {
    // A name registered here is matched whole, whatever it holds (a blank,
    // a comma, a colon, a parenthesis): only what follows it is read up to
    // the text after the name.
    const Registry::Alias* best = nullptr;
    if (startsName(text, at))
      for (const Registry::Alias& a : r.aliases)
        if (text.compare(at, a.written.size(), a.written) == 0 && (!best || a.written.size() > best->written.size()))
          best = &a;
    if (!best) {
      ++at;
      continue;
    }
    size_t end = at + best->written.size();
    if (best->directory) {
      if (end >= text.size() || text[end] != '/') {
        at = end;
        continue;
      }
      // The files in a part or scratch directory take the output's name.
      const std::string base = baseNameOf(best->output);
      if (text.compare(++end, base.size(), base) == 0) end += base.size();
    }
    end = nameEnd(text, end);
    const std::string written = text.substr(at, end - at);
    const std::string output = outputOf(r, written);
    if (output.empty() || namesWhole(message, output)) {
      at = end;
      continue;
    }
    if (named.empty()) named = output;
    // Where the bytes went, when that is the temp folder (an output that is
    // no regular file, or any with a temp folder given): it is that folder
    // that filled.
    const std::string folder = tempFolderOf(written);
    const std::string said = folder.empty() ? output : output + " (written first in the temp folder " + folder + ")";
    text.replace(at, end - at, said);
    at += said.size();
  }
  // A message that names a declared output as given (an index too) is about
  // that output: it begins with its algo's name.
  // "-" only where a file's error follows it: a dash is punctuation too.
  auto namesOutput = [&](const std::string& path) {
    if (path != "-") return namesWhole(text, path);
    return text.find(" -, ") != std::string::npos || text.find(" -: ") != std::string::npos;
  };
  if (named.empty())
    for (const Output& o : r.outputs)
      if (namesOutput(o.path)) {
        named = o.path;
        break;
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
  const ResolvedOutput out = resolveOutput(output);
  if (out.form != ResolvedOutput::Form::regular) return outputScratchDir();
  return directoryOf(out.path);
}
