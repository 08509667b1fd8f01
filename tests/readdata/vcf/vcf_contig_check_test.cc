/*
 * Tests how the contigs declared in a VCF header are held against the names and lengths of a
 * reference. Small indexed files are written to a temporary directory and checked through
 * VCFCache::checkContigs, or by path through checkVcfContigs with a FASTA reference. A misfit
 * makes the check return false and puts text in the caller's faults string, while the warning that
 * no contig matches goes to stderr and does not fail the check by itself.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "readdata/reference/fasta_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_contig_check.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_read_fixture.h"
#include "test_support.h"

using namespace vcfread_test;

namespace {

struct Reference {
  std::vector<Contig> contigs;
  std::map<std::string, int> ids;
  Reference(std::initializer_list<std::pair<const char*, uint32_t>> list) {
    for (auto& [name, len] : list) {
      // The id is the contig's index in contigs, so it has to be taken before push_back changes
      // the size.
      ids[name] = static_cast<int>(contigs.size());
      contigs.push_back(Contig{name, 0, len});
    }
  }
};

struct CheckCase {
  const char* name;
  const char* contigLines;  // ##contig lines of the file
  // Matters for a contig that the reference lacks: strict fails it, lenient lets it pass. A wrong
  // length fails in both modes.
  bool strict;
  bool result;
  std::vector<std::string> messages;  // each must appear on stderr
};

// File contigs: the data lines sit on "1", so a ".tbi" index knows "1".
std::string fileWith(const TempDir& dir, const std::string& contigLines) {
  std::string text = "##fileformat=VCFv4.2\n" + contigLines +
                     "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + makeRec("1", 5, "a", 1).line + "\n";
  return indexedVcf(dir, "c.vcf.gz", text);
}

TEST(VCFContigCheck, AgainstReference) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  const Reference ref{{"1", 1000}, {"2", 500}, {"chr1", 1000}};
  // A contig line without a length, as for 2 in the second case, is not a size mismatch. The third
  // case expects a message for each of its three contigs, so the check must go on after the first
  // misfit.
  const CheckCase cases[] = {
      {"no contig lines", "", true, true, {}},
      {"all match", "##contig=<ID=1,length=1000>\n##contig=<ID=2>\n", true, true, {}},
      {"size mismatch after all contigs",
       "##contig=<ID=1,length=999>\n##contig=<ID=2,length=7>\n##contig=<ID=9,length=5>\n", true, false,
       {"Contig 1 has a different size in the vcf file ", "Contig 2 has a different size",
        "Contig 9 from the vcf file "}},
      {"missing contig, lenient", "##contig=<ID=1,length=1000>\n##contig=<ID=9,length=5>\n", false, true, {}},
      {"missing contig, strict", "##contig=<ID=1,length=1000>\n##contig=<ID=9,length=5>\n", true, false,
       {"Contig 9 from the vcf file "}},
      {"nothing matches", "##contig=<ID=X,length=5>\n", false, true,
       {"Warning: Contigs in the vcf file "}},
      // The b37 group names the index's contig, so it is the one compared,
      // and its wrong length is found although hg19 would fit.
      {"group matching the index",
       "##contig=<ID=chr1,length=1000,assembly=hg19>\n##contig=<ID=1,length=5,assembly=b37>\n", false, false,
       {"Contig 1 has a different size"}},
  };
  for (const CheckCase& c : cases) {
    TempDir dir;
    const std::string path = fileWith(dir, c.contigLines);
    VCFCache cache(path.c_str());
    // Starting from the opposite of the expected value makes the case fail if the call never
    // assigns a result.
    bool result = !c.result;
    std::string faults;
    const std::string err = stderrOf([&] { result = cache.checkContigs(ref.contigs, ref.ids, c.strict, faults); });
    EXPECT_EQ(result, c.result) << c.name;
    // Misfits go to the caller's error, the no-match warning to stderr.
    const std::string said = faults + err;
    for (const std::string& m : c.messages) EXPECT_NE(said.find(m), std::string::npos) << c.name << ": " << said;
    if (c.messages.empty()) {
      EXPECT_EQ(said, "") << c.name;
    }
    // A warning alone, as in the case where nothing matches, must leave faults empty.
    EXPECT_EQ(faults.empty(), c.result) << c.name;
  }
}

TEST(VCFContigCheck, TieKeepsTheFirstAssemblyName) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  TempDir dir;
  // Neither group names the index's contig "1"; the first name (a_first) wins.
  const std::string path =
      fileWith(dir, "##contig=<ID=9,length=5,assembly=z_last>\n##contig=<ID=8,length=7,assembly=a_first>\n");
  // Contig 9 fits this reference and 8 does not (7 against 8), so the false result shows that the
  // a_first group was compared; z_last would have passed.
  const Reference ref{{"8", 8}, {"9", 5}};
  VCFCache cache(path.c_str());
  bool ok = true;
  std::string faults;
  stderrOf([&] { ok = cache.checkContigs(ref.contigs, ref.ids, false, faults); });
  EXPECT_FALSE(ok);
  EXPECT_NE(faults.find("Contig 8 has a different size"), std::string::npos) << faults;
}

TEST(VCFContigCheck, ContigListGetsLengthsFromTheHeader) {
  KORV_SKIP_WITHOUT_TOOLS("bgzip", "tabix");
  TempDir dir;
  std::string text = header({{"1", 1000}, {"2", 77}});
  // Contig 3 has a record but no contig line, so it is listed with length 0.
  text += makeRec("1", 5, "a", 1).line + "\n" + makeRec("2", 5, "b", 1).line + "\n" + makeRec("3", 5, "c", 1).line + "\n";
  const std::string path = indexedVcf(dir, "l.vcf.gz", text);
  VCFCache cache(path.c_str());
  std::map<std::string, uint32_t> got;
  for (const Contig& c : cache.getContigs()) got[c.name] = c.length;
  EXPECT_EQ(got, (std::map<std::string, uint32_t>{{"1", 1000}, {"2", 77}, {"3", 0}}));
  // The filled list is the index's own: the reader still finds records.
  cache.setContig("2");
  // The record on contig 2 is at position 5, inside 0 to 100, so one line is expected; those on 1
  // and 3 must not show up.
  cache.advance(0, 100);
  std::vector<const VCFLine*> lines;
  cache.fetch(0, 100, lines);
  EXPECT_EQ(lines.size(), 1u);
}

TEST(VCFContigCheck, NullReferencePassesWithoutOpening) {
  std::string faults;
  // Opening a missing file throws, so a plain true shows that the null reference is handled first,
  // even in strict mode.
  EXPECT_TRUE(checkVcfContigs(nullptr, "/nonexistent/file.vcf", true, faults));
  EXPECT_EQ(faults, "");
}

}  // namespace

namespace {

TEST(VCFContigCheck, FileAgainstFastaReference) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bgzip", "tabix");
  TempDir dir;
  const std::string fa = dir.write("ref.fa", ">1\n" + std::string(60, 'A') + "\n>2\n" + std::string(30, 'C') + "\n");
  // The index is written before FASTAHandle opens the file. Contig 1 is 60 bases long and contig 2
  // is 30.
  shellOut("samtools faidx '" + fa + "'");
  FASTAHandle ref(fa.c_str());
  const std::string fits = indexedVcf(dir, "fits.vcf", header({{"1", 60}, {"2", 30}}) + makeRec("1", 5, "a", 1).line + "\n");
  const std::string longer = indexedVcf(dir, "longer.vcf", header({{"1", 61}}) + makeRec("1", 5, "a", 1).line + "\n");
  const std::string extra = indexedVcf(dir, "extra.vcf", header({{"1", 60}, {"3", 9}}) + makeRec("1", 5, "a", 1).line + "\n");
  std::string faults;
  EXPECT_TRUE(checkVcfContigs(&ref, fits.c_str(), true, faults));
  EXPECT_EQ(faults, "");
  std::string err = stderrOf([&] { EXPECT_FALSE(checkVcfContigs(&ref, longer.c_str(), false, faults)); });
  EXPECT_EQ(faults, "Contig 1 has a different size in the vcf file " + longer + " than in the reference\n");
  // The only contig does not count as matched, so the warning is printed.
  EXPECT_EQ(err, "Warning: Contigs in the vcf file " + longer + " do not match any contigs in the reference\n");
  // Drop the text left by the longer file, or the next check for an empty string would fail
  // whatever the call did.
  faults.clear();
  EXPECT_TRUE(checkVcfContigs(&ref, extra.c_str(), false, faults));
  EXPECT_EQ(faults, "");
  err = stderrOf([&] { EXPECT_FALSE(checkVcfContigs(&ref, extra.c_str(), true, faults)); });
  EXPECT_EQ(faults, "Contig 3 from the vcf file " + extra + " is not present in the reference\n");
  EXPECT_EQ(err, "");
  // A missing file raises an exception instead of returning false.
  stderrOf([&] {
    EXPECT_THROW(checkVcfContigs(&ref, dir.path("none.vcf").c_str(), false, faults), std::runtime_error);
  });
}

}  // namespace
