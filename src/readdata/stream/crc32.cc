#include "readdata/stream/crc32.h"

#include <zlib.h>

#include <cstdlib>

#include "readdata/stream/crc_engine.h"
#include "readdata/stream/stream_cpu.h"

namespace {

crcutil_interface::CRC* makeGzipEngine() {
  auto* engine = crcutil_create_engine(0xEDB88320, 0, 32, true, 0, 0, 4, crcutil_sse42_available(), nullptr);
  // Released at exit so leak checkers see a clean process.
  static struct Release {
    crcutil_interface::CRC* e;
    ~Release() {
      if (e) e->destroy();
    }
  } release{engine};
  return engine;
}

crcutil_interface::CRC* gzipEngine() {
  static crcutil_interface::CRC* engine = makeGzipEngine();
  return engine;
}

// Made before main so that no pool thread pays for the tables.
[[maybe_unused]] const bool kEngineReady = gzipEngine() != nullptr;

}  // namespace

uint32_t crc32_crcutil(uint32_t crc, const void* buf, size_t len) {
  uint64_t lo = crc, hi = 0;
  gzipEngine()->compute(buf, len, &lo, &hi);
  return static_cast<uint32_t>(lo);
}

unsigned long fast_crc32(unsigned long crc, const void* buf, int32_t len) {
  if (!buf) return 0;
  if (len <= 0) return crc;
  if (streamCpuFlags().crc_fold) {
    if (crc == 0) return gzip_crc32_pclmul(buf, len);
    // The folding routine continues any running value; here it beats the
    // table engine by far.
    if (len >= 64) return gzip_crc32_pclmul_from(static_cast<uint32_t>(crc), buf, static_cast<size_t>(len));
  }
  if (len < 32) return crc32(crc, static_cast<const Bytef*>(buf), static_cast<uInt>(len));
  return crc32_crcutil(static_cast<uint32_t>(crc), buf, static_cast<size_t>(len));
}
