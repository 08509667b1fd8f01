// Cutting reads at N operators and clipping overhangs, on reads built in
// memory: the cases the driver fixture cannot reach cheaply (hard clips of
// the input, indels inside a clipped part, sections without bases, a
// reference view that misses the overhang, the order in which a piece and
// a junction arrive).

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "algo/preprocess/rnasplit/junction_split.h"
#include "readdata/reads/read.h"

namespace {

std::vector<uint32_t> parseCigar(const std::string& text) {
  std::vector<uint32_t> ops;
  uint32_t n = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + static_cast<uint32_t>(c - '0');
      continue;
    }
    uint32_t op = static_cast<uint32_t>(std::string(kBamCigarLetters).find(c));
    ops.push_back(n << 4 | op);
    n = 0;
  }
  return ops;
}

int64_t queryLength(const std::vector<uint32_t>& ops) {
  int64_t n = 0;
  for (uint32_t w : ops)
    if (bam_cigar_consumes_query(bam_cigar_op(w))) n += bam_cigar_oplen(w);
  return n;
}

// A read at `pos` with `cigar`; bases "0123..." cycling over ACGT unless
// given, so that a piece's bases show which part of the read it holds.
std::unique_ptr<BAMRead> makeRead(int32_t pos, const std::string& cigar, std::string bases = "",
                                  bool noBases = false) {
  std::vector<uint32_t> ops = parseCigar(cigar);
  if (bases.empty() && !noBases)
    for (int64_t i = 0; i < queryLength(ops); ++i) bases += "ACGT"[i % 4];
  std::vector<uint8_t> quals(bases.size());
  for (size_t i = 0; i < quals.size(); ++i) quals[i] = static_cast<uint8_t>(i);
  int64_t ref = 0;
  for (uint32_t w : ops)
    if (bam_cigar_consumes_ref(bam_cigar_op(w))) ref += bam_cigar_oplen(w);
  const char aux[] = {'N', 'H', 'i', 1, 0, 0, 0};
  BamRecord rec{};
  EXPECT_EQ(bam_record_set(rec, "r", 1, 0, 0, pos, static_cast<int32_t>(pos + ref), 255,
                           static_cast<int>(ops.size()), ops.data(), -1, -1, 0,
                           static_cast<int32_t>(bases.size()), bases.data(),
                           quals.empty() ? nullptr : quals.data(), sizeof aux,
                           reinterpret_cast<const uint8_t*>(aux)),
            0);
  auto read = std::make_unique<BAMRead>(rec, nullptr, false, 0);
  bam_record_free_data(rec);
  return read;
}

std::string cigarOf(const Read& r) {
  std::string s;
  cigarToString(r.cigarCount, r.cigar, s);
  return s;
}

// The read's extent with every clip, hard ones included.
std::pair<int64_t, int64_t> fullExtent(const Read& r) {
  int64_t lead = 0, trail = 0;
  int i = 0;
  for (; i < r.cigarCount; ++i) {
    uint32_t op = bam_cigar_op(r.cigarOp(i));
    if (op != BAM_CSOFT_CLIP && op != BAM_CHARD_CLIP) break;
    lead += bam_cigar_oplen(r.cigarOp(i));
  }
  for (int k = r.cigarCount - 1; k >= i; --k) {
    uint32_t op = bam_cigar_op(r.cigarOp(k));
    if (op != BAM_CSOFT_CLIP && op != BAM_CHARD_CLIP) break;
    trail += bam_cigar_oplen(r.cigarOp(k));
  }
  return {r.pos - lead, r.end + trail};
}

std::string basesOf(Read& r) { return std::string(r.getBases(), r.length); }

std::string describe(Read& r) {
  return std::to_string(r.pos) + " " + cigarOf(r) + " " + basesOf(r);
}

TEST(JunctionSplit, SectionsKeepTheReadsExtentAndBases) {
  struct Case {
    int32_t pos;
    std::string cigar;
    std::vector<std::string> pieces;  // "pos CIGAR bases"
  } cases[] = {
      // The read's own hard clips move into the end clips of every piece.
      {100, "3H4M10N4M2H", {"100 3H4M16H ACGT", "114 17H4M2H ACGT"}},
      {100, "2S4M10N4M3S", {"100 2S4M17H ACGTAC", "114 16H4M3S GTACGTA"}},
      // Adjacent N, or only a deletion between two N: no piece for the
      // middle, nothing lost.
      {0, "10M5N5N10M", {"0 10M20H ACGTACGTAC", "20 20H10M GTACGTACGT"}},
      {0, "4M5N2D5N4M", {"0 4M16H ACGT", "16 16H4M ACGT"}},
      // An insertion in a section stays in it.
      {10, "4M2I4M10N4M", {"10 4M2I4M14H ACGTACGTAC", "28 18H4M GTAC"}},
      // A deletion next to the junction folds into the clip.
      {0, "4M3D10N4M3D4M", {"0 4M24H ACGT", "17 17H4M3D4M ACGTACGT"}},
      // No N: the read itself.
      {5, "8M", {"5 8M ACGTACGT"}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<BAMRead> read = makeRead(c.pos, c.cigar);
    std::vector<SplitPiece> out;
    splitStep({read.get()}, 0, 1 << 20, 0, nullptr, out);
    std::vector<std::string> got;
    for (SplitPiece& p : out) {
      got.push_back(describe(*p.read));
      EXPECT_EQ(fullExtent(*p.read), fullExtent(*read)) << c.cigar << " piece " << got.back();
      EXPECT_EQ(std::string(p.read->name), "r");
      EXPECT_NE(bam_aux_find(static_cast<BAMRead*>(p.read)->getRecord(), "NH"), nullptr);
    }
    EXPECT_EQ(got, c.pieces) << c.cigar;
    if (c.cigar == "8M") {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].read, read.get());  // borrowed, not copied
      EXPECT_FALSE(out[0].owned);
    }
  }
}

TEST(JunctionSplit, StepRangeAndReadsWithoutBases) {
  std::unique_ptr<BAMRead> read = makeRead(100, "10M100N10M100N10M");
  // Sections outside [o - margin, m + margin) are not made; of those made,
  // only the ones overlapping [o, m) come out.
  std::vector<SplitPiece> out;
  splitStep({read.get()}, 200, 300, 5, nullptr, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(describe(*out[0].read), "210 110H10M110H GTACGTACGT");

  // A read stored without bases gives pieces without bases.
  std::unique_ptr<BAMRead> bare = makeRead(0, "5M20N5M", "", true);
  out.clear();
  splitStep({bare.get()}, 0, 1000, 0, nullptr, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].read->length, 0);
  EXPECT_EQ(cigarOf(*out[1].read), "25H5M");
}

TEST(JunctionSplit, ClipCutsToTheKeptInterval) {
  struct Case {
    int32_t pos;
    std::string cigar;
    int32_t keepStart, keepEnd;  // INT_MIN / INT_MAX: unchanged
    std::string expected;        // "" when the read stays as it is
  } cases[] = {
      {100, "20M", 103, INT_MAX, "103 3H17M TACGTACGTACGTACGT"},
      {100, "20M", INT_MIN, 117, "100 17M3H ACGTACGTACGTACGTA"},
      // Soft-clipped bases go first; the position stays.
      {100, "5S15M", 98, INT_MAX, "100 3H2S15M TACGTACGTACGTACGT"},
      // An insertion in the clipped front shortens the clip by its length.
      {100, "2M1I17M", 103, INT_MAX, "102 2H17M TACGTACGTACGTACGT"},
      // Deletions at the ends of the kept part fold into the clip.
      {100, "10M5D10M", 110, INT_MAX, "115 15H10M GTACGTACGT"},
      {100, "10M2D8M", INT_MIN, 117, "100 10M2D5M3H ACGTACGTACGTACG"},
      {100, "3H20M", INT_MIN, 117, "100 3H17M3H ACGTACGTACGTACGTA"},
      // Nothing of the bases would be left, or the kept interval is empty.
      {100, "2M10D2M", INT_MIN, 103, ""},
      {100, "20M", 110, 105, ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<BAMRead> read = makeRead(c.pos, c.cigar);
    SplitPiece piece;
    piece.init(read.get(), 0, INT_MAX, nullptr);
    piece.narrow(c.keepStart == INT_MIN ? 0 : c.keepStart, c.keepEnd, true);
    if (c.expected.empty()) {
      EXPECT_EQ(piece.read, read.get()) << c.cigar;
      continue;
    }
    ASSERT_NE(piece.read, read.get()) << c.cigar;
    EXPECT_EQ(describe(*piece.read), c.expected) << c.cigar;
    EXPECT_EQ(fullExtent(*piece.read), fullExtent(*read)) << c.cigar;
  }
}

// chr positions 0..199 of an ACGT cycle; a junction [120, 170).
class Overhangs : public ::testing::Test {
 protected:
  std::string ref;
  void SetUp() override {
    for (int i = 0; i < 200; ++i) ref += "ACGT"[i % 4];
  }
  // Bases of [pos, pos + n) with mismatches at the given positions.
  std::string basesAt(int32_t pos, int32_t n, std::vector<int32_t> wrong) {
    std::string b = ref.substr(static_cast<size_t>(pos), static_cast<size_t>(n));
    for (int32_t w : wrong) b[static_cast<size_t>(w - pos)] = b[static_cast<size_t>(w - pos)] == 'A' ? 'C' : 'A';
    return b;
  }
  std::string run(std::unique_ptr<BAMRead> read, int32_t maxBases, int32_t maxMismatches,
                  bool junctionFirst, int64_t refStart = 0, int64_t refEnd = 200) {
    OverhangFixer fixer;
    fixer.reset(maxBases, maxMismatches, ref.data() + refStart, refStart, refEnd);
    std::unique_ptr<BAMRead> spliced = makeRead(100, "20M50N20M", ref.substr(100, 20) + ref.substr(170, 20));
    std::vector<Read*> reads = junctionFirst ? std::vector<Read*>{spliced.get(), read.get()}
                                             : std::vector<Read*>{read.get(), spliced.get()};
    std::vector<SplitPiece> out;
    SplitStepCounts counts = splitStep(reads, 0, 1000, 0, &fixer, out);
    EXPECT_EQ(counts.junctions, 1);
    EXPECT_EQ(counts.pieces, 3);
    for (SplitPiece& p : out)
      if (p.read->length != 20 || (p.read->pos != 100 && p.read->pos != 170))
        return std::to_string(p.read->pos) + " " + cigarOf(*p.read);
    return "";
  }
};

TEST_F(Overhangs, LimitsAndArrivalOrder) {
  struct Case {
    int32_t pos;
    int32_t length;
    std::vector<int32_t> wrong;
    int32_t maxBases, maxMismatches;
    std::string expected;
  } cases[] = {
      // 10 bases into the junction: 2 mismatches clip by default, not when
      // 2 are allowed; 5 of 10 clip whatever is allowed.
      {110, 20, {122, 125}, 40, 1, "110 10M10H"},
      {110, 20, {122, 125}, 40, 2, "110 20M"},
      {110, 20, {120, 122, 124, 126, 128}, 40, 9, "110 10M10H"},
      // More than maxBases into it: never clipped.
      {110, 20, {122, 125}, 9, 1, "110 20M"},
      // From the other side: starts 4 bases before the junction end.
      {166, 20, {166, 168}, 40, 1, "170 4H16M"},
      {166, 20, {166}, 40, 1, "166 20M"},
  };
  for (const Case& c : cases)
    for (bool junctionFirst : {true, false})
      EXPECT_EQ(run(makeRead(c.pos, std::to_string(c.length) + "M",
                             basesAt(c.pos, c.length, c.wrong)),
                    c.maxBases, c.maxMismatches, junctionFirst),
                c.expected)
          << c.pos << " " << c.maxBases << "/" << c.maxMismatches << " junction first "
          << junctionFirst;

  // A reference view that does not hold the overhang leaves it.
  EXPECT_EQ(run(makeRead(110, "20M", basesAt(110, 20, {122, 125})), 40, 1, true, 0, 125),
            "110 20M");
}

TEST(JunctionSplit, FoldClipNeighbours) {
  auto owned = [](const std::string& text) {
    const std::vector<uint32_t> w = parseCigar(text);
    return Cigar(w.begin(), w.end());
  };
  Cigar c = owned("5H2D3N10M1D4N6H");
  EXPECT_EQ(foldClipNeighbours(c), 5);
  EXPECT_EQ(c, owned("10H10M11H"));
  c = owned("2D10M");  // no clip to fold into
  EXPECT_EQ(foldClipNeighbours(c), 0);
  EXPECT_EQ(c, owned("2D10M"));
}

}  // namespace
