#include "algo/assembly/trimmer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/assembly/assembly_result.h"
#include "algo/assembly/synthetic_region.h"
#include "test_support.h"

using namespace asmtest;

namespace {

const char* kContig = "chr1";

GenomeLoc loc(int start, int end) {
  GenomeLoc l;
  l.contigName = kContig;
  l.start = start;
  l.end = end;
  return l;
}

// Reference haplotype over 900..1200 and haplotypes with their CIGARs.
struct Fixture {
  std::string ref = randomBases(300, 21);
  Haplotype refHap{ref.data(), ref.size()};
  std::vector<std::unique_ptr<Haplotype>> owned;
  std::vector<Haplotype*> haps;
  Fixture() {
    refHap.isRef = true;
    refHap.loc = loc(900, 1200);
    refHap.cigar.append(300, BAM_CMATCH);
  }
  Haplotype* add(const std::vector<Variant>& variants, const std::string& cigar, double score = 0) {
    SyntheticHaplotype s = applyVariants(ref, variants);
    auto h = std::make_unique<Haplotype>(copyBases(s.bases.data(), s.bases.size()), s.bases.size());
    h->loc = loc(900, 1200);
    h->score = score;
    int n = 0;
    for (char c : cigar) {
      if (std::isdigit(static_cast<unsigned char>(c))) {
        n = n * 10 + c - '0';
        continue;
      }
      h->cigar.append(n, static_cast<uint32_t>(std::string("MIDNSHP=XB").find(c)));
      n = 0;
    }
    haps.push_back(h.get());
    owned.push_back(std::move(h));
    return haps.back();
  }
  std::string snp(int pos) { return std::string(1, ref[pos - 900] == 'A' ? 'C' : 'A'); }
};

struct Outcome {
  GenomeLoc trimmed = loc(-1, -1), extended = loc(-1, -1);
  std::vector<std::unique_ptr<Haplotype>> haps;
};

Outcome trim(Fixture& f, bool gvcf, const GenomeLoc& active = loc(1000, 1100)) {
  Trimmer t;
  t.paddingIfIndel = 150;
  t.paddingIfSnpOnly = 20;
  t.regionExtension = 25;
  Outcome o;
  std::vector<Haplotype*> out;
  t.trim(active, 100, f.refHap, f.haps, {}, o.trimmed, o.extended, out, gvcf, nullptr);
  for (Haplotype* h : out) o.haps.emplace_back(h);
  return o;
}

std::string span(const GenomeLoc& l) { return std::to_string(l.start) + "-" + std::to_string(l.end); }

}  // namespace

TEST(Trimmer, SnpSpansWithAndWithoutGvcf) {
  Fixture f;
  f.add({}, "300M");
  f.add({{150, f.ref.substr(150, 1), f.snp(1050)}}, "300M", 0.25);
  Outcome off = trim(f, false);
  EXPECT_EQ(span(off.trimmed), "1030-1071");
  EXPECT_EQ(span(off.extended), "1030-1071");
  ASSERT_EQ(off.haps.size(), 2u);
  for (const auto& h : off.haps) {
    EXPECT_EQ(h->len, 41u);
    EXPECT_EQ(h->cigar.toString(), "41M");
    EXPECT_EQ(span(h->loc), "1030-1071");
  }
  EXPECT_EQ(std::string(off.haps[0]->bases, 41) < std::string(off.haps[1]->bases, 41), true);
  Outcome on = trim(f, true);
  EXPECT_EQ(span(on.trimmed), "1050-1051");
  EXPECT_EQ(span(on.extended), "1030-1071");
}

TEST(Trimmer, NothingHappensWithoutEvents) {
  Fixture f;
  f.add({}, "300M");
  Outcome o = trim(f, false);
  EXPECT_EQ(span(o.trimmed), "-1--1");
  EXPECT_TRUE(o.haps.empty());
}

TEST(Trimmer, PaddingFollowsTheEventsInsideTheActiveRegion) {
  struct Case {
    const char* what;
    std::vector<Variant> variants;
    std::string cigar;
    std::string trimmed, extended;
  };
  Fixture base;
  const std::string& r = base.ref;
  const Case cases[] = {
      // Only an event outside the active region: the span is the active
      // region, padded by 20 within maxSpan 975..1125.
      {"outside", {{10, r.substr(10, 1), base.snp(910)}}, "300M", "1000-1100", "980-1120"},
      // A deletion inside: padding 150, limited by maxSpan and then the
      // extension by 100.
      {"indel", {{140, r.substr(140, 3), ""}}, "140M3D157M", "1000-1100", "975-1125"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.add({}, "300M");
    f.add(c.variants, c.cigar);
    Outcome o = trim(f, false);
    EXPECT_EQ(span(o.trimmed), c.trimmed) << c.what;
    EXPECT_EQ(span(o.extended), c.extended) << c.what;
  }
}

TEST(Trimmer, CutsAtTheWindowEdges) {
  // One haplotype cut to [start, end): its CIGAR and length, or "dropped"
  // when the cut would begin or end with an indel.
  Fixture f;
  const struct {
    Variant variant;
    const char* cigar;
    int start, end;
    const char* want;
    size_t len;
  } cases[] = {
      {{129, "", "GG"}, "129M2I171M", 1029, 1071, "dropped", 0},  // insertion at the start
      {{129, "", "GG"}, "129M2I171M", 1028, 1071, "1M2I42M", 45},
      {{171, "", "GG"}, "171M2I127M", 1029, 1071, "42M", 42},  // insertion at the end stays out
      {{128, f.ref.substr(128, 4), ""}, "128M4D168M", 1029, 1071, "dropped", 0},
      {{128, f.ref.substr(128, 4), ""}, "128M4D168M", 1027, 1071, "1M4D39M", 40},
  };
  for (const auto& c : cases) {
    Haplotype* h = f.add({c.variant}, c.cigar);
    std::unique_ptr<Haplotype> cut(trimHaplotype(*h, c.start, c.end, loc(c.start, c.end)));
    const std::string what = std::string(c.cigar) + " to " + std::to_string(c.start) + "-" + std::to_string(c.end);
    EXPECT_EQ(cut ? cut->cigar.toString() : "dropped", c.want) << what;
    if (cut) {
      EXPECT_EQ(cut->len, c.len) << what;
    }
  }
}

TEST(Trimmer, HaplotypesThatCannotBeCutAreDropped) {
  Fixture f;
  f.add({{150, f.ref.substr(150, 1), f.snp(1050)}}, "300M");
  // The extended region will be 1029..1071 (trimmed 1040..1060 widened by
  // 11). A deletion covering its start:
  f.add({{128, f.ref.substr(128, 4), ""}}, "128M4D168M");
  // An insertion exactly at its start.
  f.add({{129, "", "GG"}}, "129M2I171M");
  // A soft clip before the end of the region, and one after it.
  f.add({}, "160M140S");
  f.add({}, "200M100S");
  // Differs from the SNP haplotype only outside the region.
  f.add({{10, f.ref.substr(10, 1), f.snp(910)}, {150, f.ref.substr(150, 1), f.snp(1050)}}, "300M", 7);
  Trimmer t;
  t.paddingIfSnpOnly = 20;
  GenomeLoc trimmed, extended;
  std::vector<Haplotype*> out;
  std::string err = stderrOf([&] {
    t.trim(loc(1040, 1060), 100, f.refHap, f.haps, {}, trimmed, extended, out, false, stderr);
  });
  std::vector<std::unique_ptr<Haplotype>> own(out.begin(), out.end());
  EXPECT_EQ(span(extended), "1029-1071");
  // The SNP haplotype (first of the two equal cuts, score 0) and the
  // reference cut of the late soft clip.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(err.find("Unsupported cigar operator in trimCigar"), std::string::npos);
  EXPECT_NE(err.find("after trimm :\ncallableSpan : chr1:1050-1051\npadding      : 20\nmaxSpan      : chr1:1015-1085\n"), std::string::npos);
  bool sawSnp = false;
  for (Haplotype* h : out)
    if (h->bases[21] != f.ref[150]) {
      sawSnp = true;
      EXPECT_EQ(h->score, 0);
    }
  EXPECT_TRUE(sawSnp);
}
