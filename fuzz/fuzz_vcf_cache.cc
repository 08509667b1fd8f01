// VCFCache over a small indexed file. The input is one kind byte (even:
// plain text with a .idx index; odd: block gzip with a .tbi index), the
// VCF text, the separator line, the index bytes (a .tbi uncompressed; the
// target compresses it) and optionally another separator and windows. The
// data and the index are both damaged, so the index may name offsets
// anywhere in the data, as a stale index does.

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "readdata/reference/contig.h"
#include "readdata/reference/region.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// The .idx header records the data file's size and the loader refuses a
// mismatch; keep it in step with the data so that damaged data still
// reaches the cache. Layout: magic, type, version, file name (NUL-ended),
// then the 8-byte size.
void setIdxFileSize(std::string& idx, uint64_t size) {
  if (idx.size() < 12) return;
  size_t nul = idx.find('\0', 12);
  if (nul == std::string::npos || idx.size() < nul + 9) return;
  for (int i = 0; i < 8; ++i) idx[nul + 1 + i] = static_cast<char>(size >> (8 * i));
}

void readWindows(VCFCache& cache, const std::vector<uint32_t>& windows) {
  std::vector<const VCFLine*> lines;
  for (size_t i = 0; i + 1 < windows.size(); i += 2) {
    uint32_t start = windows[i], end = windows[i + 1];
    if (end < start) std::swap(start, end);
    cache.advance(start, end);
    lines.clear();
    uint32_t mid = start + (end - start) / 2;
    cache.fetch(start, end, lines);
    cache.fetch(mid, end, lines);
    for (const VCFLine* l : lines) {
      if (l->pos >= end || l->end <= start) __builtin_trap();  // outside the window asked for
      fuzz::sink = fuzz::sink + std::strlen(l->text) + std::strlen(l->column(7));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool bgzf = data[0] & 1;
  auto parts = fuzz::split(data + 1, size - 1, fuzz::kFileSeparator, 3);
  std::string path;
  if (bgzf) {
    path = fuzz::writeBgzfFile("c.vcf.gz", parts[0]);
    fuzz::writeBgzfFile("c.vcf.gz.tbi", parts[1]);
  } else {
    path = fuzz::writeFile("c.vcf", parts[0]);
    std::string idx(parts[1]);
    setIdxFileSize(idx, parts[0].size());
    fuzz::writeFile("c.vcf.idx", idx);
  }
  fuzz::ParamReader params(reinterpret_cast<const uint8_t*>(parts[2].data()), parts[2].size());
  std::vector<uint32_t> windows;
  while (!params.empty() && windows.size() < 16) windows.push_back(params.u32() & 0x3fffffff);
  if (windows.empty()) windows = {0, 1000, 900, 5000, 100000, 200000, 0, 1u << 29};

  fuzz::expectReject([&] {
    VCFCache cache(path.c_str());
    const std::vector<Contig>& contigs = cache.getContigs();
    std::vector<Contig> reference = {{"chr1", 0, 100000}, {"chr2", 0, 50000}, {"1", 0, 248956422}};
    std::map<std::string, int> ids = {{"chr1", 0}, {"chr2", 1}, {"1", 2}};
    for (bool strict : {false, true}) {
      std::string faults;
      fuzz::sink = fuzz::sink + cache.checkContigs(reference, ids, strict, faults) + faults.size();
    }
    VCFHeader header;
    cache.getHeader(header);
    std::vector<char> first;
    VCFHeader header2;
    if (const VCFLine* l = cache.getFirstRecord(header2, first)) fuzz::sink = fuzz::sink + l->pos;

    std::vector<std::string> names;
    for (size_t i = 0; i < contigs.size() && i < 8; ++i) names.emplace_back(contigs[i].name);
    for (const std::string& name : names) {
      cache.setContig(name.c_str());
      readWindows(cache, windows);
    }
    if (!names.empty()) {
      VCFCache copy(cache);
      copy.setCacheBlockSize(20000);
      copy.setContig(names.back().c_str());
      readWindows(copy, windows);
    }
  });
  return 0;
}
