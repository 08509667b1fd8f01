#include "algo/vcall/region/event_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/region/assembly_task.h"

namespace {

// "pos:REF>ALT@haplotype" per entry, in map order.
std::vector<std::string> entriesOf(const VarMap& map) {
  std::vector<std::string> out;
  for (const auto& [pos, entries] : map)
    for (const VarEntry& e : entries)
      out.push_back(std::to_string(pos) + ":" + e.ref + ">" + e.alt + "@" + std::to_string(e.haplotype));
  return out;
}

// Given records trimmed to their shortest form, with one base kept in
// REF and ALT; rows on the region's end and on the bases accepted.
TEST(EventMap, AddGivenAlleles) {
  struct Case {
    uint32_t pos;
    const char* ref;
    const char* alts;
    GivenEntry result;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {10, "A", "G", GivenEntry::kAdded, {"10:A>G@-1"}},
      {10, "A", "G,T", GivenEntry::kAdded, {"10:A>G@-1", "10:A>T@-1"}},
      {10, "ACT", "AGT", GivenEntry::kAdded, {"11:C>G@-1"}},
      {10, "ATTTG", "AG", GivenEntry::kAdded, {"10:ATTT>A@-1"}},
      {10, "CAT", "CAG", GivenEntry::kAdded, {"12:T>G@-1"}},
      {10, "CAT", "CAG,CT", GivenEntry::kAdded, {"11:AT>AG@-1", "11:AT>T@-1"}},
      {10, "A", "<DEL>,G,", GivenEntry::kAdded, {"10:A>G@-1"}},
      {10, "a", "n", GivenEntry::kAdded, {"10:a>n@-1"}},
      {10, "AC", ".", GivenEntry::kAdded, {"10:A>@-1"}},
      {10, "AC", "*", GivenEntry::kAdded, {"10:A>@-1"}},
      {10, "A", "A", GivenEntry::kSkipped, {}},
      {10, "A", "A,A", GivenEntry::kSkipped, {}},
      {10, "A<", "G", GivenEntry::kSkipped, {}},
      {10, "", "G", GivenEntry::kSkipped, {}},
      {97, "ACG", "A", GivenEntry::kAdded, {"97:ACG>A@-1"}},
      {98, "ACG", "A", GivenEntry::kBeyondEnd, {}},
      {97, "ACGT", "AT", GivenEntry::kAdded, {"97:ACG>A@-1"}},  // trimmed before the end is checked
      {99, "A", ".", GivenEntry::kAdded, {"99:A>@-1"}},
      {100, "A", ".", GivenEntry::kSkipped, {}},
      {100, "A", "G", GivenEntry::kBeyondEnd, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pos) + " " + c.ref + " " + c.alts);
    VarMap map;
    EXPECT_EQ(addGivenAlleles(c.pos, c.ref, c.alts, 100, map), c.result);
    EXPECT_EQ(entriesOf(map), c.entries);
  }
}

// A region of 12 reference bases at 100 and haplotypes over all of it.
struct HaplotypeFixture {
  std::string refText = "ACGTACGTACGT";
  std::deque<std::string> texts;  // the haplotypes' bases
  AssemblyTask task;

  HaplotypeFixture() {
    task.padded = GenomeLoc{0, 100, 112, "c"};
    task.refBases.assign(refText.begin(), refText.end());
    add(refText, "12M", true);
  }
  void add(const std::string& bases, const char* cigar, bool isRef = false) {
    texts.push_back(bases);
    auto h = std::make_unique<Haplotype>(texts.back().data(), bases.size());
    h->loc = task.padded;
    h->isRef = isRef;
    for (const char* c = cigar; *c;) {
      char* end = nullptr;
      const long n = std::strtol(c, &end, 10);
      h->cigar.append(int32_t(n), *end == 'M' ? BAM_CMATCH : *end == 'I' ? BAM_CINS : BAM_CDEL);
      c = end + 1;
    }
    task.haplotypes.push_back(std::move(h));
  }
  VarMap map(bool givenOnly) const { return haplotypeEventMap(task, 0, givenOnly); }
};

TEST(EventMap, EventsOfEveryHaplotypeAgainstTheReference) {
  HaplotypeFixture f;
  f.add("ACGTTCGTACGT", "12M");       // SNP at 104
  f.add("ACGTTCGTAGT", "9M1D2M");     // the same SNP; a deletion after 108
  f.add("ACGTANCGTACGT", "5M1I7M");   // an insertion of N: not plain bases
  const std::vector<std::string> all = entriesOf(f.map(false));
  EXPECT_EQ(std::count(all.begin(), all.end(), "104:A>T@1"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "104:A>T@2"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "108:AC>A@2"), 1);
  for (const std::string& e : all) EXPECT_EQ(e.find("@3"), std::string::npos) << e;

  // With given alleles only their positions take assembled events.
  HaplotypeFixture g;
  g.add("ACGTTCGTAGT", "9M1D2M");
  g.task.variants[108].push_back({-1, "AC", "A"});
  EXPECT_EQ(entriesOf(g.map(true)), (std::vector<std::string>{"108:AC>A@-1", "108:AC>A@1"}));
}

// A substitution and an indel of one haplotype at one position make one
// entry spanning both.
TEST(EventMap, SubstitutionAndIndelAtOnePositionMerge) {
  HaplotypeFixture f;
  f.add("ACGTGTTACGTACGT", "5M3I7M");  // base 104 A>G, then TT... inserted after it
  const std::vector<std::string> all = entriesOf(f.map(false));
  ASSERT_EQ(all.size(), 1u) << ::testing::PrintToString(all);
  EXPECT_EQ(all[0], "104:A>GTTA@1");
}

}  // namespace
