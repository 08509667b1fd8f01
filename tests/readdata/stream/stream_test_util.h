#pragma once
// Helpers shared by the byte-stream tests: scratch files, sample payloads
// and the external oracles (bgzip, gzip).

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "readdata/stream/stream_cpu.h"
#include "support/files.h"
#include "support/run.h"

namespace stream_test {

using ScratchDir = ::TempDir;
using test_support::readFile;
using test_support::writeFile;

// Runs a shell command; returns its exit status. What it printed on stderr
// is passed on.
inline int run(const std::string& cmd) {
  ProgramResult r = test_support::runShell(cmd);
  if (!r.err.empty()) std::fputs(r.err.c_str(), stderr);
  return r.exit_code;
}

inline std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Text lines with repeats, like a VCF or SAM body.
inline std::string textLines(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* kBases = "ACGT";
  std::string s;
  int line = 0;
  while (s.size() < n) {
    s += "chr" + std::to_string(1 + rng() % 22) + "\t" + std::to_string(10000 + line * 37) + "\tread" +
         std::to_string(line) + "\t";
    for (int i = 0; i < 60; ++i) s += kBases[rng() % 4];
    s += "\tDP=" + std::to_string(rng() % 100) + ";AF=0.5\n";
    ++line;
  }
  s.resize(n);
  return s;
}

// Binary records with small integers, names, 4-bit packed bases and
// qualities, the mix of a BAM body.
inline std::string bamLike(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  uint32_t pos = 100000;
  while (s.size() < n) {
    uint32_t fields[8] = {0, pos, 0x4a000000u | static_cast<uint32_t>(rng() % 60), 0x00630001u, 100, 0, pos + 200, 350};
    pos += static_cast<uint32_t>(rng() % 50);
    s.append(reinterpret_cast<const char*>(fields), sizeof fields);
    s += "HWI-ST" + std::to_string(rng() % 1000) + ":8:1101:" + std::to_string(rng() % 20000);
    s += '\0';
    for (int i = 0; i < 50; ++i) s += static_cast<char>((1 << (rng() % 4)) << 4 | (1 << (rng() % 4)));
    for (int i = 0; i < 100; ++i) s += static_cast<char>(30 + rng() % 12);
  }
  s.resize(n);
  return s;
}

// Restores the process's stream CPU flags when leaving a scope.
class CpuFlagsGuard {
 public:
  CpuFlagsGuard() : saved_(streamCpuFlags()) {}
  ~CpuFlagsGuard() { streamCpuFlags() = saved_; }

 private:
  StreamCpuFlags saved_;
};

}  // namespace stream_test
