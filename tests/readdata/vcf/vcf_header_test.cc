/*
 * Tests VCFHeader as it is built by hand, edited, merged, read from a stream and written back as
 * text. The header keeps structured entries by type, such as INFO or contig, apart from plain
 * key=value lines and sample names, and appendText writes them all, ending with the #CHROM line.
 * By default that write also sorts the stored entries, while keepEntryOrder leaves them as added.
 * getEntry and getLine search from a cursor, pos, that the caller sets and a hit moves past the
 * match. Further tests cover isVcfFile and the removal of part lines.
 */
#include "readdata/vcf/vcf_header.h"

#include <gtest/gtest.h>

#include <set>

#include "readdata/reference/contig.h"
#include "readdata/reference/part_end.h"

namespace {

// Takes a non-const reference because appendText may sort the stored entries in place.
std::string text(VCFHeader& h) {
  std::string s;
  h.appendText(s);
  return s;
}

// Types come out in byte order of their names, so contig follows the upper-case ones, and plain
// lines come last. INFO and FORMAT are also sorted by ID (MQ, DP, AF become AF, DP, MQ), but
// FILTER keeps Zeta before LowQual as added.
TEST(VCFHeaderWrite, OrderOfLines) {
  VCFHeader h;
  h.addLine("reference", "file:///ref.fa");
  h.addEntry("contig", "chr1", "length", "100", nullptr);
  h.addInfo("MQ", "1", "Float", "\"RMS mapping quality\"");
  h.addInfo("DP", "1", "Integer", "\"Depth\"");
  h.addInfo("AF", "A", "Float", "\"Allele frequency\"");
  h.addEntry("FILTER", "Zeta", "Description", "\"z\"", nullptr);
  h.addEntry("FILTER", "LowQual", "Description", "\"low\"", nullptr);
  h.addStandardFormat("GT");
  h.addStandardFormat("AD");
  h.addStandardFormat("XX");  // not in the table: nothing
  h.addEntry("ALT", "NON_REF", "Description", "\"any\"", nullptr);
  h.addSample("S1");
  h.addSample("S2");
  EXPECT_EQ(text(h),
            "##fileformat=VCFv4.2\n"
            "##ALT=<ID=NON_REF,Description=\"any\">\n"
            "##FILTER=<ID=Zeta,Description=\"z\">\n"
            "##FILTER=<ID=LowQual,Description=\"low\">\n"
            "##FORMAT=<ID=AD,Number=.,Type=Integer,Description=\"Allelic depths for the ref "
            "and alt alleles in the order listed\">\n"
            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
            "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">\n"
            "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
            "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"RMS mapping quality\">\n"
            "##contig=<ID=chr1,length=100>\n"
            "##reference=file:///ref.fa\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n");
  // Sorting on write is in place.
  size_t pos = 0;
  EXPECT_EQ(h.getEntry("INFO", nullptr, pos)->id, "AF");

  // Without samples the FORMAT column is left out too, which leaves the eight fixed columns.
  VCFHeader bare;
  EXPECT_EQ(text(bare), "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
}

// A fixed-layout output: its own version, declarations as added (types
// in the order first added, types set only through the map after them).
TEST(VCFHeaderWrite, KeepEntryOrder) {
  VCFHeader h;
  h.fileformat = "VCFv4.1";
  h.keepEntryOrder = true;
  h.addInfo("SVTYPE", "1", "String", "\"t\"");
  h.addInfo("END", "1", "Integer", "\"e\"");
  h.addFormat("GT", "1", "String", "\"g\"");
  h.addEntry("FILTER", "q30", "Description", "\"q\"", nullptr);
  h.addInfo("CIPOS", "2", "Integer", "\"c\"");
  h.addEntry("ALT", "DEL", "Description", "\"d\"", nullptr);
  h.addInfo("END", "1", "Integer", "\"e2\"");  // replaced in place
  h.entries["contig"].push_back({"chr1", {"length=9"}});
  // This removes the only FILTER entry, yet the type keeps its place: q20 is written before ALT,
  // though ALT was added earlier.
  h.removeEntry("FILTER", "q30");
  h.addEntry("FILTER", "q20", "Description", "\"q\"", nullptr);  // FILTER keeps its first place
  h.addLine("source", "sv");
  h.addSample("T");
  const std::string expected =
      "##fileformat=VCFv4.1\n"
      "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"t\">\n"
      "##INFO=<ID=END,Number=1,Type=Integer,Description=\"e2\">\n"
      "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"c\">\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
      "##FILTER=<ID=q20,Description=\"q\">\n"
      "##ALT=<ID=DEL,Description=\"d\">\n"
      "##contig=<ID=chr1,length=9>\n"
      "##source=sv\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\n";
  EXPECT_EQ(text(h), expected);
  EXPECT_EQ(text(h), expected) << "writing changes nothing";
  // A copy (as the sorter takes) writes the same.
  VCFHeader copy = h;
  EXPECT_EQ(text(copy), expected);
}

TEST(VCFHeaderEdit, EntriesAndLines) {
  VCFHeader h;
  h.addInfo("A", "1", "Integer", "\"a\"");
  h.addInfo("B", "1", "Integer", "\"b\"");
  // Key and value pairs run up to nullptr. The new list replaces the old attributes as a whole,
  // which is why A has no Description afterwards.
  h.addEntry("INFO", "A", "Number", "2", "Type", "Float", "Dangling", nullptr);
  size_t pos = 0;
  const VCFHeader::Entry* e = h.getEntry("INFO", nullptr, pos);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "A");  // position kept, attributes replaced, odd key dropped
  EXPECT_EQ(e->attrs, (std::vector<std::string>{"Number=2", "Type=Float"}));

  const char *number, *type, *desc;
  ASSERT_TRUE(h.getInfo("B", number, type, desc));
  EXPECT_STREQ(number, "1");
  EXPECT_STREQ(type, "Integer");
  EXPECT_STREQ(desc, "\"b\"");
  // The lookup succeeds although A has lost its Description; the missing attribute comes back as
  // null, so a caller must test the pointer as well as the result.
  ASSERT_TRUE(h.getInfo("A", number, type, desc));
  EXPECT_EQ(desc, nullptr);
  // A failed lookup clears number, which still pointed at A's value from the call before.
  EXPECT_FALSE(h.getFormat("A", number, type, desc));
  EXPECT_EQ(number, nullptr);

  // The search starts at pos and a hit leaves it one past the match: B is at index 1, so pos
  // becomes 2 and the repeated call finds nothing more.
  pos = 0;
  EXPECT_EQ(h.getEntry("INFO", "B", pos)->id, "B");
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(h.getEntry("INFO", "B", pos), nullptr);
  EXPECT_EQ(h.getEntry("FILTER", nullptr, pos = 0), nullptr);

  h.removeInfo("A");
  EXPECT_EQ(h.entries["INFO"].size(), 1u);
  h.removeInfo("B");
  // Removing the last entry removes the type as well. count is used here because operator[] would
  // itself create an empty INFO list.
  EXPECT_FALSE(h.entries.count("INFO"));
  h.addFormat("X", "1", "Integer", "\"x\"");
  h.addFormat("Y", "1", "Integer", "\"y\"");
  // A null ID removes the whole type, here both X and Y.
  h.removeEntry("FORMAT", nullptr);
  EXPECT_TRUE(h.entries.empty());

  const std::string longValue(600, 'v');
  h.addLine("source", "one");
  h.addLine("source", "two");
  h.addLine("sourceX", "three");
  h.addLine("long", longValue.c_str());
  // A key must match in full, so source does not find sourceX. The third call walks from index 2
  // over the last two lines and leaves pos at 4, the number of lines.
  pos = 0;
  EXPECT_STREQ(h.getLine("source", pos), "one");
  EXPECT_STREQ(h.getLine("source", pos), "two");
  EXPECT_EQ(h.getLine("source", pos), nullptr);
  EXPECT_EQ(pos, 4u);
  pos = 0;
  EXPECT_EQ(h.getLine("long", pos), longValue);  // never cut
  // Without a key the line at pos is returned whole, not just the part after the equals sign.
  pos = 2;
  EXPECT_STREQ(h.getLine(nullptr, pos), "sourceX=three");
  h.removeLine("source");
  EXPECT_EQ(h.lines, (std::vector<std::string>{"sourceX=three", "long=" + longValue}));
}

TEST(VCFHeaderMerge, SamplesLinesAndEntries) {
  VCFHeader a, b;
  a.addSample("W");
  a.addLine("source", "x");
  a.addEntry("contig", "chr1", nullptr);
  a.addInfo("DP", "1", "Integer", "\"mine\"");
  b.addSample("X");
  b.addSample("Y");
  b.addLine("source", "x");
  b.addLine("source", "y");
  b.addEntry("contig", "chr1", nullptr);
  b.addInfo("DP", "1", "Integer", "\"theirs\"");
  b.addInfo("MQ", "1", "Float", "\"mq\"");
  std::vector<int> map;
  // map gives the merged index of each sample of b: W holds 0, so X and Y get 1 and 2. The
  // repeated source=x line is kept once, and for DP, which both declare, a's own entry wins.
  ASSERT_TRUE(a.merge(b, map));
  EXPECT_EQ(map, (std::vector<int>{1, 2}));
  EXPECT_EQ(a.samples, (std::vector<std::string>{"W", "X", "Y"}));
  EXPECT_EQ(a.lines, (std::vector<std::string>{"source=x", "source=y"}));
  const char *n, *t, *d;
  ASSERT_TRUE(a.getInfo("DP", n, t, d));
  EXPECT_STREQ(d, "\"mine\"");
  EXPECT_TRUE(a.getInfo("MQ", n, t, d));

  VCFHeader c;
  c.addEntry("contig", "chr1", nullptr);
  c.addEntry("contig", "chr2", nullptr);
  c.addEntry("FILTER", "LowQual", nullptr);
  c.addFormat("GQ", "1", "Integer", "\"gq\"");
  c.addSample("W");
  // Work on a copy, since a failed merge leaves its target partly changed. The contig lists differ
  // here (chr1 against chr1 and chr2), so merge returns false.
  VCFHeader d1 = a;
  EXPECT_FALSE(d1.merge(c, map));
  // What sorts before "contig" was merged already.
  EXPECT_TRUE(d1.getFormat("GQ", n, t, d));
  size_t pos = 0;
  EXPECT_TRUE(d1.getEntry("FILTER", "LowQual", pos));
  // W, X and Y plus the W of c make 4: samples are added even when the merge fails, and equal
  // names are not joined.
  EXPECT_EQ(d1.samples.size(), 4u);
}

// The first holder of a name keeps it; later ones get a suffix counted up from 1 that skips names
// found anywhere in the list. In A, A, A, A:2, A:1 both 1 and 2 are taken, so the second and third
// A become A:3 and A:4.
TEST(VCFHeaderMerge, UniquifySamples) {
  struct Case {
    std::vector<std::string> in, out;
    bool repeated;
  } cases[] = {
      {{"A", "B", "C"}, {"A", "B", "C"}, false},
      {{"A", "B", "A", "A"}, {"A", "B", "A:1", "A:2"}, true},
      {{"A", "A:1", "A"}, {"A", "A:1", "A:2"}, true},
      // A generated name must not take a name that appears later.
      {{"A", "A", "A:1"}, {"A", "A:2", "A:1"}, true},
      {{"A", "A", "A:1", "A:1"}, {"A", "A:2", "A:1", "A:1:1"}, true},
      {{"A", "A", "A", "A:2", "A:1"}, {"A", "A:3", "A:4", "A:2", "A:1"}, true},
      {{"", ""}, {"", ":1"}, true},
  };
  for (const auto& c : cases) {
    VCFHeader h;
    h.samples = c.in;
    EXPECT_EQ(h.uniquifySamples(), c.repeated);
    EXPECT_EQ(h.samples, c.out);
    std::set<std::string> unique(h.samples.begin(), h.samples.end());
    EXPECT_EQ(unique.size(), h.samples.size());
  }
}

}  // namespace

namespace {

// A contig without an assembly joins the group of the contig before it, so chr2 and chrM land in
// GRCh38, while u1 comes before any assembly is named and stays apart. Attribute order does not
// matter: contig 1 gives its assembly before its length.
TEST(VCFHeaderMerge, ContigGroupsByAssembly) {
  VCFHeader h;
  EXPECT_TRUE(h.getContigs().empty());
  h.addEntry("contig", "u1", "length", "10", nullptr);
  h.addEntry("contig", "chr1", "length", "248956422", "assembly", "GRCh38", nullptr);
  h.addEntry("contig", "chr2", "length", "242193529", nullptr);
  h.addEntry("contig", "chrM", nullptr);
  h.addEntry("contig", "1", "assembly", "b37", "length", "249250621", nullptr);
  auto groups = h.getContigs();
  ASSERT_EQ(groups.size(), 3u);
  auto names = [](const std::vector<Contig>& v) {
    std::vector<std::string> n;
    for (const Contig& c : v) n.emplace_back(c.name);
    return n;
  };
  EXPECT_EQ(names(groups[""]), (std::vector<std::string>{"u1"}));
  EXPECT_EQ(names(groups["GRCh38"]), (std::vector<std::string>{"chr1", "chr2", "chrM"}));
  EXPECT_EQ(names(groups["b37"]), (std::vector<std::string>{"1"}));
  EXPECT_EQ(groups["GRCh38"][0].length, 248956422u);
  // chrM declares no length, which is reported as the largest 32-bit value and not as 0.
  EXPECT_EQ(groups["GRCh38"][2].length, 4294967295u);
  EXPECT_EQ(groups["b37"][0].length, 249250621u);
  EXPECT_EQ(groups[""][0].start, 0u);
}

}  // namespace

#include <memory>

#include "readdata/stream/io_handle.h"
#include "test_support.h"
#include "readdata/vcf/vcf_writer_fixture.h"

namespace {

// Reads a header from text; returns the header and what follows it.
std::pair<VCFHeader, std::string> readHeader(const TempDir& dir, const std::string& text) {
  const std::string p = dir.write("h.vcf", text);
  std::unique_ptr<IOHandle> in(openIOHandle(p.c_str(), "r"));
  VCFHeader h;
  h.read(in.get());
  std::string rest;
  char buf[4096];
  // The remainder is read through the same handle, so bytes that the header read took beyond the
  // header would be missing from rest.
  for (long n; (n = in->read(buf, sizeof buf)) > 0;) rest.append(buf, size_t(n));
  return {h, rest};
}

TEST(VCFHeaderRead, ReadsAndWritesBackInOrder) {
  KORV_SKIP_WITHOUT_TOOLS("bcftools");
  TempDir dir;
  const std::string longDesc(9000, 'd');
  const std::string in =
      "##fileformat=VCFv4.1\n"
      "##ALT=<ID=NON_REF,Description=\"Any allele\">\n"
      "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
      "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, approximate\">\n"
      "##INFO=<ID=LONG,Number=1,Type=String,Description=\"" + longDesc + "\">\n"
      "##contig=<ID=chr1,length=1000,assembly=X>\n"
      "##reference=file:///ref.fa\n"
      "##source=test\r\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"
      "chr1\t5\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/0\n";
  auto [h, rest] = readHeader(dir, in);
  EXPECT_EQ(rest, "chr1\t5\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/0\n");
  EXPECT_EQ(h.samples, (std::vector<std::string>{"S1", "S2"}));
  EXPECT_EQ(h.lines, (std::vector<std::string>{"reference=file:///ref.fa", "source=test"}));
  const char *n, *t, *d;
  // The text after the comma is not lost: the comparison below finds the full description in the
  // written line.
  ASSERT_TRUE(h.getInfo("DP", n, t, d));
  EXPECT_STREQ(d, "\"Depth");  // commas cut attributes, quotes or not
  ASSERT_TRUE(h.getInfo("LONG", n, t, d));
  EXPECT_EQ(std::string(d), "\"" + longDesc + "\"");

  std::string out;
  h.appendText(out);
  // The input is already in the writer's sorted order, so the texts can be compared directly.
  // Three things differ: the version, written as 4.2 although 4.1 was read, the data line, which
  // is not part of the header, and the carriage return, which reading strips.
  std::string expected = in.substr(in.find('\n') + 1);
  expected = "##fileformat=VCFv4.2\n" + expected.substr(0, expected.find("chr1\t5"));
  expected.erase(expected.find("\r"), 1);
  EXPECT_EQ(out, expected);

  // The written header satisfies an independent reader.
  const std::string written = dir.write("w.vcf", out);
  int status = 0;
  const std::string viewed = vcftest::run("bcftools view -h '" + written + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << viewed;
  EXPECT_EQ(viewed.rfind("##fileformat=VCFv4.2\n", 0), 0u);
  EXPECT_NE(viewed.find("##INFO=<ID=LONG"), std::string::npos);
}

TEST(VCFHeaderRead, EdgeCases) {
  TempDir dir;
  // A bracket that is never closed does not make an entry, so that line is expected among the
  // plain lines.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> samples;
    std::vector<std::string> lines;
  } cases[] = {
      {"no column line", "##a=1\n", {}, {"a=1"}},
      {"eight columns", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n", {}, {}},
      {"FORMAT without samples", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\n", {}, {}},
      {"open bracket only", "##x=<a,b\n", {}, {"x=<a,b"}},
      {"no equals sign", "##plain line\n", {}, {"plain line"}},
      {"long column line",
       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + std::string(5000, 's') + "\tT\n",
       {std::string(5000, 's'), "T"}, {}},
      {"long plain line kept", "##k=" + std::string(6000, 'v') + "\n##after=1\n", {},
       {"k=" + std::string(6000, 'v'), "after=1"}},
  };
  for (const auto& c : cases) {
    auto [h, rest] = readHeader(dir, c.text);
    EXPECT_EQ(h.samples, c.samples) << c.name;
    EXPECT_EQ(h.lines, c.lines) << c.name;
    EXPECT_EQ(rest, "") << c.name;
  }

  // Reading stops at the first line that is not a header line and leaves it unread, so the ##late
  // line behind it is not taken in either.
  auto [data, rest] = readHeader(dir, "chr1\t5\t.\tA\tC\t.\t.\t.\n##late=1\n");
  EXPECT_TRUE(data.lines.empty() && data.entries.empty());
  EXPECT_EQ(rest, "chr1\t5\t.\tA\tC\t.\t.\t.\n##late=1\n");

  // An entry without an ID is kept with an empty one, and the writer puts ID first wherever it
  // stood in the input.
  auto [noId, r2] = readHeader(dir, "##FILTER=<Description=\"x\">\n");
  std::string out;
  noId.appendText(out);
  EXPECT_NE(out.find("##FILTER=<ID=,Description=\"x\">\n"), std::string::npos);

  auto [lenFirst, r3] = readHeader(dir, "##contig=<length=5,ID=c>\n");
  out.clear();
  lenFirst.appendText(out);
  EXPECT_NE(out.find("##contig=<ID=c,length=5>\n"), std::string::npos);
}

TEST(IsVcfFile, ChecksTheFirstBytes) {
  TempDir dir;
  EXPECT_TRUE(isVcfFile(dir.write("a.vcf", "##fileformat=VCFv4.2\n").c_str()));
  EXPECT_FALSE(isVcfFile(dir.write("b.vcf", "").c_str()));
  EXPECT_FALSE(isVcfFile(dir.write("c.vcf", "##fileform").c_str()));
  EXPECT_FALSE(isVcfFile(dir.write("d.vcf", "#CHROM\tPOS\n").c_str()));
  // A missing file gives false and no exception. Capturing keeps any message out of the test log,
  // and GetCapturedStderr has to follow to end the capture.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(isVcfFile(dir.path("missing.vcf").c_str()));
  testing::internal::GetCapturedStderr();
}

}  // namespace

namespace {

// A header read from a part loses the part's own lines: its stamp, and
// the end line that a part without records holds right after its #CHROM
// line, which the read takes among the header's lines. A joined output
// whose first part held no records must not carry either.
TEST(VCFHeaderRead, APartsStampAndEndLineAreDropped) {
  TempDir dir;
  const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000>\n"
                           "##korvantaPart=algo=Mutaris reference=0123456789abcdef regions=0/c1:1-100\n"
                           "##source=test\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  for (const bool records : {false, true}) {
    // With a record in between, reading stops before the end line, so just the stamp is left to
    // drop; without one, both are in h.lines. The contig line is stored as an entry and so is not
    // expected in lines.
    auto [h, rest] = readHeader(dir, head + (records ? "c1\t5\t.\tA\tC\t.\t.\t.\n" : "") + kPartEndLine);
    dropPartStamp(h);
    EXPECT_EQ(h.lines, (std::vector<std::string>{"source=test"})) << (records ? "with records" : "without records");
  }
}

}  // namespace
