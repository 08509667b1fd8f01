// Writes "<data>.idx" for a plain VCF file, as the engine's writers do, so
// that the .idx seeds come from this system's own writer. The kind (bin
// lists or interval trees) follows VCF_INDEX_TYPE as for the writers.
//   make_seed_idx DATA.vcf

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/featidx/linear_index.h"
#include "readdata/vcf/vcf_line.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seed_idx DATA.vcf\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  IndexOptions options;
  options.format = "vcf";
  LinearIndex index(options);
  std::map<std::string, GenomeIndex::ContigIndex*> open;
  std::vector<std::string> order;
  std::string line;
  int64_t offset = 0;
  GenomeIndex::ContigIndex* current = nullptr;
  while (std::getline(in, line)) {
    int64_t next = offset + static_cast<int64_t>(line.size()) + 1;
    if (!line.empty() && line[0] != '#') {
      std::vector<char> text(line.begin(), line.end());
      text.push_back('\0');
      VCFLine v;
      if (v.parse(text.data()) == 0) {
        std::string contig = v.text;
        if (!current || current->name != contig) {
          if (current) current->finish();
          current = index.newContigIndex(contig.c_str());
          current->setStartOffset(offset);
          open[contig] = current;
          order.push_back(contig);
        }
        current->add(v.pos, v.end, next);
      }
    }
    offset = next;
  }
  if (current) current->finish();
  for (const std::string& c : order) index.addContigIndex(open[c]);
  return index.save(argv[1]) ? 0 : 1;
}
