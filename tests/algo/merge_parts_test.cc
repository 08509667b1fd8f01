// The checks every merge makes of its part files: the stamp line a part
// of a --shard run carries, and the order and refusals built on it.

#include "algo/merge_parts.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Coordinates are zero-based and half-open: begin 99, end 3000 covers what the stamp line prints
// as 100-3000.
PartRegion region(int32_t index, const std::string& contig, uint64_t begin, uint64_t end) {
  return PartRegion{index, contig, begin, end};
}

// Builds a part as if its stamp had already been read from the file, so the ordering tests need no
// files on disk.
MergePart part(const std::string& path, std::vector<PartRegion> regions, const std::string& algo = "Genotyper",
               const std::string& reference = "00112233445566aa") {
  MergePart p;
  p.path = path;
  p.stamped = true;
  p.stamp = PartStamp{algo, reference, std::move(regions)};
  return p;
}

TEST(PartStamp, LineRoundTripsWithColonsInNamesAndUnplacedReads) {
  // The contig name contains colons itself, so only the last colon of the printed region separates
  // the name from the range. NO_COOR stands for reads without a position and is printed without a
  // range.
  const PartStamp stamp{"QualCal", "0123456789abcdef",
                        {region(0, "chr1", 0, 1000000), region(2, "HLA-A*01:01:01:01", 99, 3000),
                         region(3, "NO_COOR", 0, 0)}};
  const std::string line = partStampLine(stamp);
  EXPECT_EQ(line,
            "##korvantaPart=algo=QualCal reference=0123456789abcdef "
            "regions=0/chr1:1-1000000,2/HLA-A*01:01:01:01:100-3000,3/NO_COOR\n");
  PartStamp back;
  ASSERT_TRUE(parsePartStampLine(line, back));
  EXPECT_EQ(back.algo, "QualCal");
  EXPECT_EQ(back.reference, stamp.reference);
  ASSERT_EQ(back.regions.size(), 3u);
  EXPECT_EQ(back.regions[1].contig, "HLA-A*01:01:01:01");
  EXPECT_EQ(back.regions[1].begin, 99u);
  EXPECT_EQ(back.regions[1].end, 3000u);
  EXPECT_EQ(back.regions[2].contigIndex, 3);

  // A line that is not a stamp gives false, while one that starts as a stamp but cannot be parsed
  // throws, so a damaged stamp is never taken for ordinary text.
  EXPECT_FALSE(parsePartStampLine("##fileformat=VCFv4.2\n", back));
  // The last four are a region without its contig index, a start after the end, a start of 0 where
  // printed positions begin at 1, and an end that is not a number.
  for (const char* bad : {"##korvantaPart=algo=X regions=0/c1:1-5\n",                    // no reference
                          "##korvantaPart=algo=X reference=0123456789abcdef\n",           // no regions
                          "##korvantaPart=algo=X reference=0123456789abcdef regions=c1:1-5\n",
                          "##korvantaPart=algo=X reference=0123456789abcdef regions=0/c1:5-1\n",
                          "##korvantaPart=algo=X reference=0123456789abcdef regions=0/c1:0-1\n",
                          "##korvantaPart=algo=X reference=0123456789abcdef regions=0/c1:1-x\n"})
    EXPECT_THROW(parsePartStampLine(bad, back), std::invalid_argument) << bad;
}

TEST(PartStamp, ShardRegionsJoinClipAndFollowTheReference) {
  const char* c1 = "c1";
  const char* c2 = "c2";
  const std::vector<Contig> contigs = {{c1, 0, 1000}, {c2, 0, 500}};
  IntervalMap shards;
  // Out of order on purpose. c1:1-300 and c1:301-400 touch and become 1-400, c1:601-2000 is cut at
  // the contig's length of 1000, a bare c2 means the whole contig, and the unknown c9 is dropped:
  // six entries give four regions.
  std::string text = "c2,c1:601-2000,c1:1-300,c1:301-400,NO_COOR,c9";
  ASSERT_EQ(parseShardList(text.data(), shards), 1);
  const std::vector<PartRegion> r = resolveShardRegions(contigs, shards);
  ASSERT_EQ(r.size(), 4u);
  // NO_COOR gets index 2, one past the last contig, so unplaced reads sort behind every placed
  // region.
  EXPECT_EQ(partStampLine(PartStamp{"A", "0", r}),
            "##korvantaPart=algo=A reference=0 regions=0/c1:1-400,0/c1:601-1000,1/c2:1-500,2/NO_COOR\n");
  // The digest follows names and lengths.
  EXPECT_EQ(referenceDigest(contigs), referenceDigest({{c1, 0, 1000}, {c2, 0, 500}}));
  EXPECT_NE(referenceDigest(contigs), referenceDigest({{c1, 0, 1000}, {c2, 0, 501}}));
  // The order of the contigs counts too, since regions refer to contigs by index.
  EXPECT_NE(referenceDigest(contigs), referenceDigest({{c2, 0, 500}, {c1, 0, 1000}}));
}

// Three shards of c1/c2 as a --shard run writes them, and the cases a user
// meets: the output is that of the in-order merge, or the run is refused
// naming the parts.
TEST(MergeParts, OrdersByRegionOrRefusesNamingTheParts) {
  // p1 ends and p2 begins at 1000. With half-open ends they touch without overlapping.
  const MergePart p1 = part("p1", {region(0, "c1", 0, 1000)});
  const MergePart p2 = part("p2", {region(0, "c1", 1000, 2000)});
  const MergePart p3 = part("p3", {region(1, "c2", 0, 500), region(2, "NO_COOR", 0, 0)});
  // Shares 500 to 1000 with p1, reported to the user in printed coordinates as 501-1000.
  const MergePart overlapping = part("pov", {region(0, "c1", 500, 1500)});
  // Named p10 because a shell glob lists it before p2, so sorting by path would give the wrong
  // order.
  const MergePart later = part("p10", {region(0, "c1", 3000, 4000)});
  // Its two regions lie on either side of p10's 3000-4000. Whole files written one after the other
  // could not keep genome order then, but a merge that combines records can.
  const MergePart inside = part("pin", {region(0, "c1", 1000, 1200), region(0, "c1", 4500, 4600)});
  const MergePart other = part("pother", {region(1, "c2", 0, 10)}, "Vorodazivu");
  const MergePart otherRef = part("pref", {region(1, "c2", 0, 10)}, "Genotyper", "ffffffffffffffff");
  // Parts without a stamp carry no regions to sort by; a run made up only of such parts keeps the
  // order it was given.
  MergePart plain;
  plain.path = "plain";
  MergePart plain2;
  plain2.path = "plain2";
  const MergePart unplaced = part("pnc", {region(2, "NO_COOR", 0, 0)});
  struct Case {
    const char* what;
    std::vector<MergePart> given;
    PartJoin join;
    std::vector<std::string> order;  // empty: refused
    std::string error;
  };
  // A gap is accepted: p3 with p1 leaves c1 beyond 1000 uncovered and is merely sorted. Refusals
  // compare the whole message, including which part is named first.
  const std::vector<Case> cases = {
      {"in order", {p1, p2, p3}, PartJoin::appended, {"p1", "p2", "p3"}, ""},
      {"reversed", {p3, p2, p1}, PartJoin::appended, {"p1", "p2", "p3"}, ""},
      {"shuffled", {p3, p1, p2}, PartJoin::combined, {"p1", "p2", "p3"}, ""},
      {"glob order", {later, p1, p2}, PartJoin::appended, {"p1", "p2", "p10"}, ""},
      {"gap", {p3, p1}, PartJoin::appended, {"p1", "p3"}, ""},
      {"twice", {p1, p2, p1}, PartJoin::appended, {}, "Genotyper: partial file p1 is given twice"},
      {"overlap",
       {p1, overlapping},
       PartJoin::combined,
       {},
       "Genotyper: partial files p1 and pov overlap on c1:501-1000; each region must come from one part"},
      {"unplaced reads twice",
       {p3, unplaced},
       PartJoin::combined,
       {},
       "Genotyper: partial files p3 and pnc overlap on NO_COOR; each region must come from one part"},
      {"interleaved, appended",
       {p1, inside, later},
       PartJoin::appended,
       {},
       "Genotyper: regions of partial files pin and p10 interleave; appended parts must each hold one "
       "stretch of the genome"},
      {"interleaved, combined", {later, inside, p1}, PartJoin::combined, {"p1", "pin", "p10"}, ""},
      {"another algo", {p1, other}, PartJoin::appended, {}, "Genotyper: partial file pother was written by Vorodazivu, not Genotyper"},
      {"another reference",
       {p1, otherRef},
       PartJoin::appended,
       {},
       "Genotyper: partial files p1 and pref come from different references"},
      {"stamped and plain",
       {p1, plain},
       PartJoin::appended,
       {},
       "Genotyper: partial file plain records no shard regions, unlike p1; merge only parts of --shard runs"},
      {"none stamped: as given", {plain2, plain}, PartJoin::appended, {"plain2", "plain"}, ""},
      {"none stamped, twice", {plain, plain}, PartJoin::combined, {}, "Genotyper: partial file plain is given twice"},
  };
  for (const Case& c : cases) {
    if (c.order.empty()) {
      try {
        orderMergeParts("Genotyper", c.given, c.join);
        // ADD_FAILURE records the miss and lets the loop go on, so one run reports each case that
        // fails.
        ADD_FAILURE() << c.what << ": not refused";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), c.error) << c.what;
      }
    } else {
      EXPECT_EQ(orderMergeParts("Genotyper", c.given, c.join), c.order) << c.what;
    }
  }
}

TEST(MergeParts, ReadsTheStampOfTextPartsAndNamesAMalformedOne) {
  TempDir dir;
  // The stamp is produced by the same function the writers' format is tested with above, so the
  // reader is checked against the real line.
  const std::string stamp = partStampLine(PartStamp{"TNsnv", "0123456789abcdef", {region(0, "c1", 0, 10)}});
  const std::string wiggle = dir.write("w.wig", stamp + "track type=wiggle_0\nfixedStep chrom=c1 start=1 step=1\n1\n");
  // The stamp stands ahead of the track line and is still found.
  const MergePart w = readTextPartStamp("TNsnv", wiggle);
  EXPECT_TRUE(w.stamped);
  EXPECT_EQ(w.stamp.regions.at(0).end, 10u);
  // A stamp after the first data line is data, not a stamp.
  const std::string late = dir.write("late.txt", "#h\ncontig\tpos\n" + stamp);
  EXPECT_FALSE(readTextPartStamp("TNsnv", late).stamped);
  // The prefix is right but the reference and regions are missing.
  const std::string bad = dir.write("bad.txt", "##korvantaPart=algo=TNsnv\ncontig\n");
  try {
    readTextPartStamp("TNsnv", bad);
    ADD_FAILURE() << "malformed stamp read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "TNsnv: " + bad + ": malformed part line");
  }
  // A part that cannot be opened is an error, not an unstamped part.
  EXPECT_THROW(readTextPartStamp("TNsnv", dir.path("missing.txt")), std::runtime_error);
}

}  // namespace
