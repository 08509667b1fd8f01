#pragma once
// Fixtures for the VCF reading tests: dense generated VCF text, plain files
// indexed in place by our indexer and block-gzip files indexed by tabix.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/vcf/vcf_indexed_copy.h"
#include "test_support.h"

namespace vcfread_test {

struct Rec {
  std::string contig;
  uint32_t pos;  // 1-based POS
  std::string id;
  std::string ref;
  uint32_t end;  // exclusive 0-based end
  std::string line;
};

inline std::string shellOut(const std::string& cmd, int* status = nullptr) {
  return test_support::runCommand(cmd, status);
}

using test_support::readFile;

inline std::string header(const std::vector<std::pair<std::string, int>>& contigs) {
  std::string h = "##fileformat=VCFv4.2\n";
  for (auto& [name, len] : contigs) h += "##contig=<ID=" + name + ",length=" + std::to_string(len) + ">\n";
  h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  return h;
}

inline Rec makeRec(const std::string& contig, uint32_t pos, const std::string& id, int refLen, int infoEnd = 0) {
  Rec r{contig, pos, id, std::string(refLen, 'A'), 0, ""};
  r.ref[0] = 'C';
  std::string info = infoEnd ? "SVEND=1;END=" + std::to_string(infoEnd) : "DP=3";
  r.end = infoEnd ? infoEnd : pos - 1 + refLen;
  r.line = contig + "\t" + std::to_string(pos) + "\t" + id + "\t" + r.ref + "\tG\t50\tPASS\t" + info;
  return r;
}

// Records every few bases over three contigs, with long deletions that span
// many windows and a sparse stretch on chr1.
inline std::vector<Rec> denseRecords() {
  std::vector<Rec> recs;
  int n = 0;
  auto add = [&](const std::string& c, uint32_t pos, int refLen, int infoEnd = 0) {
    recs.push_back(makeRec(c, pos, "r" + std::to_string(n++), refLen, infoEnd));
  };
  for (uint32_t pos = 1; pos < 60000; pos += 7 + (pos % 5)) {
    if (pos > 30000 && pos < 45000) continue;  // gap: windows without lines
    add("chr1", pos, pos % 97 == 0 ? 3000 : 1 + pos % 3);
    if (pos % 211 == 0) add("chr1", pos, 1, pos + 5000);  // reference block via END
  }
  for (uint32_t pos = 5; pos < 20000; pos += 13) add("chr2", pos, 1);
  for (uint32_t pos = 100; pos < 3000; pos += 50) add("chr3", pos, 2);
  return recs;
}

inline std::string text(const std::vector<Rec>& recs) {
  std::string t = header({{"chr1", 60000}, {"chr2", 20000}, {"chr3", 3000}, {"chr4", 100}});
  for (const Rec& r : recs) t += r.line + "\n";
  return t;
}

// Writes `content` as name (plain, indexed in place with ".idx") or, for a
// name ending in ".gz", block-gzip compressed and indexed by tabix.
inline std::string indexedVcf(const TempDir& dir, const std::string& name, const std::string& content) {
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
    std::string plain = dir.write(name.substr(0, name.size() - 3), content);
    std::string gz = dir.path(name);
    shellOut("bgzip -c '" + plain + "' > '" + gz + "' && tabix -f -p vcf '" + gz + "'");
    return gz;
  }
  std::string p = dir.write(name, content);
  copyAndIndexVcf(p.c_str(), nullptr, nullptr);
  return p;
}

}  // namespace vcfread_test
