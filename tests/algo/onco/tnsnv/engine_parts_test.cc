// The read-level rules of the pileup somatic caller's engine and scoring:
// the adapter window, the near-indel marks, the read test, the overlap
// resolution of a pileup and the normal LOD's log sum.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "algo/onco/tnsnv/tnsnv_engine.h"
#include "readdata/reads/read.h"

namespace {

// A read with its own storage; CIGAR text with M, I, D, S, H.
struct FakeRead {
  Read read;
  std::string name, bases;
  std::vector<uint8_t> quals;
  std::vector<uint32_t> cigar;

  FakeRead(int pos, const std::string& cigarText, int baseQual = 30, const std::string& readName = "r") : name(readName) {
    int refLen = 0, readLen = 0;
    for (size_t i = 0; i < cigarText.size();) {
      size_t j = i;
      while (std::isdigit(static_cast<unsigned char>(cigarText[j]))) ++j;
      const uint32_t len = uint32_t(std::stoi(cigarText.substr(i, j - i)));
      const char op = cigarText[j];
      const uint32_t code = op == 'M' ? BAM_CMATCH : op == 'I' ? BAM_CINS : op == 'D' ? BAM_CDEL
                          : op == 'S' ? BAM_CSOFT_CLIP : BAM_CHARD_CLIP;
      if (op == 'M' || op == 'D') refLen += int(len);
      if (op == 'M' || op == 'I' || op == 'S') readLen += int(len);
      cigar.push_back(len << 4 | code);
      i = j + 1;
    }
    bases.assign(size_t(readLen), 'A');
    quals.assign(size_t(readLen), uint8_t(baseQual));
    read.name = name.c_str();
    read.bases = bases.data();
    read.quals = quals.data();
    read.length = readLen;
    read.mapq = 60;
    read.tid = 0;
    read.pos = pos;
    read.end = pos + refLen;
    read.cigar = cigar.data();
    read.cigarCount = int32_t(cigar.size());
  }
  FakeRead& pair(bool reverse, int matePos, int insert) {
    read.flag = uint16_t(0x1 | (reverse ? 0x10 : 0x20));
    read.matePos = matePos;
    read.insertSize = insert;
    return *this;
  }
};

TEST(TnsnvAdapterWindow, CutsOnlyShortFragmentsAtTheMatesEnd) {
  struct Case {
    const char* what;
    int pos;
    const char* cigar;
    bool reverse;
    int matePos, insert;
    uint32_t lo, hi;  // expected walk window
  };
  const Case cases[] = {
      {"forward, fragment 80", 1000, "100M", false, 1040, 80, 1000, 1080},
      {"forward, fragment 150", 1000, "100M", false, 1040, 150, 1000, 1100},
      {"forward, insert -100, |t| at the limit", 1000, "150M", false, 1400, -100, 1000, 1100},
      // The signed test took every negative size: this read was cut to 1150.
      {"forward, insert -150", 1000, "200M", false, 1400, -150, 1000, 1200},
      {"reverse, fragment -80, mate inside", 950, "100M", true, 1000, -80, 1000, 1050},
      // A long fragment seen from its right end: the signed test cut it to
      // start at its mate.
      {"reverse, insert -500, mate inside", 1000, "150M", true, 1040, -500, 1000, 1150},
      {"reverse, mate past its end", 1000, "100M", true, 1100, -80, 1000, 1100},
  };
  for (const Case& c : cases) {
    FakeRead r(c.pos, c.cigar);
    r.pair(c.reverse, c.matePos, c.insert);
    uint32_t lo = 0, hi = 1u << 30;
    tnsnvAdapterWindow(r.read, lo, hi);
    EXPECT_EQ(lo, c.lo) << c.what;
    EXPECT_EQ(hi, c.hi) << c.what;
  }
  // Unpaired and same-strand reads are never cut.
  FakeRead single(1000, "100M");
  single.read.insertSize = 50;
  uint32_t lo = 0, hi = 1u << 30;
  tnsnvAdapterWindow(single.read, lo, hi);
  EXPECT_EQ(hi, 1100u);
}

TEST(TnsnvNearIndelMarks, ReadOffsetsAroundEachIndel) {
  std::vector<uint8_t> marks;
  // A hard clip consumes no read base: the insertion after 20 matched
  // bases starts at read offset 20 and marks offsets 15..25.
  FakeRead clipped(1000, "5H20M1I20M");
  nearIndelMarks(clipped.read, clipped.read.length, marks);
  for (int i = 0; i < clipped.read.length; ++i) EXPECT_EQ(marks[size_t(i)], i >= 15 && i <= 25 ? 1 : 0) << i;
  // A deletion consumes no read base either: the insertion after it is at
  // offset 20 too; the deletion (at offset 10) marks 5..15 first.
  FakeRead both(1000, "10M3D10M1I10M");
  nearIndelMarks(both.read, both.read.length, marks);
  for (int i = 0; i < both.read.length; ++i) {
    const int want = i >= 5 && i <= 15 ? 2 : i >= 16 && i <= 25 ? 1 : 0;
    EXPECT_EQ(marks[size_t(i)], want) << i;
  }
  // Near the read's start the span is clipped to 0.
  FakeRead early(1000, "2M2D30M");
  nearIndelMarks(early.read, early.read.length, marks);
  for (int i = 0; i < early.read.length; ++i) EXPECT_EQ(marks[size_t(i)], i <= 7 ? 2 : 0) << i;
}

TEST(TnsnvReadTest, ClipShareAndMismatchQualities) {
  const std::string ref(400, 'A');
  // 30 soft-clipped of 100 CIGAR bases fails at 0.3; 29 passes.
  FakeRead clip30(100, "30S70M");
  EXPECT_FALSE(tnsnvReadPasses(clip30.read, 0.3f, 100, ref.data(), 0, 400));
  FakeRead clip29(100, "29S71M");
  EXPECT_TRUE(tnsnvReadPasses(clip29.read, 0.3f, 100, ref.data(), 0, 400));
  // Mismatches of quality sum exactly 100 pass, 101 fail.
  FakeRead mism(100, "50M", 20);
  for (int i = 0; i < 5; ++i) mism.bases[size_t(i * 3)] = 'C';
  EXPECT_TRUE(tnsnvReadPasses(mism.read, 0.3f, 100, ref.data(), 0, 400));
  mism.quals[0] = 21;
  EXPECT_FALSE(tnsnvReadPasses(mism.read, 0.3f, 100, ref.data(), 0, 400));
  // Only bases inside the reference buffer count.
  EXPECT_TRUE(tnsnvReadPasses(mism.read, 0.3f, 100, ref.data() + 101, 101, 299));
  FakeRead empty(100, "50M");
  empty.read.length = 0;
  EXPECT_FALSE(tnsnvReadPasses(empty.read, 0.3f, 100, ref.data(), 0, 400));
}

TEST(TnsnvOverlapResolution, OneElementPerReadName) {
  FakeRead a(0, "10M", 30, "a"), b(0, "10M", 30, "b");
  auto base = [](Read& r, int code, int qual) {
    PileupElement e;
    e.read = &r;
    e.flags = kPeBase;
    e.code = uint8_t(code);
    e.qual = uint8_t(qual);
    return e;
  };
  auto deletion = [](Read& r) {
    PileupElement e;
    e.read = &r;
    e.code = 0;
    e.qual = 60;
    return e;
  };
  auto kept = [](const std::vector<PileupElement>& p) {
    std::string s;
    for (const PileupElement& e : p) s += (e.flags & kPeKept) ? '1' : '0';
    return s;
  };
  struct Case {
    const char* what;
    std::vector<PileupElement> pileup;
    bool keepNonRef;
    const char* want;
  };
  const Case cases[] = {
      {"equal bases: the higher quality", {base(a.read, 1, 20), base(a.read, 1, 30)}, false, "01"},
      {"equal bases, tie: the first", {base(a.read, 1, 30), base(a.read, 1, 30)}, false, "10"},
      {"different bases, tumour: none", {base(a.read, 0, 30), base(a.read, 1, 30), base(b.read, 1, 30)}, false,
       "001"},
      {"different, keep non-reference (new one)", {base(a.read, 0, 30), base(a.read, 1, 20)}, true, "01"},
      {"different, keep non-reference (old one)", {base(a.read, 2, 20), base(a.read, 0, 30)}, true, "10"},
      {"deletion against reference base", {deletion(a.read), base(a.read, 0, 30)}, true, "10"},
      {"two deletions are equal", {deletion(a.read), deletion(a.read)}, false, "10"},
  };
  for (const Case& c : cases) {
    std::vector<PileupElement> p = c.pileup;
    resolveOverlaps(p, 0, c.keepNonRef);
    EXPECT_EQ(kept(p), c.want) << c.what;
  }
}

TEST(TnsnvNormalLod, SumsInBaseTen) {
  // Equal het and hom-alt likelihoods: log10(2 * 10^-1) = -0.69897, so the
  // LOD is 0.69897; a natural-log sum gives 0.30685 (0.39 too low).
  double N[10] = {};
  N[0] = 0;                                  // AA: reference A
  N[1] = -1;                                 // AC
  N[2] = -1;                                 // CC
  EXPECT_NEAR(normalLodOf(N, 0, 1, 2), 1 - std::log10(2.0), 1e-3);
  N[2] = -20;  // a far-off genotype adds nothing
  EXPECT_NEAR(normalLodOf(N, 0, 1, 2), 1.0, 1e-3);
}

}  // namespace
