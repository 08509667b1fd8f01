/*
 * Feeds SAM text to the reader and checks the records, header, messages and line stream that come
 * out. Most tests write a small file to a scratch directory, then either drain it through readSam,
 * which keeps one result, one stderr text and one record copy per call, or drive a SAMHandle step
 * by step in the order open, readHeader, then readRecord or readLine. The reference for whole
 * records is a BAM file made by samtools and decoded here by readBam, so the fields are not judged
 * by the code that built them. Two tests call the static parseRecord with a hand-made header and
 * no file.
 */
#include "readdata/bam/sam_handle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/stream/bgzf_handle.h"
#include "readdata/stream/stream_test_util.h"
#include "test_support.h"

using stream_test::run;
using stream_test::ScratchDir;
using stream_test::writeFile;

namespace {

// A record that outlives the reader's own: the variable part (name, CIGAR, bases, qualities, tags)
// lives in the vector. Use data and its size, not core.data.
struct OwnedRecord {
  BamRecord core{};
  std::vector<uint8_t> data;
};

// Records of a BAM file, read through our block-gzip reader.
std::vector<OwnedRecord> readBam(const std::string& path, std::vector<std::string>& contigs) {
  BGZFHandle in;
  EXPECT_EQ(in.openFile(path.c_str(), "r"), 0);
  // True only for a full read, so end of file and a short read look the same to callers. The
  // record loop below relies on that to stop.
  auto readN = [&](void* p, size_t n) { return in.read(p, n) == static_cast<int64_t>(n); };
  char magic[4];
  int32_t textLen, nRef;
  EXPECT_TRUE(readN(magic, 4) && std::memcmp(magic, "BAM\1", 4) == 0);
  readN(&textLen, 4);
  // The header text is read just to move the stream on to the contig list; its content is not
  // used.
  std::string text(textLen, '\0');
  readN(text.data(), textLen);
  readN(&nRef, 4);
  for (int i = 0; i < nRef; ++i) {
    int32_t n, len;
    readN(&n, 4);
    // The stored length n counts the closing NUL. c_str() drops it below, giving entries such as
    // "chrM:16569".
    std::string name(n, '\0');
    readN(name.data(), n);
    readN(&len, 4);
    contigs.push_back(name.c_str() + std::string(":") + std::to_string(len));
  }
  std::vector<OwnedRecord> out;
  int32_t blockSize;
  while (readN(&blockSize, 4)) {
    // The block size does not count its own four bytes, so offset 0 of b is the contig index.
    std::vector<uint8_t> b(blockSize);
    EXPECT_TRUE(readN(b.data(), blockSize));
    OwnedRecord r;
    BamRecord& c = r.core;
    // The fixed part takes 32 bytes at set offsets. The fields are copied in host byte order,
    // which is right on a little-endian machine, as BAM stores them that way. dataLength and
    // auxLength are not in the file and stay unset here, so the test compares against the vector's
    // size instead.
    std::memcpy(&c.tid, &b[0], 4);
    std::memcpy(&c.pos, &b[4], 4);
    c.nameLength = b[8];
    c.mapq = b[9];
    std::memcpy(&c.bin, &b[10], 2);
    std::memcpy(&c.cigarCount, &b[12], 2);
    std::memcpy(&c.flag, &b[14], 2);
    std::memcpy(&c.seqLength, &b[16], 4);
    std::memcpy(&c.mateTid, &b[20], 4);
    std::memcpy(&c.matePos, &b[24], 4);
    std::memcpy(&c.insertSize, &b[28], 4);
    r.data.assign(b.begin() + 32, b.end());
    out.push_back(std::move(r));
  }
  return out;
}

// Reads every record of a SAM file; results and stderr texts per call.
struct SamRun {
  // Entry i of the three vectors belongs to the same call. A refused line gets an entry too, with
  // empty data, so indexes follow the lines of the file.
  std::vector<int> results;
  std::vector<std::string> errs;
  std::vector<OwnedRecord> records;
};

SamRun readSam(const std::string& path) {
  SamRun out;
  SAMHandle sam(path);
  sam.open("r");
  sam.readHeader();
  BamRecord* rec = nullptr;
  for (;;) {
    // Capturing around a single call ties each message to its line. The text is fetched before the
    // loop can break, because gtest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    int rc = sam.readRecord(&rec);
    std::string err = testing::internal::GetCapturedStderr();
    // -1 is the end of the input. -2 is a refused line, and the loop goes on after it.
    if (rc == -1) break;
    out.results.push_back(rc);
    out.errs.push_back(err);
    OwnedRecord r;
    // Needs rec to be set even when the very first line is refused, as happens with the file that
    // has no @SQ lines.
    r.core = *rec;
    // The same rec goes into the next call and is destroyed at the end, so the copy must not keep
    // its pointer.
    r.core.data = nullptr;
    if (rc == 1) r.data.assign(rec->data, rec->data + rec->dataLength);
    out.records.push_back(std::move(r));
  }
  bam_record_destroy(rec);
  return out;
}

// The order of the @SQ lines fixes the indexes the records must carry: chr1 is 0 and chrM is 1.
const char* kHeader =
    "@HD\tVN:1.6\tSO:unsorted\n"
    "@SQ\tSN:chr1\tLN:248956422\n"
    "@SQ\tSN:chrM\tLN:16569\tM5:c68f52674c9fb33aef52dcf399755519\n"
    "@RG\tID:g1\tSM:s1\n";

}  // namespace

// The records our reader makes must be byte-identical to what an
// independent tool writes for the same text.
TEST(SamReader, RecordsEqualSamtoolsBam) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  ScratchDir dir;
  // The lines aim at edges. -5, -200 and -40000 need 8, 16 and 32 bits as tags. r2 starts at
  // 0-based 16384, a 16 kb bin boundary, and its 3H5S5I covers no reference base. r4 starts one
  // base before that boundary and spans 2+3+4+1 = 10 bases, so it crosses it. r7 starts at 0-based
  // 1048576, a 1 Mb boundary, and has a CIGAR but no bases.
  std::string body =
      "r1\t99\tchr1\t100\t60\t5S10M2I3M1D4M\t=\t300\t250\tACGTACGTACGTACGTACGTACGT\t"
      "ABCDEFGHIJKLMNOPQRSTUVWX\tRG:Z:g1\tNM:i:3\tXa:i:-5\tXb:i:-200\tXc:i:-40000\tXd:i:300\t"
      "XE:i:70000\tXF:f:1.5\tXH:H:1AE301\tXA:A:q\n"
      "r1\t147\tchr1\t300\t60\t10M\t=\t100\t-250\tacgtnRYKMS\t*\tBc:B:c,-1,2,-3\t"
      "BS:B:S,1,65535\tBf:B:f,0.5,-2.25\tBI:B:I,4000000000\tBs:B:s,-300\n"
      "r2\t0\tchrM\t16385\t0\t3H5S5I\t*\t0\t0\tAAAAACCCCC\t##########\n"
      "r3\t4\t*\t0\t0\t*\t*\t0\t0\tNNNN=ACG\t!!!!~~~~\n"
      "r4\t73\tchrM\t16384\t255\t2=3X4N1P1M\tchr1\t5\t0\tGGGGGG\t*\n"
      "r5\t137\tchr1\t1\t30\t4M\tchrM\t77\t0\tACGT\tIIII\tXY:Z:two words\n"
      "r6\t69\tchr1\t50000\t0\t*\t=\t50000\t0\tACGTAC\tFFFFFF\n"
      "r7\t0\tchr1\t1048577\t10\t1000M\t*\t0\t0\t*\t*\n";
  writeFile(dir.file("in.sam"), std::string(kHeader) + body);
  // Without --no-PG samtools would add a @PG line of its own, and the header texts could not be
  // compared.
  ASSERT_EQ(
      run("samtools view --no-PG -b -o '" + dir.file("ref.bam") + "' '" + dir.file("in.sam") + "'"),
      0);
  std::vector<std::string> contigs;
  std::vector<OwnedRecord> want = readBam(dir.file("ref.bam"), contigs);
  EXPECT_EQ(contigs, (std::vector<std::string>{"chr1:248956422", "chrM:16569"}));

  SamRun got = readSam(dir.file("in.sam"));
  // Must stop the test on a mismatch, since the loop indexes both lists by the same i.
  ASSERT_EQ(got.records.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const BamRecord &a = got.records[i].core, &b = want[i].core;
    SCOPED_TRACE("record " + std::to_string(i + 1));
    EXPECT_EQ(got.results[i], 1);
    EXPECT_EQ(got.errs[i], "");
    EXPECT_EQ(a.tid, b.tid);
    EXPECT_EQ(a.pos, b.pos);
    // SAM text has no bin column, so this checks a value the reader worked out from position and
    // CIGAR.
    EXPECT_EQ(a.bin, b.bin);
    EXPECT_EQ(a.mapq, b.mapq);
    EXPECT_EQ(a.nameLength, b.nameLength);
    EXPECT_EQ(a.flag, b.flag);
    EXPECT_EQ(a.cigarCount, b.cigarCount);
    EXPECT_EQ(a.seqLength, b.seqLength);
    EXPECT_EQ(a.mateTid, b.mateTid);
    EXPECT_EQ(a.matePos, b.matePos);
    EXPECT_EQ(a.insertSize, b.insertSize);
    EXPECT_EQ(got.records[i].data, want[i].data);
    EXPECT_EQ(a.dataLength, static_cast<int32_t>(want[i].data.size()));
    // The tags are the tail of the data: what remains after name, CIGAR, bases and qualities.
    EXPECT_EQ(a.auxLength, a.dataLength - bam_record_core_data_size(a));
  }

  // Written through our BAM writer, the records read back by the oracle
  // give the same text as its own conversion.
  SAMHandle sam(dir.file("in.sam"));
  // A fresh handle, because readSam has already read its own to the end.
  sam.open("r");
  sam.readHeader();
  ASSERT_NE(sam.header(), nullptr);
  EXPECT_EQ(std::string(sam.header()->text, sam.header()->textLength), kHeader);
  {
    BAMImpl out(dir.file("ours.bam"));
    out.open("w");
    // The writer gets a duplicate, so reader and writer do not share one header object.
    out.setHeader(bam_header_dup(sam.header()));
    out.writeHeader();
    BamRecord* rec = nullptr;
    int n = 0;
    while (sam.readRecord(&rec) == 1) out.writeRecord(*rec), ++n;
    // The loop above also stops at a refused line, so the count shows that it reached the end of
    // the file.
    EXPECT_EQ(n, static_cast<int>(want.size()));
    bam_record_destroy(rec);
    // The file has to be complete on disk before samtools opens it.
    out.close();
  }
  auto text = [&](const std::string& bam) {
    std::string cmd =
        "samtools view --no-PG -h '" + dir.file(bam) + "' > '" + dir.file(bam + ".txt") + "'";
    EXPECT_EQ(run(cmd), 0);
    return stream_test::readFile(dir.file(bam + ".txt"));
  };
  std::string ours = text("ours.bam");
  EXPECT_EQ(ours, text("ref.bam"));
  // Two empty outputs would also compare equal; finding the last record shows that there was text
  // to compare.
  EXPECT_NE(ours.find("r7\t0\tchr1\t1048577"), std::string::npos);
}

// Warnings keep the line (turned unmapped); errors refuse it and reading
// goes on with the next line.
// Windows line ends: the same records, header and tags as with "\n", with
// no '\r' left in a tag, a QUAL or a contig name (the last field of a line
// is where it would stay).
TEST(SamReader, CrlfLinesReadAsLfLines) {
  ScratchDir dir;
  // The second @SQ line has SN last, so a '\r' left in place would turn the name into "chr2\r" and
  // r2 and r3 would not find their contig.
  const std::string header = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n@SQ\tLN:500\tSN:chr2\n";
  // The lines end in three different kinds of field: a text tag, an integer tag and QUAL.
  const std::string body =
      "r1\t0\tchr1\t5\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g1\n"
      "r2\t0\tchr2\t9\t60\t4M\t*\t0\t0\tACGT\tIIII\tNM:i:3\n"
      "r3\t0\tchr2\t9\t60\t4M\tchr1\t7\t0\tACGT\tIIII\n";
  auto crlf = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  writeFile(dir.file("lf.sam"), header + body);
  writeFile(dir.file("crlf.sam"), crlf(header + body));
  SamRun lf = readSam(dir.file("lf.sam"));
  SamRun win = readSam(dir.file("crlf.sam"));
  ASSERT_EQ(win.results, (std::vector<int>{1, 1, 1}));
  ASSERT_EQ(win.records.size(), lf.records.size());
  for (size_t i = 0; i < lf.records.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i + 1));
    EXPECT_EQ(win.errs[i], "");
    EXPECT_EQ(win.records[i].core.tid, lf.records[i].core.tid);
    EXPECT_EQ(win.records[i].core.mateTid, lf.records[i].core.mateTid);
    EXPECT_EQ(win.records[i].core.dataLength, lf.records[i].core.dataLength);
    EXPECT_EQ(win.records[i].data, lf.records[i].data);
  }
  // The last tag is stored as two name bytes, the type, the text and a NUL: R G Z g 1 and 0, six
  // bytes. A '\r' kept from the line would sit between the 1 and the NUL.
  const std::vector<uint8_t>& d = win.records[0].data;
  EXPECT_EQ(std::string(d.end() - 6, d.end()), std::string("RGZg1\0", 6));

  SAMHandle sam(dir.file("crlf.sam"));
  sam.open("r");
  sam.readHeader();
  const BamHeader* h = sam.header();
  ASSERT_EQ(h->targetCount, 2);
  EXPECT_STREQ(h->targetNames[1], "chr2");
  EXPECT_EQ(h->targetLengths[0], 1000u);
  // The stored header text has "\n" ends as well, not the bytes of the file.
  EXPECT_EQ(std::string(h->text, h->textLength), header);
  int32_t len;
  // readHeader must not lose the first line after the header: it is still the next one readLine
  // gives, with its "\n" counted in len.
  char* line = sam.readLine(&len);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(std::string(line, len), body.substr(0, body.find('\n') + 1));
}

TEST(SamReader, ParseErrorsAndWarnings) {
  ScratchDir dir;
  // Columns 7 to 11 for an unpaired read of four bases, so a case using it spells out just the
  // first six columns and any tags.
  const std::string rest = "\t*\t0\t0\tACGT\tIIII";
  const std::string w = "SAM parsing warning: ";
  // Some less obvious rows: w1 has flag 0 and comes out as 4 with contig -1, while w3 gets flag 4
  // but keeps its contig. In w4 the mate loses its contig and the flag stays 1. ok1 names an
  // unknown mate contig, which gives -1 without a warning. 0x10 and 020 are hexadecimal and octal
  // for 16. ok2 has "*" for SEQ, so its CIGAR length is not compared with anything. The name of
  // 255 letters plus its NUL needs 256, more than the one-byte length holds.
  struct Case {
    std::string line;
    int rc;
    std::string err;
    // Compared only when rc is 1; refused cases leave them at their defaults.
    int tid = 0, flag = 0, mateTid = 0;
  } cases[] = {
      {"w1\t0\tchrX\t10\t60\t4M" + rest, 1,
       w + "Unrecognized reference name; treated as unmapped\n", -1, 4, -1},
      {"w2\t0\tchr1\t0\t60\t4M" + rest, 1,
       w + "Mapped query cannot have zero coordinate; treated as unmapped\n", -1, 4, -1},
      {"e1\t0\tchr1\t5\t60\t10M5I\t*\t0\t0\tACGTACGTACGTAC\t*", -2,
       "SAM parsing error: CIGAR and query sequence are of different length, at line starting as "
       "\"e1\"\n"},
      {"w3\t0\tchr1\t5\t60\t*" + rest, 1,
       w + "Mapped query must have a CIGAR; treated as unmapped\n", 0, 4, -1},
      {"w4\t1\tchr1\t5\t60\t4M\tchr1\t0\t0\tACGT\tIIII", 1,
       w + "Mapped mate cannot have zero coordinate; treated as unmapped\n", 0, 1, -1},
      {"ok1\t0x10\tchr1\t5\t60\t4M\tchrX\t9\t0\tACGT\tIIII", 1, "", 0, 16, -1},
      {"ok2\t020\tchr1\t5\t60\t10M5I\t*\t0\t0\t*\t*", 1, "", 0, 16, -1},
      {"e2\t0\tchr1\t5\t60\t4M\t*\t0\t0\tACGT\tIII", -2,
       "SAM parsing error: SEQ and QUAL are of different length, at line starting as \"e2\"\n"},
      {"e3\t0\tchr1\t5\t60\t4Q" + rest, -2,
       "SAM parsing error: Unrecognized CIGAR operator, at line starting as \"e3\"\n"},
      {"e4\t0\tchr1\t5\t60\t4M2" + rest, -2,
       "SAM parsing error: Unrecognized CIGAR operator, at line starting as \"e4\"\n"},
      {"e5\t0\tchr1\t5\t60\t4M" + rest + "\tXA:Z:", -2,
       "SAM parsing error: Incomplete aux field, at line starting as \"e5\"\n"},
      {"e6\t0\tchr1\t5\t60\t4M" + rest + "\tXB:B:c,", -2,
       "SAM parsing error: Incomplete B-typed aux field, at line starting as \"e6\"\n"},
      {"e7\t0\tchr1\t5\t60\t4M" + rest + "\tXB:B:q,1", -2,
       "SAM parsing error: Unrecognized type, at line starting as \"e7\"\n"},
      {"e8\t0\tchr1\t5\t60\t4M" + rest + "\tXQ:q:1", -2,
       "SAM parsing error: Unrecognized type, at line starting as \"e8\"\n"},
      {"e9\t0\tchr1\t5\t60\t4M" + rest + "\tXI:i:12x", -2,
       "SAM parsing error, at line starting as \"e9\"\n"},
      {"e10\t0\tchr1\t5\t60\t4M" + rest + "\tXB:B:c,1,300", -2,
       "SAM parsing error, at line starting as \"e10\"\n"},
      {"e11\t0\tchr1", -2, "SAM parsing error, at line starting as \"e11\"\n"},
      {"no fields at all", -2, "SAM parsing error, at line starting as \"no fields at all\"\n"},
      {"e12\tx1\tchr1\t5\t60\t4M" + rest, -2, "SAM parsing error, at line starting as \"e12\"\n"},
      {"e13\t0\tchr1\t5\t256\t4M" + rest, -2, "SAM parsing error, at line starting as \"e13\"\n"},
      {std::string(255, 'n') + "\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*", -2,
       "SAM parsing error: Query name too long, at line starting as \"" + std::string(255, 'n') +
           "\"\n"},
      {"e14\t4\t*\t0\t0\t" +
           [] {
             std::string c;
             // The operation count is a 16-bit field, so 65535 is the most it can hold and this is
             // one more.
             for (int i = 0; i < 65536; ++i) c += "1M";
             return c;
           }() +
           "\t*\t0\t0\t*\t*",
       -2, "SAM parsing error: Too many CIGAR operations, at line starting as \"e14\"\n"},
      {"ok3\t0\tchr1\t5\t60\t4M" + rest, 1, "", 0, 0, -1},
      // Positions are 32-bit: 4M from 2^31 - 4 (1-based) ends exactly at
      // 2^31 - 1; one further does not fit.
      {"ok4\t0\tchr1\t2147483644\t60\t4M" + rest, 1, "", 0, 0, -1},
      {"e15\t0\tchr1\t2147483645\t60\t4M" + rest, -2,
       "SAM parsing error: Alignment end out of range, at line starting as \"e15\"\n"},
  };
  std::string text = "@SQ\tSN:chr1\tLN:1000\n";
  // All cases share one file, so each case placed after a refused line also shows that reading
  // picks up at the next line.
  for (const Case& c : cases) text += c.line + "\n";
  text += "last\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*";  // no final newline
  writeFile(dir.file("bad.sam"), text);
  SamRun got = readSam(dir.file("bad.sam"));
  // The extra result is the unterminated last line.
  ASSERT_EQ(got.results.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Cut short because the e14 line alone has over 131,000 characters.
    SCOPED_TRACE(c.line.substr(0, 40));
    EXPECT_EQ(got.results[i], c.rc);
    EXPECT_EQ(got.errs[i], c.err);
    if (c.rc != 1) continue;
    EXPECT_EQ(got.records[i].core.tid, c.tid);
    EXPECT_EQ(got.records[i].core.flag, c.flag);
    EXPECT_EQ(got.records[i].core.mateTid, c.mateTid);
  }
  // An unterminated line is refused even though its fields are complete, and the message quotes it
  // whole, tabs included.
  EXPECT_EQ(got.results.back(), -2);
  EXPECT_EQ(got.errs.back(),
            "SAM parsing error: Incomplete line (without EOL), at line starting as "
            "\"last\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\"\n");
}

TEST(SamReader, AuxValuesTakeTheirBamTypes) {
  SAMHandle::Header h;
  // A contig maps to its length and its index, here 1000 and 0.
  h.contigs.emplace("chr1", std::make_pair(1000u, 0));
  std::string line =
      "q\t0\tchr1\t5\t60\t2M\t*\t0\t0\tAC\tII\tXD:d:2.5\tXc:c:z\tXh:H:0A\tXs:i:-129\tXi:i:-32769\n";
  // Zeroed, so it starts without a buffer. parseRecord fills in the data, and bam_record_free_data
  // releases it at the end while the struct itself stays on the stack.
  BamRecord rec{};
  ASSERT_EQ(SAMHandle::parseRecord(&h, line.data(), static_cast<int32_t>(line.size()), &rec), 1);
  double d = 2.5;
  // -129 is one below the 8-bit range and -32769 one below the 16-bit range, so an "i" tag must be
  // widened to 's' and to 'i'.
  int16_t s = -129;
  int32_t i = -32769;
  // Expected bytes in line order: the double keeps its eight bytes, the "c" tag with the value z
  // is stored as type 'A', and the H tag stays as hex text with a closing NUL. Explicit lengths
  // keep that NUL in the string.
  std::string want = std::string("XDd") + std::string(reinterpret_cast<char*>(&d), 8) + "XcAz" +
                     std::string("XhH0A\0", 6) + "Xss" +
                     std::string(reinterpret_cast<char*>(&s), 2) + "Xii" +
                     std::string(reinterpret_cast<char*>(&i), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bam_record_aux(rec)), rec.auxLength), want);
  EXPECT_EQ(bam_aux_to_double(bam_aux_find(rec, "XD")), 2.5);
  bam_record_free_data(rec);
}

TEST(SamReader, HeaderLines) {
  ScratchDir dir;
  struct Case {
    std::string header;
    // The whole exception text. It quotes the line without its newline, or just the first field
    // when that field is not "@SQ" followed by a tab.
    std::string thrown;
  } cases[] = {
      {"@SQ\tSN:c1\n", "SAM header incomplete @SQ line: \"@SQ\tSN:c1\""},
      {"@SQ\tLN:5\n", "SAM header incomplete @SQ line: \"@SQ\tLN:5\""},
      {"@SQ\tSN:c1\tLN:-4\n", "SAM header incomplete @SQ line: \"@SQ\tSN:c1\tLN:-4\""},
      {"@SQ\tSN:c1\tLN:x\n", "SAM header incomplete @SQ line: \"@SQ\tSN:c1\tLN:x\""},
      {"@SQX\tSN:c1\tLN:5\n", "SAM header incorrect @SQ line: \"@SQX\""},
      {"@HD\tVN:1.6\n@SQ\n", "SAM header incorrect @SQ line: \"@SQ\""},
  };
  for (const Case& c : cases) {
    writeFile(dir.file("h.sam"), c.header);
    SAMHandle sam(dir.file("h.sam"));
    sam.open("r");
    // Stays empty if nothing is thrown, so a header wrongly accepted fails the comparison.
    std::string what;
    try {
      sam.readHeader();
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    EXPECT_EQ(what, c.thrown);
  }

  // c1 appears twice. The first line wins with length 5, the one with 9 is dropped with a notice,
  // and c2 therefore gets index 1 with no gap.
  writeFile(dir.file("dup.sam"),
            "@SQ\tSN:c1\tLN:5\tM5:x\n@CO\tfree text\n@SQ\tSN:c2\tLN:7\n@SQ\tSN:c1\tLN:9\n"
            "q\t0\tc2\t1\t0\t1M\t*\t0\t0\tA\tI\n");
  SAMHandle sam(dir.file("dup.sam"));
  sam.open("r");
  testing::internal::CaptureStderr();
  sam.readHeader();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "SAM header: duplicated sequence 'c1'\n");
  const BamHeader* h = sam.header();
  ASSERT_EQ(h->targetCount, 2);
  EXPECT_STREQ(h->targetNames[0], "c1");
  EXPECT_EQ(h->targetLengths[0], 5u);
  EXPECT_STREQ(h->targetNames[1], "c2");
  BamRecord* rec = nullptr;
  EXPECT_EQ(sam.readRecord(&rec), 1);
  EXPECT_EQ(rec->tid, 1);
  EXPECT_EQ(sam.readRecord(&rec), -1);
  bam_record_destroy(rec);

  // Without @SQ lines a contig name cannot be resolved at all.
  writeFile(dir.file("nosq.sam"), "@HD\tVN:1.6\nq\t0\tc1\t1\t0\t1M\t*\t0\t0\tA\tI\n");
  // readHeader accepts a file without contigs; the refusal comes with the first record that names
  // one.
  SamRun got = readSam(dir.file("nosq.sam"));
  ASSERT_EQ(got.results, std::vector<int>{-2});
  EXPECT_EQ(got.errs[0], "SAM parsing error: Missing SAM header, at line starting as \"q\"\n");

  // Building the handle does not touch the file, so the error is expected from open.
  SAMHandle missing(dir.file("none.sam"));
  try {
    missing.open("r");
    ADD_FAILURE();
  } catch (const ComponentError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::input);
    EXPECT_EQ(std::string(e.what()),
              "cannot open file " + dir.file("none.sam") + ", No such file or directory");
  }
}

TEST(SamReader, ConcatenatedStreams) {
  ScratchDir dir;
  const std::string h1 = "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:100\n@SQ\tSN:c2\tLN:50\n";
  // h2 differs from h1 in text but not in contigs; h3 lacks the second contig.
  const std::string h2 = h1 + "@PG\tID:other\n";
  const std::string h3 = "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:100\n";
  auto rec = [](const char* name, const char* contig) {
    return std::string(name) + "\t0\t" + contig + "\t1\t0\t1M\t*\t0\t0\tA\tI\n";
  };
  // Identical headers: one stream.
  writeFile(dir.file("same.sam"), h1 + rec("a", "c2") + h1 + rec("b", "c1") + h1);
  {
    SAMHandle sam(dir.file("same.sam"));
    sam.open("r");
    sam.readHeader();
    int32_t len;
    char* l = sam.readLine(&len);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(std::string(l, len), rec("a", "c2"));
    l = sam.readLine(&len);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(std::string(l, len), rec("b", "c1"));
    // The third h1 has no records after it. Being identical it gives no boundary null, so this
    // null is the real end.
    EXPECT_EQ(sam.readLine(&len), nullptr);
    EXPECT_EQ(std::string(sam.header()->text), h1);
  }
  // Same contigs, other text: one null at the boundary, then the new header.
  writeFile(dir.file("text.sam"), h1 + rec("a", "c2") + h2 + rec("b", "c2"));
  {
    SAMHandle sam(dir.file("text.sam"));
    sam.open("r");
    sam.readHeader();
    int32_t len;
    ASSERT_NE(sam.readLine(&len), nullptr);
    // Null here means a new header, not the end. The header has already been replaced when null is
    // returned, and the next call goes on with that stream's lines.
    EXPECT_EQ(sam.readLine(&len), nullptr);
    EXPECT_EQ(std::string(sam.header()->text), h2);
    char* l = sam.readLine(&len);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(std::string(l, len), rec("b", "c2"));
    EXPECT_EQ(sam.readLine(&len), nullptr);
  }
  // Records read straight through both boundaries keep their contigs.
  writeFile(dir.file("recs.sam"), h1 + rec("a", "c2") + h1 + rec("b", "c2") + h2 + rec("c", "c2"));
  // Unlike readLine, readRecord does not report the boundary: three results of 1 with no -1
  // between them, although the second boundary changes the header text.
  SamRun got = readSam(dir.file("recs.sam"));
  ASSERT_EQ(got.results, (std::vector<int>{1, 1, 1}));
  for (const OwnedRecord& r : got.records) EXPECT_EQ(r.core.tid, 1);
  // Other contigs: refused.
  writeFile(dir.file("other.sam"), h1 + rec("a", "c1") + h3 + rec("b", "c1"));
  {
    SAMHandle sam(dir.file("other.sam"));
    sam.open("r");
    sam.readHeader();
    int32_t len;
    // The first stream's line is still delivered; the mismatch shows up on the call that runs into
    // the second header.
    ASSERT_NE(sam.readLine(&len), nullptr);
    try {
      sam.readLine(&len);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "References used to generate SAM should be the same");
    }
  }
}

// Damaged lines must be refused or read, never crash or overrun (run under
// the sanitizer build too).
TEST(SamReader, DamagedLinesNeverCrash) {
  SAMHandle::Header h;
  h.contigs.emplace("chr1", std::make_pair(1000u, 0));
  const std::string good =
      "r1\t99\tchr1\t100\t60\t5S10M2I3M1D4M\t=\t300\t250\tACGTACGTACGTACGTACGTACGT\t"
      "ABCDEFGHIJKLMNOPQRSTUVWX\tNM:i:3\tXF:f:1.5\tBc:B:c,-1,2,-3\tBf:B:f,0.5\tXZ:Z:abc\n";
  // One record serves every call, so a short or damaged line is parsed over the buffer and fields
  // left by earlier ones, including refused ones.
  BamRecord rec{};
  testing::internal::CaptureStderr();
  int refused = 0;
  // From an empty line (cut 0) up to the complete one: the last cut drops just the newline, which
  // is then put back.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    std::string line = good.substr(0, cut) + "\n";
    int rc = SAMHandle::parseRecord(&h, line.data(), static_cast<int32_t>(line.size()), &rec);
    ASSERT_TRUE(rc == 1 || rc == -2) << cut;
    refused += rc == -2;
    if (rc == 1) {
      // A null result means the check has no complaint, so an accepted line must also give a
      // consistent record.
      ASSERT_EQ(bam_record_check(rec, 1), nullptr) << line;
    }
  }
  // The final newline is left alone, so what is tested is damage inside the line and not a missing
  // line end.
  for (size_t at = 0; at + 1 < good.size(); ++at) {
    // Separators, the "missing" mark, the array type letter, a digit that can change lengths and
    // counts, and NUL and newline, which can end the text early.
    for (char c : {'\t', ':', '*', ',', 'B', '9', '\0', '\n'}) {
      std::string line = good;
      line[at] = c;
      int rc = SAMHandle::parseRecord(&h, line.data(), static_cast<int32_t>(line.size()), &rec);
      ASSERT_TRUE(rc == 1 || rc == -2) << at << " " << int(c);
      if (rc == 1) {
        ASSERT_EQ(bam_record_check(rec, 1), nullptr) << line;
      }
    }
  }
  testing::internal::GetCapturedStderr();
  // Guards against a parser that accepts everything; counts refusals from the cutting loop only.
  EXPECT_GT(refused, 0);
  bam_record_free_data(rec);
}
