// BAM header and record decoding. The input is the uncompressed BAM stream
// (magic, header, records); the target wraps it in BGZF blocks, reads the
// header, skips it again, then reads every record and walks each one as the
// engine does.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "readdata/bam/bam_impl.h"
#include "record_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz::writeBgzfFile("in.bam", std::string_view(reinterpret_cast<const char*>(data), size));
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
      fuzz::sink = fuzz::sink + static_cast<uint64_t>(bam.tell());
    }
  });
  bam_record_destroy(rec);
  fuzz::sink = fuzz::sink + bam_file_is_bam(path);
  return 0;
}
