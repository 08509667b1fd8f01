#pragma once
// Helpers that tests of every area need: a scratch directory, whole-file
// reads and writes, a shell command's output, and what a call printed on
// standard error.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/error.h"

// A scratch directory removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korv_test_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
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

// Runs `fn` and returns what it printed on stderr.
template <typename Fn>
std::string stderrOf(Fn&& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// Kept in a namespace: several area fixtures have their own readFile and
// run, and tests pull those in with using-directives.
namespace test_support {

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

// Runs a shell command and returns its standard output; `exitCode` gets its
// exit status (-1 when it did not exit normally).
inline std::string runCommand(const std::string& cmd, int* exitCode = nullptr) {
  std::string out;
  if (exitCode) *exitCode = -1;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (exitCode && st != -1 && WIFEXITED(st)) *exitCode = WEXITSTATUS(st);
  return out;
}

// Little-endian byte builder for hand-made binary files (indexes, records).
struct LeBytes {
  std::string s;
  LeBytes& i32(int32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(static_cast<uint32_t>(v) >> (8 * i)));
    return *this;
  }
  LeBytes& i64(int64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
    return *this;
  }
  // The text with its terminating NUL.
  LeBytes& text(const std::string& t) {
    s.append(t.c_str(), t.size() + 1);
    return *this;
  }
  LeBytes& raw(const std::string& t) {
    s += t;
    return *this;
  }
};

// Runs `fn` and returns the what() of the std::exception it threw, or "" when
// it returned normally.
inline std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Runs `fn` and returns the message the top-level handler would print for
// what it threw (error_line: a ComponentError's detail), or "" when it
// returned normally.
inline std::string errorLineOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return error_line(e);
  }
  return "";
}

}  // namespace test_support
