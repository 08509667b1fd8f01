// BAM header and record decoding. The input is the uncompressed BAM stream
// (magic, header, records); the target wraps it in BGZF blocks, reads the
// header, skips it again, then reads every record, walks each one as the
// engine does and turns it into the engine's Read: bases, indel qualities,
// alignment offsets inside windows, CIGAR blocks, clipped-quality counts.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_support.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/reads/read.h"
#include "record_walk.h"

namespace {

void walkRead(const BamRecord& rec) {
  BAMRead read(rec, nullptr, true, 0);
  if (read.length > 0) {
    const char* bases = read.getBases();
    const char *ins = read.getInsQuals(), *del = read.getDelQuals();
    int last = read.length - 1;
    fuzz::sink = fuzz::sink + static_cast<uint8_t>(bases[last]) + static_cast<uint8_t>(ins[last]) +
                 static_cast<uint8_t>(del[last]);
  }
  std::string cigar;
  read.getCigarString(cigar);
  int front = 0, back = 0;
  read.countClippedQuals(front, back, 20);
  fuzz::sink = fuzz::sink + cigar.size() + static_cast<uint64_t>(front + back);
  if (read.pos < 0 || read.end < read.pos) return;
  // Without bases (SEQ "*") the CIGAR still counts query positions; the
  // bounds below hold for reads that carry their bases.
  const bool checkBounds = read.length > 0;
  int64_t mid = (int64_t{read.pos} + read.end) / 2;
  const std::pair<int64_t, int64_t> windows[] = {{read.pos, read.end},
                                                 {int64_t{read.pos} - 10, int64_t{read.pos} + 1},
                                                 {mid, mid + 1},
                                                 {int64_t{read.end} - 1, int64_t{read.end} + 10}};
  for (auto [ws, we] : windows) {
    ws = std::max<int64_t>(ws, 0);
    we = std::min<int64_t>(we, INT32_MAX);
    int soff = 0, eoff = 0;
    if (read.getAlignment(static_cast<int32_t>(ws), static_cast<int32_t>(we), soff, eoff)) {
      if (checkBounds && (soff < 0 || eoff > read.length || soff > eoff))
        __builtin_trap();  // offsets outside the read
    }
    ReadBlockIter it;
    read.initBlocks(it, static_cast<uint32_t>(ws), static_cast<uint32_t>(we), 1 | 2 | 4 | 16);
    for (int k = 0; k < 70000 && read.nextBlock(it); ++k) {
      if (checkBounds && (it.readBegin < 0 || it.readEnd > read.length))
        __builtin_trap();  // a block outside the read
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path =
      fuzz::writeBgzfFile("in.bam", std::string_view(reinterpret_cast<const char*>(data), size));
  BAMImpl bam(path);
  BamRecord* rec = nullptr;
  fuzz::expectReject([&] {
    bam.open("r");
    bam.readHeader();
    bam.skipHeader();
    const BamHeader* h = bam.header;
    for (int i = 0; i < 4096 && bam.readRecord(&rec) > 0; ++i) {
      if (bam_record_validate(&bam, rec) != 1) __builtin_trap();  // the reader let a bad record through
      fuzz::walkRecord(*rec, h->targetNames, h->targetCount);
      walkRead(*rec);
      fuzz::sink = fuzz::sink + static_cast<uint64_t>(bam.tell());
    }
  });
  bam_record_destroy(rec);
  fuzz::sink = fuzz::sink + bam_file_is_bam(path);
  return 0;
}
