// Combining headers: merging inputs, renaming repeated samples, grouping
// contig lines by assembly.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>

#include "readdata/reference/contig.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_header.h"

bool VCFHeader::merge(const VCFHeader& other, std::vector<int>& sampleMap) {
  sampleMap.clear();
  for (const std::string& s : other.samples) {
    sampleMap.push_back(int(samples.size()));
    samples.push_back(s);
  }
  for (const std::string& l : other.lines)
    if (std::find(lines.begin(), lines.end(), l) == lines.end()) lines.push_back(l);
  for (const auto& [type, list] : other.entries) {
    auto& mine = entries[type];
    for (const Entry& e : list) {
      if (std::any_of(mine.begin(), mine.end(), [&](const Entry& m) { return m.id == e.id; }))
        continue;
      if (type == "contig") return false;
      mine.push_back(e);
    }
  }
  return true;
}

bool VCFHeader::uniquifySamples() {
  // Candidates are checked against every original name and every name
  // already generated, so no new name can collide with one met later.
  std::set<std::string> taken(samples.begin(), samples.end());
  std::unordered_map<std::string, size_t> seen;
  bool repeated = false;
  for (std::string& name : samples) {
    const size_t c = seen[name]++;
    if (c == 0) continue;
    repeated = true;
    for (size_t k = c;; ++k) {
      std::string candidate = name + ":" + std::to_string(k);
      if (taken.insert(candidate).second) {
        name = std::move(candidate);
        break;
      }
    }
  }
  return repeated;
}

std::map<std::string, std::vector<Contig>> VCFHeader::getContigs() const {
  std::map<std::string, std::vector<Contig>> groups;
  auto t = entries.find("contig");
  if (t == entries.end()) return groups;
  // The assembly carries over to later lines that do not name one.
  std::string assembly;
  for (const Entry& e : t->second) {
    Contig c{e.id.c_str(), 0, uint32_t(-1)};
    for (const std::string& a : e.attrs) {
      if (a.compare(0, 7, "length=") == 0)
        c.length = uint32_t(std::strtoul(a.c_str() + 7, nullptr, 10));
      else if (a.compare(0, 9, "assembly=") == 0)
        assembly = a.substr(9);
    }
    groups[assembly].push_back(c);
  }
  return groups;
}

bool isVcfFile(const char* path) {
  std::unique_ptr<IOHandle> in(openIOHandle(path, "r"));
  if (!in) return false;
  char head[12];
  return in->read(head, sizeof head) == long(sizeof head) &&
         std::memcmp(head, "##fileformat", sizeof head) == 0;
}
