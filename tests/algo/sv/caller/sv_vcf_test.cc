/*
 * Checks the text of the VCF writers against literal records: headers, imprecise spans, breakend
 * pairs and insertions, first in memory and at the end through a real file. A header is written to
 * a sink before its records, because the normal name given there decides how many sample columns a
 * record has. Record numbers come from the counters passed to the writers, so calls that share one
 * counter object continue its numbering.
 */
#include "algo/sv/caller/sv_vcf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/reference/fasta_handle.h"
#include "test_support.h"

namespace {

// The declarations both headers start with, in this order; the ALT lines
// follow in the order of each mode.
const char kDeclarations[] =
    "##fileformat=VCFv4.1\n"
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise variants\">\n"
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise variants\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this record\">\n"
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
    "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT alleles\">\n"
    "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
    "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"
    "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"
    "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt alleles\">\n"
    "##FILTER=<ID=q30,Description=\"Quality below 30\">\n";

// The two modes share the declarations and differ in the order of their ALT lines. The sample
// columns follow the names instead: an empty normal name leaves out the second column.
TEST(SvVcf, HeaderModels) {
  auto alt = [](const char* id, const char* description) {
    return std::string("##ALT=<ID=") + id + ",Description=\"" + description + "\">\n";
  };
  struct Case {
    int32_t synMode;
    const char* normal;
    std::string alts;     // in the mode's order
    std::string samples;  // after FORMAT on the column line
  };
  const std::vector<Case> cases = {
      {0, "NORMAL",
       alt("BND", "Breakend") + alt("INS", "Insertion") + alt("INV", "Inversion") + alt("DUP", "Duplication") +
           alt("DEL", "Deletion") + alt("FUS", "Fusion"),
       "\tTUMOR\tNORMAL\n"},
      {1, "",
       alt("INV", "Inversion") + alt("DUP", "Duplication") + alt("DEL", "Deletion") + alt("INS", "Insertion") +
           alt("BND", "Breakend") + alt("FUS", "Fusion"),
       "\tTUMOR\n"},
  };
  for (const Case& c : cases) {
    SvVcfText sink;
    writeSvHeader(sink, c.synMode, "TUMOR", c.normal);
    std::string text;
    sink.header.appendText(text);
    EXPECT_EQ(text, kDeclarations + c.alts + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT" +
                        c.samples)
        << c.synMode;
  }
}

TEST(SvVcf, QualAndFilter) {
  EXPECT_EQ(svQual(29.5), 30);
  EXPECT_EQ(svFilter(svQual(29.5), 30.0), "PASS");
  EXPECT_EQ(svQual(29.4), 29);
  EXPECT_EQ(svFilter(svQual(29.4), 30.0), "q30");
  EXPECT_EQ(svQual(0.0), 0);
}

// The two positions may come in either order and are sorted before writing. For the inversion 1499
// and 1000 give POS 1000, END 1499 + 1 = 1500 and SVLEN 1500 - 1000 = 500. A candidate that is too
// small leaves neither a line nor a count.
TEST(SvVcf, ImpreciseRecords) {
  SvVcfText out;
  writeSvHeader(out, 0, "T", "");
  SvCounters counters;
  JunctionCandidate inv;
  inv.contig = "chr1";
  inv.pos = 1499;
  inv.pos2 = 1000;
  inv.refBase = 'A';
  JunctionCandidate small = inv;
  small.pos2 = 1400;  // 100 bases: below the least size
  writeInversionCandidates({inv, small}, out, "INV", counters, 150, 1000000);
  EXPECT_EQ(out.text(),
            "chr1\t1000\t.\tA\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=500;SOMATIC;"
            "CIEND=-100,100;END=1500\tGT\t./.\n");
  EXPECT_EQ(counters.sv, 1);

  // Deletion: the right-clipped side first (a > b after the start shift).
  SvVcfText dd;
  // With a normal name in the header the record gets a second empty genotype, unlike the inversion
  // above.
  writeSvHeader(dd, 0, "T", "N");
  JunctionCandidate del;
  del.contig = "chr2";
  del.pos = 5000;
  del.pos2 = 2000;
  del.junction = 0;
  del.refBase = 'C';
  // Same arithmetic as for the inversion: the smaller position 2000 is POS, END is 5000 + 1, and
  // SVLEN is 5001 - 2000 = 3001. The counters are carried over from the inversion, which is why
  // the test ends at 2 records.
  writeDelDupCandidates({del}, dd, counters, 150, 1000000);
  EXPECT_EQ(dd.text(),
            "chr2\t2000\t.\tC\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=3001;SOMATIC;"
            "CIEND=-100,100;END=5001\tGT\t./.\t./.\n");
  SvVcfText none;
  // A span from 100 to 120 is far below the minimum of 150, so both the sink and the count stay as
  // they were.
  writeImpreciseSpan(none, "DEL", "DUP", "chr1", 100, 120, 0, counters, 150, 1000000, 'G');
  EXPECT_EQ(none.text(), "") << "too small";
  EXPECT_EQ(counters.sv, 2);
}

// REF is the reference base at POS, whatever base the evidence offers; an
// event two phases find is one record.
TEST(SvVcf, ImpreciseRefIsTheReferenceBaseOncePerEvent) {
  TempDir dir;
  const std::string fa = dir.write("ref.fa", ">chr1\nACGTACGTAC\n");
  // The index has to match the FASTA text byte for byte: 10 bases, starting at offset 6 after
  // ">chr1" and its newline, with 10 bases and 11 bytes to a line.
  dir.write("ref.fa.fai", "chr1\t10\t6\t10\t11\n");
  FASTAHandle reference(fa.c_str());
  SvVcfText out;
  writeSvHeader(out, 0, "T", "");
  out.reference = &reference;
  SvCounters counters;
  // Position 3 of ACGTACGTAC is G, which replaces the offered 'A'. The next call names the same
  // span with its ends swapped and is dropped as a repeat. The third has another type over the
  // same span, so it counts as an event of its own.
  writeImpreciseRecord(out, "DUP", "chr1", 3, 7, counters, 'A');
  writeImpreciseRecord(out, "DUP", "chr1", 7, 3, counters, 'T');
  writeImpreciseRecord(out, "DEL", "chr1", 3, 7, counters, 'A');
  EXPECT_EQ(out.text(),
            "chr1\t3\t.\tG\t<DUP>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DUP;SVLEN=5;SOMATIC;"
            "CIEND=-100,100;END=8\tGT\t./.\n"
            "chr1\t3\t.\tG\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=5;SOMATIC;"
            "CIEND=-100,100;END=8\tGT\t./.\n");
  EXPECT_EQ(counters.sv, 2);
}

// The bracket points to the side where the mate's sequence joins. A left-clipped end puts the mate
// before its own base, and a right-clipped end puts it after. The inserted bases "TT" stand
// between the mate and the base, and only in the ALT of the end that carries them.
TEST(SvVcf, BreakendBracketForms) {
  BreakendEnd a{"chr1", 1000, "TT", 'A', 5, 20};
  BreakendEnd b{"chr2", 2000, "", 'C', 6, 4};
  // A left-clipped, B right-clipped.
  auto [altA, altB] = breakendAlts(a, b, true, true);
  EXPECT_EQ(altA, "]chr2:2000]TTA");
  EXPECT_EQ(altB, "C[chr1:1000[");
  // A right-clipped, B left-clipped.
  auto [altA2, altB2] = breakendAlts(a, b, false, false);
  EXPECT_EQ(altA2, "ATT[chr2:2000[");
  EXPECT_EQ(altB2, "]chr1:1000]C");

  SvVcfText out;
  writeSvHeader(out, 0, "T", "N");
  SvCounters counters;
  // Starting at 7 shows that both lines of a pair take their number from one counter value, as
  // bnd7_1 and bnd7_2, and that the pair raises it by one.
  counters.breakend = 7;
  // The allele depths come from the last two fields of each end: 5 of 20 gives 15,5. For the
  // second end 6 exceeds 4, so the reference count stops at 0 instead of going negative.
  writeBreakendLines(out, a, b, true, true, 29.4, 30.0, counters);
  EXPECT_EQ(out.text(),
            "chr1\t1000\tbnd7_1\tA\t]chr2:2000]TTA\t29\tq30\tSVTYPE=BND;MATEID=bnd7_2;SOMATIC\tGT:AD\t./.:15,5\t./.:.,.\n"
            "chr2\t2000\tbnd7_2\tC\tC[chr1:1000[\t29\tq30\tSVTYPE=BND;MATEID=bnd7_1;SOMATIC\tGT:AD\t./.:0,6\t./.:.,.\n");
  EXPECT_EQ(counters.breakend, 8);
}

// A long insertion must not be cut short, since a lost closing bracket would make the ALT
// unreadable. The 12 extra characters are the reference base and the 11 of "]chr2:2000]".
TEST(SvVcf, LongBreakendAltIsWhole) {
  BreakendEnd a{"chr1", 1000, std::string(3000, 'G'), 'A', 1, 1};
  BreakendEnd b{"chr2", 2000, "", 'C', 1, 1};
  auto [altA, altB] = breakendAlts(a, b, false, true);
  EXPECT_EQ(altA.size(), 3000u + 12);
  EXPECT_EQ(altA.back(), ']');
}

// The contig number rises with each record written, also for one that fails the filter and across
// chromosomes. The allele depths combine both sides: 3 + 4 gives 7 for the insertion, and 10 + 12
// - 7 leaves 15 for the reference. In the second record 1 + 1 - 7 is negative and becomes 0.
TEST(SvVcf, InsertionContigsNumberedWithoutGaps) {
  SvVcfText out;
  writeSvHeader(out, 0, "T", "");
  SvCounters counters;
  writeInsertionRecord(out, 'T', "chr1", 100, 'A', 3, 40.0, 30.0, 10, 4, 12, counters);
  writeInsertionRecord(out, 'G', "chr1", 50, 'C', 3, 10.0, 30.0, 1, 4, 1, counters);
  writeInsertionRecord(out, 'A', "chr2", 7, 'N', 1, 30.0, 30.0, 2, 1, 2, counters);
  EXPECT_EQ(out.text(),
            "chr1\t100\t.\tA\tT<ctg0>\t40\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:15,7\n"
            "chr1\t50\t.\tC\tG<ctg1>\t10\tq30\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:0,7\n"
            "chr2\t7\t.\tN\tA<ctg2>\t30\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:2,2\n");
  EXPECT_EQ(counters.insertion, 3);
}

// Both evidences consumed, the score from the model, the bases from the
// evidence without a reference; a later pair over a consumed record is not
// written again.
TEST(SvVcf, BreakendPairsNearConfirmed) {
  PointMu ea, eb, ec;
  ea.side = 'L';
  // For the left-clipped end REF is the first base of this string, G. For the right-clipped end
  // below it is the last base of "TTGC", C.
  ea.ref = "GACT";
  ea.readCount = 10;
  ea.totalMapq = 600;
  ea.depth = 30;
  eb = ea;
  eb.side = 'R';
  eb.ref = "TTGC";
  // A copy with an active flag of its own, so the test can tell whether the second pair consumed
  // its evidence.
  ec = eb;
  BreakendPair p1;
  // The index entries hold pointers to the evidence, so consuming a pair changes ea and eb
  // themselves, and the checks at the end can see it.
  p1.first = BNDIndex{"chr1", "", &ea, nullptr, 1000, 30, 0};
  p1.second = BNDIndex{"chr2", "", &eb, nullptr, 5000, 30, 0};
  BreakendPair p2 = p1;
  p2.second.evidence = &ec;
  BreakendPairMap pairs;
  pairs["chr1"][0] = {p1, p2};
  ConfirmedBreakends confirmed;
  confirmed.sides[1]["chr1"][1100] = 1;  // 100 to the right of the left-clipped A
  EXPECT_EQ(distanceToConfirmedBreakend(p1.first, confirmed), 100);
  // With no confirmed breakend on its contig the distance is the largest 32-bit integer, which no
  // window can reach. The pair is still written below, so one end within 300 is enough.
  EXPECT_EQ(distanceToConfirmedBreakend(p1.second, confirmed), 2147483647);
  PMUGroups groups;
  SvVcfText out;
  writeSvHeader(out, 0, "T", "");
  SvCounters counters;
  emitBreakendPairsNearConfirmed(pairs, confirmed, out, 300, groups, SVScoreModel::standard(), 30.0, false,
                                 nullptr, counters);
  // m = 60 -> 11, r = 4 -> 0, k = 30 -> 14, d = 100 -> (600 - 100) / 60,
  // two contigs -> 0, c = 10 -> 1, offset 0 -> 0.
  const double score = 11 + 14 + 500.0 / 60 + 1;
  // The terms sum to about 34.33, which rounds to 34 and passes the threshold of 30.
  const int qual = static_cast<int>(score + 0.5);
  EXPECT_EQ(out.text(),
            "chr1\t1000\tbnd0_1\tG\t]chr2:5000]G\t" + std::to_string(qual) +
                "\tPASS\tSVTYPE=BND;MATEID=bnd0_2;SOMATIC\tGT:AD\t./.:20,10\n"
                "chr2\t5000\tbnd0_2\tC\tC[chr1:1000[\t" + std::to_string(qual) +
                "\tPASS\tSVTYPE=BND;MATEID=bnd0_1;SOMATIC\tGT:AD\t./.:20,10\n");
  EXPECT_FALSE(ea.active);
  EXPECT_FALSE(eb.active);
  EXPECT_TRUE(ec.active) << "the second pair shares A, which is consumed";
}

// A full disk: the bytes that do not reach the file are an error, at the
// write that fails or at the close that flushes them.
TEST(SvVcf, ScratchFileFailures) {
  {
    // Opening /dev/full succeeds and writing to it fails for lack of space. This short record
    // still fits in the output buffer, so the failure shows only when close flushes it.
    SvVcfFile f("/dev/full");
    writeSvHeader(f, 0, "T", "");
    SvCounters counters;
    writeImpreciseRecord(f, "DEL", "chr1", 100, 900, counters, 'A');
    try {
      f.close();
      FAIL() << "close succeeded on a full disk";
    } catch (const ComponentError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::output);
      EXPECT_EQ(error_line(e), "Failed to close file /dev/full: No space left on device");
    }
  }
  {
    SvVcfFile f("/dev/full");
    writeSvHeader(f, 0, "T", "");
    SvCounters counters;
    // A megabyte of inserted bases is more than the buffer takes in, so this time the write itself
    // has to report the error, before any close.
    BreakendEnd a{"chr1", 1000, std::string(1 << 20, 'G'), 'A', 1, 1};
    BreakendEnd b{"chr2", 2000, "", 'C', 1, 1};
    try {
      writeBreakendLines(f, a, b, false, true, 40.0, 30.0, counters);
      FAIL() << "a megabyte was written to a full disk";
    } catch (const ComponentError& e) {
      EXPECT_EQ(error_line(e), "Failed to write file /dev/full: No space left on device");
    }
  }
  TempDir dir;
  try {
    // The constructor opens the file, so a bad path fails here and not at the first record.
    SvVcfFile f(dir.path("missing/out.vcf.gz.unsorted"));
    FAIL() << "opened a file in a missing folder";
  } catch (const ComponentError& e) {
    EXPECT_EQ(error_line(e), "Failed to open file " + dir.path("missing/out.vcf.gz.unsorted") +
                                 ": No such file or directory");
  }
}

}  // namespace
