// SAM text: the header (also headers met again mid-stream) and every record
// line, each decoded record walked as the engine walks BAM records.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "readdata/bam/sam_handle.h"
#include "record_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz::writeFile("in.sam", data, size);
  SAMHandle sam(path);
  BamRecord* rec = nullptr;
  fuzz::expectReject([&] {
    sam.open("r");
    sam.readHeader();
    for (int i = 0; i < 4096; ++i) {
      int r = sam.readRecord(&rec);
      if (r == -1) break;
      if (r != 1) continue;
      const BamHeader* h = sam.header();
      int32_t n = h ? h->targetCount : 0;
      if (const char* why = bam_record_check(*rec, h ? n : -1)) {
        fuzz::sink = fuzz::sink + std::strlen(why);
        __builtin_trap();  // the parser built a record that a BAM reader would refuse
      }
      fuzz::walkRecord(*rec, h ? h->targetNames : nullptr, n);
    }
  });
  bam_record_destroy(rec);
  return 0;
}
