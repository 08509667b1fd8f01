#pragma once
// What the TNsnv end-to-end tests share: the driver run, the outputs read
// back (VCF records, the call-stats table, the wiggle tracks) and the
// call-stats checker.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "driver/onco/somatic_fixture.h"

namespace somatictest {

using callertest::fields;
using callertest::lines;

inline const std::string kChecker = std::string(KORV_SOURCE_DIR) + "/bench/check_call_stats.py";

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline ProgramResult run(const std::vector<std::string>& args, const EnvChanges& env = {}) {
  return runProgram(callertest::kTestDriver, args, env);
}

inline std::string recordsOf(const std::string& vcf) { return shell("bcftools view -H '" + vcf + "'"); }

// Call-stats rows keyed by "<contig>:<position><alt>".
inline std::map<std::string, std::map<std::string, std::string>> callStats(const std::string& path) {
  std::map<std::string, std::map<std::string, std::string>> rows;
  const std::vector<std::string> all = lines(readFile(path));
  if (all.size() < 2) return rows;
  const std::vector<std::string> names = fields(all[1]);
  for (size_t i = 2; i < all.size(); ++i) {
    const std::vector<std::string> f = fields(all[i]);
    std::map<std::string, std::string> row;
    for (size_t c = 0; c < names.size() && c < f.size(); ++c) row[names[c]] = f[c];
    rows[row["contig"] + ":" + row["position"] + row["alt_allele"]] = row;
  }
  return rows;
}

// A wiggle file as 1-based position to value, checking that every value
// follows a fixedStep line of its run.
inline std::map<std::string, std::map<int, std::string>> wiggle(const std::string& path) {
  std::map<std::string, std::map<int, std::string>> values;
  std::string contig;
  int next = -1;
  for (const std::string& l : lines(readFile(path))) {
    if (l.rfind("track ", 0) == 0) continue;
    std::smatch m;
    if (std::regex_match(l, m, std::regex("fixedStep chrom=(\\S+) start=(\\d+) step=1"))) {
      contig = m[1];
      next = std::stoi(m[2]);
      continue;
    }
    EXPECT_GE(next, 1) << "value before any fixedStep line in " << path;
    values[contig][next++] = l;
  }
  return values;
}

}  // namespace somatictest
