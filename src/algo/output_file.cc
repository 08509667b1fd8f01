#include "algo/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "algo/run_files.h"
#include "base/error.h"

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

void renameInto(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    throw std::runtime_error("Failed to rename " + from + " to " + to + ": " + errno_text(errno));
}

}  // namespace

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
  if (path.empty() || path == "-") return;
  auto refuse = [&](int err) {
    throw ComponentError(ErrorKind::output, algo,
                         algo + ": cannot open file " + path + ", " + errno_text(err));
  };
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // A directory would only fail the rename once the whole output is written.
    if (S_ISDIR(st.st_mode)) refuse(EISDIR);
    if (!S_ISREG(st.st_mode)) {
      if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) refuse(errno);
      return;
    }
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

OutputFile::OutputFile(std::string path, std::vector<std::string> indexPaths)
    : path_(std::move(path)), indexPaths_(std::move(indexPaths)), writePath_(path_) {}

OutputFile::~OutputFile() { discard(); }

void OutputFile::create() {
  writePath_ = target_ = path_;
  open_ = true;
  struct stat st;
  if (path_ == "-") return;
  if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
  // A symbolic link stays a link: its target is what gets replaced.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(path_, ec);
    if (!ec) target_ = real.string();
  }
  const std::string prefix = directoryOf(target_) + "/.korv_";
  const std::string suffix = "_" + baseNameOf(target_);
  for (int attempt = 0;; ++attempt) {
    std::string token = randomToken();
    std::string temp = prefix + token + suffix;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      token_ = token;
      writePath_ = temp;
      break;
    }
    if (errno != EEXIST || attempt >= 100) {
      int err = errno;
      open_ = false;
      // Named as the user wrote it: the temporary name means nothing to them.
      throw std::invalid_argument("cannot open file " + path_ + ", " + errno_text(err));
    }
  }
  addFailureScratch(writePath_);
  for (const std::string& index : indexPaths_) addFailureScratch(writePathOf(index));
}

std::string OutputFile::writePathOf(const std::string& indexPath) const {
  if (inPlace()) return indexPath;
  if (indexPath.size() > path_.size() && indexPath.compare(0, path_.size(), path_) == 0)
    return writePath_ + indexPath.substr(path_.size());
  return directoryOf(indexPath) + "/.korv_" + token_ + "_" + baseNameOf(indexPath);
}

void OutputFile::commit() {
  if (!open_) return;
  if (inPlace()) {
    open_ = false;
    return;
  }
  try {
    DirectoryLock lock(directoryOf(target_));
    // The old index goes before the new output arrives: a new output may
    // lack its index for a moment, but never sits beside a stale one.
    std::vector<std::string> written;
    for (const std::string& index : indexPaths_) {
      removeFinal(index);
      if (exists(writePathOf(index))) written.push_back(index);
    }
    renameInto(writePath_, target_);
    for (const std::string& index : written) renameInto(writePathOf(index), index);
  } catch (...) {
    discard();
    throw;
  }
  open_ = false;
  dropFailureScratch(writePath_);
  for (const std::string& index : indexPaths_) dropFailureScratch(writePathOf(index));
}

void OutputFile::discard() {
  if (!open_) return;
  open_ = false;
  if (inPlace()) return;
  ::unlink(writePath_.c_str());
  dropFailureScratch(writePath_);
  for (const std::string& index : indexPaths_) {
    ::unlink(writePathOf(index).c_str());
    dropFailureScratch(writePathOf(index));
  }
}
