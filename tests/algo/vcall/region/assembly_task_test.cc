#include "algo/vcall/region/assembly_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/vcall/likelihood/pair_hmm.h"
#include "algo/vcall/region/event_map.h"
#include "algo/vcall/region/read_scoring.h"
#include "readdata/align/record_fixture.h"
#include "readdata/reads/read.h"

namespace {

constexpr int kRefLength = 300;  // the padded region [0, 300) of contig "c"
constexpr int kSite = 150;       // where a variant is planted
constexpr int kReadLength = 70;

// A reference without repeats a k-mer of 10 would confuse.
std::string referenceText() {
  std::string s;
  uint32_t x = 12345;
  for (int i = 0; i < kRefLength; ++i) {
    x = x * 1103515245u + 12345u;
    s += "ACGT"[(x >> 16) & 3];
  }
  return s;
}

// Five inserted bases after the site that cannot be shifted along the
// reference: the last differs from the site's base, the first from the
// next one.
std::string insertedText(const std::string& ref) {
  std::string s = "CAGTC";
  if (s[0] == ref[kSite + 1]) s[0] = 'G';
  if (s[4] == ref[kSite]) s[4] = 'G';
  return s;
}

enum class Variant { kNone, kSnp, kDeletion, kInsertion };

// An active region [120, 180) with its padding and reads tiled every 2
// bases over it (mapping quality 60, base quality 30); every other read
// near the site carries the planted variant.
struct RegionFixture {
  std::string ref = referenceText();
  std::string alt;
  std::vector<std::unique_ptr<testfx::Rec>> recs;
  std::vector<std::unique_ptr<BAMRead>> owned;
  AssemblyParam assembly;
  ScoringParam scoring;
  AssemblyTask task;

  explicit RegionFixture(Variant v, bool emptyRegion = false) {
    task.padded = GenomeLoc{0, 0, kRefLength, "c"};
    task.region = emptyRegion ? GenomeLoc{0, 180, 180, "c"} : GenomeLoc{0, 120, 180, "c"};
    task.param = &assembly;
    task.scoring = &scoring;
    task.refBases.assign(ref.begin(), ref.end());
    alt = ref;
    int deleted = 0, inserted = 0;
    switch (v) {
      case Variant::kNone: break;
      case Variant::kSnp: alt[kSite] = ref[kSite] == 'A' ? 'G' : 'A'; break;
      case Variant::kDeletion: alt.erase(kSite + 1, deleted = 4); break;
      case Variant::kInsertion: alt.insert(kSite + 1, insertedText(ref)), inserted = 5; break;
    }
    // Reads of the variant start 10 to 60 bases before the site; their
    // CIGAR places it there.
    for (int i = 0, at = 20; at + kReadLength + 10 <= kRefLength; ++i, at += 2) {
      const bool carrier = v != Variant::kNone && (i & 1) && at >= kSite - 60 && at <= kSite - 10;
      std::string cigar = std::to_string(kReadLength) + "M";
      const int before = kSite + 1 - at;
      if (carrier && deleted) cigar = std::to_string(before) + "M4D" + std::to_string(kReadLength - before) + "M";
      if (carrier && inserted)
        cigar = std::to_string(before) + "M5I" + std::to_string(kReadLength - inserted - before) + "M";
      const std::string seq = (carrier ? alt : ref).substr(size_t(at), size_t(kReadLength));
      recs.push_back(std::make_unique<testfx::Rec>("r" + std::to_string(i), 0, at, cigar, seq));
      owned.push_back(std::make_unique<BAMRead>(recs.back()->r, nullptr, false, 0));
      task.reads.push_back(owned.back().get());
    }
    makeReadClips(0, kRefLength, assembly.min_base_qual, task.reads, task.clips, false);
    linkMateClips(task.clips);
  }
};

// "<0-based position> <REF> <ALT>" of every event of an assembled
// haplotype (given alleles left out).
std::set<std::string> eventsOf(const AssemblyTask& task) {
  std::set<std::string> out;
  int refIndex = -1;
  for (size_t h = 0; h < task.haplotypes.size(); ++h)
    if (task.haplotypes[h]->isRef) refIndex = int(h);
  if (refIndex < 0) return out;
  for (const auto& [pos, entries] : haplotypeEventMap(task, refIndex, false))
    for (const VarEntry& e : entries)
      if (e.haplotype >= 0) out.insert(std::to_string(pos) + " " + e.ref + " " + e.alt);
  return out;
}

// What each assembler, and the given alleles, make of one region: the
// planted event and no other, the trimmed region over it and inside the
// active region. Reads that show no variant leave no haplotype.
TEST(AssemblyTask, AssemblesThePlantedEvent) {
  const std::string ref = referenceText();
  const std::string site = std::to_string(kSite) + " ";
  const std::string anchor = ref.substr(kSite, 1);
  const std::string snpAlt = ref[kSite] == 'A' ? "G" : "A";
  struct Case {
    const char* what;
    Variant variant;
    int mode;      // assemble_mode
    bool given;    // a given SNP at the site
    std::set<std::string> events;
  };
  const Case cases[] = {
      {"reference reads", Variant::kNone, 1, false, {}},
      {"SNP, read threading", Variant::kSnp, 0, false, {site + anchor + " " + snpAlt}},
      {"SNP, feature graph", Variant::kSnp, 2, false, {site + anchor + " " + snpAlt}},
      {"SNP, both assemblers", Variant::kSnp, 3, false, {site + anchor + " " + snpAlt}},
      {"deletion, read threading", Variant::kDeletion, 1, false,
       {site + ref.substr(kSite, 5) + " " + anchor}},
      {"insertion, read threading", Variant::kInsertion, 1, false, {site + anchor + " " + anchor + insertedText(ref)}},
      {"a given allele no read shows", Variant::kNone, 1, true, {site + anchor + " " + snpAlt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegionFixture f(c.variant);
    f.assembly.assemble_mode = c.mode;
    if (c.given) f.task.variants[kSite].push_back({-1, anchor, snpAlt});
    f.task.assemble();
    EXPECT_EQ(f.task.state, 1);
    EXPECT_FALSE(f.task.scored);  // no pair HMM: the scoring is the caller's
    EXPECT_EQ(eventsOf(f.task), c.events);
    if (c.events.empty()) {
      EXPECT_TRUE(f.task.haplotypes.empty());
      continue;
    }
    ASSERT_FALSE(f.task.haplotypes.empty());
    EXPECT_LE(f.task.region.start, f.task.trimmed.start);
    EXPECT_GE(f.task.region.end, f.task.trimmed.end);
    EXPECT_LE(f.task.trimmed.start, kSite);
    EXPECT_GT(f.task.trimmed.end, kSite);
    EXPECT_LE(f.task.extended.start, f.task.trimmed.start);
    EXPECT_GE(f.task.extended.end, f.task.trimmed.end);
    for (const auto& h : f.task.haplotypes) {
      EXPECT_EQ(h->loc.start, f.task.extended.start);
      EXPECT_EQ(h->loc.end, f.task.extended.end);
    }
  }
}

// An empty region (a task that only carries an inactive gap) assembles to
// nothing; with a pair HMM an assembled task scores its own reads.
TEST(AssemblyTask, EmptyRegionAndScoringAfterAssembly) {
  RegionFixture gap(Variant::kSnp, true);
  gap.task.assemble();
  EXPECT_EQ(gap.task.state, 1);
  EXPECT_TRUE(gap.task.haplotypes.empty());

  RegionFixture f(Variant::kSnp);
  std::unique_ptr<PairHMM> hmm = PairHMM::forHaplotypes(3);
  f.task.pairHMM = hmm.get();
  f.task.assemble();
  ASSERT_TRUE(f.task.scored);
  EXPECT_EQ(f.task.readHap.size(), f.task.scoredClips.size() * f.task.haplotypes.size());
  EXPECT_EQ(f.task.realigned.size(), f.task.scoredClips.size());
}

TEST(AssemblyTask, RefBaseAt) {
  AssemblyTask task;
  task.padded = GenomeLoc{0, 10, 14, "c"};
  task.refBases = {'A', 'C', 'G', 'T'};
  const struct {
    int64_t pos;
    char base;
  } cases[] = {{9, 'N'}, {10, 'A'}, {13, 'T'}, {14, 'N'}, {-1, 'N'}};
  for (const auto& c : cases) EXPECT_EQ(task.refBaseAt(c.pos), c.base) << c.pos;
}

}  // namespace
