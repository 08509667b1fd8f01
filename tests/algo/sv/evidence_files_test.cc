/*
 * Checks the two line layouts of the evidence files in both directions: the append functions write
 * a line, a VCF line parser splits it, and the read functions turn it back into fields. The same
 * two valid lines then serve as the base for the damage table, where a reader has to refuse each
 * altered line with an exact message.
 */
#include "algo/sv/evidence_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/vcf/vcf_line.h"
#include "test_support.h"

namespace {

// A line as the evidence files hold it (no newline), parsed in place.
struct Line {
  // The parser works on this string's own buffer, so the text has to stay alive and unchanged for
  // as long as the parsed line is used.
  std::string text;
  VCFLine line;
  // Expects the parse to succeed, also for the damaged lines below. Their refusal must therefore
  // come from the evidence readers and not from the VCF parser.
  explicit Line(std::string t) : text(std::move(t)) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    EXPECT_EQ(line.parse(text.data()), 0) << text;
  }
};

// Positions are 0-based in memory and 1-based in the file, so 999 and 1000 are written as 1000 and
// end=1001.
std::string dataLine() {
  ClipBreakpoint bp;
  bp.pos = 999;
  bp.end = 1000;
  bp.type = 'L';
  bp.ref = "ACGTN";
  bp.alt = "TTGG";
  bp.rct = 4;
  bp.tmapq = 60 + 60 + 60 + 60;
  bp.rd = 31;
  std::string out;
  appendDataLine(out, "chr1", bp);
  return out;
}

// Only the line's own position is shifted, from 2999 to 3000. The read's start 1000 and end 1150
// are written as they are given. OR is the forward flag, 0 here because the read is reverse.
std::string mateLine() {
  std::string out;
  // Flag 81: paired, reverse, first in pair; a tumour read at 1000.
  appendMateLine(out, "chr2", 2999, "r1", 81, kPairDistance, 1, 0, "chr1", 1000, 60, 1150);
  return out;
}

// The layouts as written, and read back field by field.
TEST(EvidenceFiles, WrittenLinesReadBack) {
  EXPECT_EQ(dataLine(), "chr1\t1000\t*\t*\t*\t*\t*\tend=1001;rct=4;type=L;ref=ACGTN;alt=TTGG;tmapq=240;rd=31\n");
  EXPECT_EQ(mateLine(), "chr2\t3000\tr1\t*\t*\t81\t*\tAR=0;TN=1;OR=0;aprrname=chr1;aprpos=1000;aprmapq=60;aprend=1150\n");
  std::string unplaced;
  // A null contig name is written as "*" and position -1 becomes 0, so a read without a place
  // still makes a complete line. Flag 73 is paired, mate unmapped and first in pair.
  appendMateLine(unplaced, nullptr, -1, "q2", 73, kPairMateUnmapped, 1, 1, nullptr, 5, 60, 105);
  EXPECT_EQ(unplaced, "*\t0\tq2\t*\t*\t73\t*\tAR=2;TN=1;OR=1;aprrname=*;aprpos=5;aprmapq=60;aprend=105\n");

  Line d(dataLine());
  DataLineFields f = readDataLine(d.line, "ev.data.vcf.gz");
  // Reading undoes the shift, so the 1000 in the file is 999 again.
  EXPECT_EQ(f.pos, 999u);
  EXPECT_EQ(f.type, 'L');
  EXPECT_EQ(f.ref, "ACGTN");
  EXPECT_EQ(f.alt, "TTGG");
  EXPECT_EQ(f.rct, 4u);
  EXPECT_EQ(f.tmapq, 240u);
  EXPECT_EQ(f.rd, 31u);

  Line m(mateLine());
  MateLineFields g = readMateLine(m.line, "ev.mat.vcf.gz");
  // The mate's own position is taken from the parsed VCF line, while the fields hold the position
  // of the read that the line describes.
  EXPECT_EQ(m.line.pos, 2999u);
  EXPECT_EQ(g.name, "r1");
  EXPECT_EQ(g.flag, 81);
  EXPECT_EQ(g.kind, kPairDistance);
  EXPECT_EQ(g.tumor, 1);
  EXPECT_EQ(g.forward, 0);
  EXPECT_EQ(g.contig, "chr1");
  EXPECT_EQ(g.pos, 1000);
  EXPECT_EQ(g.mapq, 60);
  EXPECT_EQ(g.end, 1150);

  // The second line is parsed from a separate copy of the text, so equality has to rest on the
  // contents and not on shared buffers. The temporary lives until the end of the statement, long
  // enough for the comparison.
  EXPECT_TRUE(sameEvidenceLine(d.line, Line(dataLine()).line));
  EXPECT_FALSE(sameEvidenceLine(d.line, m.line));
}

// Every key and column of both layouts, damaged one at a time: each damage
// is refused naming the file and the line, never read as some other value.
TEST(EvidenceFiles, DamagedLinesAreRefused) {
  const std::string data = dataLine(), mate = mateLine();
  // Replaces the first occurrence only. The check that the old text was found keeps a case from
  // passing on to the reader undamaged after a change of the layout.
  auto swap = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // A data line is named by its position and a mate line by its read name, which is why the case
  // that damages the name expects "of ." in its message.
  const std::string inData = "in the data line at chr1:1000 in ev.data.vcf.gz";
  const std::string inMate = "in the mate line of r1 in ev.mat.vcf.gz";
  struct Case {
    bool mate;
    std::string line;
    std::string message;
  };
  // Many values lie just past a limit. For rct, 2147483648 would fit 32 unsigned bits and is still
  // refused, so the limit is that of a signed integer. The end of a data line must be exactly POS
  // + 1, so 1002 fails at POS 1000, and aprend=999 fails because it lies before aprpos=1000.
  // Mapping quality stops at 255 and the flag at 65535.
  const std::vector<Case> cases = {
      {false, swap(data, "rct=4", "rct=abc"), "Malformed rct value \"abc\" " + inData},
      {false, swap(data, "rct=4", "rct=-1"), "Malformed rct value \"-1\" " + inData},
      {false, swap(data, "rct=4", "rct=4294967296"), "Malformed rct value \"4294967296\" " + inData},
      {false, swap(data, "rct=4", "rct=2147483648"), "Malformed rct value \"2147483648\" " + inData},
      {false, swap(data, "rct=4", "rct="), "Malformed rct value \"\" " + inData},
      {false, swap(data, "tmapq=240", "tmapq=abc"), "Malformed tmapq value \"abc\" " + inData},
      {false, swap(data, "tmapq=240", "tmapq=4294967296"), "Malformed tmapq value \"4294967296\" " + inData},
      {false, swap(data, "type=L", "type=Q"), "Malformed type value \"Q\" " + inData},
      {false, swap(data, "type=L", "type=LR"), "Malformed type value \"LR\" " + inData},
      {false, swap(data, "end=1001", "end=-5"), "Malformed end value \"-5\" " + inData},
      {false, swap(data, "end=1001", "end=1002"), "Malformed end value \"1002\" " + inData},
      {false, swap(data, "rd=31", "rd=abc"), "Malformed rd value \"abc\" " + inData},
      {false, swap(data, "rd=31", "rd=3.5"), "Malformed rd value \"3.5\" " + inData},
      {false, swap(data, "ref=ACGTN", "ref=AC,GT"), "Malformed ref value \"AC,GT\" " + inData},
      {false, swap(data, "alt=TTGG", "alt=T G"), "Malformed alt value \"T G\" " + inData},
      {false, swap(data, ";rd=31", ""), "Missing rd value " + inData},
      {false, swap(data, "rd=31", "rd=31;rd=31"), "Repeated rd key " + inData},
      {false, swap(data, "rd=31", "rd=31;xx=1"), "Unknown key \"xx\" " + inData},
      {false, swap(data, "end=1001;rct=4;type=L;ref=ACGTN;alt=TTGG;tmapq=240;rd=31", "."),
       "Malformed INFO value \".\" " + inData},
      {false, "chr1\t1000\t*\t*\t*", "Malformed QUAL value \"\" " + inData},
      {false, swap(data, "rd=31", "rd=31\tGT\t0/1"), "Malformed FORMAT value \"GT\" " + inData},
      {false, swap(data, "chr1\t1000\t*", "chr1\t1000\tid7"), "Malformed ID value \"id7\" " + inData},
      {false, swap(data, "\t*\tend", "\tPASS\tend"), "Malformed FILTER value \"PASS\" " + inData},
      {true, swap(mate, "AR=0", "AR=9"), "Malformed AR value \"9\" " + inMate},
      {true, swap(mate, "AR=0", "AR=3"), "Malformed AR value \"3\" " + inMate},
      {true, swap(mate, "TN=1", "TN=7"), "Malformed TN value \"7\" " + inMate},
      {true, swap(mate, "OR=0", "OR=-1"), "Malformed OR value \"-1\" " + inMate},
      {true, swap(mate, "aprmapq=60", "aprmapq=-5"), "Malformed aprmapq value \"-5\" " + inMate},
      {true, swap(mate, "aprmapq=60", "aprmapq=256"), "Malformed aprmapq value \"256\" " + inMate},
      {true, swap(mate, "aprpos=1000", "aprpos=abc"), "Malformed aprpos value \"abc\" " + inMate},
      {true, swap(mate, "aprend=1150", "aprend=999"), "Malformed aprend value \"999\" " + inMate},
      {true, swap(mate, "aprrname=chr1", "aprrname=."), "Malformed aprrname value \".\" " + inMate},
      {true, swap(mate, "aprrname=chr1", "aprrname="), "Malformed aprrname value \"\" " + inMate},
      {true, swap(mate, "\tr1\t", "\t.\t"), "Malformed ID value \".\" in the mate line of . in ev.mat.vcf.gz"},
      {true, swap(mate, "\t81\t", "\t65536\t"), "Malformed QUAL value \"65536\" " + inMate},
      {true, swap(mate, "\t81\t", "\t.\t"), "Malformed QUAL value \".\" " + inMate},
      {true, swap(mate, ";aprend=1150", ""), "Missing aprend value " + inMate},
      {true, swap(mate, "AR=0", "AR=0;AR=0"), "Repeated AR key " + inMate},
      {true, swap(mate, "AR=0", "AX=0"), "Unknown key \"AX\" " + inMate},
      {true, "chr2\t3000\tr1\t*\t*", "Malformed FILTER value \"\" " + inMate},
      {true, "chr2\t3000\tr1\t*\t*\t81\t*\t.", "Malformed INFO value \".\" " + inMate},
  };
  for (const Case& c : cases) {
    // Adds the damaged line to a failure report, since many cases share the single comparison
    // below.
    SCOPED_TRACE(c.line);
    Line l(c.line);
    const std::string got = test_support::errorLineOf([&] {
      if (c.mate)
        readMateLine(l.line, "ev.mat.vcf.gz");
      else
        readDataLine(l.line, "ev.data.vcf.gz");
    });
    // The whole message is compared, so a line refused for another reason than the intended one
    // fails the test too.
    EXPECT_EQ(got, c.message);
  }
}

}  // namespace
