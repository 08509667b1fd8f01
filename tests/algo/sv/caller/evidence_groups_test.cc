/*
 * Checks how evidence records of the same event are merged into groups, and how records whose
 * clipped bases were placed elsewhere become VCF text. The grouping tests pass records by
 * reference, so one call can lengthen both sequences, set their group indexes and add to the
 * shared group list. The hit tests pair evidence with hits by contig and index, then look at the
 * sink, the counters and the list of resolved junctions together. A last test runs the whole
 * caller inline and on a pool, expecting the same output file.
 */
#include "algo/sv/caller/evidence_groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/caller/sv_caller.h"
#include "algo/sv/caller/sv_fixture.h"
#include "test_support.h"

namespace {

// Fields not set here keep their defaults, which the tests rely on: a fresh record is active and
// its group is -1, meaning ungrouped.
PointMu record(char side, int32_t pos, const std::string& ref, const std::string& alt) {
  PointMu r;
  r.side = side;
  r.pos = pos;
  r.ref = ref;
  r.alt = alt;
  return r;
}

// One event TTACGTTGCAAC|GGATCCTTAGCA seen from both strands: A (clipped on
// its right) covers its first 18 bases, B (clipped on its left, reverse
// strand) the last 20.
PointMu eventA() { return record('R', 1000, "TTACGTTGCAAC", "GGATCC"); }
// For a left-clipped record the clipped bases come before the reference bases, so B reads alt then
// ref. The reverse complement of TGCTAAGGATCC is GGATCCTTAGCA, and GTTGCAAC is its own reverse
// complement, which puts B on A's strand as GTTGCAAC|GGATCCTTAGCA.
PointMu eventB() { return record('L', 1004, "GTTGCAAC", "TGCTAAGGATCC"); }

TEST(EvidenceGroups, ReverseComplementOverlapKeepsOrientations) {
  PMUGroups groups;
  PointMu a = eventA(), b = eventB();
  ASSERT_TRUE(groupOverlappingEvidence(a, b, groups, {"chr1", 0}, {"chr1", 1}));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(groups[0].active);
  ASSERT_EQ(groups[0].members.size(), 2u);
  EXPECT_EQ(groups[0].members[1].index, 1);
  EXPECT_EQ(a.group, 0);
  EXPECT_EQ(b.group, 0);
  // Each record takes the union, cut at its own junction, on its own strand.
  EXPECT_EQ(a.ref, "TTACGTTGCAAC");
  EXPECT_EQ(a.alt, "GGATCCTTAGCA");
  EXPECT_EQ(b.alt, "TGCTAAGGATCC");
  // B gains GTAA at the end of ref, the reverse complement of the TTAC that only A covered. Its
  // alt already reached the end of the union and stays as it was.
  EXPECT_EQ(b.ref, "GTTGCAACGTAA");
  // One consumed, both consumed.
  deactivate(b, groups);
  // The call above received only b and the groups, so a can turn inactive only through the group
  // both records point to.
  EXPECT_FALSE(isActive(a, groups));
}

TEST(EvidenceGroups, ExistingGroupsAndMisses) {
  // Two empty groups exist beforehand, so indexes 0 and 1 are valid. Record a is given group 0
  // without being listed as a member, which is why one member is expected after the join.
  PMUGroups groups(2);
  PointMu a = eventA(), b = eventB();
  a.group = 0;
  ASSERT_TRUE(groupOverlappingEvidence(b, a, groups, {"chr2", 5}, {"chr1", 0}));
  EXPECT_EQ(b.group, 0);
  EXPECT_EQ(groups.size(), 2u);
  ASSERT_EQ(groups[0].members.size(), 1u);  // only the newcomer joins
  EXPECT_EQ(groups[0].members[0].contig, "chr2");

  // Both grouped, in different groups: left apart, nothing changed.
  PointMu c = eventA(), d = eventB();
  c.group = 0;
  d.group = 1;
  // These two sequences do overlap, as the first test shows, so the refusal comes from the
  // differing group indexes alone. Ref must keep its 8 bases, since a refused pair may not be
  // extended.
  EXPECT_FALSE(groupOverlappingEvidence(c, d, groups, {"chr1", 0}, {"chr1", 1}));
  EXPECT_EQ(d.group, 1);
  EXPECT_EQ(d.ref, "GTTGCAAC");

  // No overlap on either strand.
  PMUGroups none;
  PointMu e = eventA(), f = record('L', 3000, "CCCCCCCCCCCC", "AAAAAAAAAAAA");
  EXPECT_FALSE(groupOverlappingEvidence(e, f, none, {"chr1", 0}, {"chr1", 1}));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(e.alt, "GGATCC");
}

TEST(EvidenceGroups, AllPairsGroupTransitively) {
  EvidenceMap evidence;
  // The unrelated record sits between the two that match, so the member indexes must be 0 and 2:
  // they are positions in the contig's vector, not a running count within the group.
  evidence["chr1"] = {eventA(), record('L', 4000, "CCCCCCCCCCCC", "AAAAAAAAAAAA"), eventB()};
  evidence["chr2"] = {eventA()};
  PMUGroups groups;
  groupAllOverlappingEvidence(evidence, groups, false);
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].members.size(), 3u);
  EXPECT_EQ(groups[0].members[0].index, 0);
  EXPECT_EQ(groups[0].members[1].index, 2);
  EXPECT_EQ(groups[0].members[2].contig, "chr2");
  EXPECT_EQ(evidence["chr1"][1].group, -1);
  EXPECT_EQ(evidence["chr2"][0].alt, "GGATCCTTAGCA");
}

// The unresolved-hit writer over one record on chr1 and where it landed.
struct HitCase {
  const char* name;
  char side;
  std::string rname;
  // Where the clipped bases start at the hit; their length of 5 shifts some ends. A left clip
  // placed forward at 2000 gives a deletion from 2000 + 5 = 2005, with SVLEN 5000 - 2005 = 2995. A
  // right clip placed reversed at 700 on chr2 joins at its last base, 700 + 5 - 1 = 704.
  int32_t hitPos;
  bool reverse;
  bool fusion;
  bool inversion;
  std::string line;  // "" : nothing written
  bool unique = true;
};

TEST(UnresolvedHits, OneRecordPerCase) {
  const std::string tail = "\tGT\t./.\n";
  auto imprecise = [&](int pos, const char* type, int len, int end) {
    return "chr1\t" + std::to_string(pos) + "\t.\tG\t<" + type + ">\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=" +
           type + ";SVLEN=" + std::to_string(len) + ";SOMATIC;CIEND=-100,100;END=" + std::to_string(end) + tail;
  };
  // Builds both lines of a breakend pair, each naming the other in MATEID. The base at 5000 is the
  // record's reference base next to the junction: T, the end of ACGT, for a right clip and A, its
  // start, for a left clip.
  auto join = [](const char* base, const char* alt, int matePos, const char* mateBase, const char* mateAlt) {
    return std::string("chr1\t5000\tbnd0_1\t") + base + "\t" + alt +
           "\t100\tPASS\tSVTYPE=BND;MATEID=bnd0_2;SOMATIC\tGT:AD\t./.:0,0\nchr2\t" + std::to_string(matePos) +
           "\tbnd0_2\t" + mateBase + "\t" + mateAlt + "\t100\tPASS\tSVTYPE=BND;MATEID=bnd0_1;SOMATIC\tGT:AD\t./.:.,0\n";
  };
  // The record sits at 5000 with 5 clipped bases GATTC.
  const std::vector<HitCase> cases = {
      {"right-clipped, hit after it", 'R', "chr1", 7000, false, false, true, imprecise(5000, "DEL", 2000, 7000)},
      {"left-clipped, hit before it", 'L', "chr1", 2000, false, false, true, imprecise(2005, "DEL", 2995, 5000)},
      {"left-clipped, hit after it", 'L', "chr1", 6000, false, false, true, imprecise(5000, "DUP", 1005, 6005)},
      {"hit on the breakpoint: size 0", 'R', "chr1", 5000, false, false, true, ""},
      {"span above the largest size", 'R', "chr1", 90000, false, false, true, ""},
      {"another contig without fusions", 'R', "chr2", 700, false, false, true, ""},
      // Another contig: a breakend pair, never one record with an END on
      // the other contig. Without a reference the breakpoint's base comes
      // from the evidence and the mate's is N.
      {"another contig, right clip placed forward", 'R', "chr2", 700, false, true, false,
       join("T", "T[chr2:700[", 700, "N", "]chr1:5000]N")},
      {"another contig, right clip placed reversed", 'R', "chr2", 700, true, true, false,
       join("T", "T]chr2:704]", 704, "N", "N]chr1:5000]")},
      {"another contig, left clip placed forward", 'L', "chr2", 700, false, true, false,
       join("A", "]chr2:704]A", 704, "N", "N[chr1:5000[")},
      {"another contig, left clip placed reversed", 'L', "chr2", 700, true, true, false,
       join("A", "[chr2:700[A", 700, "N", "[chr1:5000[N")},
      {"another contig, placed with mapping quality 0", 'R', "chr2", 700, false, true, false, "", false},
      {"mate named =, with fusions", 'R', "=", 7000, false, true, false, imprecise(5005, "DEL", 1995, 7000)},
      // Clipped bases that come back reversed: the far end of an inversion.
      {"right-clipped, reversed hit after it", 'R', "chr1", 7000, true, false, true, imprecise(5000, "INV", 2006, 7006)},
      {"left-clipped, reversed hit before it", 'L', "chr1", 2000, true, false, true, imprecise(2000, "INV", 3001, 5001)},
      {"reversed hit, inversions not selected", 'R', "chr1", 7000, true, true, false, ""},
  };
  for (const HitCase& c : cases) {
    SCOPED_TRACE(c.name);
    PointMu e = record(c.side, 5000, "ACGT", "GATTC");
    // The map holds a pointer to e, so the writer's change of state is visible in e itself when
    // isActive is asked below.
    UnpairedEvidenceMap unpaired{{"chr1", {&e}}};
    MappedHitMap hits{{"chr1", {MappedHit{c.rname, c.hitPos, c.reverse, c.unique}}}};
    SvVcfText sink;
    // The expected texts hold records only, and some are empty, so nothing from this call may show
    // up in the text with these arguments.
    writeSvHeader(sink, 0, "T", "");
    SvCounters counters;
    PMUGroups groups;
    std::vector<JunctionSeq> resolved;
    // 50 and 50000 bound the event size. The hit at 90000 spans 90000 - 5000 = 85000 and is left
    // out, as is the hit at 5000 with size 0.
    writeUnresolvedHits(unpaired, hits, sink, counters, groups, resolved, c.fusion, 50, 50000, c.inversion);
    EXPECT_EQ(sink.text(), c.line);
    // A breakend pair is two lines but one event, so the sum is 1 for it as well.
    EXPECT_EQ(counters.sv + counters.breakend, c.line.empty() ? 0 : 1);
    // Placed records are consumed and claimed, written or not.
    EXPECT_FALSE(isActive(e, groups));
    ASSERT_EQ(resolved.size(), 1u);
    // The sequence is ref followed by alt, 4 + 5 bases, and the junction is the index where alt
    // starts.
    EXPECT_EQ(resolved[0].seq, "ACGTGATTC");
    EXPECT_EQ(resolved[0].junction, 4);
  }
}

TEST(UnresolvedHits, UnplacedInactiveAndMissingTables) {
  PointMu placed = record('R', 5000, "ACGT", "GATTC");
  PointMu unplaced = record('R', 6000, "ACGT", "GATTC");
  PointMu used = record('R', 7000, "ACGT", "GATTC");
  used.active = false;
  PointMu lost = record('R', 100, "ACGT", "GATTC");
  UnpairedEvidenceMap unpaired{{"chr1", {&placed, &unplaced, &used}}, {"chr7", {&lost}}};
  // Hits match the evidence by position in the vector: the default MappedHit in the middle means
  // that the second record was not placed. The third has a hit but is already inactive, and chr7
  // has no entry, which is reported on stderr without stopping the run.
  MappedHitMap hits{{"chr1", {MappedHit{"chr1", 8000}, MappedHit{}, MappedHit{"chr1", 9000}}}};
  SvVcfText sink;
  SvCounters counters;
  PMUGroups groups;
  std::vector<JunctionSeq> resolved;
  std::string err = stderrOf([&] {
    writeUnresolvedHits(unpaired, hits, sink, counters, groups, resolved, true, 50, 50000, true);
  });
  EXPECT_EQ(err, "Unable to find hit record for chr7\n");
  EXPECT_EQ(counters.sv, 1);
  EXPECT_EQ(resolved.size(), 1u);
  EXPECT_TRUE(unplaced.active);
  EXPECT_TRUE(lost.active);
  EXPECT_EQ(sink.text().find("chr7"), std::string::npos);
}

}  // namespace

// syn_mode end to end over 2000 records: 900 events each seen from both
// strands by two records 4 bases apart, and 200 records of their own. The
// grouping compares every pair of records (quadratic by design).
TEST(EvidenceGroups, SyntheticModeRunOverTwoThousandRecords) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools", "tabix");
  TempDir dir;
  std::mt19937 rng(5);
  auto bases = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
  };
  auto rc = [](std::string s) {
    std::reverse(s.begin(), s.end());
    for (char& c : s) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
    return s;
  };
  std::string lines;
  for (int e = 0; e < 1100; ++e) {
    const std::string contig = e % 2 ? "chr2" : "chr1";
    // Starts are 5 apart on a contig and the second record of an event lies 4 further on, so no
    // two records of a contig share a position.
    const uint32_t pos = 100 + static_cast<uint32_t>(e / 2) * 5;
    const std::string before = bases(30), after = bases(30);
    lines += svtest::dataLine(contig, pos, 6, 360, 'R', before, after.substr(0, 20));
    // The first 900 events write a second record: 1100 + 900 = 2000 records, of which 900 pairs
    // should group and 200 stay alone.
    if (e < 900) {
      // The same junction from the other strand, shifted by 4 bases.
      const std::string other = rc(before.substr(4) + after);
      // The reversed sequence has 30 bases from after, then 26 from before, so the cut at 30 is
      // the junction. The two records share 26 + 20 = 46 bases of the event.
      lines += svtest::dataLine(contig, pos + 4, 6, 360, 'L', other.substr(30), other.substr(0, 30));
    }
  }
  SVParam params;
  params.syn_mode = 1;
  params.sv_type = "DEL";
  SvCallRequest request;
  request.dataPath = svtest::evidenceFile(dir, "ev.data", lines);
  request.matePath = svtest::evidenceFile(dir, "ev.mat", "");
  request.bamPath = svtest::evidenceBam(dir);
  request.outputPath = dir.path("out.vcf.gz");
  request.tumorSample = "TUMOR";
  request.params = &params;
  request.contigs = svtest::contigs();
  request.tempDir = dir.path();
  SvCallSummary s;
  stderrOf([&] { s = callStructuralVariants(request); });
  EXPECT_EQ(s.recordsKept, 2000);
  EXPECT_EQ(s.evidenceGroups, 900);
  // Must be read before the second run, which writes to the same path.
  const std::string first = test_support::readFile(request.outputPath);
  svtest::Pool pool(4);
  request.pool = pool.get();
  stderrOf([&] { s = callStructuralVariants(request); });
  EXPECT_EQ(test_support::readFile(request.outputPath), first);
}
