// The fast deflate engine: every stream must inflate back exactly through
// zlib, whatever the input and however little output room each call gets.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/stream/fast_deflate.h"
#include "readdata/stream/stream_cpu.h"
#include "readdata/stream/stream_test_util.h"

using namespace stream_test;

namespace {

std::string inflateRaw(const std::string& z, size_t expect) {
  std::string out(expect + 1024, '\0');
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int r = inflate(&zs, Z_FINISH);
  EXPECT_EQ(r, Z_STREAM_END) << (zs.msg ? zs.msg : "");
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the end of the stream";
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Encodes data giving at most `room` output bytes and `in_piece` input bytes
// per call (0: all at once).
std::string encode(const std::string& data, uint32_t room = 0, size_t in_piece = 0) {
  auto s = std::make_unique<LZ_Stream2>();
  lz_stream_reset(s.get());
  std::string out(fastLzBound(static_cast<uint32_t>(data.size())) + 64, '\0');
  size_t fed = 0, produced = 0;
  int calls = 0;
  while (s->stage != 3 || s->tmp_out_start != s->tmp_out_end) {
    if (s->avail_in == 0 && fed < data.size()) {
      size_t n = in_piece ? std::min(in_piece, data.size() - fed) : data.size() - fed;
      s->next_in = reinterpret_cast<const uint8_t*>(data.data()) + fed;
      s->avail_in = static_cast<uint32_t>(n);
      fed += n;
    }
    s->end_of_stream = fed == data.size();
    uint32_t give = room ? 1 + calls % room : static_cast<uint32_t>(out.size() - produced);
    if (give > out.size() - produced) give = static_cast<uint32_t>(out.size() - produced);
    s->next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
    s->avail_out = give;
    fast_lz(s.get());
    produced = s->total_out;
    if (++calls > 50000000) {
      ADD_FAILURE() << "no progress";
      break;
    }
  }
  EXPECT_EQ(s->total_in, data.size());
  out.resize(produced);
  return out;
}

TEST(FastDeflate, EmptyInputIsAValidStream) {
  std::string z = encode("");
  // The 868-bit block header, the 13-bit end-of-block code, zero padding.
  EXPECT_EQ(fastLzHeaderBits(), 868u);
  EXPECT_EQ(z.size(), 111u);
  EXPECT_EQ(inflateRaw(z, 0), "");
}

TEST(FastDeflate, InflatesBackForEveryKindAndSize) {
  struct Case {
    const char* kind;
    std::string data;
  };
  std::vector<Case> cases = {
      {"random block", randomBytes(65280, 1)},
      {"text block", textLines(65280, 2)},
      {"bam-like block", bamLike(65280, 3)},
      {"one byte", "x"},
      {"two bytes", "xy"},
      {"run of 300", std::string(300, 'a')},
      {"long run", std::string(100000, 'q')},
      {"copy step edge", textLines(8192, 4)},
      {"past copy step", textLines(8193, 5)},
      {"past history slide", bamLike(16656 + 300, 6)},
      {"many slides", textLines(400000, 7)},
      {"random large", randomBytes(200000, 8)},
  };
  for (const auto& c : cases) {
    std::string z = encode(c.data);
    EXPECT_LE(z.size(), fastLzBound(static_cast<uint32_t>(c.data.size()))) << c.kind;
    EXPECT_EQ(inflateRaw(z, c.data.size()), c.data) << c.kind;
  }
  // Ordinary text shrinks a lot; random data grows by roughly a third.
  EXPECT_LT(encode(textLines(65280, 2)).size(), 65280u / 2);
  EXPECT_GT(encode(randomBytes(65280, 1)).size(), 65536u);
}

TEST(FastDeflate, TinyOutputRoomAndInputPiecesGiveTheSameStream) {
  for (const std::string& data : {randomBytes(20000, 21), textLines(30000, 22), bamLike(30000, 23)}) {
    std::string whole = encode(data);
    for (uint32_t room : {1u, 3u, 7u}) {
      std::string z = encode(data, room);
      EXPECT_EQ(z, whole) << "room " << room;
    }
    // Input in pieces: a different but equally valid stream.
    std::string pieces = encode(data, 5, 1000);
    EXPECT_EQ(inflateRaw(pieces, data.size()), data);
  }
}

TEST(FastDeflate, GenericAndProcessorHashGiveIdenticalOutput) {
  if (!lzStageKernels().pin("sse4.2")) GTEST_SKIP() << "processor lacks the fast path";
  struct Unpin {
    ~Unpin() { lzStageKernels().unpin(); }
  } unpin;
  for (const std::string& data : {bamLike(65280, 31), textLines(100000, 32)}) {
    ASSERT_TRUE(lzStageKernels().pin("sse4.2"));
    std::string fast = encode(data);
    ASSERT_TRUE(lzStageKernels().pin("generic"));
    EXPECT_EQ(encode(data), fast);
  }
}

TEST(FastDeflate, WindowReachesExactly8191Bytes) {
  // A 200-byte random chunk repeated d bytes later, with random filler.
  auto sized = [](size_t d) {
    std::string chunk = randomBytes(200, 41);
    std::string data = chunk + randomBytes(d - 200, 42) + chunk;
    std::string z = encode(data);
    EXPECT_EQ(inflateRaw(z, data.size()), data);
    return z.size();
  };
  size_t near = sized(8191), far = sized(8192);
  // 200 literals cost well over 100 bytes; one match a few bytes.
  EXPECT_GT(far, near + 100);
}

}  // namespace
