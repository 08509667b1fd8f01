#pragma once
// Shared plumbing of the fuzz targets: the readers take file paths, so each
// input is written to files in a private scratch directory (on /dev/shm
// when it exists), and inputs made of several files are cut at a separator
// line that the dictionaries also carry.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/stream/bgzf_handle.h"

namespace fuzz {

// Folds values into a sink the optimiser cannot drop.
inline volatile uint64_t sink;

// The scratch directory of this process, made on first use and removed at
// exit with everything in it.
inline const std::string& scratchDir() {
  static std::string dir = [] {
    const char* base =
        access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::string tmpl = std::string(base) + "/korv-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    static std::string removeCmd = "rm -rf '" + tmpl + "'";
    std::atexit([] {
      if (std::system(removeCmd.c_str()) != 0)
        std::fputs("could not remove the fuzz scratch directory\n", stderr);
    });
    return tmpl;
  }();
  return dir;
}

// scratchDir()/name.
inline std::string path(const std::string& name) { return scratchDir() + "/" + name; }

// Replaces the file scratchDir()/name with the bytes; returns its path.
inline std::string writeFile(const std::string& name, const void* data, size_t size) {
  std::string p = path(name);
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
    std::perror(p.c_str());
    std::abort();
  }
  return p;
}

inline std::string writeFile(const std::string& name, std::string_view bytes) {
  return writeFile(name, bytes.data(), bytes.size());
}

// Replaces the file scratchDir()/name with the bytes compressed as block
// gzip (fastest level, end-of-file marker included); returns its path.
inline std::string writeBgzfFile(const std::string& name, std::string_view bytes) {
  std::string p = path(name);
  BGZFHandle out;
  if (out.openFile(p.c_str(), "w1") < 0 ||
      (!bytes.empty() && out.write(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size())) ||
      out.close() < 0) {
    std::fprintf(stderr, "cannot write %s\n", p.c_str());
    std::abort();
  }
  return p;
}

inline void removeFile(const std::string& name) { unlink(path(name).c_str()); }

// Cuts the input at each occurrence of sep, giving at most `parts` pieces
// (the last one keeps any further separators); missing pieces are empty.
inline std::vector<std::string_view> split(const uint8_t* data, size_t size, std::string_view sep,
                                           size_t parts) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    size_t at = rest.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(rest.substr(0, at));
    rest.remove_prefix(at + sep.size());
  }
  out.push_back(rest);
  out.resize(parts);
  return out;
}

// The separator between the files of a multi-file input.
inline constexpr std::string_view kFileSeparator = "\n%%%%\n";

// Reads little-endian integers from the tail of an input, as query
// parameters; zero once the bytes run out.
class ParamReader {
 public:
  ParamReader(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4 && left_ > 0; ++i, --left_) v |= static_cast<uint32_t>(*p_++) << (8 * i);
    return v;
  }
  bool empty() const { return left_ == 0; }

 private:
  const uint8_t* p_;
  size_t left_;
};

}  // namespace fuzz

namespace fuzz {

// Runs fn and swallows the exceptions a reader reports damaged input with.
// Running out of memory is not one of them: std::bad_alloc escapes and the
// fuzzer reports it, since a reader must refuse a huge size before it
// allocates.
template <typename Fn>
void expectReject(Fn&& fn) {
  try {
    fn();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    sink = sink + std::strlen(e.what());
  }
}

}  // namespace fuzz
