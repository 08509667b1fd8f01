// End-to-end tests of how a run takes its reference (-r) and its target
// regions (--interval, --interval_padding, --shard): the exact messages and
// exit status 1 for each bad input.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Small inputs are written into a TempDir, a driver binary is started on them, and its exit status
// and error text are compared. Tests that expect only refusals go through expectFailure and
// kDriver; tests that also need a run to succeed use kTestDriver for all their runs. No state
// passes between tests, since every one builds its own directory and reference.
const std::string kDriver = KORV_DRIVER_BIN;
const std::string kTestDriver = KORV_DRIVER_TESTALGO_BIN;

// ref.fa with contigs chr1 (10 bases) and chr2 (4 bases), and its index.
std::string writeReference(const TempDir& dir) {
  // The index is written by hand, so its offsets must follow the FASTA text: ">chr1\n" takes 6
  // bytes, so chr1's bases start at 6; its 10 bases and newline end at 17, and ">chr2\n" puts
  // chr2's bases at 23. Change one file and the other has to change too.
  dir.write("ref.fa.fai", "chr1\t10\t6\t10\t11\nchr2\t4\t23\t4\t5\n");
  return dir.write("ref.fa", ">chr1\nACGTACGTAC\n>chr2\nACGT\n");
}

// Compares the whole error text, not a part of it, so one extra warning or a missing newline fails
// the test.
void expectFailure(const std::vector<std::string>& args, const std::string& err) {
  ProgramResult r = runProgram(kDriver, args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, err);
}

TEST(DriverReference, BadReferencesEndTheRunWithTheirMessage) {
  TempDir dir;
  std::string ref = writeReference(dir);
  struct Case {
    std::string fasta, fai, message;  // %P: the FASTA path; %D: it without ".fa"
  } cases[] = {
      {">c\nA\n", "", "Failed to find FASTA index file for %P\n(looked for %P.fai or %D.fai; make it with: samtools faidx %P)\n"},
      {">c\nA\n", "c\t1\t3\t1\t2\nc\t1\t3\t1\t2\n", "Duplicate FASTA index entry at line 2 in %P.fai\n"},
      {">c\nA\n", "c\t1\t3\t0\t2\n", "Malformed FASTA index entry at line 1 in %P.fai\n"},
      {">c\nA\n", "c\t-1\t3\t1\t2\n", "Malformed FASTA index entry at line 1 in %P.fai\n"},
      {";" + std::string(12000, 'x') + "\n>c\nA\n", "c\t1\t3\t1\t2\n",
       "Comment too long at line 1 in %P\n"},
      {"\n\nAC\n>c\nA\n", "c\t1\t3\t1\t2\n", "Invalid FASTA header at line 3 in %P\n"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A fresh name for each case keeps an index written for one case from being found beside the
    // FASTA of another.
    std::string name = "r" + std::to_string(i++) + ".fa";
    std::string path = dir.write(name, c.fasta);
    if (!c.fai.empty()) dir.write(name + ".fai", c.fai);
    std::string want = c.message;
    // A message can name the path several times, so the search starts again until no placeholder
    // is left.
    for (size_t at; (at = want.find("%P")) != std::string::npos;) want.replace(at, 2, path);
    // Cutting 3 characters drops ".fa", which gives the second place where the index is looked
    // for: r0.fai beside r0.fa.fai.
    for (size_t at; (at = want.find("%D")) != std::string::npos;) want.replace(at, 2, path.substr(0, path.size() - 3));
    SCOPED_TRACE(want);
    expectFailure({"-r", path, "--algo", "TestAlgo"}, want);
  }

  // The message names --reference even though the option was given as -r.
  std::string missing = dir.path("missing.fa");
  expectFailure({"-r", missing, "--algo", "TestAlgo"},
                "driver: --reference " + missing + ": No such file or directory\n");
  expectFailure({"--reference", ref + ".fai", "--algo", "TestAlgo"},
                "Invalid FASTA header at line 1 in " + ref + ".fai\n");
  // Nothing ever writes to this FIFO, so a driver that simply opened it for reading would block
  // and hang the test. The refusal has to come before such an open.
  std::string fifo = dir.path("fifo.fa");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  expectFailure({"-r", fifo, "--algo", "TestAlgo"},
                "FASTA file " + fifo +
                    " is a FIFO, not a regular file: its reader seeks in it or reads it again, so give it as a "
                    "regular file\n");
}

TEST(DriverIntervals, BadRegionTextsFailWhileOptionsAreRead) {
  TempDir dir;
  std::string ref = writeReference(dir);
  // Reported at the option itself, before the missing algo group is noticed.
  expectFailure({"-r", ref, "--interval", "chr1:0-5"},
                "Failed to parse interval string chr1:0-5\ndriver: Invalid interval value chr1:0-5\n");
  // No reference is given here, yet the region text is what gets reported. The first line names
  // only the piece that failed, the second the whole value as typed.
  expectFailure({"--interval", "chr1:1-5,chrX:abc", "--algo", "TestAlgo"},
                "Failed to parse interval string chrX:abc\ndriver: Invalid interval value chr1:1-5,chrX:abc\n");
  // The first --shard is good and goes unmentioned; the error carries only the value of the option
  // that failed.
  expectFailure({"-r", ref, "--shard", "chr1:1-5", "--shard", "chr1:1-1000,chr2:x"},
                "Failed to parse interval string chr2:x\ndriver: Invalid shard value chr1:1-1000,chr2:x\n");
  expectFailure({"-r", ref, "--shard", "chr1:-1"}, "Failed to parse interval string chr1:-1\ndriver: Invalid shard value chr1:-1\n");
}

TEST(DriverIntervals, BadIntervalFilesReportEachProblem) {
  TempDir dir;
  std::string ref = writeReference(dir);
  // Two bad lines followed by a good one: both bad lines are reported before the load fails, so
  // reading goes on after the first error, and the good line does not rescue the file.
  std::string bed = dir.write("t.bed", "chr1\t5\nchr1\t3\t3\nchr1\t1\t4\n");
  expectFailure({"-r", ref, "--interval", bed, "--algo", "TestAlgo"},
                "BED: Invalid line \"chr1\t5\" at line 1\n"
                "BED: chromStart >= chromEnd for line \"chr1\t3\t3\" at line 2\n"
                "Failed to load BED file " + bed + "\n");
  std::string picard =
      dir.write("t.interval_list", "@HD\tVN:1.0\n@SQ\tSN:chr1\tLN:10\nchr1\t1\t5\t.\tx\n");
  expectFailure({"-r", ref, "--interval", picard, "--algo", "TestAlgo"},
                "Invalid strand flag . at line 3\n"
                "Failed to load Picard style interval list " + picard + "\n");
  std::string regions = dir.write("t.list", "chr1:1-5\nchr2:9-3\n");
  expectFailure({"-r", ref, "--interval", regions, "--algo", "TestAlgo"},
                "Failed to parse string chr2:9-3 at line 2\n"
                "Failed to load intervals from file " + regions + "\n");
}

TEST(DriverIntervals, GoodReferenceAndIntervalsLetTheRunProceed) {
  TempDir dir;
  std::string ref = writeReference(dir);
  // With a padding of 3, chr1 0-5 would reach from -3 to 8, and chr2 1-3 from -2 to 6 on a contig
  // of 4 bases. Padding past either end of a contig must not be an error.
  std::string bed = dir.write("ok.bed", "chr1\t0\t5\tgeneA\nchr2\t1\t3\n");
  // The last set leaves an empty piece between two commas in --shard, which is accepted.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-r", ref, "--interval", bed, "--interval_padding", "3", "--algo", "TestAlgo"},
           {"-r", ref, "--interval", "chr1:1-5,chr2", "--algo", "TestAlgo"},
           {"-r", ref, "--shard", "chr1:1-5,,chr2", "--algo", "TestAlgo", "--modes", "2"},
       }) {
    ProgramResult r = runProgram(kTestDriver, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("Invalid"), std::string::npos) << r.err;
  }
}

// A region text on a contig the reads' reference lacks: refused before the
// run, naming the option and the text as given (commas grouping digits),
// not the contig alone; the same text on a known contig runs.
TEST(DriverIntervals, ARegionOnAContigTheReferenceLacksNamesTheOptionAndText) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  TempDir dir;
  std::string ref = writeReference(dir);
  // The @SQ lines repeat the names and lengths of ref.fa, and the read's CGTA matches chr1 at
  // positions 2 to 5, so the region text is the only thing left to refuse.
  const std::string sam = dir.write("in.sam",
                                    "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:10\n@SQ\tSN:chr2\tLN:4\n@RG\tID:g\tSM:s\n"
                                    "r1\t0\tchr1\t2\t60\t4M\t*\t0\t0\tCGTA\tIIII\tRG:Z:g\n");
  const std::string bam = dir.path("in.bam");
  int code = -1;
  const std::string out = test_support::runCommand(
      "samtools view -b -o '" + bam + "' '" + sam + "' && samtools index '" + bam + "' 2>&1", &code);
  ASSERT_EQ(code, 0) << out;
  // The commas here group digits and must not split the value, unlike the comma in
  // "chr1:1-5,chr2", which separates two regions.
  ProgramResult r = runProgram(kTestDriver, {"-r", ref, "-i", bam, "--interval", "chrQ:1,000-2,000", "--algo", "TestAlgo"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("Interval: Contig chrQ is not present in reference\n"
                       "driver: Invalid interval value chrQ:1,000-2,000\n"),
            std::string::npos)
      << r.err;
  // One digit after the comma is not a group of three. Only the exit status is checked here, not
  // the text.
  r = runProgram(kTestDriver, {"-r", ref, "-i", bam, "--interval", "chr1:1-1,0", "--algo", "TestAlgo"});
  EXPECT_EQ(r.exit_code, 1) << r.err;  // a bad grouping, refused as a text
  // The control run: the same BAM and options with a region inside chr1's 10 bases succeed, so the
  // refusals above come from the region text.
  r = runProgram(kTestDriver, {"-r", ref, "-i", bam, "--interval", "chr1:1-9", "--algo", "TestAlgo"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
