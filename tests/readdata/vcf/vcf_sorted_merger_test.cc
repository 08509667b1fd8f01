/*
 * Checks that merging sorted VCF inputs gives one output ordered by contig list, position and line
 * text, with an index that matches it. The inputs are small files in a temporary directory, and
 * the result is read back as text, through tabix or through VCFCache. The merger is built as a
 * temporary, so the output is complete when that statement ends, and failures leave it as
 * exceptions. The INFO END parser is tested on its own first, since END widens a record's index
 * entry.
 */
#include "readdata/vcf/vcf_sorted_merger.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_read_fixture.h"
#include "readdata/vcf/vcf_sort_record.h"
#include "test_support.h"

using namespace vcfread_test;

namespace {

// Neither text order (chr1, chr10, chr2) nor number order, so a correct result can only come from
// the rank in this list.
const std::vector<Contig> kContigs = {{"chr2", 0, 1000}, {"chr1", 0, 1000}, {"chr10", 0, 1000}};

std::string dataLines(const std::string& file) {
  std::string out;
  for (size_t p = 0; p < file.size();) {
    size_t nl = file.find('\n', p);
    // A last line without a newline is taken up to the end of the text; p then becomes file.size()
    // and the loop ends.
    if (nl == std::string::npos) nl = file.size() - 1;
    if (file[p] != '#') out += file.substr(p, nl + 1 - p);
    p = nl + 1;
  }
  return out;
}

// The INFO END of a record, read over the column's bytes or up to its
// tab: the first key END, at the column's start or after ';', never a key
// that ends in END or a value that holds it.
TEST(VcfFileMerger, InfoEndReadsTheSameBothWays) {
  struct Case {
    const char* info;
    bool found;
    uint64_t end;
  } cases[] = {
      {"END=30", true, 30},
      {"DP=3;END=45;X=1", true, 45},
      {"DP=3;XEND=7;END=9", true, 9},
      {"AN=EEND=4;END=12\tGT:DP\t0/1:3", true, 12},
      {"DP=3;E;EN;END", false, 0},
      {"DP=3\tEND=5", false, 0},
      {"DP=3;;END=6", true, 6},
      {"", false, 0},
      {"E", false, 0},
      {"END=", true, 0},
  };
  for (const Case& c : cases) {
    // No case expects 99, so a parser that reports a key without storing its value is caught.
    // "END=" counts as found, with the value 0.
    uint64_t a = 99, b = 99;
    const std::string text = c.info;
    EXPECT_EQ(parseInfoEnd(text.c_str(), a), c.found) << c.info;
    EXPECT_EQ(parseInfoEnd(text.data(), text.size(), b), c.found) << c.info;
    if (c.found) {
      EXPECT_EQ(a, c.end) << c.info;
      EXPECT_EQ(b, c.end) << c.info;
    }
  }
  // Bounded: bytes past the length are not the column's.
  uint64_t end = 0;
  const std::string cut = "DP=3;END=17";
  // The first 6 bytes are "DP=3;E", which cuts the key after its first letter.
  EXPECT_FALSE(parseInfoEnd(cut.data(), 6, end));
}

TEST(VcfFileMerger, MergesByContigListPositionAndText) {
  KORV_SKIP_WITHOUT_TOOLS("tabix", "bgzip");
  TempDir dir;
  // A line of over 5000 bytes that shares chr1:50 with two others. The text decides among them,
  // here by ID: a, w, z.
  const std::string wide = "chr1\t50\tw\tA\tG\t.\t.\tX=" + std::string(5000, 'x') + "\n";
  // The chrUn record is not in the contig list and is left out of the output. The last line has no
  // newline here but gets one when merged.
  const std::string a = dir.write("a.vcf", "##fileformat=VCFv4.2\n##source=a\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                           "chr2\t5\tb\tA\tG\t.\t.\t.\n" + wide + "chr1\t50\tz\tA\tG\t.\t.\t.\n" +
                                           "chrUn\t1\t.\tA\tG\t.\t.\t.\nchr10\t7\t.\tA\tG\t.\t.\t.");
  // An input without header lines is accepted, as is the next one, which has a header and no
  // records.
  const std::string b = dir.write("b.vcf", "chr2\t5\ta\tA\tG\t.\t.\t.\nchr2\t900\t.\tA\tG\t.\t.\t.\nchr1\t50\ta\tA\tG\t.\t.\t.\n");
  const std::string empty = dir.write("e.vcf", "#only header\n");
  const std::string out = dir.path("m.vcf.gz");
  // No header is passed, so the output takes over header lines from the inputs, such as a's
  // "##source=a" checked below.
  VcfFileMerger("Merge", kContigs, {a, b, empty}, out.c_str(), nullptr);
  const std::string merged = shellOut("bgzip -dc '" + out + "'");
  EXPECT_EQ(dataLines(merged),
            "chr2\t5\ta\tA\tG\t.\t.\t.\nchr2\t5\tb\tA\tG\t.\t.\t.\nchr2\t900\t.\tA\tG\t.\t.\t.\n"
            "chr1\t50\ta\tA\tG\t.\t.\t.\n" + wide + "chr1\t50\tz\tA\tG\t.\t.\t.\nchr10\t7\t.\tA\tG\t.\t.\t.\n");
  EXPECT_NE(merged.find("##source=a\n"), std::string::npos);
  EXPECT_EQ(shellOut("tabix '" + out + "' chr1:50-50 | cut -f 3"), "a\nw\nz\n");
  // The index lists the contigs in body order, which is the list's.
  EXPECT_EQ(shellOut("tabix -l '" + out + "'"), "chr2\nchr1\nchr10\n");
  VCFCache cache(out.c_str());
  std::string names;
  for (const Contig& c : cache.getContigs()) names += std::string(c.name) + " ";
  EXPECT_EQ(names, "chr2 chr1 chr10 ");
}

TEST(VcfFileMerger, IndexEntriesSpanRefAndInfoEnd) {
  TempDir dir;
  const std::string in = dir.write("in.vcf",
                                   "chr1\t100\tref\tACGT\tA\t.\t.\t.\n"
                                   "chr1\t200\tblock\tA\t<NON_REF>\t.\t.\tSVEND=3;END=900\n");
  const std::string out = dir.path("m.vcf");
  VCFHeader h;
  h.addEntry("contig", "chr1", "length", "1000", nullptr);
  // With a header passed in, the output declares just its one contig; the two others of kContigs
  // are not added, as the grep at the end confirms.
  VcfFileMerger("Merge", kContigs, {in}, out.c_str(), &h);
  VCFCache cache(out.c_str());
  // Returns the IDs of the records overlapping the 0-based window [s, e). The contig is chosen and
  // the window announced with advance() before fetch(); column 0 is the ID here.
  auto ids = [&](uint32_t s, uint32_t e) {
    cache.setContig("chr1");
    cache.advance(s, e);
    std::vector<const VCFLine*> lines;
    cache.fetch(s, e, lines);
    std::string r;
    for (auto* l : lines) r += std::string(l->column(0)) + ";";
    return r;
  };
  EXPECT_EQ(ids(102, 103), "ref;");   // POS 100 REF ACGT spans [99, 103)
  EXPECT_EQ(ids(103, 104), "");
  // The REF of this record covers one base, [199, 200), but END=900 stretches its entry to [199,
  // 900).
  EXPECT_EQ(ids(850, 851), "block;");  // reached through END
  EXPECT_EQ(shellOut("grep -c '##contig' '" + out + "'"), "1\n");
}

TEST(VcfFileMerger, Errors) {
  TempDir dir;
  const std::string bad = dir.write("bad.vcf", "chr1\t5\tx\n");
  const std::string out = dir.path("o.vcf");
  try {
    VcfFileMerger("Merge", kContigs, {bad}, out.c_str(), nullptr);
    // Reached only if the merge did not throw.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "VcfHandle: " + bad + " is in incorrect format or corrupted");
  }
  std::string err;
  // The first text steps back in position. The second has rising positions but goes from chr1 to
  // chr2, which is backwards in kContigs.
  for (const char* text : {"chr1\t5\t.\tA\tG\nchr1\t4\t.\tA\tG\n", "chr1\t5\t.\tA\tG\nchr2\t4\t.\tA\tG\n"}) {
    const std::string unsorted = dir.write("unsorted.vcf", text);
    try {
      VcfFileMerger("Merge", kContigs, {unsorted}, out.c_str(), nullptr);
      // Overwrites the message of the round before, so a missing exception cannot pass on old
      // text.
      err = "no error";
    } catch (const std::runtime_error& e) {
      err = e.what();
    }
    EXPECT_EQ(err, "VcfHandle: " + unsorted + " is not sorted") << text;
  }
  // POS and END must fit 32-bit coordinates; 4294967295 is the last POS.
  const std::pair<const char*, const char*> highLines[] = {
      {"chr1\t4294967296\t.\tA\tG\n", "chr1:4294967296"},
      {"chr1\t5\t.\tA\tG\t.\t.\tEND=4294967296\n", "chr1:5"}};
  // The good first line shows that the message names the failing record. It gives the record's
  // POS, so a too large END is reported as chr1:5.
  for (const auto& [text, at] : highLines) {
    const std::string high = dir.write("high.vcf", std::string("chr1\t4\t.\tA\tG\n") + text);
    try {
      VcfFileMerger("Merge", kContigs, {high}, out.c_str(), nullptr);
      err = "no error";
    } catch (const std::runtime_error& e) {
      err = e.what();
    }
    EXPECT_EQ(err, "VcfHandle: Cannot merge record at " + std::string(at) + " of file " + high +
                       ": positions must lie below 4294967296");
  }
  // Positions from 2^31 on sort as the numbers they are.
  const std::string last = dir.write("last.vcf", "chr1\t3000000000\t.\tA\tG\nchr1\t4294967295\t.\tA\tG\n");
  // Read as signed 32-bit numbers, 3000000000 would be -1294967296 and 4294967295 would be -1, and
  // both would sort before 5.
  const std::string first = dir.write("first.vcf", "chr1\t5\t.\tA\tG\n");
  VcfFileMerger("Merge", kContigs, {last, first}, out.c_str(), nullptr);
  EXPECT_EQ(dataLines(readFile(out)),
            "chr1\t5\t.\tA\tG\nchr1\t3000000000\t.\tA\tG\nchr1\t4294967295\t.\tA\tG\n");
  stderrOf([&] {
    try {
      VcfFileMerger("Merge", kContigs, {dir.path("none.vcf")}, out.c_str(), nullptr);
    } catch (const std::runtime_error& e) {
      err = e.what();
    }
  });
  // Only the start is compared; the system's reason that follows is left open.
  EXPECT_EQ(err.rfind("VcfHandle: Cannot open file " + dir.path("none.vcf") + ", ", 0), 0u) << err;
  VCFHeader h;
  stderrOf([&] {
    try {
      loadVcfHeader(dir.path("none.vcf").c_str(), h);
    } catch (const std::runtime_error& e) {
      err = e.what();
    }
  });
  EXPECT_EQ(err, "Failed to open file " + dir.path("none.vcf") + ": No such file or directory");
}

}  // namespace
