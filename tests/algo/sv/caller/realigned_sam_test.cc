#include "algo/sv/caller/realigned_sam.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

const char kHeader[] =
    "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:100000\n@SQ\tSN:chrUn_gl000220\tLN:100000\n";

// The reference the mapper was given: the contigs of kHeader.
const std::vector<Contig> kReference = {{"chr1", 0, 100000}, {"chr2", 0, 100000}, {"chrUn_gl000220", 0, 100000}};

// One SAM record with the fields the reader looks at; the rest plausible.
std::string rec(const std::string& qname, int flag, const std::string& rname, int pos, int mapq = 60) {
  return qname + "\t" + std::to_string(flag) + "\t" + rname + "\t" + std::to_string(pos) + "\t" +
         std::to_string(mapq) + "\t4M\t*\t0\t0\tACGT\tIIII\n";
}

JunctionCandidate candidate(const std::string& contig, int32_t pos, int32_t pos2) {
  JunctionCandidate k;
  k.contig = contig;
  k.pos = pos;
  k.pos2 = pos2;
  return k;
}

// The reader's inputs: two unpaired records on chr1 (at 1000 and 5000), one
// on "chrUn_gl000220" (at 300), and empty candidate vectors.
struct Realign {
  TempDir dir;
  std::vector<PointMu> chr1{PointMu{}, PointMu{}};
  std::vector<PointMu> un{PointMu{}};
  UnpairedEvidenceMap unpaired;
  MappedHitMap hits;
  std::vector<JunctionCandidate> is, id, ds, dd;
  RealignDepths depths;
  std::string err;

  Realign() {
    chr1[0].pos = 1000;
    chr1[1].pos = 5000;
    un[0].pos = 300;
    unpaired["chr1"] = {&chr1[0], &chr1[1]};
    unpaired["chrUn_gl000220"] = {&un[0]};
    hits["chr1"].resize(2);
    hits["chrUn_gl000220"].resize(1);
  }
  int run(const std::string& body, int32_t maxSv = 100000) { return runWhole(kHeader + body, maxSv); }
  // A file with a header of its own.
  int runWhole(const std::string& text, int32_t maxSv = 100000) {
    std::string sam = dir.write("m.sam", text);
    int rc = 0;
    err = stderrOf([&] { rc = readRealignedSam(sam, kReference, unpaired, depths, hits, is, id, ds, dd, maxSv); });
    return rc;
  }
};

TEST(ReadRealignedSam, FileShapesAndRefusals) {
  struct Case {
    const char* name;
    std::string body;
    int rc;
    std::string message;  // expected on stderr ("" : nothing)
  };
  const std::vector<Case> cases = {
      {"header only", "", 0, ""},
      {"empty body line", "\n" + rec("RS_chr1_0", 0, "chr1", 990), -1, "Wrong line from: "},
      {"unmapped record with a malformed name", "junk\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n", 0, ""},
      {"ten fields", "RS_chr1_0\t0\tchr1\t990\t60\t4M\t*\t0\t0\tACGT\n", -1, "Wrong line from: "},
      {"POS not a number", "RS_chr1_0\t0\tchr1\tx9\t60\t4M\t*\t0\t0\tACGT\tIIII\n", -1, "Wrong line from: "},
      {"MAPQ not a number", "RS_chr1_0\t0\tchr1\t9\t*\t4M\t*\t0\t0\tACGT\tIIII\n", -1, "Wrong line from: "},
      {"name without two parts", rec("RS0", 0, "chr1", 990), -1, "Wrong Qname: RS0"},
      {"number not decimal", rec("RS_chr1_1x", 0, "chr1", 990), -1, "Wrong Qname: RS chr1 1x"},
      {"unknown prefix", rec("ZZ_chr1_0", 0, "chr1", 990), -1, "Unrecognized SV prefix: ZZ"},
      {"RS number past its vector", rec("RS_chr1_2", 0, "chr1", 990), -1, "Read number out of range: RS_chr1_2"},
      {"RS number past 32 bits", rec("RS_chr1_4294967296", 0, "chr1", 990), -1, "Wrong Qname:"},
      {"RS contig never sent", rec("RS_chr9_0", 0, "chr1", 990), -1, "Read number out of range: "},
      {"DS number past an empty vector", rec("DS_chr1_0", 0, "chr1", 990), -1, "Read number out of range: "},
      {"IS number past an empty vector", rec("IS_chr1_7", 0, "chr1", 990), -1, "Read number out of range: "},
      {"DD number past an empty vector", rec("DD_L_0", 16, "chr2", 990), -1, "Read number out of range: "},
      {"ID number past an empty vector", rec("ID_R_3", 0, "chr1", 990), -1, "Read number out of range: "},
      {"two-sided half neither L nor R", rec("DD_X_0", 0, "chr1", 990), -1, "Wrong Qname:"},
      {"fusion prefixes skipped", rec("FS_chr1_0", 0, "chr1", 990) + rec("FD_L_0", 0, "chr1", 990), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Realign r;
    EXPECT_EQ(r.run(c.body), c.rc);
    if (c.message.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    for (const auto& [contig, hs] : r.hits)
      for (const MappedHit& h : hs) EXPECT_EQ(h.pos, kNoHitPos) << contig;
  }
  Realign r;
  EXPECT_EQ(r.run("RS_chr1_0\t0\tchr1\t990\n"), -1);
  EXPECT_EQ(r.err, "Wrong line from: " + r.dir.path("m.sam") + ": RS_chr1_0 0 chr1 990\n");
  EXPECT_EQ(readRealignedSam(r.dir.path("none.sam"), kReference, r.unpaired, r.depths, r.hits, r.is, r.id, r.ds, r.dd, 100),
            -1);
}

// A SAM file that does not fit the reference the mapper was given is
// refused: its breakpoints would be moved to places that do not exist.
TEST(ReadRealignedSam, OutputMustFitTheReference) {
  const std::string sq1 = "@SQ\tSN:chr1\tLN:100000\n", sq2 = "@SQ\tSN:chr2\tLN:100000\n",
                    sqUn = "@SQ\tSN:chrUn_gl000220\tLN:100000\n";
  const std::string good = rec("RS_chr1_0", 0, "chr1", 990);
  auto withSeq = [](const std::string& cigar, const std::string& seq, const std::string& qual) {
    return "RS_chr1_0\t0\tchr1\t990\t60\t" + cigar + "\t*\t0\t0\t" + seq + "\t" + qual + "\n";
  };
  struct Case {
    const char* name;
    std::string text;  // the whole file
    std::string message;  // "" : accepted
  };
  const std::vector<Case> cases = {
      {"no @SQ lines at all", good, ""},
      {"@SQ lines in another order", sqUn + sq2 + sq1 + good, ""},
      {"CIGAR and QUAL absent", withSeq("*", "ACGT", "*"), ""},
      {"clips and deletions", withSeq("1S2M3D1I", "ACGT", "IIII"), ""},
      {"SEQ absent, CIGAR kept", withSeq("80M", "*", "*"), ""},
      {"last base of a contig", rec("RS_chr1_0", 0, "chr1", 100000), ""},
      {"unmapped record placed nowhere", kHeader + std::string("RS_chr1_0\t4\t*\t0\t0\t*\t*\t0\t0\tAC\tII\n"), ""},
      {"@SQ of a foreign contig", kHeader + std::string("@SQ\tSN:chrZ\tLN:500\n") + good,
       "@SQ line of a contig the reference lacks: @SQ SN:chrZ LN:500"},
      {"another genome's lengths", "@SQ\tSN:chr1\tLN:90000\n" + sq2 + sqUn + good,
       "@SQ line with another length than the reference's: "},
      {"a reference contig missing", sq1 + sq2 + good, "Reference contig without an @SQ line: chrUn_gl000220"},
      {"@SQ without LN", "@SQ\tSN:chr1\n" + sq2 + sqUn + good, "@SQ line without SN and LN: "},
      {"@SQ repeated", kHeader + sq1 + good, "@SQ line repeated: "},
      {"header after a record", kHeader + good + sq1, "Wrong line from: "},
      {"header only, one contig missing", sq1 + sq2, "Reference contig without an @SQ line: "},
      {"record on a foreign contig", kHeader + rec("RS_chr1_0", 0, "chrZ", 990), "Contig not in the reference: RS_chr1_0 0 chrZ"},
      {"unmapped record on a foreign contig", kHeader + rec("RS_chr1_0", 4, "chrZ", 990), "Contig not in the reference: "},
      {"mapped record without a contig", kHeader + rec("RS_chr1_0", 0, "*", 990), "Mapped record without a contig: "},
      {"POS past the contig's end", kHeader + rec("RS_chr1_0", 0, "chr1", 99999999), "Position past the end of its contig: "},
      {"POS one past the end", kHeader + rec("RS_chr1_0", 0, "chr1", 100001), "Position past the end of its contig: "},
      {"mapped at POS 0", kHeader + rec("RS_chr1_0", 0, "chr1", 0), "Position past the end of its contig: "},
      {"CIGAR shorter than SEQ", kHeader + withSeq("3M", "ACGT", "IIII"), "CIGAR length differs from SEQ: "},
      {"CIGAR longer than SEQ", kHeader + withSeq("4M1I", "ACGT", "IIII"), "CIGAR length differs from SEQ: "},
      {"CIGAR not a CIGAR", kHeader + withSeq("4Q", "ACGT", "IIII"), "Malformed CIGAR: "},
      {"CIGAR without a length", kHeader + withSeq("M", "ACGT", "IIII"), "Malformed CIGAR: "},
      {"CIGAR cut after a length", kHeader + withSeq("4M2", "ACGT", "IIII"), "Malformed CIGAR: "},
      {"QUAL shorter than SEQ", kHeader + withSeq("4M", "ACGT", "III"), "QUAL length differs from SEQ: "},
      {"QUAL without SEQ", kHeader + withSeq("4M", "*", "IIII"), "QUAL length differs from SEQ: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Realign r;
    EXPECT_EQ(r.runWhole(c.text), c.message.empty() ? 0 : -1) << r.err;
    if (c.message.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(ReadRealignedSam, SingleBreakpointHits) {
  Realign r;
  ASSERT_EQ(r.run(
                // Record 0 (at 1000): another contig first, then its own contig
                // far away wins; a nearer own hit replaces it; an equally near
                // later one does not.
                rec("RS_chr1_0", 0, "chr2", 1000) + rec("RS_chr1_0", 16, "chr1", 90000) +
                rec("RS_chr1_0", 2048, "chr1", 1200) + rec("RS_chr1_0", 0, "chr1", 800) +
                rec("RS_chr2_0", 4, "*", 0) +
                // Record 1: only another contig; later ones elsewhere do not replace it.
                rec("RS_chr1_1", 0, "chr2", 70) + rec("RS_chr1_1", 0, "chr2", 5000) +
                // A contig named with "_" keeps its hit; mapping quality 0
                // marks it as not unique.
                rec("RS_chrUn_gl000220_0", 16, "chrUn_gl000220", 350, 0)),
            0)
      << r.err;
  EXPECT_EQ(r.hits["chr1"][0].rname, "chr1");
  EXPECT_EQ(r.hits["chr1"][0].pos, 1200);
  EXPECT_FALSE(r.hits["chr1"][0].reverse);
  EXPECT_EQ(r.hits["chr1"][1].rname, "chr2");
  EXPECT_EQ(r.hits["chr1"][1].pos, 70);
  EXPECT_EQ(r.hits["chrUn_gl000220"][0].rname, "chrUn_gl000220");
  EXPECT_EQ(r.hits["chrUn_gl000220"][0].pos, 350);
  EXPECT_TRUE(r.hits["chrUn_gl000220"][0].reverse);
  EXPECT_TRUE(r.hits["chr1"][1].unique);
  EXPECT_FALSE(r.hits["chrUn_gl000220"][0].unique);
}

TEST(ReadRealignedSam, OneSidedCandidates) {
  Realign r;
  r.ds = {candidate("chr1", 1000, 3000), candidate("chrUn_gl000220", 100, 900), candidate("chr1", 1000, 1400)};
  // IS: junction 10; orientation -1 looks left of pos2 (5000), 1 right of it.
  JunctionCandidate left = candidate("chr1", 4000, 5000);
  left.junction = 10;
  left.orientation = -1;
  JunctionCandidate right = candidate("chr1", 6000, 5000);
  right.junction = 10;
  right.orientation = 1;
  r.is = {left, right, right};
  ASSERT_EQ(r.run(rec("DS_chr1_0", 16, "chr1", 1500) +  // reverse strand: not taken
                  rec("DS_chr1_0", 0, "chr2", 1500) +   // another contig: not taken
                  rec("DS_chr1_0", 0, "chr1", 2500) +   // nearer than 3000: taken
                  rec("DS_chr1_0", 0, "chr1", 2600) +   // farther than the new 2500: not taken
                  rec("DS_chrUn_gl000220_1", 0, "chrUn_gl000220", 500) +
                  rec("DS_chr1_2", 0, "chr1", 600) +  // exactly the current distance 400: strict
                  // IS 0: w = (P - 5000) * -1; P = 4700 gives w 300 < 10 + 4000 - 5000? no.
                  rec("IS_chr1_0", 0, "chr1", 4690) +
                  // IS 1: P = 5210, w = 210 < 10 + 6000 - 5000 = 1010: moves.
                  rec("IS_chr1_1", 0, "chr1", 5200) +
                  // IS 2: P = 4990 lies on the wrong side (w < 0); P = 5510 is
                  // beyond the largest size 500.
                  rec("IS_chr1_2", 0, "chr1", 4980) + rec("IS_chr1_2", 0, "chr1", 5500),
                  500),
            0)
      << r.err;
  EXPECT_EQ(r.ds[0].pos2, 2500);
  EXPECT_EQ(r.ds[1].pos2, 500);
  EXPECT_EQ(r.ds[2].pos2, 1400);
  EXPECT_EQ(r.is[0].pos, 4000);
  EXPECT_EQ(r.is[1].pos, 5210);
  EXPECT_EQ(r.is[2].pos, 6000);
}

TEST(ReadRealignedSam, InversionSingleByDepthRatio) {
  Realign r;
  r.depths.twoSamples = true;
  // Tumour/normal ratio 0.5 around 5210, 2 elsewhere.
  r.depths.means = [](uint32_t a, uint32_t b, const std::string&) {
    const uint32_t mid = (a + b) / 2;
    return std::vector<float>{10.0f, mid == 5210 ? 5.0f : 20.0f};
  };
  JunctionCandidate k = candidate("chr1", 6000, 5000);
  k.junction = 10;
  k.orientation = 1;
  k.depthRatio = 1.0f;
  r.is = {k};
  ASSERT_EQ(r.run(rec("IS_chr1_0", 0, "chr1", 5300) + rec("IS_chr1_0", 0, "chr1", 5200)), 0);
  EXPECT_EQ(r.is[0].pos, 5210);
  EXPECT_FLOAT_EQ(r.is[0].depthRatio, 0.5f);
  EXPECT_EQ(r.is[0].windowDepths2, (std::vector<float>{10.0f, 5.0f}));
  EXPECT_TRUE(r.is[0].windowDepths.empty());
}

TEST(ReadRealignedSam, TwoSidedCandidatesPairHalves) {
  Realign r;
  JunctionCandidate k = candidate("chr1", 1000, 9000);
  k.seq = std::string(30, 'A');
  k.seq2 = std::string(40, 'C');
  r.dd = {k, k, k, k};
  ASSERT_EQ(r.run(
                // 0: left halves on chr2 and chr1 (forward: x = POS + 30); the
                // right half on chr1 pairs with the chr1 one only.
                rec("DD_L_0", 0, "chr2", 2000) + rec("DD_L_0", 0, "chr1", 2970) + rec("DD_R_0", 0, "chr1", 4000) +
                // 1: the only left half is on chr2, the right half on chr1: not paired.
                rec("DD_L_1", 0, "chr2", 3000) + rec("DD_R_1", 0, "chr1", 3100) +
                // 2: left unmapped; the right half must not pair with 1's halves.
                rec("DD_L_2", 4, "*", 0) + rec("DD_R_2", 0, "chr2", 3100) +
                // 3: reverse strand: left x = POS, right x = POS + 40; a span of
                // exactly the current 8000 does not move it.
                rec("DD_L_3", 16, "chr1", 10000) + rec("DD_R_3", 16, "chr1", 1960)),
            0)
      << r.err;
  EXPECT_EQ(r.dd[0].pos, 3000);
  EXPECT_EQ(r.dd[0].pos2, 4000);
  EXPECT_EQ(r.dd[0].contig, "chr1");
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.dd[i].pos, 1000);
    EXPECT_EQ(r.dd[i].pos2, 9000);
  }
  // One base nearer: moved, reverse strand puts the right half first.
  Realign n;
  n.dd = {k};
  ASSERT_EQ(n.run(rec("DD_L_0", 16, "chr1", 9959) + rec("DD_R_0", 16, "chr1", 1960)), 0);
  EXPECT_EQ(n.dd[0].pos, 2000);
  EXPECT_EQ(n.dd[0].pos2, 9959);
}

TEST(ReadRealignedSam, TwoSidedDepthChecks) {
  // Distance pairing with depths: a deletion-like span needs a tumour loss.
  Realign r;
  r.depths.twoSamples = true;
  r.depths.means = [](uint32_t a, uint32_t, const std::string&) {
    return std::vector<float>{10.0f, a == 3500 ? 20.0f : 4.0f};
  };
  JunctionCandidate k = candidate("chr1", 1000, 9000);
  k.seq = std::string(30, 'A');
  r.dd = {k};
  ASSERT_EQ(r.run(rec("DD_L_0", 0, "chr1", 1970) + rec("DD_L_0", 0, "chr1", 3470) + rec("DD_R_0", 0, "chr1", 4000)),
            0);
  EXPECT_EQ(r.dd[0].pos, 2000);  // the nearer [3500, 4000) shows a gain: passed over

  // "ID" by ratio: the right half pairs with the best left half of its
  // strand when the two ratios together beat the candidate's.
  Realign v;
  v.depths.twoSamples = true;
  v.depths.means = [](uint32_t a, uint32_t b, const std::string&) {
    const uint32_t mid = (a + b) / 2;
    return std::vector<float>{10.0f, mid == 2010 || mid == 6010 ? 3.0f : mid == 4010 ? 4.0f : 9.0f};
  };
  JunctionCandidate inv = candidate("chr1", 1000, 9000);
  inv.seq = std::string(30, 'A');
  inv.seq2 = std::string(30, 'C');
  inv.junction = 10;
  inv.junction2 = 10;
  inv.depthRatio = 0.8f;
  inv.depthRatio2 = 0.8f;
  inv.windowDepths = {10.0f, 8.0f};
  v.id = {inv, inv};
  ASSERT_EQ(v.run(rec("ID_L_0", 0, "chr1", 5000) + rec("ID_L_0", 0, "chr1", 2000) + rec("ID_R_0", 0, "chr1", 4000) +
                  // 1: the left half lies after the right one on the forward strand.
                  rec("ID_L_1", 0, "chr1", 6000) + rec("ID_R_1", 0, "chr1", 4000)),
            0)
      << v.err;
  EXPECT_EQ(v.id[0].pos, 2010);
  EXPECT_EQ(v.id[0].pos2, 4010);
  EXPECT_EQ(v.id[0].orientation, 1);
  EXPECT_EQ(v.id[0].windowDepths, (std::vector<float>{10.0f, 3.0f}));
  EXPECT_EQ(v.id[0].windowDepths2, (std::vector<float>{10.0f, 4.0f}));
  EXPECT_EQ(v.id[1].pos, 1000);
  EXPECT_EQ(v.id[1].pos2, 9000);
}

TEST(CandidateName, SplitsAtFirstAndLastUnderscore) {
  CandidateName n;
  ASSERT_TRUE(parseCandidateName("RS_HLA-A*01:01:01:01_alt_12", n));
  EXPECT_EQ(n.prefix, "RS");
  EXPECT_EQ(n.middle, "HLA-A*01:01:01:01_alt");
  EXPECT_EQ(n.number, 12u);
  EXPECT_FALSE(parseCandidateName("RS_7", n));
  EXPECT_FALSE(parseCandidateName("RS_chr1_-1", n));
  EXPECT_FALSE(parseCandidateName("RS_chr1_", n));
  EXPECT_EQ(splitFieldsAt("", '_').size(), 1u);
  EXPECT_EQ(splitFields("a\t\tb").size(), 3u);
}

}  // namespace
