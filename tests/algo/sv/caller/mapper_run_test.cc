/*
 * Runs external mapper commands through runMapper and checks what it accepts. Shell scripts stand
 * in for the mapper to produce bad exit statuses, short output and extra records, and a last test
 * uses the real bwa. A run passes only if the SAM file holds as many primary records as there were
 * input sequences. The bwa test also feeds the SAM file to readRealignedSam and checks where the
 * sequences landed.
 */
#include "algo/sv/caller/mapper_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/caller/realigned_sam.h"
#include "base/error.h"
#include "test_support.h"

namespace {

// Two records, which is where the "for 2 sequences" in the expected errors comes from.
const char kTwoReads[] = "@RS_chr1_0\nACGTACGTAC\n+\nACGTACGTAC\n@RS_chr1_1\nGGGGCCCCAA\n+\nGGGGCCCCAA\n";

// A stand-in mapper: checks that its one argument names the reference,
// then reports every FASTQ record unmapped.
const char kFakeMapper[] =
    "#!/bin/sh\n"
    "[ $# -eq 1 ] && [ -f \"$1\" ] || { echo \"bad reference argument: $*\" >&2; exit 3; }\n"
    "awk 'NR % 4 == 1 { print substr($0, 2) \"\\t4\\t*\\t0\\t0\\t*\\t*\\t0\\t0\\t*\\t*\" }'\n";

// A scratch directory with a complete, passing run; a test changes one field to make it fail. The
// scripts are written at the top of the scratch directory and the other files under sub, so an odd
// sub affects the reference, FASTQ, SAM and log paths but not the command.
struct MapperDir {
  TempDir tmp;
  std::string dir;
  MapperRun run;
  int scripts = 0;
  explicit MapperDir(const std::string& sub = "m") {
    dir = tmp.path(sub);
    std::filesystem::create_directories(dir);
    run.command = script(kFakeMapper);
    run.referencePath = dir + "/ref.fa";
    run.fastqPath = dir + "/in.fq";
    run.samPath = dir + "/out.sam";
    run.logPath = dir + "/map.log";
    tmp.write(sub + "/ref.fa", ">chr1\nACGT\n");
    tmp.write(sub + "/in.fq", kTwoReads);
  }
  // An executable script in the scratch directory.
  std::string script(const std::string& body) {
    // The counter gives each script its own file. The constructor has already taken mapper0.sh, so
    // a test's own script becomes mapper1.sh.
    std::string path = tmp.write("mapper" + std::to_string(scripts++) + ".sh", body);
    // The script is run as a command, so it needs the execute bit.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  // The error text of a failing run ("" when it passed).
  std::string failure() {
    try {
      // The expected count is taken from the FASTQ file itself, so it follows whatever the test
      // wrote there. Other exception types are not caught and fail the test.
      runMapper(run, countFastqRecords(run.fastqPath));
    } catch (const ComponentError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::input);
      return e.detail();
    }
    return "";
  }
};

TEST(MapperRun, FailuresNameTheCommandAndStatus) {
  struct Case {
    const char* name;
    std::string command;  // "" : the script below
    std::string script;   // stand-in mapper body after the argument check
    std::string expected; // "" : the run passes
  };
  // The ten SAM fields after the read name, with flag 4 for unmapped. The doubled backslashes
  // leave \t in the script for awk to turn into tabs.
  const std::string unmapped = "\\t4\\t*\\t0\\t0\\t*\\t*\\t0\\t0\\t*\\t*";
  // In SAM flags 256 marks a secondary and 2048 a supplementary alignment, and neither counts as
  // primary. The supplementary case prints four lines for two reads and passes, as two of them are
  // primary; the secondary case prints two lines and counts 0.
  const std::vector<Case> cases = {
      {"missing program", "no-such-tool", "", "command not found (exit status 127): no-such-tool"},
      {"exit status 1", "sh -c 'echo index files missing >&2; exit 1'", "",
       "exit status 1: sh -c 'echo index files missing >&2; exit 1'\nmapper said: index files missing"},
      {"writes nothing", "true", "", "holds 0 primary records for 2 sequences: true"},
      {"stops after one record", "", "awk 'NR == 1 { print substr($0, 2) \"" + unmapped + "\" }'\n",
       "holds 1 primary records for 2 sequences"},
      {"secondary records do not count", "",
       "awk 'NR % 4 == 1 { print substr($0, 2) \"\\t256\\tchr1\\t1\\t0\\t4M\\t*\\t0\\t0\\t*\\t*\" }'\n",
       "holds 0 primary records"},
      {"supplementary extras are fine", "",
       "awk 'NR % 4 == 1 { n = substr($0, 2); print n \"" + unmapped + "\"; print n \"\\t2048\\tchr1\\t1\\t0\\t4M\\t*\\t0\\t0\\t*\\t*\" }'\n",
       ""},
      {"fake mapper passes", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapperDir m;
    if (!c.command.empty()) m.run.command = c.command;
    // With neither a command nor a script in the case, the fake mapper from the constructor stays
    // in place.
    if (!c.script.empty()) m.run.command = m.script("#!/bin/sh\n" + c.script);
    std::string err = m.failure();
    if (c.expected.empty())
      EXPECT_EQ(err, "");
    else
      EXPECT_NE(err.find(c.expected), std::string::npos) << err;
  }
  // No SAM file at all: the mapper's shell could not create it.
  MapperDir m;
  m.run.samPath = m.dir + "/no/such/dir/out.sam";
  EXPECT_NE(m.failure().find("Read mapper failed:"), std::string::npos);
}

TEST(MapperRun, PathsWithShellCharactersAndAnyLength) {
  // Spaces, a quote, a dollar and a path well past a kilobyte.
  std::string deep = "scratch dir/it's $HOME; `x`";
  // Twelve parts of 101 characters each add 1212 to the path, while each single name stays within
  // the usual file name limit of 255.
  for (int i = 0; i < 12; ++i) deep += "/" + std::string(100, static_cast<char>('a' + i));
  MapperDir m(deep);
  ASSERT_GT(m.run.samPath.size(), 1200u);
  EXPECT_EQ(m.failure(), "");
  std::string sam = test_support::readFile(m.run.samPath);
  EXPECT_EQ(sam, "RS_chr1_0\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\nRS_chr1_1\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n");
}

// The documented wrapper around bwa on a tiny reference with a contig named
// with "_": every clipped sequence comes back placed on its own contig.
TEST(MapperRun, BwaWrapperPlacesSequences) {
  KORV_SKIP_WITHOUT_TOOLS("bwa");
  TempDir tmp;
  // A fixed seed, and the raw generator output rather than a distribution, give the same bases on
  // every platform.
  std::mt19937 rng(7);
  auto randomSeq = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
  };
  const std::string chr1 = randomSeq(3000), alt = randomSeq(2000);
  std::string ref = tmp.write("ref.fa", ">chr1\n" + chr1 + "\n>chrUn_gl000220v1_alt\n" + alt + "\n");
  // bwa mem needs the index files, which this step writes beside the reference.
  ASSERT_EQ(test_support::runShell("bwa index '" + ref + "' 2>/dev/null").exit_code, 0);
  const std::string a = chr1.substr(1200, 60), b = alt.substr(700, 60);
  MapperRun run;
  // The reference path is appended as the one argument, which sh -c receives as $0. The final dash
  // makes bwa read the sequences from standard input.
  run.command = "sh -c 'exec bwa mem -t 1 \"$0\" -'";
  run.referencePath = ref;
  run.fastqPath = tmp.write("in.fq", "@RS_chr1_0\n" + a + "\n+\n" + a + "\n@RS_chrUn_gl000220v1_alt_0\n" + b +
                                         "\n+\n" + b + "\n");
  run.samPath = tmp.path("out.sam");
  run.logPath = tmp.path("map.log");
  ASSERT_NO_THROW(runMapper(run, 2));

  std::vector<PointMu> ev(2);
  ev[0].pos = 1100;
  ev[1].pos = 600;
  // Each read name ends in 0, the index of its record in the contig's list here and of its slot in
  // hits. As the second contig name contains underscores itself, only the last one separates the
  // index.
  UnpairedEvidenceMap unpaired{{"chr1", {&ev[0]}}, {"chrUn_gl000220v1_alt", {&ev[1]}}};
  MappedHitMap hits{{"chr1", {MappedHit{}}}, {"chrUn_gl000220v1_alt", {MappedHit{}}}};
  std::vector<JunctionCandidate> is, id, ds, dd;
  const std::vector<Contig> contigs = {{"chr1", 0, 3000}, {"chrUn_gl000220v1_alt", 0, 2000}};
  ASSERT_EQ(readRealignedSam(run.samPath, contigs, unpaired, RealignDepths{}, hits, is, id, ds, dd, 100000), 0);
  // The same SAM read against another genome (lengths differ) is refused.
  const std::vector<Contig> other = {{"chr1", 0, 3500}, {"chrUn_gl000220v1_alt", 0, 2000}};
  std::string err = stderrOf([&] {
    EXPECT_EQ(readRealignedSam(run.samPath, other, unpaired, RealignDepths{}, hits, is, id, ds, dd, 100000), -1);
  });
  EXPECT_NE(err.find("@SQ line with another length than the reference's: @SQ SN:chr1 LN:3000"), std::string::npos)
      << err;
  EXPECT_EQ(hits["chr1"][0].rname, "chr1");
  // SAM positions count from 1, so the piece cut at offset 1200 is reported at 1201. These checks
  // come after the refused read, so they also show that it left the earlier hits in place.
  EXPECT_EQ(hits["chr1"][0].pos, 1201);
  EXPECT_EQ(hits["chrUn_gl000220v1_alt"][0].rname, "chrUn_gl000220v1_alt");
  EXPECT_EQ(hits["chrUn_gl000220v1_alt"][0].pos, 701);
}

}  // namespace
