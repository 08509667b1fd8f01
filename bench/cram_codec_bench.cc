// CRAM codec kernels: rANS order 0 and 1 encode and decode on quality-like
// and base-like buffers (1 MiB each, MB/s), and Huffman, BETA and EXTERNAL
// decode of 10^6 values (values/s). The third rANS buffer holds real
// qualities: the first MiB of the file KORV_BENCH_QUALS names (quality
// values as a quality block holds them, one byte each, no offset), or the
// quality-like buffer when it is unset or unreadable.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/rans.h"

namespace {

constexpr size_t kBufferBytes = 1 << 20;
constexpr int kValues = 1000000;

// Qualities of 150-base reads: a plateau with noise that sags at the 3' end;
// bases: A, C, G, T with a rare N.
const std::vector<uint8_t>& buffer(int kind) {
  static std::vector<uint8_t> bufs[3];
  std::vector<uint8_t>& b = bufs[kind];
  if (kind == 2 && b.empty()) {
    const char* path = std::getenv("KORV_BENCH_QUALS");
    if (FILE* f = path ? std::fopen(path, "rb") : nullptr) {
      b.resize(kBufferBytes);
      b.resize(std::fread(b.data(), 1, b.size(), f));
      std::fclose(f);
    }
    if (b.empty()) b = buffer(0);
  }
  if (b.empty()) {
    std::mt19937 rng(11);
    b.resize(kBufferBytes);
    for (size_t i = 0; i < b.size(); ++i) {
      if (kind == 0) {
        int q = 37 - static_cast<int>(rng() % 6) - (i % 150 > 120 ? static_cast<int>(rng() % 15) : 0);
        b[i] = static_cast<uint8_t>(33 + q);
      } else {
        b[i] = rng() % 1000 == 0 ? 'N' : "ACGT"[rng() % 4];
      }
    }
  }
  return b;
}

void ransEncode(benchmark::State& state) {
  const auto& in = buffer(static_cast<int>(state.range(0)));
  int order = static_cast<int>(state.range(1));
  uint32_t n = 0;
  for (auto _ : state) {
    uint8_t* out = rans_compress_order(in.data(), static_cast<uint32_t>(in.size()), &n, order);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(in.size()) / n;
}

void ransDecode(benchmark::State& state) {
  const auto& in = buffer(static_cast<int>(state.range(0)));
  uint32_t clen = 0, n = 0;
  uint8_t* c = rans_compress_order(in.data(), static_cast<uint32_t>(in.size()), &clen, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    uint8_t* out = rans_uncompress_any(c, clen, &n);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  std::free(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// Args: buffer (0 quality-like, 1 bases, 2 real qualities), order.
BENCHMARK(ransEncode)->ArgNames({"bases", "order"})->ArgsProduct({{0, 1, 2}, {0, 1}});
BENCHMARK(ransDecode)->ArgNames({"bases", "order"})->ArgsProduct({{0, 1, 2}, {0, 1}});

// Integer values like mapping qualities or read-length deltas: a skewed
// spread over 0..59.
std::vector<int32_t> values() {
  std::mt19937 rng(3);
  std::geometric_distribution<int> g(0.15);
  std::vector<int32_t> v(kValues);
  for (int32_t& x : v) x = std::min(g(rng), 59);
  return v;
}

// Encodes the values with the codec made for them into blk; returns the
// decoder made from the stored descriptor.
cram_codec* roundTrip(int id, const std::vector<int32_t>& v, cram_blk* blk, cram_slice_rec* slice) {
  cram_stats* st = cram_stats_new();
  for (int32_t x : v) cram_stats_add(st, x);
  cram_stats_encoding(nullptr, st);
  int contentId = 1;
  cram_codec* enc = cram_codec_new_encoder(id, st, E_INT, id == E_EXTERNAL ? &contentId : nullptr, kCramVersion30);
  enc->out = blk;
  if (id == E_EXTERNAL) {
    for (int32_t x : v) enc->encode(nullptr, enc, &x, 1);
  } else {
    enc->encode(nullptr, enc, v.data(), static_cast<int>(v.size()));
  }
  cram_blk* desc = cram_blk_new(COMPRESSION_HEADER, 0);
  enc->store(enc, desc, nullptr, kCramVersion30);
  int32_t pid, plen;
  int a = cram_itf8_decode(desc->data, desc->data + desc->byte, &pid);
  int b = cram_itf8_decode(desc->data + a, desc->data + desc->byte, &plen);
  cram_codec* dec = cram_codec_new_decoder(pid, desc->data + a + b, plen, E_INT, kCramVersion30);
  blk->uncomp_size = static_cast<int32_t>(blk->byte + 1);
  if (slice) {
    blk->content_type = EXTERNAL;
    blk->content_id = contentId;
    slice->blocks.push_back(blk);
    slice->indexBlocks();
  }
  cram_blk_free(desc);
  enc->free(enc);
  cram_stats_free(st);
  return dec;
}

void decodeValues(benchmark::State& state) {
  int id = static_cast<int>(state.range(0));
  std::vector<int32_t> v = values();
  cram_blk* blk = cram_blk_new(CORE, 0);
  cram_slice_rec slice;
  cram_codec* dec = roundTrip(id, v, blk, id == E_EXTERNAL ? &slice : nullptr);
  std::vector<int32_t> out(v.size());
  for (auto _ : state) {
    blk->byte = 0;
    blk->bit = 7;
    blk->read_pos = 0;
    int n = kValues;
    if (dec->decode(&slice, dec, blk, out.data(), &n) != 0 || out != v) state.SkipWithError("decode differs");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kValues);
  dec->free(dec);
  if (id != E_EXTERNAL) cram_blk_free(blk);
}

// Codec ids: HUFFMAN 3, BETA 6, EXTERNAL 1.
BENCHMARK(decodeValues)->ArgName("codec")->Arg(E_HUFFMAN)->Arg(E_BETA)->Arg(E_EXTERNAL)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
