#include "readdata/stream/crc32.h"

#include <zlib.h>

#include <cstdlib>

#include "readdata/stream/crc_engine.h"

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

namespace {

unsigned long crcTables(unsigned long crc, const void* buf, int32_t len) {
  if (len < 32) return crc32(crc, static_cast<const Bytef*>(buf), static_cast<uInt>(len));
  return crc32_crcutil(static_cast<uint32_t>(crc), buf, static_cast<size_t>(len));
}

// The folding routine continues any running value; from 64 bytes on it
// beats the table engine by far.
template <uint32_t (*Fold)(uint32_t, const void*, size_t)>
unsigned long crcFolding(unsigned long crc, const void* buf, int32_t len) {
  if (crc == 0 || len >= 64) return Fold(static_cast<uint32_t>(crc), buf, static_cast<size_t>(len));
  return crcTables(crc, buf, len);
}

const SimdVariant<Crc32Kernel> kCrcKernels[] = {
    {"vpclmul512", [](const CpuFeatures& f) { return f.crc && f.avx512_clmul; },
     crcFolding<gzip_crc32_vpclmul_from>},
    {"pclmul", [](const CpuFeatures& f) { return f.crc; }, crcFolding<gzip_crc32_pclmul_from>},
    {"tables", nullptr, crcTables},
};

// Chosen before main, so pool threads never race on the first use.
[[maybe_unused]] const bool kCrcKernelChosen = (crc32Kernels(), true);

}  // namespace

SimdChoice<Crc32Kernel>& crc32Kernels() {
  static SimdChoice<Crc32Kernel> choice(kCrcKernels);
  return choice;
}

unsigned long fast_crc32(unsigned long crc, const void* buf, int32_t len) {
  if (!buf) return 0;
  if (len <= 0) return crc;
  return crc32Kernels().kernel()(crc, buf, len);
}
