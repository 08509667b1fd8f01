// Bytes of what the CRAM writer builds: the preservation and tag maps of a
// compression header, the side blocks of tags, the slice header's record
// counter by version, and landmarks that follow slice headers when a
// container is renumbered.

#include "readdata/cram/cram_encode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/sam_header.h"
#include "readdata/cram/cram_test_support.h"

namespace {

using cram_test::bareFd;
using cram_test::FdPtr;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

std::string itf8(int32_t v) {
  uint8_t b[5];
  return std::string(reinterpret_cast<char*>(b), static_cast<size_t>(cram_itf8_encode(b, v)));
}

// The data of a serialized raw block (its header skipped, a CRC left on).
std::string blockBody(const std::string& block) {
  const auto* p = reinterpret_cast<const uint8_t*>(block.data());
  const uint8_t* end = p + block.size();
  p += 2;
  int32_t v = 0;
  for (int i = 0; i < 3; ++i) p += cram_itf8_decode(p, end, &v);
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(v));
}

// Unmapped records (no reference needed) with the given tag bytes.
class Records {
 public:
  explicit Records(const std::vector<std::string>& tags) : recs_(tags.size()) {
    for (size_t i = 0; i < tags.size(); ++i) {
      BamRecord& r = recs_[i];
      const std::string name = "r" + std::to_string(i);
      EXPECT_EQ(cram_construct_bam_record(&r, static_cast<int>(tags[i].size()), name.c_str(),
                                          static_cast<int>(name.size()), 4, -1, 0, 0, 0, 0, nullptr, -1, 0, 0, 4,
                                          "ACGT", "IIII"),
                0);
      std::memcpy(r.data + r.dataLength, tags[i].data(), tags[i].size());
      r.dataLength += static_cast<int32_t>(tags[i].size());
      ptrs_.push_back(&r);
    }
  }
  ~Records() {
    for (BamRecord& r : recs_) std::free(r.data);
  }
  const std::vector<BamRecord*>& get() const { return ptrs_; }

 private:
  std::vector<BamRecord> recs_;
  std::vector<BamRecord*> ptrs_;
};

cram_enc_container encode(int version, bool embedRef, const std::vector<std::string>& tags) {
  FdPtr fd = bareFd(version);
  const std::string text = "@HD\tVN:1.6\tSO:coordinate\n@RG\tID:g\tSM:s\n";
  fd->header = sam_header_parse(text.data(), text.size());
  fd->embed_ref = embedRef;
  Records recs(tags);
  cram_enc_container c;
  std::string why;
  EXPECT_EQ(cram_encode_records(fd.get(), recs.get(), static_cast<int>(tags.size()), &c, &why), 0) << why;
  return c;
}

TEST(CramEncodeHeader, PreservationKeysInOrderAndAnEmptyTagMap) {
  const std::string td = bytes({'T', 'D', 1, 0});  // one empty tag list
  const std::string rest = bytes({'S', 'M', 0x1b, 0x1b, 0x1b, 0x1b, 0x1b, 'R', 'N', 1, 'A', 'P', 1});
  struct Case {
    int version;
    bool embedRef;
    std::string map;
  };
  for (const Case& c : {Case{kCramVersion30, false, bytes({18, 4}) + td + rest},
                        Case{kCramVersion21, false, bytes({18, 4}) + td + rest},
                        Case{kCramVersion30, true, bytes({21, 5}) + td + bytes({'R', 'R', 0}) + rest}}) {
    SCOPED_TRACE(std::to_string(c.version) + (c.embedRef ? " embed_ref" : ""));
    const std::string body = blockBody(encode(c.version, c.embedRef, {""}).comp_hdr);
    EXPECT_EQ(body.substr(0, c.map.size()), c.map);
    // No tags: the tag map holds its count only.
    EXPECT_EQ(body.substr(body.size() - 2), bytes({1, 0}));
  }
}

TEST(CramEncodeHeader, FixedTagDescriptorsAndSideBlocks) {
  // XA:A q, Xs:s 5, Xi:i 7, XB:B c [1], FZ:B S [2], OQ:Z II, XZ:Z ab, XH:H 0A
  const std::string tags = bytes({'X', 'A', 'A', 'q', 'X', 's', 's', 5, 0, 'X', 'i', 'i', 7, 0, 0, 0}) +
                           bytes({'X', 'B', 'B', 'c', 1, 0, 0, 0, 1, 'F', 'Z', 'B', 'S', 1, 0, 0, 0, 2, 0}) +
                           bytes({'O', 'Q', 'Z', 'I', 'I', 0, 'X', 'Z', 'Z', 'a', 'b', 0, 'X', 'H', 'H', '0', 'A', 0});
  const cram_enc_container c = encode(kCramVersion30, false, {tags});
  const std::string body = blockBody(c.comp_hdr);
  auto key = [](char a, char b, char type) { return itf8(a << 16 | b << 8 | type); };
  const std::string len1 = bytes({4, 9, 3, 4, 1, 1, 1, 0, 1, 1, 1});
  const std::string len2 = bytes({4, 9, 3, 4, 1, 2, 1, 0, 1, 1, 1});
  const std::string len4 = bytes({4, 9, 3, 4, 1, 4, 1, 0, 1, 1, 1});
  for (const std::string& entry : {key('X', 'A', 'A') + len1, key('X', 's', 's') + len2, key('X', 'i', 'i') + len4,
                                   key('X', 'B', 'B') + bytes({4, 6, 1, 1, 1, 1, 1, 1}),
                                   key('F', 'Z', 'B') + bytes({4, 6, 1, 1, 6, 1, 1, 6}),
                                   key('O', 'Q', 'Z') + bytes({5, 2, 9, 2}), key('X', 'Z', 'Z') + bytes({5, 2, 9, 9}),
                                   key('X', 'H', 'H') + bytes({5, 2, 9, 9})})
    EXPECT_NE(body.find(entry), std::string::npos) << testing::PrintToString(entry);
  // The tag map counts its eight keys; the values lie in their blocks:
  // general types in 1, OQ in 2, FZ in 6, other strings in 9.
  EXPECT_NE(body.find(bytes({8}) + key('X', 'A', 'A')), std::string::npos);
  std::vector<int32_t> ids = c.slices.at(0).content_ids;
  for (int32_t id : {1, 2, 6, 9}) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
}

// A string value ends at its NUL wherever that lies (the first 16 bytes
// are searched without the library call, the rest with it): values about
// that length reach their side block whole, and one without its NUL at
// the record's end is refused.
TEST(CramEncodeHeader, StringValuesOfAnyLengthAndUnterminatedOnes) {
  for (size_t n : {0, 1, 15, 16, 17, 40}) {
    SCOPED_TRACE(n);
    std::string value;
    for (size_t i = 0; i < n; ++i) value += static_cast<char>('a' + i % 26);
    for (bool terminated : {true, false}) {
      FdPtr fd = bareFd(kCramVersion30);
      fd->level = 0;  // raw blocks: the value can be found in the slice
      const std::string text = "@HD\tVN:1.6\tSO:coordinate\n";
      fd->header = sam_header_parse(text.data(), text.size());
      Records recs({"XZZ" + value + (terminated ? std::string(1, '\0') : std::string())});
      cram_enc_container c;
      std::string why;
      const int rc = cram_encode_records(fd.get(), recs.get(), 1, &c, &why);
      if (terminated) {
        ASSERT_EQ(rc, 0) << why;
        EXPECT_NE(c.slices.at(0).data.find(value + std::string(1, '\0') + "\t"), std::string::npos);
      } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(why, "read r0, tag XZ: unterminated string");
      }
    }
  }
}

TEST(CramEncodeSlices, RecordCounterFormByVersion) {
  cram_enc_slice s;
  s.ref_id = 0;
  s.start = 1;
  s.span = 100;
  s.num_records = 3;
  s.num_blocks = 1;
  s.record_counter = int64_t{1} << 28;
  const std::string tail = bytes({1, 0, 0xff, 0xff, 0xff, 0xff, 0x0f}) + std::string(16, '\0');
  const std::string v21 = cram_enc_slice_header(s, kCramVersion21);
  const std::string v30 = cram_enc_slice_header(s, kCramVersion30);
  EXPECT_EQ(blockBody(v21), bytes({0, 1, 100, 3, 0xf1, 0, 0, 0, 0}) + tail);  // ITF8
  EXPECT_EQ(blockBody(v30), bytes({0, 1, 100, 3, 0xf0, 0x10, 0, 0, 0}) + tail);  // LTF8
  EXPECT_EQ(v30.size(), v21.size() + 4);  // the CRC
}

// Container header fields: length, the landmarks.
std::pair<int32_t, std::vector<int32_t>> landmarks(const std::string& h, int version) {
  const auto* p = reinterpret_cast<const uint8_t*>(h.data());
  const uint8_t* end = p + h.size();
  int32_t length;
  std::memcpy(&length, p, 4);
  p += 4;
  int32_t v = 0;
  int64_t w = 0;
  for (int i = 0; i < 4; ++i) p += cram_itf8_decode(p, end, &v);
  p += version >= kCramVersion30 ? cram_ltf8_decode(p, end, &w) : cram_itf8_decode(p, end, &v);
  p += cram_ltf8_decode(p, end, &w);
  p += cram_itf8_decode(p, end, &v);
  p += cram_itf8_decode(p, end, &v);
  std::vector<int32_t> marks(static_cast<size_t>(v));
  for (int32_t& m : marks) p += cram_itf8_decode(p, end, &m);
  return {length, marks};
}

TEST(CramEncodeSlices, RenumberingMovesLaterLandmarksByTheGrowthOfEarlierHeaders) {
  for (int version : {kCramVersion21, kCramVersion30}) {
    SCOPED_TRACE(version);
    cram_enc_container c;
    c.ref_id = 0;
    c.comp_hdr = std::string(40, 'h');
    c.slices.resize(2);
    c.slices[0].data_size = 100;
    c.slices[1].data_size = 50;
    auto render = [&](int64_t counter) {
      c.record_counter = counter;
      std::vector<std::string> sh;
      for (cram_enc_slice& s : c.slices) {
        s.record_counter = counter;
        counter += 3;
        sh.push_back(cram_enc_slice_header(s, version));
      }
      return std::make_pair(sh, landmarks(cram_enc_container_header(c, sh, version), version));
    };
    auto [small, before] = render(0);
    auto [large, after] = render(int64_t{1} << 28);
    const int32_t growth0 = static_cast<int32_t>(large[0].size() - small[0].size());
    const int32_t growth1 = static_cast<int32_t>(large[1].size() - small[1].size());
    EXPECT_EQ(growth0, 4);
    EXPECT_EQ(before.second, (std::vector<int32_t>{40, 40 + static_cast<int32_t>(small[0].size()) + 100}));
    EXPECT_EQ(after.second[0], 40);
    EXPECT_EQ(after.second[1], before.second[1] + growth0);
    EXPECT_EQ(after.first, before.first + growth0 + growth1);
  }
}

}  // namespace
