// What an output's name is (resolveOutput) and the index names a reader
// takes beside a file: look-ups of the file system only.

#include "algo/output/output_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "algo/output/run_files_registry.h"
#include "base/path_names.h"
#include "base/sticky_rules.h"

namespace run_files_internal {

int numberAfter(const std::string& path, const std::string& prefix) {
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return -1;
  int n = 0;
  for (size_t i = prefix.size(); i < path.size(); ++i) {
    if (path[i] < '0' || path[i] > '9' || n > 1000000) return -1;
    n = n * 10 + (path[i] - '0');
  }
  return n;
}

}  // namespace run_files_internal

using run_files_internal::numberAfter;

namespace {

// The descriptor `path` names by its spelling, -1 for none: the standard
// streams, /dev/fd/N and /proc/self/fd/N, also a folder that is this
// process's /proc/<pid>/fd however it is spelled.
int descriptorNamed(const std::string& path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
    const int fd = numberAfter(path, prefix);
    if (fd >= 0) return fd;
  }
  const std::string dir = directoryOf(path);
  if (dir.find("fd") == std::string::npos) return -1;
  std::error_code ec;
  const std::string real = std::filesystem::canonical(dir, ec).string();
  if (ec) return -1;
  // The process's folder, or one of its threads' (/proc/<pid>/task/<tid>),
  // which share its descriptors.
  const std::string process = "/proc/" + std::to_string(::getpid());
  const bool ours = real == process + "/fd" ||
                    (real.starts_with(process + "/task/") && real.ends_with("/fd") &&
                     numberAfter(real.substr(0, real.size() - 3), process + "/task/") >= 0);
  return ours ? numberAfter("/" + baseNameOf(path), "/") : -1;
}

}  // namespace

ResolvedOutput resolveOutput(const std::string& name) {
  ResolvedOutput r;
  using Form = ResolvedOutput::Form;
  // Named by the descriptor, however it was spelled: /dev/fd/1 is
  // standard output as much as "-" is.
  auto descriptor = [&](int fd) {
    r.form = Form::descriptor;
    r.descriptor = fd;
    r.path = name;
    r.what = fd == 0   ? "standard input"
             : fd == 1 ? "standard output"
             : fd == 2 ? "standard error"
                       : "descriptor " + std::to_string(fd);
    return r;
  };
  if (name == "-") return descriptor(1);
  std::string p = name;
  struct stat st;
  // Link by link, so that a link to a descriptor's name stays that
  // descriptor and a dangling link ends at the file a shell would make.
  for (int hop = 0;; ++hop) {
    const int fd = descriptorNamed(p);
    if (fd >= 0) return descriptor(fd);
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ELOOP) r.fault = ELOOP;  // a loop among its folders
      break;
    }
    if (!S_ISLNK(st.st_mode)) break;
    // A link the kernel would not follow for a shell's ">" (a stranger's
    // in /tmp) is not followed here either: its target is no concern of
    // the run's.
    if (const std::string why = whyLinkNotFollowed(p); !why.empty()) {
      r.fault = EACCES;
      r.refusal = (p == name ? "it is a link " : "it leads through the link " + p + ", ") + why;
      r.path = p;
      r.links.clear();
      return r;
    }
    // As far as the system follows links: a loop never ends.
    if (hop >= 40) {
      r.fault = ELOOP;
      break;
    }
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
  if (::stat(r.path.c_str(), &st) != 0) {
    if (errno == ELOOP) r.fault = ELOOP;
    return r;
  }
  if (S_ISREG(st.st_mode)) return r;
  r.form = S_ISDIR(st.st_mode) ? Form::directory : Form::special;
  // open() refuses a socket: it is reached by connecting.
  if (S_ISSOCK(st.st_mode)) r.fault = ENXIO;
  r.what = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
           : S_ISFIFO(st.st_mode)                     ? "a FIFO"
           : S_ISSOCK(st.st_mode)                     ? "a socket"
           : S_ISDIR(st.st_mode)                      ? "a directory"
                                                      : "a special file";
  return r;
}

int outputDescriptorOf(const std::string& path) { return resolveOutput(path).descriptor; }

bool isRegularFileOutput(const std::string& path) {
  return resolveOutput(path).form == ResolvedOutput::Form::regular;
}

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
