#pragma once
// Small files for VarCal runs through the driver: a reference, block-gzip
// VCFs with tabix indexes (made with bgzip and tabix), and the run itself.

#include <string>
#include <vector>

#include "support/files.h"
#include "support/run.h"
#include "test_support.h"

namespace varcaltest {

const std::string kDriver = KORV_DRIVER_BIN;

// A sites-only VCF header of the contigs c1 and c2.
inline std::string vcfHeader(int c1 = 2000, int c2 = 500) {
  return "##fileformat=VCFv4.2\n##contig=<ID=c1,length=" + std::to_string(c1) + ">\n##contig=<ID=c2,length=" +
         std::to_string(c2) + ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
}
inline const std::string kHeader = vcfHeader();

// The reference of the contigs c1 and c2, with its .fai.
inline std::string writeReference(const TempDir& dir, int c1 = 2000, int c2 = 500) {
  std::string fa, fai;
  size_t offset = 0;
  for (auto [name, length] : {std::pair<const char*, int>{"c1", c1}, {"c2", c2}}) {
    std::string head = std::string(">") + name + "\n";
    offset += head.size();
    fai += std::string(name) + "\t" + std::to_string(length) + "\t" + std::to_string(offset) + "\t60\t61\n";
    fa += head;
    for (int i = 0; i < length; ++i) {
      fa += "ACGT"[(i * 7 + i / 3) % 4];
      if (i % 60 == 59 || i + 1 == length) fa += '\n';
    }
    offset = fa.size();
  }
  dir.write("ref.fa.fai", fai);
  return dir.write("ref.fa", fa);
}

// `name`.gz with its .tbi, from a header and tab-separated data lines.
inline std::string writeVcf(const TempDir& dir, const std::string& name, const std::string& body,
                            const std::string& header = kHeader) {
  const std::string path = dir.write(name, header + body);
  int rc = -1;
  test_support::runCommand("bgzip -f '" + path + "' && tabix -f -p vcf '" + path + ".gz'", &rc);
  if (rc != 0) return "";
  return path + ".gz";
}

inline ProgramResult runDriver(const std::vector<std::string>& args, const EnvChanges& env = {}) {
  return runProgram(kDriver, args, env);
}

// The last non-empty line of a text.
inline std::string lastLine(const std::string& text) {
  size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  size_t begin = text.rfind('\n', end);
  return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

}  // namespace varcaltest
