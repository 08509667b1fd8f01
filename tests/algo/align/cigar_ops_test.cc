#include "algo/align/cigar_ops.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// "10M5D10M" -> elements, without merging, so inputs may hold neighbours of
// one code.
Cigar parse(const std::string& text) {
  Cigar c;
  int32_t n = 0;
  for (char ch : text) {
    if (ch >= '0' && ch <= '9') {
      n = n * 10 + (ch - '0');
      continue;
    }
    uint32_t code = static_cast<uint32_t>(std::string(kBamCigarLetters).find(ch));
    c.push_back(makeCigarElement(n, code));
    n = 0;
  }
  return c;
}

TEST(CigarOpsTest, TrimCigarTable) {
  struct Case {
    const char* in;
    int32_t first, last;
    const char* want;
  };
  const Case cases[] = {
      {"10M5D10M", 0, 9, "10M5D"},   {"10M5D10M", 10, 19, "5D10M"}, {"10M5D10M", 5, 14, "5M5D5M"},
      {"10M5D10M", 11, 19, "9M"},    {"20M", 10, 9, ""},            {"3M2I5M", 4, 6, "1I2M"},
      {"5M0D5M", 0, 9, "10M"},       {"", 0, 5, ""},                {"2S8M2D", 0, 9, "2S8M2D"},
      {"4M2D2D4M", 0, 3, "4M4D"},    {"4M3N4M", 0, 2, "3M"},        {"3=2X1I", 1, 5, "2=2X1I"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " [" + std::to_string(c.first) + "," + std::to_string(c.last) + "]");
    Cigar cig = parse(c.in);
    trimCigar(cig, c.first, c.last);
    EXPECT_EQ(cig.toString(), c.want);
  }
}

TEST(CigarOpsTest, TrimCigarRejectsSkipAndClipsInside) {
  for (const char* in : {"4M2N4M", "2H8M", "4M1P4M", "4M1B4M"}) {
    SCOPED_TRACE(in);
    Cigar cig = parse(in);
    try {
      trimCigar(cig, 0, 20);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unsupported cigar operator in trimCigar");
    }
    EXPECT_EQ(cig.toString(), in);
  }
}

TEST(CigarOpsTest, LeftAlignIndelTable) {
  struct Case {
    const char* cigar;
    const char* ref;
    const char* read;
    const char* want;
  };
  const Case cases[] = {
      {"4M2D", "AAGTGT", "AAGT", "2M2D2M"},        // the deleted GT repeats the two bases before it
      {"4M1I", "AAAA", "AAAAA", "1I4M"},           // homopolymer: to the start
      {"4M1D", "ACGTA", "ACGT", "4M1D"},           // nothing repeats
      {"3M2I", "CAC", "CACAC", "2I3M"},            // dinucleotide repeat
      {"2M2D", "ACAC", "AC", "2D2M"},              // whole M shifts: indel first
      {"4M2D1M", "AAGTGTA", "AAGTA", "4M2D1M"},    // three elements: unchanged
      {"2I4M", "AAAA", "AAAAAA", "2I4M"},          // indel first: unchanged
      {"0M1I", "", "A", "0M1I"},                   // no M base to move over
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    Cigar cig = parse(c.cigar);
    leftAlignIndel(cig, c.ref, c.read);
    EXPECT_EQ(cig.toString(), c.want);
  }
}

TEST(CigarOpsTest, LeftAlignCigarSequentiallyTable) {
  struct Case {
    const char* cigar;
    const char* ref;
    const char* read;
    int32_t refIndex, readIndex;
    const char* want;
  };
  const Case cases[] = {
      {"4M2D2M", "AAGTGTCC", "AAGTCC", 0, 0, "2M2D4M"},
      // each indel moves within the M before it, not past it
      {"4M1D3M1I2M", "CAAAAGGGTT", "CAAAGGGGTT", 0, 0, "1M1D3M1I5M"},
      {"3S4M1D4M", "AAAAAAAAA", "CCCAAAAAAAA", 0, 0, "3S4M1D4M"},  // pending has three elements
      {"2M1I1D3M", "ACCGTA", "ACCGTA", 0, 0, "1M1I1M1D3M"},         // an indel right after an indel stays
      {"3M1D2M", "GGAAAACC", "GGAAACC", 2, 2, "1D5M"},              // bases from the given indexes
      {"3M5D2M", "AAAAA", "AAAAA", 0, 0, "3M5D2M"},                 // stretch past the bases: left alone
      {"", "A", "A", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    Cigar in = parse(c.cigar), out = parse("9M");
    const int32_t refLen = static_cast<int32_t>(std::string(c.ref).size());
    const int32_t readLen = static_cast<int32_t>(std::string(c.read).size());
    EXPECT_TRUE(leftAlignCigarSequentially(in, c.ref, refLen, c.read, readLen, c.refIndex, c.readIndex, out));
    EXPECT_EQ(out.toString(), c.want);
    // In place gives the same.
    EXPECT_TRUE(leftAlignCigarSequentially(in, c.ref, refLen, c.read, readLen, c.refIndex, c.readIndex, in));
    EXPECT_EQ(in.toString(), c.want);
  }
}

TEST(CigarOpsTest, LeftAlignmentFailureKeepsTheOriginalAndWarns) {
  // Two M elements whose merged length does not fit the 28-bit field: the
  // result's reference span differs from the input's.
  const int32_t big = (1 << 27) - 10;
  Cigar in;
  in.push_back(makeCigarElement(big, BAM_CMATCH));
  in.push_back(makeCigarElement(big, BAM_CMATCH));
  const Cigar original = in;
  Cigar out = parse("1M");
  std::string err = stderrOf([&] { EXPECT_FALSE(leftAlignCigarSequentially(in, "", 0, "", 0, 0, 0, out)); });
  EXPECT_EQ(out, original);
  EXPECT_NE(err.find("leftAlignCigarSequentially failed for " + original.toString() + " "), std::string::npos)
      << err;
  // Same object as input and output: still the original.
  stderrOf([&] { EXPECT_FALSE(leftAlignCigarSequentially(in, "", 0, "", 0, 0, 0, in)); });
  EXPECT_EQ(in, original);
}

TEST(CigarOpsTest, ProjectCigarTable) {
  struct Case {
    const char* read;
    const char* hap;
    int32_t readStart;
    const char* want;
    int32_t offset;
  };
  const Case cases[] = {
      {"10M", "5M2I8M", 0, "5M2I3M", 0},
      {"10M", "5M2I8M", 6, "1I9M", 5},        // starts inside the insertion
      {"10M", "5M3D10M", 3, "2M3D8M", 3},
      {"10M", "5M3D10M", 5, "10M", 8},
      {"2D8M", "10M", 0, "8M", 2},            // a leading deletion moves the start
      {"4M", "10M", 12, "4M", 12},            // beyond the haplotype: copied
      {"5M", "3M2D3M", 4, "5M", 6},           // beyond the deletion
      {"", "10M", 2, "", 2},
      {"2S6M", "4M2I4M", 0, "2S4M2I", 0},     // soft clips stay where they were
      {"3M2D3M", "4M1I4M", 0, "3M1D3M", 0},   // read deletion over an inserted base vanishes
      {"3M2I3M", "10M", 1, "3M2I3M", 1},
      {"6M", "3M2D3M", 0, "3M2D3M", 0},       // haplotype deletion copied whole
      {"2M1N4M", "10M", 0, "6M", 0},          // N in the read is dropped
      {"4M", "2M1H2M", 0, "4M", 0},           // H in the haplotype is skipped
      {"8M", "2S6M", 0, "2I6M", 0},            // read over a haplotype soft clip: insertion
      {"6M3S", "5M", 0, "6M3S", 0},           // haplotype used up: the rest appended
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.read) + " on " + c.hap + " @" + std::to_string(c.readStart));
    Cigar out;
    EXPECT_EQ(projectCigar(parse(c.read), parse(c.hap), out, c.readStart), c.offset);
    EXPECT_EQ(out.toString(), c.want);
  }
}

}  // namespace
