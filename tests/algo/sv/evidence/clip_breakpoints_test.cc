#include "algo/sv/evidence/clip_breakpoints.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "algo/sv/evidence/sv_read_fixture.h"
#include "test_support.h"

namespace {

using svtest::Reads;
using svtest::Spec;

// Reference bases of [kRefStart, kRefStart + 400) and a clip sequence that
// differs from the reference next to the breakpoints used below.
constexpr int32_t kRefStart = 800;
struct Genome {
  std::string ref, clip;
  Genome() {
    std::mt19937 rng(7);
    for (int i = 0; i < 400; ++i) ref += "ACGT"[rng() % 4];
    for (int i = 0; i < 40; ++i) clip += "ACGT"[rng() % 4];
    // The clip's first base differs from the reference at 1000 and 1001,
    // so that no unclipped read there agrees with it by chance.
    while (clip[0] == at(1000) || clip[0] == at(1001)) clip[0] = "ACGT"[(std::string("ACGT").find(clip[0]) + 1) % 4];
  }
  char at(int32_t p) const { return ref[size_t(p - kRefStart)]; }
  // Reference bases of [b, e).
  std::string bases(int32_t b, int32_t e) const { return ref.substr(size_t(b - kRefStart), size_t(e - b)); }
};
const Genome& genome() {
  static const Genome g;
  return g;
}

// A tumour read aligned over [end - aligned, end) with `clipLen` clip
// bases after it (a right clip at `end`).
Spec rightClip(int32_t end, int aligned, int clipLen, uint8_t mapq = 60, const std::string& name = "rc") {
  const Genome& g = genome();
  Spec s;
  s.name = name;
  s.pos = end - aligned;
  s.cigar = std::to_string(aligned) + "M" + std::to_string(clipLen) + "S";
  s.seq = g.bases(end - aligned, end) + g.clip.substr(0, size_t(clipLen));
  s.mapq = mapq;
  return s;
}

// A read aligned without clips over [pos, pos + n).
Spec plain(int32_t pos, int n, const std::string& name = "u") {
  Spec s;
  s.name = name;
  s.pos = pos;
  s.cigar = std::to_string(n) + "M";
  s.seq = genome().bases(pos, pos + n);
  return s;
}

std::vector<std::string> lines(const std::vector<Read*>& reads, const SVParam& p,
                               EvidenceWindow w = {900, 1100, 750, 1200}) {
  const std::vector<int64_t> depth = tumorDepth(reads, 0, w);
  std::vector<std::string> out;
  for (const ClipBreakpoint& bp : findClipBreakpoints(reads, 0, p, w, depth)) {
    std::string line;
    appendDataLine(line, "c1", bp);
    out.push_back(line);
  }
  return out;
}

std::string info(const std::string& line) { return line.substr(line.rfind('\t') + 1); }

TEST(ClipBreakpoints, ThreeRightClipsAgreeingAsPrefixesMakeOneLine) {
  const Genome& g = genome();
  Reads reads;
  reads.add(rightClip(1000, 60, 30, 60, "a"));
  reads.add(rightClip(1000, 70, 25, 60, "b"));
  reads.add(rightClip(1000, 50, 20, 20, "c"));
  reads.add(plain(950, 100, "span1"));
  reads.add(plain(960, 100, "span2"));
  const std::vector<std::string> out = lines(reads.list, SVParam());
  ASSERT_EQ(out.size(), 1u);
  // The longest aligned part of a matching read is the ref; the depth
  // counts the reads that cover position 1000 (the clipped ones end there).
  EXPECT_EQ(out[0], "c1\t1001\t*\t*\t*\t*\t*\tend=1002;rct=3;type=R;ref=" + g.bases(930, 1000) +
                        ";alt=" + g.clip.substr(0, 30) + ";tmapq=140;rd=2\n");
}

TEST(ClipBreakpoints, ClustersSplitAtTheLocusGap) {
  Reads reads;
  reads.add(rightClip(1000, 60, 30, 60, "a"));
  reads.add(rightClip(1000, 70, 25, 60, "b"));
  reads.add(rightClip(1001, 50, 20, 20, "c"));  // one base further
  SVParam p;
  std::vector<std::string> out = lines(reads.list, p);
  ASSERT_EQ(out.size(), 1u) << "gap 0: only the cluster of two passes";
  EXPECT_NE(info(out[0]).find("rct=2;"), std::string::npos) << out[0];
  EXPECT_NE(info(out[0]).find("tmapq=120;"), std::string::npos) << out[0];
  p.init_min_read_support = 2;  // now the two are too few
  EXPECT_TRUE(lines(reads.list, p).empty());
}

TEST(ClipBreakpoints, CandidateAcceptanceTable) {
  const Genome& g = genome();
  struct Row {
    const char* what;
    int aligned, clipLen;
    int nAt;  // clip base replaced by N; -1 for none
    size_t lines;
    const char* alt;  // expected alt prefix length as text, "" for none
  } rows[] = {
      {"clip 30 on 20 aligned is refused", 20, 30, -1, 0, ""},
      {"clip 29 on 20 aligned is kept", 20, 29, -1, 1, "29"},
      {"an N keeps the clip bases before it", 60, 30, 22, 1, "22"},
      {"an N too near the breakpoint leaves a clip below min_mut_len", 60, 30, 9, 0, ""},
  };
  for (const Row& row : rows) {
    Reads reads;
    for (int k = 0; k < 2; ++k) {
      Spec s = rightClip(1000, row.aligned, row.clipLen, 60, "r" + std::to_string(k));
      if (row.nAt >= 0) s.seq[size_t(row.aligned + row.nAt)] = 'N';
      reads.add(s);
    }
    const std::vector<std::string> out = lines(reads.list, SVParam());
    ASSERT_EQ(out.size(), row.lines) << row.what;
    if (row.lines) {
      EXPECT_NE(out[0].find(";alt=" + g.clip.substr(0, size_t(std::stoi(row.alt))) + ";"), std::string::npos)
          << row.what << ": " << out[0];
    }
  }
}

TEST(ClipBreakpoints, UnclippedReadsSupportShiftOrVeto) {
  const Genome& g = genome();
  auto base = [] {
    auto reads = std::make_unique<Reads>();
    reads->add(rightClip(1000, 60, 30, 60, "a"));
    reads->add(rightClip(1000, 70, 25, 60, "b"));
    return reads;
  };
  {  // a normal read that holds the first min_mut_len clip bases anywhere vetoes
    auto reads = base();
    Spec n = plain(980, 60, "normal");  // spans the breakpoint
    n.seq.replace(35, 10, g.clip.substr(0, 10));
    reads->add(n, false);
    EXPECT_TRUE(lines(reads->list, SVParam()).empty());
  }
  {  // a tumour read that continues into the clip over all its bases adds support
    auto reads = base();
    Spec t;
    t.name = "t";
    t.pos = 940;
    t.cigar = "80M";  // aligned as if unclipped; its last 20 bases are the clip's
    t.seq = g.bases(940, 1000) + g.clip.substr(0, 20);
    reads->add(t);
    std::vector<std::string> out = lines(reads->list, SVParam());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("rct=3;"), std::string::npos) << out[0];
    EXPECT_NE(out[0].find("tmapq=180;"), std::string::npos) << out[0];
  }
  {  // one that agrees for 4 bases moves the breakpoint 4 bases into the clip
    auto reads = base();
    Spec t;
    t.name = "t";
    t.pos = 940;
    t.cigar = "80M";
    t.seq = g.bases(940, 1000) + g.clip.substr(0, 4) + g.bases(1004, 1020);
    if (t.seq[64] == g.clip[4]) t.seq[64] = "ACGT"[(std::string("ACGT").find(g.clip[4]) + 1) % 4];
    reads->add(t);
    std::vector<std::string> out = lines(reads->list, SVParam());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].substr(0, 8), "c1\t1005\t");
    EXPECT_NE(out[0].find(";ref=" + g.bases(930, 1000) + g.clip.substr(0, 4) + ";alt=" + g.clip.substr(4, 26) + ";"),
              std::string::npos)
        << out[0];
    EXPECT_NE(out[0].find("rct=2;"), std::string::npos);
  }
}

TEST(ClipBreakpoints, BothEndsClippedReadsAndSyntheticMode) {
  const Genome& g = genome();
  // Reads of 12S80M12S at the same place: a left clip at 920, a right one
  // at 1000.
  auto twoEnded = [&](Reads& reads, int n) {
    for (int k = 0; k < n; ++k) {
      Spec s;
      s.name = "d" + std::to_string(k);
      s.pos = 920;
      s.cigar = "12S80M12S";
      s.seq = g.clip.substr(28, 12) + g.bases(920, 1000) + g.clip.substr(0, 12);
      reads.add(s);
    }
  };
  SVParam normalMode;
  SVParam syn;
  syn.syn_mode = 1;
  {
    Reads reads;
    twoEnded(reads, 4);
    std::vector<std::string> out = lines(reads.list, normalMode);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NE(out[0].find("c1\t921\t"), std::string::npos) << out[0];
    EXPECT_NE(out[0].find("type=L"), std::string::npos);
    EXPECT_NE(out[1].find("c1\t1001\t"), std::string::npos) << out[1];
    EXPECT_TRUE(lines(reads.list, syn).empty()) << "synthetic mode takes no read clipped at both ends";
  }
  {  // the same support from one-ended reads passes synthetic mode
    Reads reads;
    for (int k = 0; k < 4; ++k) reads.add(rightClip(1000, 80, 12, 60, "s" + std::to_string(k)));
    EXPECT_EQ(lines(reads.list, syn).size(), 1u);
    syn.min_read_support = 4;  // support 4 is not above 4
    EXPECT_TRUE(lines(reads.list, syn).empty());
  }
}

TEST(ClipBreakpoints, MiddleSoftClipIsReportedOnALineOfItsOwn) {
  const Genome& g = genome();
  Reads reads;
  Spec s;
  s.name = "mid";
  s.pos = 910;
  s.cigar = "90M10S5H";
  s.seq = g.bases(910, 1000) + g.clip.substr(0, 10);
  reads.add(s);
  const std::string err = stderrOf([&] { lines(reads.list, SVParam()); });
  EXPECT_EQ(err, "Read mid has soft clips in the middle!\n");
}

TEST(ClipBreakpoints, WindowOwnsClipsByBreakpoint) {
  // A right clip belongs to the window holding its end, a left clip to the
  // one holding its start: the window [900, 1000] takes the clip at 1000,
  // [1000, 1100) does not.
  Reads reads;
  reads.add(rightClip(1000, 60, 30, 60, "a"));
  reads.add(rightClip(1000, 70, 25, 60, "b"));
  EXPECT_EQ(lines(reads.list, SVParam(), {800, 1000, 650, 1150}).size(), 1u);
  EXPECT_TRUE(lines(reads.list, SVParam(), {1000, 1100, 850, 1250}).empty());
}

}  // namespace
