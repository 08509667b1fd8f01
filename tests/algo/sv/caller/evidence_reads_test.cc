#include "algo/sv/caller/evidence_reads.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "readdata/align/bam_handle.h"
#include "readdata/align/bam_record.h"
#include "readdata/reads/read_cache.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"
#include "sv_fixture.h"
#include "test_support.h"

namespace {

// An evidence read: 50M at `pos`, with the tags given (a negative value
// leaves the tag out).
struct ReadSpec {
  const char* name;
  int32_t pos;
  int32_t matePos;
  uint16_t flag = 1 | 32;  // paired, mate reverse
  int32_t ar = 0, tn = 1, orient = 1;
};

struct Record {
  BamRecord r;
  explicit Record(const ReadSpec& s) {
    const uint32_t cigar = 50u << 4;
    bam_record_set(r, s.name, static_cast<int>(std::strlen(s.name)), s.flag, 0, s.pos, s.pos + 50, 60, 1, &cigar,
                   0, s.matePos, 0, 0, nullptr, nullptr, 0, nullptr);
    auto tag = [&](const char* t, int32_t v) {
      if (v >= 0) bam_aux_add_tag(r, t, 'i', 4, &v);
    };
    tag("AR", s.ar);
    tag("TN", s.tn);
    tag("OR", s.orient);
  }
  ~Record() { bam_record_free_data(r); }
};

// Mate lines parsed in place and read whole; the texts live as long as
// the object.
struct MateLines {
  std::deque<std::string> texts;
  std::deque<VCFLine> lines;
  MateLinesByName byName;
  void add(const std::string& text) {
    texts.push_back(text);
    lines.emplace_back();
    ASSERT_EQ(lines.back().parse(texts.back().data()), 0);
    groupMateLines({&lines.back()}, 0, "mates.vcf.gz", byName);
  }
};

// The line the mate of `read` wrote: placed at the read's start, describing
// the mate (flag, its own start and end).
std::string mateLine(const std::string& contig, int32_t readPos, const std::string& name, int mateFlag, int ar,
                     int tn, int orient, const std::string& mateContig, int32_t matePos, int mapq = 60) {
  return contig + "\t" + std::to_string(readPos + 1) + "\t" + name + "\t*\t*\t" + std::to_string(mateFlag) +
         "\t*\tAR=" + std::to_string(ar) + ";TN=" + std::to_string(tn) + ";OR=" + std::to_string(orient) +
         ";aprrname=" + mateContig + ";aprpos=" + std::to_string(matePos) + ";aprmapq=" + std::to_string(mapq) +
         ";aprend=" + std::to_string(matePos + 50);
}

std::optional<EvidenceMatch> match(const ReadSpec& s, const MateLines& m, int32_t kind = kAnyEvidenceKind,
                                   int32_t strand = kAnyStrand, const UsedReadMap& used = {}) {
  Record rec(s);
  return matchEvidenceRead(rec.r, 0, 0, 100000, "chr1", used, kind, strand, m.byName, "ev.bam");
}

TEST(EvidenceReads, MatchRows) {
  MateLines m;
  // r1: kind 0, read forward at 1000, mate reverse at 3000 (flag 16).
  m.add(mateLine("chr1", 1000, "r1", 16 | 1, 0, 1, 0, "chr1", 3000));
  // r2: kind 1, both forward.
  m.add(mateLine("chr1", 1000, "r2", 1, 1, 1, 1, "chr1", 3000));
  // r3: kind 0, both forward (a kind-1 layout).
  m.add(mateLine("chr1", 1000, "r3", 1, 0, 1, 1, "chr1", 3000));
  // r4: two lines at the read's start, as a pair whose reads share a start
  // writes them (their flags differ).
  m.add(mateLine("chr1", 1000, "r4", 17 | 64, 0, 1, 0, "chr1", 3000));
  m.add(mateLine("chr1", 1000, "r4", 17 | 128, 0, 1, 0, "chr1", 3000));
  // r5: the mate lies before the read; r6: on a contig that sorts after.
  m.add(mateLine("chr1", 3000, "r5", 17, 0, 1, 0, "chr1", 1000));
  m.add(mateLine("chr1", 1000, "r6", 17, 0, 1, 0, "chr2", 500));
  // r7: the sample differs from the read's.
  m.add(mateLine("chr1", 1000, "r7", 17, 0, 0, 0, "chr1", 3000));

  struct Row {
    ReadSpec read;
    bool matched;
    const char* why;
  } rows[] = {
      {{"r1", 1000, 3000}, true, "kind 0, forward read, reverse mate"},
      {{"r1", 1000, 3000, 1 | 32 | 256}, false, "secondary"},
      {{"r1", 1000, 3000, 1 | 32 | 2048}, false, "supplementary"},
      {{"r2", 1000, 3000, 1, 1, 1, 1}, true, "kind 1, both forward"},
      {{"r3", 1000, 3000, 1, 0, 1, 1}, false, "kind 0, both forward"},
      {{"r4", 1000, 3000}, false, "two matching mate lines"},
      {{"r5", 3000, 1000}, false, "mate to the left: reported from the mate"},
      {{"r6", 1000, 500}, true, "mate on a later contig"},
      {{"r7", 1000, 3000}, false, "sample differs"},
      {{"r1", 1000, 3001}, false, "mate position differs from aprpos"},
      {{"r1", 1001, 3000}, false, "no line at the read's start"},
      {{"rx", 1000, 3000}, false, "no mate line"},
      {{"rx", 1000, -1, 1 | 8, 2, 1, 1}, true, "kind 2 needs no mate line"},
  };
  for (const Row& row : rows) {
    std::optional<EvidenceMatch> got = match(row.read, m);
    EXPECT_EQ(got.has_value(), row.matched) << row.why;
  }
  std::optional<EvidenceMatch> r1 = match(rows[0].read, m);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->name, "r1");
  EXPECT_EQ(r1->start, 1000u);
  EXPECT_EQ(r1->end, 1050);
  EXPECT_EQ(r1->mateStart, 3000);
  EXPECT_EQ(r1->mateEnd, 3050);
  EXPECT_EQ(r1->mateContig, "chr1");
  EXPECT_EQ(r1->sample, 1);
  // Wanted kind and strand, the window and the used reads.
  EXPECT_FALSE(match(rows[0].read, m, 1));
  EXPECT_TRUE(match(rows[0].read, m, 0, 1));
  EXPECT_FALSE(match(rows[0].read, m, 0, 0));
  EXPECT_FALSE(match(rows[0].read, m, kAnyEvidenceKind, kAnyStrand, UsedReadMap{{"r1", 1}}));
  Record rec(rows[0].read);
  EXPECT_FALSE(matchEvidenceRead(rec.r, 1001, 0, 5000, "chr1", {}, 4, -1, m.byName, "f"));
  EXPECT_FALSE(matchEvidenceRead(rec.r, 0, 1001, 5000, "chr1", {}, 4, -1, m.byName, "f"));
  EXPECT_FALSE(matchEvidenceRead(rec.r, 0, 0, 1000, "chr1", {}, 4, -1, m.byName, "f"));
  EXPECT_TRUE(matchEvidenceRead(rec.r, 1000, 1000, 1001, "chr1", {}, 4, -1, m.byName, "f"));

}

// Every evidence read carries AR, TN and OR with their values; a read
// without them is a damaged BAM, refused naming it, even where the read
// would not be used.
TEST(EvidenceReads, DamagedTagsAreRefused) {
  MateLines m;
  m.add(mateLine("chr1", 1000, "r1", 16 | 1, 0, 1, 0, "chr1", 3000));
  struct Row {
    ReadSpec read;
    std::string message;
  } rows[] = {
      {{"r1", 1000, 3000, 33, 0, 1, -1}, "Evidence read r1 lacks its OR tag in ev.bam"},
      {{"r1", 1000, 3000, 33, -1, 1, 1}, "Evidence read r1 lacks its AR tag in ev.bam"},
      {{"r1", 1000, 3000, 33, 0, -1, 1}, "Evidence read r1 lacks its TN tag in ev.bam"},
      {{"r1", 1000, 3000, 33, 0, 2, 1}, "Malformed TN tag 2 of evidence read r1 in ev.bam"},
      {{"r1", 1000, 3000, 33, 3, 1, 1}, "Malformed AR tag 3 of evidence read r1 in ev.bam"},
      {{"r1", 1000, 3000, 33, 0, 1, 2}, "Malformed OR tag 2 of evidence read r1 in ev.bam"},
      {{"r1", 1000, 3000, 33 | 256, 0, 1, 7}, "Malformed OR tag 7 of evidence read r1 in ev.bam"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(test_support::errorLineOf([&] { match(row.read, m); }), row.message);
  }
  // A mate line written twice is refused when the lines are grouped.
  MateLines twice;
  twice.add(mateLine("chr1", 1000, "r1", 17, 0, 1, 0, "chr1", 3000));
  EXPECT_EQ(test_support::errorLineOf([&] { twice.add(mateLine("chr1", 1000, "r1", 17, 0, 1, 0, "chr1", 3000)); }),
            "Repeated mate line of r1 in mates.vcf.gz");
}

TEST(EvidenceReads, Windows) {
  struct Row {
    uint32_t p;
    char side;
    uint32_t before;
    uint32_t start, end;
  } rows[] = {
      {300, 'R', 1000, 0, 320},  {300, 'R', 600, 0, 320},   {1000, 'R', 600, 400, 1020},
      {600, 'R', 600, 0, 620},   {20, 'L', 600, 0, 519},    {21, 'L', 600, 0, 520},
      {1000, 'L', 600, 979, 1499},
  };
  for (const Row& r : rows) {
    EvidenceWindow w = evidenceWindow(r.p, r.side, r.before);
    EXPECT_EQ(w.start, r.start) << r.p << r.side;
    EXPECT_EQ(w.end, r.end) << r.p << r.side;
  }
}

// The fetchers over real evidence files: which reads count, by sample, in
// cache order, and that used reads never count again.
TEST(EvidenceReads, FetchAroundBreakpoints) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  TempDir dir;
  std::string sam =
      "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:chr1\tLN:5000\n@SQ\tSN:chr2\tLN:3000\n@RG\tID:t\tSM:TUMOR\n";
  auto samLine = [](const std::string& name, int flag, const std::string& mateContig, int pos, int matePos, int ar,
                    int tn, int orient) {
    return name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos + 1) + "\t60\t50M\t" + mateContig +
           "\t" + std::to_string(matePos + 1) + "\t0\t*\t*\tAR:i:" + std::to_string(ar) + "\tTN:i:" +
           std::to_string(tn) + "\tOR:i:" + std::to_string(orient) + "\tRG:Z:t\n";
  };
  // Right-clipped breakpoint at 1000 (window [400, 1020)), partner left-
  // clipped at 3000 (window [2979, 3499)).
  sam += samLine("t1", 33, "=", 700, 3100, 0, 1, 1);    // counts (tumour)
  sam += samLine("n1", 33, "=", 800, 3200, 0, 0, 1);    // counts (normal)
  sam += samLine("t2", 33, "=", 900, 3600, 0, 1, 1);    // mate outside window 2
  sam += samLine("t3", 33, "chr2", 950, 3100, 0, 1, 1); // mate on another contig
  sam += samLine("t4", 9, "*", 960, -1, 2, 1, 1);       // mate unmapped: kind 2 only
  sam += samLine("p1", 17, "=", 1200, 1100, 0, 1, 0);   // a close pair's later read
  sam += samLine("t5", 33, "=", 1500, 3100, 0, 1, 1);   // outside window 1
  std::string samPath = dir.write("ev.sam", sam);
  std::string bamPath = dir.path("ev.bam");
  ProgramResult r = test_support::runShell("samtools view -b -o '" + bamPath + "' '" + samPath +
                                           "' && samtools index '" + bamPath + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string withEnds;
  for (const std::string& l : {mateLine("chr1", 700, "t1", 17, 0, 1, 0, "chr1", 3100),
                               mateLine("chr1", 800, "n1", 17, 0, 0, 0, "chr1", 3200),
                               mateLine("chr1", 900, "t2", 17, 0, 1, 0, "chr1", 3600),
                               mateLine("chr1", 950, "t3", 17, 0, 1, 0, "chr2", 3100),
                               mateLine("chr1", 1500, "t5", 17, 0, 1, 0, "chr1", 3100),
                               mateLine("chr1", 1100, "p1", 17, 0, 1, 0, "chr1", 1200)})
    withEnds += l + "\n";
  std::string matePath = svtest::evidenceFile(dir, "mates", withEnds);
  std::unique_ptr<BAMHandle> bam(openBamInput(bamPath, nullptr, true));
  bam->readHeader();
  ReadCache cache({bam.get()});
  VCFCache mates(matePath.c_str());

  EvidenceReads got;
  UsedReadMap used;
  fetchEvidenceReads(mates, cache, 0, 'R', 'L', "chr1", "chr1", 1000, 3000, got, used);
  EXPECT_EQ(got.names[1], std::vector<std::string>({"t1"}));
  EXPECT_EQ(got.names[0], std::vector<std::string>({"n1"}));

  EvidenceReads unmapped;
  fetchUnmappedMateReads(mates, cache, 100, 'R', 'R', "chr1", "chr1", 1000, 1000, unmapped, used, 100);
  EXPECT_EQ(unmapped.names[1], std::vector<std::string>({"t4"}));

  markReadsUsed(got.names[1], used);
  EXPECT_EQ(used.at("t1"), 1);
  EvidenceReads again;
  fetchClusterReads(mates, cache, 250, 0, 'R', 'L', "chr1", "chr1", 1000, 3000, again, used, 500);
  EXPECT_TRUE(again.names[1].empty()) << "t1 is used";
  EXPECT_EQ(again.names[0], std::vector<std::string>({"n1"}));

  // The same mate file over a BAM that lost its reads (header only): the
  // read p1, which a mate line places in the step, is missing.
  TempDir other;
  const std::string emptyPath = svtest::evidenceBam(other);
  std::unique_ptr<BAMHandle> empty(openBamInput(emptyPath, nullptr, true));
  empty->readHeader();
  ReadCache emptyCache({empty.get()});
  EvidenceReads none;
  EXPECT_EQ(test_support::errorLineOf([&] {
              fetchEvidenceReads(mates, emptyCache, 0, 'R', 'L', "chr1", "chr1", 1000, 3000, none, {});
            }),
            "Evidence read p1 at chr1:1201 of the mate file is missing from " + emptyPath);
  // A contig the BAM lacks, and a mate line written twice.
  EXPECT_EQ(test_support::errorLineOf([&] {
              fetchEvidenceReads(mates, cache, 0, 'R', 'L', "chr9", "chr1", 1000, 3000, none, {});
            }),
            "Evidence BAM " + bamPath + " has no contig chr9");
  const std::string twice =
      svtest::evidenceFile(dir, "twice", withEnds + mateLine("chr1", 800, "n1", 17, 0, 0, 0, "chr1", 3200) + "\n");
  VCFCache twiceMates(twice.c_str());
  EXPECT_EQ(test_support::errorLineOf([&] {
              fetchEvidenceReads(twiceMates, cache, 0, 'R', 'L', "chr1", "chr1", 1000, 3000, none, {});
            }),
            "Repeated mate line of n1 in " + twice);
}

}  // namespace
