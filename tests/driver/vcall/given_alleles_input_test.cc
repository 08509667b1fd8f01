// What the callers make of given-alleles records they cannot place or
// genotype, end to end through the driver: a file with records on a contig
// nobody declared is refused, and every record that is not called is named
// in a warning (capped, with the count at the end), never dropped unseen.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/vcall/vorodazivu_fixture.h"

namespace {

using callertest::kTestDriver;
using callertest::records;
using callertest::shell;
using vztest::genome;

// Small VCF files with deliberately awkward records are handed to a caller through --given, and
// the tests check the exit code, the warnings and the records. site() makes a data line,
// givenFile() adds the header, compresses and indexes it, and call() runs one algorithm on the
// result. The first two tests repeat their checks for both names in this list; the later ones each
// use a single caller. Bases are read from the genome() reference, so a record is right or wrong
// by construction.
const char* const kCallers[] = {"Vorodazivu", "Genotyper"};

// A block-gzip VCF of `body` (tab-separated data lines) with a tabix index.
std::string givenFile(const TempDir& dir, const std::string& name, const std::string& body,
                      const std::string& extraHeader = "") {
  // extraHeader goes in before the #CHROM line, since VCF allows no ## lines after it.
  const std::string text = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=12000>\n"
                           "##contig=<ID=c2,length=5000>\n" + extraHeader +
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + body;
  const std::string path = dir.write(name, text);
  // tabix needs the records of a contig together and in ascending position, so every body has to
  // be built in that order.
  shell("bgzip -f '" + path + "' && tabix -f -p vcf '" + path + ".gz'");
  return path + ".gz";
}

std::string site(const std::string& contig, int pos1, const std::string& ref, const std::string& alt) {
  return contig + "\t" + std::to_string(pos1) + "\t.\t" + ref + "\t" + alt + "\t.\tPASS\t.\n";
}

// Takes a position counted from 1 and reads contig c1 only.
std::string refAt(int pos1, int n = 1) { return genome().seq.at("c1").substr(size_t(pos1 - 1), size_t(n)); }

// Never equals the reference base. It serves as a valid ALT, or as a wrong REF when the two are
// swapped.
std::string otherBase(int pos1) { return refAt(pos1) == "A" ? "C" : "A"; }

// Leaves the exit code to the test, because some runs are meant to fail.
ProgramResult call(const std::string& algo, const std::vector<std::string>& words, const std::string& out) {
  std::vector<std::string> args = {"-r", genome().ref, "-i", genome().bam, "-t", "3", "--algo", algo};
  args.insert(args.end(), words.begin(), words.end());
  args.push_back(out);
  return runProgram(kTestDriver, args);
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(GivenAllelesInput, RecordsOnAContigNobodyDeclaredAreRefused) {
  TempDir dir;
  const std::string good = site("c1", 800, refAt(800), otherBase(800));
  // cX occurs in the data lines but in no header line, which is what separates this file from the
  // declared one.
  const std::string undeclared =
      givenFile(dir, "undeclared.vcf", good + site("cX", 10, "A", "C") + site("cX", 20, "A", "C"));
  // Declared in the header though the reference lacks it: the header check
  // accepts such a file.
  const std::string declared =
      givenFile(dir, "declared.vcf", good + site("cY", 10, "A", "C"), "##contig=<ID=cY,length=100>\n");
  for (const char* algo : kCallers) {
    SCOPED_TRACE(algo);
    const std::string out = dir.path(std::string(algo) + ".vcf.gz");
    ProgramResult r = call(algo, {"--given", undeclared}, out);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(std::string(algo) + ": Contig cX from file " + undeclared + " is not present in reference"),
              std::string::npos)
        << r.err;
    // Has to be checked before the next run, which writes to the same path. A refused file must
    // not leave an output behind.
    EXPECT_FALSE(std::filesystem::exists(out));

    r = call(algo, {"--given", declared}, out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

TEST(GivenAllelesInput, RecordsThatCannotBeCalledAreNamed) {
  TempDir dir;
  const std::string snp = otherBase(1600);
  // pos finds the warning, line is the record put in the file, and why is the reason the warning
  // must give.
  struct Bad {
    int pos;
    std::string line, why;
  } bad[] = {
      {2101, site("c1", 2101, otherBase(2101), refAt(2101)), "has a REF that is not the reference"},
      {2201, site("c1", 2201, refAt(2201), "*"), "has no ALT that can be genotyped"},
      {2301, site("c1", 2301, refAt(2301), "<NON_REF>"), "has no ALT that can be genotyped"},
      {2501, site("c1", 2501, refAt(2501), "<DEL>"), "has no ALT that can be genotyped"},
      {2601, site("c1", 2601, refAt(2601, 2), refAt(2601, 2)), "has no ALT that can be genotyped"},
      {2701, "c1\t2701\t.\t" + refAt(2701) + "\n", "lacks the FILTER column"},
  };
  // One good record comes first, to show that the bad ones do not stop it from being called. The
  // positions rise from 1600 to 2701, as the index needs.
  std::string body = site("c1", 1600, refAt(1600), snp);
  for (const Bad& b : bad) body += b.line;
  const std::string given = givenFile(dir, "given.vcf", body);
  for (const char* algo : kCallers) {
    SCOPED_TRACE(algo);
    const std::string out = dir.path(std::string(algo) + ".vcf");
    ProgramResult r = call(algo, {"--given", given}, out);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(records(out).find("c1\t1600\t.\t" + refAt(1600) + "\t" + snp + "\t"), std::string::npos)
        << records(out);
    // The good record must not be named in a warning.
    EXPECT_EQ(r.err.find("given record at c1:1600 "), std::string::npos) << r.err;
    for (const Bad& b : bad) {
      const std::string at = "given record at c1:" + std::to_string(b.pos) + " (";
      // Exactly one warning per record, even though the run uses three threads.
      EXPECT_EQ(count(r.err, at), 1u) << b.line << r.err;
      // If the position was not found, the inner find returns npos, the outer search starts there
      // and finds nothing, and the check fails as it should.
      EXPECT_NE(r.err.find(") " + b.why + " and is not called", r.err.find(at)), std::string::npos)
          << b.line << r.err;
    }
    // The 6 is the number of entries in bad and has to change with that table.
    EXPECT_NE(r.err.find(std::string(algo) + ": 6 given records of " + given + " are not called\n"),
              std::string::npos)
        << r.err;
  }
}

TEST(GivenAllelesInput, WarningsStopAfterTwentyAndTheCountFollows) {
  TempDir dir;
  std::string body;
  for (int i = 0; i < 25; ++i) {
    const int pos = 1000 + 200 * i;
    // REF and ALT are swapped, so each of the 25 records, at 1000 to 5800, has a REF that
    // contradicts the reference.
    body += site("c1", pos, otherBase(pos), refAt(pos));
  }
  const std::string given = givenFile(dir, "many.vcf", body);
  ProgramResult r = call("Genotyper", {"--given", given}, dir.path("out.vcf"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Twenty warnings are printed, while the closing line must still count all 25.
  EXPECT_EQ(count(r.err, "has a REF that is not the reference and is not called"), 20u) << r.err;
  EXPECT_NE(r.err.find("Genotyper: 25 given records of " + given +
                       " are not called (the first 20 are named above)\n"),
            std::string::npos)
      << r.err;
}

// The haplotype of a given ALT grows the assembly and the likelihoods with
// its length: one longer than an active region is not taken.
TEST(GivenAllelesInput, AnAltLongerThanAnActiveRegionIsSkipped) {
  TempDir dir;
  // n is the length of the whole ALT, with the reference base at its start. For n = 3 that is this
  // base followed by CG, so two bases are inserted.
  auto insertion = [](size_t n) {
    std::string alt = refAt(6000);
    for (size_t i = 1; i < n; ++i) alt += "ACGTTGCA"[i % 8];
    return alt;
  };
  const struct {
    size_t length;
    // True when the record must pass without a warning. 300 is the longest ALT accepted and 301
    // the first refused.
    bool taken;
  } cases[] = {{300, true}, {301, false}, {200000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string given = givenFile(dir, "long" + std::to_string(c.length) + ".vcf",
                                        site("c1", 6000, refAt(6000), insertion(c.length)));
    const std::string out = dir.path("long.vcf");
    // timeout ends the run after 60 seconds with a nonzero exit code, so the 200000-base ALT must
    // be turned away quickly rather than assembled.
    ProgramResult r = runProgram("/usr/bin/timeout", {"60", kTestDriver, "-r", genome().ref, "-i", genome().bam,
                                                      "-t", "3", "--algo", "Vorodazivu", "--given", given, out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The warning shows only the first 40 bases of the ALT, so even the longest case gives a short
    // message.
    const size_t warned = r.err.find("given record at c1:6000 (" + refAt(6000) + " > " +
                                     insertion(c.length).substr(0, 40) +
                                     ") has an ALT longer than an active region (300 bases) and is not called");
    EXPECT_EQ(warned == std::string::npos, c.taken) << r.err;
  }
}

}  // namespace
