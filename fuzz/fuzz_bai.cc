// .bai loading and queries. The input is the index file, optionally
// followed by the separator line and query parameters. The index is loaded
// beside a fixed, sound BAM file, queried directly and then used by the
// region cursor, which seeks to whatever offsets the index names.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/bam/bam_index.h"
#include "record_walk.h"

#ifndef KORV_FUZZ_DATA_DIR
#error "KORV_FUZZ_DATA_DIR must name the folder of fixed fuzz inputs"
#endif

namespace {

std::string fixedBam() {
  static std::string path = [] {
    std::string src = std::string(KORV_FUZZ_DATA_DIR) + "/small.bam";
    FILE* f = std::fopen(src.c_str(), "rb");
    if (!f) {
      std::perror(src.c_str());
      std::abort();
    }
    std::string bytes;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
    return fuzz::writeFile("in.bam", bytes);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bamPath = fixedBam();
  auto parts = fuzz::split(data, size, fuzz::kFileSeparator, 2);
  fuzz::writeFile("in.bam.bai", parts[0]);
  fuzz::ParamReader params(reinterpret_cast<const uint8_t*>(parts[1].data()), parts[1].size());

  auto index = std::make_unique<BamIndex>(bamPath, "0");
  bool loaded = false;
  fuzz::expectReject([&] { loaded = index->load(bamPath) == 0; });
  if (!loaded) return 0;

  fuzz::sink = fuzz::sink + index->getIndexedReadCount();
  for (int variant : {0, 1})
    fuzz::sink = fuzz::sink + static_cast<uint64_t>(index->getNoCoorOffset(variant).first);
  std::vector<BamChunk> chunks;
  for (int32_t tid = -1; tid <= index->contigCount && tid < 64; ++tid) {
    chunks.clear();
    index->query(tid, 0, 1 << 29, chunks);
    index->query(tid, 16383, 16385, chunks);
    fuzz::sink = fuzz::sink + chunks.size();
  }
  std::vector<int32_t> regions;  // (tid, beg, end) triples
  for (int i = 0; i < 8 && !params.empty(); ++i) {
    int32_t tid = static_cast<int32_t>(params.u32() % 4) - 1;
    int32_t beg = static_cast<int32_t>(params.u32() & 0x3fffffff);
    int32_t end = static_cast<int32_t>(params.u32() & 0x3fffffff);
    chunks.clear();
    index->query(tid, beg, end, chunks);
    regions.insert(regions.end(), {tid, beg, end});
  }
  if (regions.empty()) regions = {0, 0, 100000, 1, 0, 50000, 0, 100, 200, -1, 0, 0};

  // The cursor over the sound file, driven by the damaged index.
  BAMImpl bam(bamPath);
  BamRecord* rec = nullptr;
  fuzz::expectReject([&] {
    bam.open("r");
    bam.readHeader();
    bam.setIndex(index.release());
    BAMImpl::FetchState cursor(&bam);
    for (size_t i = 0; i + 2 < regions.size(); i += 3) {
      cursor.seek(regions[i], regions[i + 1], regions[i + 2], regions[i + 1]);
      for (int k = 0; k < 1000 && cursor.record; ++k) {
        fuzz::walkRecord(*cursor.record, bam.header->targetNames, bam.header->targetCount);
        cursor.advance();
      }
    }
    if (bam.seekNoCoor() >= 0) {
      for (int k = 0; k < 1000 && bam.readRecord(&rec) > 0; ++k) {
      }
    }
  });
  bam_record_destroy(rec);
  return 0;
}
