/*
 * Checks how a CIGAR is built and measured, and how a haplotype turns its alignment against a
 * reference haplotype into events. A table drives the event cases: each row becomes a reference
 * and a haplotype on one contig, computeEvents appends to a vector, and the additions are compared
 * as short strings. The remaining tests cover the text form, a dump read back from a temporary
 * file, and the ownership of the bases.
 */
#include "algo/assembly/haplotype.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/align/cigar.h"

namespace {

Cigar cigarOf(std::initializer_list<std::pair<int32_t, uint32_t>> elems) {
  Cigar c;
  for (auto [len, code] : elems) c.push_back(makeCigarElement(len, code));
  return c;
}

constexpr uint32_t M = BAM_CMATCH, I = BAM_CINS, D = BAM_CDEL, S = BAM_CSOFT_CLIP, N = BAM_CREF_SKIP,
                   H = BAM_CHARD_CLIP, P = BAM_CPAD, EQ = BAM_CEQUAL, X = BAM_CDIFF;

TEST(CigarTest, LengthsAppendAndText) {
  Cigar c = cigarOf({{3, S}, {10, M}, {2, I}, {4, D}, {5, N}, {1, H}, {6, P}, {7, EQ}, {8, X}});
  // Read length sums S, M, I, = and X, here 30; reference length sums M, D, N, = and X, here 34. H
  // and P count towards neither.
  EXPECT_EQ(c.getReadLength(), 3 + 10 + 2 + 7 + 8);
  EXPECT_EQ(c.getReferenceLength(), 10 + 4 + 5 + 7 + 8);
  EXPECT_EQ(c.toString(), "3S10M2I4D5N1H6P7=8X");
  EXPECT_EQ(Cigar().toString(), "");

  Cigar a;
  a.append(3, M);
  EXPECT_EQ(a.toString(), "3M");
  // A run with the same operation as the last element is merged into it, 3M and 2M giving 5M. Once
  // 1I follows, the next M has to start an element of its own.
  a.append(2, M);
  EXPECT_EQ(a.toString(), "5M");
  a.append(1, I);
  a.append(4, M);
  EXPECT_EQ(a.toString(), "5M1I4M");
  EXPECT_EQ(a.size(), 3u);
}

struct EventCase {
  const char* name;
  std::string ref;
  std::string hap;
  int32_t hapStart;  // offset of the haplotype's start from the reference haplotype's
  Cigar cigar;
  // type:start-end/offset+length per event
  std::vector<std::string> events;
};

// Spells an event the way the table does. In the rows, type 0 is a SNP, 1 an insertion and 2 a
// deletion.
std::string show(const HaplotypeEvent& e) {
  return std::to_string(e.type) + ":" + std::to_string(e.start) + "-" + std::to_string(e.end) + "/" +
         std::to_string(e.offset) + "+" + std::to_string(e.length);
}

TEST(HaplotypeTest, ComputeEventsTable) {
  // The reference haplotype starts at 1000; events are in reference coordinates.
  const std::string ref20 = "ACGTACGTACGTACGTACGT";
  // Indels are anchored on the base before them. The insertion row gives 1009-1010 with length 3,
  // the anchor plus GG; the deletion row spans 1009-1012, the anchor plus two lost bases, with
  // length 1. An indel with no aligned base before it gives no event, nor does an insertion at the
  // very end, whereas a deletion there does.
  const std::vector<EventCase> cases = {
      {"identical", ref20, ref20, 0, cigarOf({{20, M}}), {}},
      {"two neighbouring SNPs", ref20, "ACGTAGCTACGTACGTACGT", 0, cigarOf({{20, M}}),
       {"0:1005-1006/5+1", "0:1006-1007/6+1"}},
      {"N on either side is no SNP", "ACGTNCGT", "ACNTACGT", 0, cigarOf({{8, M}}), {}},
      {"case differs", "ACGT", "ACgT", 0, cigarOf({{4, M}}), {"0:1002-1003/2+1"}},
      {"insertion of 2 after index 9", ref20, ref20.substr(0, 10) + "GG" + ref20.substr(10), 0,
       cigarOf({{10, M}, {2, I}, {10, M}}), {"1:1009-1010/9+3"}},
      {"deletion of 2 after index 9", ref20, ref20.substr(0, 10) + ref20.substr(12), 0,
       cigarOf({{10, M}, {2, D}, {8, M}}), {"2:1009-1012/9+1"}},
      {"leading insertion advances offsets", "ACGT", "TTACCT", 0, cigarOf({{2, I}, {4, M}}), {"0:1002-1003/4+1"}},
      {"trailing insertion", "ACGT", "ACGTTT", 0, cigarOf({{4, M}, {2, I}}), {}},
      {"insertion with N", "ACGTACGT", "ACGTNAACGT", 0, cigarOf({{4, M}, {2, I}, {4, M}}), {}},
      {"insertion after soft clip at refPos 0", "ACGT", "GTACG", 0, cigarOf({{1, S}, {1, I}, {3, M}}), {}},
      {"trailing deletion", "ACGTACGT", "ACGTAC", 0, cigarOf({{6, M}, {2, D}}), {"2:1005-1008/5+1"}},
      {"deletion at reference index 0", "ACGTACGT", "GTACGT", 0, cigarOf({{2, D}, {6, M}}), {}},
      {"deletion over N", "ACNTACGT", "ACACGT", 0, cigarOf({{2, M}, {2, D}, {4, M}}), {}},
      {"haplotype starting inside the reference", "ACGTACGT", "TAGG", 3, cigarOf({{4, M}}),
       {"0:1005-1006/2+1"}},
      {"skip and pad move without events", "ACGTACGT", "ATAG", 0, cigarOf({{1, M}, {2, N}, {2, P}, {3, M}}),
       {"0:1005-1006/3+1"}},
      {"CIGAR running past the reference", "ACG", "ACGTT", 0, cigarOf({{5, M}}), {}},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    Haplotype ref(c.ref.data(), c.ref.size());
    ref.loc = {3, 1000, 1000 + static_cast<int32_t>(c.ref.size()), "chr2"};
    Haplotype hap(c.hap.data(), c.hap.size());
    // With hapStart 3, TAGG lies against TACG from 1003 on, so its mismatch is reported at 1005
    // with haplotype offset 2.
    hap.loc = {3, 1000 + c.hapStart, 1000 + c.hapStart + static_cast<int32_t>(c.hap.size()), "chr2"};
    hap.cigar = c.cigar;
    std::vector<HaplotypeEvent> events(1);  // entries already present stay
    hap.computeEvents(ref, events);
    std::vector<std::string> got;
    // Index 0 is the entry put there beforehand, so the new events begin at 1.
    for (size_t k = 1; k < events.size(); ++k) {
      got.push_back(show(events[k]));
      // An event points back at the haplotype it came from, which must therefore outlive it.
      EXPECT_EQ(events[k].haplotype, &hap);
      EXPECT_EQ(events[k].contigIndex, 3);
      EXPECT_STREQ(events[k].contigName, "chr2");
    }
    EXPECT_EQ(got, c.events);
  }
}

TEST(HaplotypeTest, TextFormAndDump) {
  const std::string bases = "ACGT";
  Haplotype hap(bases.data(), bases.size());
  hap.loc = {0, 100, 104, "chr1"};
  hap.score = 0.1234;
  hap.cigar = cigarOf({{4, M}});
  // The score is printed in thousandths: 0.1234 becomes 123.4 and rounds to 123. Passing false
  // prints 0 instead.
  EXPECT_EQ(hap.toString(true), "bases=ACGT,len=4,GenomeLoc=chr1:100-104,isRef=f,score=123*.001,cigar=4M");
  EXPECT_EQ(hap.toString(false), "bases=ACGT,len=4,GenomeLoc=chr1:100-104,isRef=f,score=0*.001,cigar=4M");
  hap.score = -0.0125;  // halves round away from zero
  hap.isRef = true;
  hap.loc.contigName = "";
  EXPECT_EQ(hap.toString(true), "bases=ACGT,len=4,GenomeLoc=unmapped,isRef=t,score=-13*.001,cigar=4M");

  const std::string refBases = "ACGTACGTAC", altBases = "ACCTACGGTAC";
  Haplotype ref(refBases.data(), refBases.size());
  ref.loc = {0, 50, 60, "chr1"};
  Haplotype alt(altBases.data(), altBases.size());
  alt.loc = ref.loc;
  alt.cigar = cigarOf({{7, M}, {1, I}, {3, M}});
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // Nothing here calls computeEvents on alt, yet the dump lists its events: G to C at index 2
  // gives 52-53/C, and the G inserted after 7M gives 56-57/GG, anchor included.
  dumpHaplotype(f, alt, ref, false);
  // A stream that was just written must be repositioned before it can be read.
  std::rewind(f);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n),
            "bases=ACCTACGGTAC,len=11,GenomeLoc=chr1:50-60,isRef=f,score=0*.001,cigar=7M1I3M,"
            "events=EventMap{chr1:52-53/C,chr1:56-57/GG,}");
}

TEST(HaplotypeTest, OwnedBasesAreFreed) {
  // Run under the address sanitizer this shows a leak or a double free.
  char* copy = new char[5]{'A', 'C', 'G', 'T', 0};
  auto* hap = new Haplotype(std::unique_ptr<char[]>(copy), 4);
  // The constructor adopts the array itself and makes no copy.
  EXPECT_EQ(hap->bases, copy);
  // Bases taken later replace, and free, the ones held before.
  hap->ownBases(std::unique_ptr<char[]>(new char[3]{'G', 'G', 0}));
  hap->len = 2;
  EXPECT_STREQ(hap->bases, "GG");
  delete hap;
}

}  // namespace
