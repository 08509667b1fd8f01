// End-to-end runs of Vorodazivu on events that overlap: a site that starts
// inside the REF of the record before it must still be written, and an
// insertion written after a deletion must carry its own reference anchor.
// The records are checked by applying them to the reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/vcall/vorodazivu_fixture.h"

namespace {

using callertest::fields;
using callertest::lines;
using callertest::records;
using callertest::shell;
using vztest::Planted;
using vztest::VzGenome;

// A homozygous block substitution of `n` bases at or after `pos` whose
// bases share none with the replaced block or its two flanking bases, so
// that no base of it can align and the assembler's alignment writes it as
// a deletion followed by an insertion.
void mnp(VzGenome& g, const std::string& c, int pos, size_t n) {
  const std::string& s = g.seq.at(c);
  for (;; ++pos) {
    std::string pool;
    for (char b : std::string("ACGT"))
      if (s.substr(size_t(pos - 2), n + 2).find(b) == std::string::npos) pool += b;
    if (pool.empty()) continue;
    std::string bases;
    for (size_t k = 0; k < n; ++k) bases += pool[k % pool.size()];
    for (int hap = 0; hap < 2; ++hap) g.planted.push_back({c, pos, s.substr(size_t(pos - 1), n), bases, hap});
    return;
  }
}

void plantOverlaps(VzGenome& g) {
  // A deletion on one haplotype with a SNP inside its span on the other.
  g.del("o1", 1000, 6, 0);
  g.snp("o1", 1003, 1);
  // A deletion and an insertion at one anchor, one per haplotype.
  g.del("o1", 2500, 3, 0);
  g.ins("o1", 2500, 2, 1);
  // Homozygous block substitutions, which the assembler's alignment may
  // write as a deletion followed by an insertion inside its span.
  mnp(g, "o1", 4000, 4);
  mnp(g, "o1", 5000, 5);
  mnp(g, "o1", 6000, 6);
}

VzGenome& overlaps() {
  static VzGenome* g = new VzGenome({{"o1", 8000}}, plantOverlaps);
  return *g;
}

// One ALT of a record as the smallest replacement of reference bases:
// [begin, end) (0-based) replaced by `bases`.
struct Edit {
  int begin, end;
  std::string bases;
  bool operator<(const Edit& o) const { return begin != o.begin ? begin < o.begin : end < o.end; }
};

Edit minimal(int pos1, std::string ref, std::string alt) {
  while (ref.size() > 0 && alt.size() > 0 && ref.back() == alt.back()) {
    ref.pop_back();
    alt.pop_back();
  }
  size_t k = 0;
  while (k < ref.size() && k < alt.size() && ref[k] == alt[k]) ++k;
  return {pos1 - 1 + int(k), pos1 - 1 + int(ref.size()), alt.substr(k)};
}

// The haplotype that a set of edits makes of `ref`; "" when two edits
// touch the same reference bases.
std::string apply(const std::string& ref, std::vector<Edit> edits) {
  std::sort(edits.begin(), edits.end());
  std::string out;
  int at = 0;
  for (const Edit& e : edits) {
    if (e.begin < at) return "";
    out += ref.substr(size_t(at), size_t(e.begin - at)) + e.bases;
    at = e.end;
  }
  return out + ref.substr(size_t(at));
}

// Het events are compared one by one (an unphased het call names no
// haplotype); the homozygous block substitutions are applied together.
TEST(VorodazivuOverlaps, EverySiteIsWrittenAndTheCallsRebuildTheHaplotypes) {
  VzGenome& g = overlaps();
  for (const char* mode : {"vcf", "gvcf"}) {
    SCOPED_TRACE(mode);
    const std::string out = g.dir.path(std::string("overlaps.") + mode + ".vcf.gz");
    std::vector<std::string> algo = {out};
    if (std::string(mode) == "gvcf") algo = {"--emit_mode", "gvcf", out};
    std::vector<std::string> args = {"-t", "2", "-r", g.ref, "-i", g.bam, "--algo", "Vorodazivu"};
    args.insert(args.end(), algo.begin(), algo.end());
    ProgramResult r = runProgram(callertest::kTestDriver, args);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // Every planted het event is called as itself.
    std::set<std::string> got;
    std::vector<Edit> hom;
    for (const std::string& l : lines(records(out))) {
      auto f = fields(l);
      if (f[4] == "<NON_REF>") continue;
      std::vector<std::string> alts;
      std::stringstream in(f[4]);
      for (std::string a; std::getline(in, a, ',');) alts.push_back(a);
      for (const std::string& a : alts) {
        if (a == "<NON_REF>") continue;
        Edit e = minimal(std::stoi(f[1]), f[3], a);
        got.insert(std::to_string(e.begin) + ":" + std::to_string(e.end) + ":" + e.bases);
      }
      if (f[9].rfind("1/1", 0) == 0 || f[9].rfind("1|1", 0) == 0)
        hom.push_back(minimal(std::stoi(f[1]), f[3], alts[0]));
    }
    for (const Planted& v : g.planted) {
      if (v.pos >= 4000) continue;  // the block substitutions are checked below
      Edit e = minimal(v.pos, v.ref, v.alt);
      EXPECT_TRUE(got.count(std::to_string(e.begin) + ":" + std::to_string(e.end) + ":" + e.bases))
          << "missing " << v.pos << " " << v.ref << ">" << v.alt << "\n" << records(out);
    }

    // The homozygous calls rebuild the block substitutions exactly.
    const std::string& ref = g.seq.at("o1");
    std::vector<Edit> truth;
    for (const Planted& v : g.planted)
      if (v.pos >= 4000 && v.hap == 0) truth.push_back(minimal(v.pos, v.ref, v.alt));
    EXPECT_EQ(apply(ref, hom), apply(ref, truth)) << records(out);

    // Every REF matches the reference.
    int code = 0;
    const std::string norm = test_support::runCommand(
        "bcftools norm -c e -f '" + g.ref + "' -o /dev/null '" + out + "' 2>&1", &code);
    EXPECT_EQ(code, 0) << norm;
  }
}

}  // namespace
