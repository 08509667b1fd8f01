/*
 * Pins the exact bytes of a written VCF data line and the edits a record goes through before it is
 * written. Each line case starts from the same minimal record, lets its build function change it
 * and compares the text of appendLine for a chosen sample list. The other tests cover how symbolic
 * allele texts are stored and compared, and how filters, flags, INFO and FORMAT values are added
 * and removed. clear() empties a record for reuse but leaves REF to the caller.
 */
#include "readdata/vcf/vcf_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

// Kept at namespace scope because the line cases hold pointers to these lists; the order here is
// the order of the sample columns.
const std::vector<std::string> kS1S2 = {"S1", "S2"};
// With no samples the line ends after INFO, at 8 columns.
const std::vector<std::string> kNone;

// appendLine adds to the string it is given, so a fresh one holds exactly one line, newline
// included.
std::string line(const VCFRecord& r, const std::vector<std::string>& samples) {
  std::string s;
  r.appendLine(s, samples);
  return s;
}

// A record at chr1:100 with REF "a", no ALT, everything else empty.
VCFRecord base() {
  VCFRecord r;
  r.chrom = "chr1";
  // Positions are 0-based in the record: 99 is written as POS 100.
  r.pos = 99;
  // Stored in lower case, so an expected line with REF "A" also checks the upper-casing on output.
  r.ref = Allele("a", 1);
  return r;
}

// One expected line: build changes a fresh base() record, and samples points to a list that must
// outlive the case.
struct LineCase {
  const char* name;
  std::function<void(VCFRecord&)> build;
  const std::vector<std::string>* samples;
  const char* expected;
};

TEST(VCFRecordWrite, LinesAreByteExact) {
  const std::string longValue(200, 'x');
  const LineCase cases[] = {
      {"worked example",
       [](VCFRecord& r) {
         r.alts = {Allele("G", 1), Allele::NON_REF};
         r.qual = 50;
         r.addInfoInt("DP", 12);
         r.addFormat("S1", "GT", "%s", "0/1");
         // Repeated calls for one key collect a list, here "5,7,0". S2 has no values, so its
         // column is a bare "./." without a placeholder for AD.
         for (int v : {5, 7, 0}) r.addFormatInt("S1", "AD", v);
       },
       &kS1S2, "chr1\t100\t.\tA\tG,<NON_REF>\t50.00\t.\tDP=12\tGT:AD\t0/1:5,7,0\t./.\n"},
      {"no alt, no info, no samples", [](VCFRecord&) {}, &kNone,
       "chr1\t100\t.\tA\t.\t.\t.\t.\n"},
      {"qual zero", [](VCFRecord& r) { r.qual = 0; }, &kNone, "chr1\t100\t.\tA\t.\t0.00\t.\t.\n"},
      {"qual negative", [](VCFRecord& r) { r.qual = -1; }, &kNone,
       "chr1\t100\t.\tA\t.\t-1.00\t.\t.\n"},
      {"qual rounding", [](VCFRecord& r) { r.qual = 123.456; }, &kNone,
       "chr1\t100\t.\tA\t.\t123.46\t.\t.\n"},
      {"qual small", [](VCFRecord& r) { r.qual = 0.5; }, &kNone,
       "chr1\t100\t.\tA\t.\t0.50\t.\t.\n"},
      {"empty chrom and id text",
       [](VCFRecord& r) {
         // An empty contig name is written as ".", just like a missing ID.
         r.chrom.clear();
         r.id = "rs1";
       },
       &kNone, ".\t100\trs1\tA\t.\t.\t.\t.\n"},
      {"ref upper-cased, non-ACGT to N", [](VCFRecord& r) { r.ref = Allele("acgtRn", 0); },
       &kNone, "chr1\t100\t.\tACGTNN\t.\t.\t.\t.\n"},
      {"alt ref suffix appended as stored",
       [](VCFRecord& r) {
         r.ref = Allele("AcT", 3);
         Allele g("G", 1);
         // Takes the last 2 bases of REF as stored: "AcT" gives "cT", so the ALT reads "GcT" while
         // the REF column itself is upper-cased to "ACT".
         g.refSuffix = 2;
         Allele t("T", 1);
         t.refSuffix = 3;  // not smaller than REF: nothing appended
         r.alts = {g, t};
       },
       &kNone, "chr1\t100\t.\tACT\tGcT,T\t.\t.\t.\n"},
      {"star and deletion symbol",
       [](VCFRecord& r) { r.alts = {Allele::STAR, Allele("<*:DEL>", 0)}; }, &kNone,
       "chr1\t100\t.\tA\t*,<*:DEL>\t.\t.\t.\n"},
      {"unknown symbolic keeps its text", [](VCFRecord& r) { r.alts = {Allele("<FOO>", 0)}; },
       &kNone, "chr1\t100\t.\tA\t<FOO>\t.\t.\t.\n"},
      {"info order, flags, lists",
       [](VCFRecord& r) {
         r.addInfo("MLEAF", "%.3f", 0.5);
         r.addInfo("MLEAF", "%.3f", 0.25);
         r.setFlag("DB", true);
         // Added last but written first: by default INFO comes out sorted by key, not in the order
         // of the calls.
         r.addInfoInt("AC", 1);
       },
       &kNone, "chr1\t100\t.\tA\t.\t.\t.\tAC=1;DB;MLEAF=0.500,0.250\n"},
      {"END is an ordinary key, record end ignored",
       [](VCFRecord& r) {
         r.end = 5000;
         r.addInfoInt("END", 120);
         r.addInfoInt("AA", 1);
       },
       &kNone, "chr1\t100\t.\tA\t.\t.\t.\tAA=1;END=120\n"},
      {"samples list empty: 8 columns although format holds values",
       [](VCFRecord& r) { r.addFormat("S1", "GT", "0/1"); }, &kNone,
       "chr1\t100\t.\tA\t.\t.\t.\t.\n"},
      {"no format keys at all", [](VCFRecord&) {}, &kS1S2,
       "chr1\t100\t.\tA\t.\t.\t.\t.\tGT\t./.\t./.\n"},
      {"sample with an empty key map", [](VCFRecord& r) { r.format["S1"]; }, &kS1S2,
       "chr1\t100\t.\tA\t.\t.\t.\t.\tGT\t./.\t./.\n"},
      {"missing first key ./., others .",
       [](VCFRecord& r) {
         // The FORMAT column is the union of the samples' keys, GT first and the others sorted. S1
         // has only DP, so its GT becomes "./." and its AD ".".
         r.addFormat("S2", "GT", "0/1");
         r.addFormatInt("S2", "AD", 3);
         r.addFormatInt("S1", "DP", 12);
       },
       &kS1S2, "chr1\t100\t.\tA\t.\t.\t.\t.\tGT:AD:DP\t./.:.:12\t0/1:3:.\n"},
      {"keys of samples outside the list still name columns",
       [](VCFRecord& r) {
         // X gets no column, but its key ZZ still appears in FORMAT, and S1 fills it with ".".
         r.addFormatInt("X", "ZZ", 1);
         r.addFormatInt("S1", "AD", 1);
         r.addFormat("S1", "GT", "1/1");
       },
       &kS1S2, "chr1\t100\t.\tA\t.\t.\t.\t.\tGT:AD:ZZ\t1/1:1:.\t./.\n"},
      {"key with empty value list", [](VCFRecord& r) { r.format["S1"]["GT"]; }, &kS1S2,
       "chr1\t100\t.\tA\t.\t.\t.\t.\tGT\t./.\t./.\n"},
      // The opt-in rules of fixed-layout outputs; clear() keeps them.
      {"info in order added, removed and re-added keys, map keys last",
       [](VCFRecord& r) {
         r.infoInOrderAdded = true;
         r.addInfoInt("Z", 1);
         r.setFlag("IMPRECISE", true);
         r.addInfoInt("B", 2);
         r.addInfoInt("Z", 3);  // an existing key keeps its place
         // Removing a key also gives up its place, so adding it again below puts it after B.
         r.setFlag("IMPRECISE", false);
         // Written straight into the map, past the record of the order, so A goes last although it
         // sorts first.
         r.info["A"] = {"4"};
         r.setFlag("IMPRECISE", true);
       },
       &kNone, "chr1\t100\t.\tA\t.\t.\t.\tZ=1,3;B=2;IMPRECISE;A=4\n"},
      {"info order cleared with the record",
       [](VCFRecord& r) {
         r.infoInOrderAdded = true;
         r.addInfoInt("Z", 1);
         r.clear();
         // clear() leaves REF alone, so only the contig and position are set again. Had the old
         // order survived, Z would be written before Y.
         r.chrom = "chr1";
         r.pos = 99;
         r.addInfoInt("Y", 1);
         r.addInfoInt("Z", 2);
       },
       &kNone, "chr1\t100\t.\tA\t.\t.\t.\tY=1;Z=2\n"},
      {"whole qual", [](VCFRecord& r) { r.wholeQual = true; r.qual = 29; }, &kNone,
       "chr1\t100\t.\tA\t.\t29\t.\t.\n"},
      {"whole qual truncates, missing stays .",
       [](VCFRecord& r) {
         r.wholeQual = true;
         // Cut to 7, where rounding would give 8.
         r.qual = 7.9;
         r.id = "x";
       },
       &kNone, "chr1\t100\tx\tA\t.\t7\t.\t.\n"},
      {"ref as given", [](VCFRecord& r) { r.refAsGiven = true; r.ref = Allele("acgtRn", 0); },
       &kNone, "chr1\t100\t.\tacgtRn\t.\t.\t.\t.\n"},
  };
  for (const auto& c : cases) {
    VCFRecord r = base();
    c.build(r);
    EXPECT_EQ(line(r, *c.samples), c.expected) << c.name;
  }
  // The values are 200 and 202 characters long, so a formatted text cut to a shorter buffer would
  // show here. FORMAT is "XL" alone: GT is not added when other keys exist.
  VCFRecord r = base();
  r.addInfo("LONG", "%s", longValue.c_str());
  r.addFormat("S1", "XL", "%s-%d", longValue.c_str(), 7);
  EXPECT_EQ(line(r, {"S1"}), "chr1\t100\t.\tA\t.\t.\t.\tLONG=" + longValue + "\tXL\t" +
                                 longValue + "-7\n");
}

// A known symbolic allele is stored as a one-byte code, so the writer has to turn it back into its
// text; a code that slipped into the line would fail the check for printable characters.
TEST(VCFRecordWrite, NoControlBytesForAnySymbolicText) {
  VCFRecord r = base();
  r.alts = {Allele("<FOO>", 0), Allele("<NON_REF>", 0), Allele("<INS:ME>", 8), Allele("<>", 0)};
  const std::string s = line(r, kNone);
  for (char c : s) EXPECT_TRUE(c == '\t' || c == '\n' || (c >= 32 && c < 127));
  EXPECT_EQ(s, "chr1\t100\t.\tA\t<FOO>,<NON_REF>,<INS:ME>,<>\t.\t.\t.\n");
}

TEST(Allele, SymbolicCodesAndEquality) {
  const Allele nonRef("<NON_REF>", 0);
  // A length argument of 0 means the whole C string; the stored len is then 1, as a known name
  // shrinks to its code.
  EXPECT_EQ(nonRef.len, 1);
  EXPECT_EQ(nonRef.seq, SymbolicAlleleCodes + 14);
  EXPECT_EQ(nonRef, Allele::NON_REF);
  EXPECT_EQ(Allele("<*:DEL>", 0).seq, SymbolicAlleleCodes + 4);
  // A prefix of a name is not the name.
  EXPECT_EQ(internSymbolicAllele("<NON_RE>", 8), SymbolicAlleleCodes);
  // A text that is no known name gives offset 0, as above; the full name gives the offset the
  // constructor stores.
  EXPECT_EQ(internSymbolicAllele("<NON_REF>", 9), SymbolicAlleleCodes + 14);
  // Only the first len characters count: a longer buffer is fine.
  EXPECT_EQ(Allele("<NON_REF>xyz", 9), Allele::NON_REF);
  // Only "AC" is taken from both texts, so the difference in the third base does not count.
  EXPECT_EQ(Allele("ACGT", 2), Allele("ACTT", 2));
  EXPECT_FALSE(Allele("AC", 0) == Allele("ACG", 0));
  // Unknown symbolic texts are compared by their characters, so two of them are not equal merely
  // for being unknown.
  EXPECT_FALSE(Allele("<FOO>", 0) == Allele("<BAR>", 0));
  EXPECT_EQ(Allele("<FOO>", 0), Allele("<FOO>", 0));
  // Two-character texts are never symbolic.
  EXPECT_EQ(Allele("<>", 0).len, 2);
}

TEST(VCFRecordBuild, FiltersFlagsAndRemoval) {
  VCFRecord r;
  r.addFilter("LowQual");
  r.addFilter("DP");
  EXPECT_EQ(r.filter, "LowQual;DP");
  // "." is a placeholder that the first filter replaces, whereas "PASS" below is kept and
  // extended.
  r.filter = ".";
  r.addFilter("A");
  EXPECT_EQ(r.filter, "A");
  r.filter = "PASS";
  r.addFilter("A");
  EXPECT_EQ(r.filter, "PASS;A");

  r.addInfoInt("K", 1);
  // Turning a key with values into a flag drops the values and keeps the key. getInfo() is empty
  // for a flag and for an absent key alike, so presence has to be read from info.
  r.setFlag("K", true);
  ASSERT_TRUE(r.info.count("K"));
  EXPECT_TRUE(r.getInfo("K").empty());
  r.setFlag("K", false);
  EXPECT_FALSE(r.info.count("K"));
  EXPECT_TRUE(r.getInfo("absent").empty());

  r.addInfoFloat("F", 1.5);
  EXPECT_EQ(r.getInfo("F"), VCFRecord::Values{"1.50"});

  r.addFormatInt("S", "DP", 4);
  EXPECT_EQ(r.getFormat("S", "DP"), VCFRecord::Values{"4"});
  EXPECT_TRUE(r.getFormat("S", "GQ").empty());
  EXPECT_TRUE(r.getFormat("T", "DP").empty());
  r.removeFormat("S", "DP");
  EXPECT_TRUE(r.format.count("S"));  // the sample stays, now without keys
  r.removeInfo("F");
  EXPECT_FALSE(r.info.count("F"));

  r.ref = Allele("A", 1);
  r.alts = {Allele("C", 1)};
  r.pos = r.end = 5;
  r.qual = 3;
  r.clear();
  EXPECT_TRUE(r.alts.empty() && r.info.empty() && r.format.empty() && r.filter.empty());
  EXPECT_EQ(r.pos, 0);
  // A missing QUAL is NaN, which equals nothing, itself included, hence isnan().
  EXPECT_TRUE(std::isnan(r.qual));
  EXPECT_EQ(r.ref, Allele("A", 1));  // REF is the caller's to reset
}

}  // namespace
