#pragma once
// Scratch directories and whole-file reads and writes for tests and
// benchmarks. Needs no test framework.

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test_support::detail {

// Scratch directories still there when the process that made them exits:
// those of fixtures a test binary makes once and keeps (never destroyed,
// so that no test meets them half gone) are removed then. A forked child
// that exits leaves its parent's alone.
struct LeftDirs {
  std::mutex mutex;
  std::vector<std::pair<pid_t, std::string>> dirs;
};
inline LeftDirs& leftDirs() {
  static LeftDirs* left = new LeftDirs;
  return *left;
}
inline void removeLeftDirs() {
  LeftDirs& left = leftDirs();
  std::lock_guard<std::mutex> lock(left.mutex);
  for (const auto& [pid, dir] : left.dirs) {
    std::error_code ec;
    if (pid == ::getpid()) std::filesystem::remove_all(dir, ec);
  }
  left.dirs.clear();
}
inline void removeAtExit(const std::string& dir) {
  static const bool registered = std::atexit(removeLeftDirs) == 0;
  (void)registered;
  LeftDirs& left = leftDirs();
  std::lock_guard<std::mutex> lock(left.mutex);
  left.dirs.emplace_back(::getpid(), dir);
}
inline void removedAlready(const std::string& dir) {
  LeftDirs& left = leftDirs();
  std::lock_guard<std::mutex> lock(left.mutex);
  std::erase_if(left.dirs, [&](const auto& d) { return d.second == dir; });
}

}  // namespace test_support::detail

// A scratch directory under the system's temp directory, removed with
// everything in it when the object goes, or at the latest when the process
// that made it exits.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korv_test_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    dir_ = tmpl;
    test_support::detail::removeAtExit(dir_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    test_support::detail::removedAlready(dir_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory itself.
  const std::string& path() const { return dir_; }
  // The path of `name` in the directory (nothing is created).
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string file(const std::string& name) const { return path(name); }
  std::string operator/(const std::string& name) const { return path(name); }

  // Writes `content` to `name` in the directory and returns the full path.
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = path(name);
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
  }

 private:
  std::string dir_;
};

namespace test_support {

// The whole file; "" when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Binds a socket of the file system at `path` and closes it: the socket's
// file stays, with nobody listening. False when the system does not let
// the caller make one (a path too long for a socket address).
inline bool makeSocketFile(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

}  // namespace test_support

// File offsets of the BGZF blocks of `bytes` (a whole block-gzip file), in
// order; each block's size is read from its header.
inline std::vector<size_t> bgzfBlockOffsets(const std::string& bytes) {
  std::vector<size_t> out;
  for (size_t at = 0; at + 18 <= bytes.size();) {
    out.push_back(at);
    at += (static_cast<uint8_t>(bytes[at + 16]) | static_cast<uint8_t>(bytes[at + 17]) << 8) + 1;
  }
  return out;
}
