// Kernels of the byte streams on one 65280-byte BGZF payload: CRC-32 paths,
// block inflate and deflate through zlib and through the library the streams
// use, and the fast deflate engine.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "base/cpu_features.h"
#include "readdata/stream/bgzf_format.h"
#include "readdata/stream/crc32.h"
#include "readdata/stream/fast_deflate.h"
#include "readdata/stream/stream_cpu.h"

namespace {

// Alignment-record-like payload: packed fields, names, 4-bit bases, qualities.
std::string payload() {
  // The fixed seed gives the same bytes on every run, so timings and the ratio counter compare
  // across runs.
  std::mt19937 rng(5);
  std::string s;
  uint32_t pos = 100000;
  // The last record usually overshoots kBgzfMaxPayload; the resize after the loop cuts it
  // mid-record, so the length is exact whatever the name lengths were.
  while (s.size() < static_cast<size_t>(kBgzfMaxPayload)) {
    // Positions rise by 0 to 49 from record to record, so most bytes of these 32 repeat at a short
    // distance and give the compressors matches to find.
    uint32_t f[8] = {0, pos, 0x4a000000u | static_cast<uint32_t>(rng() % 60), 0x00630001u, 100, 0, pos + 200, 350};
    pos += static_cast<uint32_t>(rng() % 50);
    s.append(reinterpret_cast<const char*>(f), sizeof f);
    s += "HWI-ST" + std::to_string(rng() % 1000) + ":8:1101:" + std::to_string(rng() % 20000);
    s += '\0';
    // Each nibble has exactly one bit set: draws of 2 and 0 give 0x40 | 0x01 = 0x41. A byte
    // therefore takes only 16 of 256 values, which entropy coding can exploit even where no match
    // exists.
    for (int i = 0; i < 50; ++i) s += static_cast<char>((1 << (rng() % 4)) << 4 | (1 << (rng() % 4)));
    for (int i = 0; i < 100; ++i) s += static_cast<char>(30 + rng() % 12);
  }
  s.resize(kBgzfMaxPayload);
  return s;
}

// Built on the first call and kept for the life of the program, so the pointer from bytes() stays
// valid and every kernel reads the same buffer.
const std::string& data() {
  static const std::string d = payload();
  return d;
}
const uint8_t* bytes() { return reinterpret_cast<const uint8_t*>(data().data()); }

void BM_Crc32Zlib(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(crc32(0, bytes(), kBgzfMaxPayload));
  st.SetBytesProcessed(st.iterations() * kBgzfMaxPayload);
}
BENCHMARK(BM_Crc32Zlib);

void BM_Crc32Fold(benchmark::State& st) {
  // The fold kernel needs the carry-less multiply instruction; without it the benchmark is
  // reported as skipped instead of executing an unsupported opcode.
  if (!cpu_crc_flag()) {
    st.SkipWithError("no carry-less multiply");
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(gzip_crc32_pclmul(bytes(), kBgzfMaxPayload));
  st.SetBytesProcessed(st.iterations() * kBgzfMaxPayload);
}
BENCHMARK(BM_Crc32Fold);

void BM_Crc32TableEngine(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(crc32_crcutil(0, bytes(), kBgzfMaxPayload));
  st.SetBytesProcessed(st.iterations() * kBgzfMaxPayload);
}
BENCHMARK(BM_Crc32TableEngine);

// Negative window bits select a raw deflate stream with no zlib header or trailer, so the
// inflaters must be set up for raw data too. The 70000-byte buffer leaves room above the payload
// for incompressible input, which lets a single Z_FINISH call complete the stream.
std::vector<uint8_t> zlibRawDeflate(int level) {
  std::vector<uint8_t> out(70000);
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = const_cast<Bytef*>(bytes());
  zs.avail_in = kBgzfMaxPayload;
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void BM_DeflateZlib(benchmark::State& st) {
  int level = static_cast<int>(st.range(0));
  std::vector<uint8_t> out(70000);
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  for (auto _ : st) {
    zs.next_in = const_cast<Bytef*>(bytes());
    zs.avail_in = kBgzfMaxPayload;
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // Rewinds the finished stream but keeps its allocations and level, so set-up stays out of the
    // loop. Without it the next deflate call would compress nothing.
    deflateReset(&zs);
  }
  deflateEnd(&zs);
  st.SetBytesProcessed(st.iterations() * kBgzfMaxPayload);
}
BENCHMARK(BM_DeflateZlib)->Arg(1)->Arg(6);

void BM_DeflateLibdeflate(benchmark::State& st) {
  auto* c = libdeflate_alloc_compressor(static_cast<int>(st.range(0)));
  std::vector<uint8_t> out(70000);
  for (auto _ : st)
    benchmark::DoNotOptimize(libdeflate_deflate_compress(c, bytes(), kBgzfMaxPayload, out.data(), out.size()));
  libdeflate_free_compressor(c);
  st.SetBytesProcessed(st.iterations() * kBgzfMaxPayload);
}
BENCHMARK(BM_DeflateLibdeflate)->Arg(1)->Arg(6);

void BM_FastLz(benchmark::State& st) {
  std::vector<uint8_t> out(fastLzBound(kBgzfMaxPayload) + 16);
  static LZ_Stream2 s;
  for (auto _ : st) {
    // The reset comes before the fields are filled in, since the same stream object serves every
    // iteration.
    lz_stream_reset(&s);
    s.next_in = bytes();
    s.avail_in = kBgzfMaxPayload;
    s.end_of_stream = 1;
    s.next_out = out.data();
    s.avail_out = static_cast<uint32_t>(out.size());
    fast_lz(&s);
  }
  // Compressed size over payload size, so smaller is better: 16320 bytes from 65280 would show as
  // 0.25.
  st.counters["ratio"] = static_cast<double>(s.total_out) / kBgzfMaxPayload;
  st.SetBytesProcessed(st.iterations() * kBgzfMaxPayload);
}
BENCHMARK(BM_FastLz);

void BM_InflateZlib(benchmark::State& st) {
  // Both inflate benchmarks decode this same level 6 zlib stream, so they differ only in the
  // decoder.
  std::vector<uint8_t> z = zlibRawDeflate(6), out(65536);
  z_stream zs{};
  inflateInit2(&zs, -15);
  for (auto _ : st) {
    zs.next_in = z.data();
    zs.avail_in = static_cast<uInt>(z.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    inflate(&zs, Z_FINISH);
    inflateReset(&zs);
  }
  inflateEnd(&zs);
  // Counts bytes produced, not compressed bytes read, which puts inflate rates on the same scale
  // as the deflate ones.
  st.SetBytesProcessed(st.iterations() * kBgzfMaxPayload);
}
BENCHMARK(BM_InflateZlib);

void BM_InflateLibdeflate(benchmark::State& st) {
  std::vector<uint8_t> z = zlibRawDeflate(6), out(65536);
  auto* d = libdeflate_alloc_decompressor();
  // Receives the decoded size. The output buffer is larger than the payload, and with a null
  // pointer here libdeflate would report the shorter output as an error.
  size_t n = 0;
  for (auto _ : st)
    benchmark::DoNotOptimize(libdeflate_deflate_decompress(d, z.data(), z.size(), out.data(), out.size(), &n));
  libdeflate_free_decompressor(d);
  st.SetBytesProcessed(st.iterations() * kBgzfMaxPayload);
}
BENCHMARK(BM_InflateLibdeflate);

}  // namespace

BENCHMARK_MAIN();
