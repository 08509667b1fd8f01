// What a run does to the files at its output path, end to end through the
// driver with ReadWriter: an output that is an input is refused before
// anything is written, two runs on one output leave one run's complete
// output with its own index, a stale index never stays beside a new output,
// and a failed run leaves nothing that looks like an output.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "readdata/bam/bam_test_support.h"
#include "support/files.h"
#include "support/run.h"

namespace fs = std::filesystem;
using bamtest::lines;
using bamtest::run;

namespace {

// Drives the built program end to end and judges it from outside, by its exit status, its messages
// and the names and bytes left on disk. Each test gets its own fixture object with a folder
// member, fills it with small inputs, runs the driver on them and then compares the whole folder
// listing with an exact list, so a forgotten scratch file fails a test as surely as a damaged
// output. Setup therefore has to delete its own intermediates before a listing is compared. Where
// two BAMs must hold the same data, their records are compared as sorted text, since the bytes of
// the files may differ.
const std::string kDriver = KORV_DRIVER_BIN;

// A sorted, indexed BAM of `reads` generated reads, every one with a read
// group (the driver checks them).
void makeBam(const std::string& bam, int reads, uint32_t seed) {
  // The text form lies beside the BAM only while this helper runs; it is removed at the end
  // because the tests compare complete folder listings.
  std::string sam = bam + ".sam";
  bamtest::generateSam(sam, reads, seed);
  std::string text;
  // Header lines, which start with '@', and records that already carry a read group pass through
  // with just their newline restored; any other record gets the group rg1 appended as its last
  // tag.
  for (const std::string& l : lines(test_support::readFile(sam)))
    text += l + (l[0] != '@' && l.find("\tRG:Z:") == std::string::npos ? "\tRG:Z:rg1\n" : "\n");
  bamtest::writeFile(sam, text);
  // The tests read the ".bai" beside the BAM straight after this call, so the index has to be made
  // here too.
  bamtest::samToBam(sam, bam, true);
  fs::remove(sam);
}

// Returns the bare names directly inside the folder, sorted, because the iterator gives them in no
// fixed order. Hidden files are included, so a leftover whose name starts with a dot shows up too.
// A subfolder counts as one name and its contents are not looked at.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Reduces a BAM to one string that depends on its records but not on their order or on their PG
// tags. Duplicate records are kept, so a record written twice or lost changes the result.
std::string sortedRecords(const std::string& bam) {
  std::vector<std::string> v = lines(run("samtools view '" + bam + "' | grep -v '^@'"));
  std::string out;
  for (std::string& l : v) {
    size_t pg = l.find("\tPG:Z:");
    // The search for the closing tab starts one past the tag's own leading tab. For
    // "r\tPG:Z:x\tNM:i:0" the tag starts at 1 and the next tab is at 8, so 7 characters go and
    // "r\tNM:i:0" is left. When the tag is last, the search gives npos, and erase then cuts to the
    // end of the line.
    if (pg != std::string::npos) l.erase(pg, l.find('\t', pg + 1) - pg);
  }
  // Sorting whole lines makes records at the same position compare equal whichever of them was
  // written first.
  std::sort(v.begin(), v.end());
  for (const std::string& l : v) out += l + "\n";
  return out;
}

class OutputPath : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return dir.file(name); }
  bamtest::TempDir dir;
};

TEST_F(OutputPath, AnOutputThatIsAnInputIsRefusedAndTheInputStaysWhole) {
  std::string in = file("in.bam");
  makeBam(in, 2000, 3);
  // Both files are captured before any run, as the reference for the byte comparisons after each
  // case.
  std::string bytes = test_support::readFile(in), index = test_support::readFile(in + ".bai");
  // This folder exists only so that the path "sub/../in.bam" can be resolved, which gives the
  // input a second spelling.
  fs::create_directory(file("sub"));
  // A hard link shares the input's inode but has an unrelated name, so comparing resolved paths
  // alone would not find the match; the symbolic link below covers the opposite case, a name that
  // has to be followed.
  fs::create_hard_link(in, file("hard.bam"));
  fs::create_symlink(in, file("soft.bam"));
  std::string bed = file("regions.bed");
  bamtest::writeFile(bed, "c1\t0\t1000\n");
  // Each case pairs the driver's inputs with an output that reaches one of them, and names the
  // input the message must blame. That input is not always the BAM: the last two cases aim at its
  // index and at the interval file.
  struct Case {
    std::vector<std::string> args;
    std::string output, input;
  } cases[] = {
      {{"-i", in}, in, in},
      {{"-i", in}, file("sub/../in.bam"), in},
      {{"-i", in}, file("hard.bam"), in},
      {{"-i", in}, file("soft.bam"), in},
      {{"-i", in}, in + ".bai", in + ".bai"},
      {{"-i", in, "--interval", bed}, bed, bed},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    for (const char* w : {"--algo", "ReadWriter"}) args.push_back(w);
    args.push_back(c.output);
    ProgramResult r = runProgram(kDriver, args);
    EXPECT_EQ(r.exit_code, 1) << c.output << "\n" << r.err;
    // The message must repeat the output as it was typed, such as the "sub/../in.bam" spelling,
    // and not a resolved form of it.
    EXPECT_EQ(r.err, "ReadWriter: output " + c.output + " is the same file as input " + c.input +
                         "\n");
    // Compared inside EXPECT_TRUE so that a mismatch prints the output's name and not the whole
    // binary content of two BAMs.
    EXPECT_TRUE(test_support::readFile(in) == bytes) << c.output;
    EXPECT_TRUE(test_support::readFile(in + ".bai") == index) << c.output;
  }
  EXPECT_EQ(test_support::readFile(bed), "c1\t0\t1000\n");
  // The listing shows that the links and the index are still there and that no refused run left a
  // file of its own.
  EXPECT_EQ(listDir(file("")), (std::vector<std::string>{"hard.bam", "in.bam", "in.bam.bai",
                                                        "regions.bed", "soft.bam", "sub"}));
}

TEST_F(OutputPath, TwoAlgosOfOneRunMayNotWriteOneFile) {
  std::string in = file("in.bam");
  makeBam(in, 500, 4);
  // The two outputs differ as text but name one file. Neither exists when the run starts, so
  // unlike the links in the test above there is no existing file whose identity could be compared
  // beforehand.
  ProgramResult r = runProgram(kDriver, {"-i", in, "--algo", "ReadWriter", file("out.bam"),
                                         "--algo", "ReadWriter", file("./out.bam")});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "ReadWriter: output " + file("./out.bam") + " is also written by ReadWriter\n");
  // The refusal has to come before the first of the two writers leaves an output, not just before
  // the second one does.
  EXPECT_FALSE(fs::exists(file("out.bam")));
}

// An existing output the user may not write is refused, naming it, before
// the run starts, as a shell redirection would refuse it; its bytes stay.
// Root may write anything, so as root the run is made as another user.
TEST_F(OutputPath, AnOutputTheUserMayNotWriteIsRefused) {
  std::string in = file("in.bam"), out = file("out.bam");
  makeBam(in, 200, 5);
  bamtest::writeFile(out, "an output of the user's\n");
  // Only the file is read-only. Replacing it by a rename would need write permission on the folder
  // alone, so the run has to look at the file itself to refuse it.
  fs::permissions(out, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  std::string program = kDriver;
  std::vector<std::string> args;
  if (geteuid() == 0) {
    if (!test_support::toolAvailable("setpriv")) GTEST_SKIP() << "needs setpriv to run as a user";
    // The other user must be able to reach and write the folder; otherwise the run could fail
    // because of the folder and the test would not show that the file's own mode was respected.
    fs::permissions(file(""), fs::perms::all);
    program = "/usr/bin/setpriv";
    // The driver becomes an argument of setpriv, and its own arguments follow it in the same list.
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", kDriver};
  }
  for (const char* w : {"-i", "", "--algo", "ReadWriter", ""}) args.push_back(w);
  // Counting from the end works with or without the four setpriv words in front. Run directly, the
  // list has 5 entries and the input goes to slot 1; through setpriv it has 9 and the input goes
  // to slot 5. The output is the last entry in both cases.
  args[args.size() - 4] = in;
  args.back() = out;
  ProgramResult r = runProgram(program, args);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("ReadWriter: cannot open file " + out + ", Permission denied"), std::string::npos) << r.err;
  EXPECT_EQ(test_support::readFile(out), "an output of the user's\n");
  EXPECT_EQ(listDir(file("")), (std::vector<std::string>{"in.bam", "in.bam.bai", "out.bam"}));
}

TEST_F(OutputPath, TwoRunsOnOneOutputLeaveOneRunsOutputWithItsOwnIndex) {
  std::string a = file("a.bam"), b = file("b.bam"), out = file("out.bam");
  // The two inputs differ in size and seed, so the records found in the output tell which run
  // produced it.
  makeBam(a, 30000, 7);
  makeBam(b, 12000, 9);
  // No temp dir: parts and the header scratch go beside the output, where
  // both runs meet.
  std::string script = "d='" + kDriver + "'; \"$d\" -t 2 -i '" + a + "' --algo ReadWriter '" +
                       out + "' 2>'" + file("a.err") + "' & p=$!; \"$d\" -t 2 -i '" + b +
                       "' --algo ReadWriter '" + out + "' 2>'" + file("b.err") +
                       "'; s=$?; wait $p; echo $? $s";
  // The first round starts with no output in place; the later rounds start with the one left by
  // the round before, so both creating and replacing are exercised.
  for (int round = 0; round < 3; ++round) {
    ProgramResult r = runProgram("/bin/sh", {"-c", script}, {{"KORVANTA_TMPDIR", nullptr}});
    // The shell prints the status of the background run on a.bam first, taken from wait, and then
    // that of the run on b.bam. Both must succeed: losing the race for the final name is not an
    // error.
    ASSERT_EQ(r.out, "0 0\n") << test_support::readFile(file("a.err")) << test_support::readFile(file("b.err"));
    run("samtools quickcheck '" + out + "'");
    std::string got = sortedRecords(out);
    // The match must be with one complete input. A mix of both runs' parts, or a truncated set,
    // equals neither.
    bool fromA = got == sortedRecords(a), fromB = got == sortedRecords(b);
    ASSERT_TRUE(fromA || fromB) << "round " << round << ": records of neither run";
    // The index belongs to the records beside it: per-contig counts from
    // ours equal those of an index samtools builds afresh.
    std::string copy = file("copy.bam");
    // Indexing a copy keeps samtools from overwriting the index under test.
    fs::copy_file(out, copy, fs::copy_options::overwrite_existing);
    run("samtools index '" + copy + "'");
    // The statistics come from the index, so an index left by the run that lost would show the
    // other input's counts.
    EXPECT_EQ(run("samtools idxstats '" + out + "'"), run("samtools idxstats '" + copy + "'"))
        << "round " << round;
    // The copy and its index go before the listing, which then has to hold just the inputs, the
    // two error logs, and one output with one index.
    fs::remove(copy);
    fs::remove(copy + ".bai");
    EXPECT_EQ(listDir(file("")), (std::vector<std::string>{"a.bam", "a.bam.bai", "a.err", "b.bam",
                                                          "b.bam.bai", "b.err", "out.bam",
                                                          "out.bam.bai"}));
  }
}

TEST_F(OutputPath, AStaleIndexNeverStaysBesideANewOutput) {
  std::string in = file("in.bam"), out = file("out.bam"), idx = file("elsewhere.bai");
  makeBam(in, 1000, 5);
  fs::copy_file(in + ".bai", out + ".bai");  // an earlier run's index of other data
  ProgramResult r = runProgram(kDriver, {"-i", in, "--algo", "ReadWriter", "--cram_write_options",
                                         "output_index_file=" + idx, out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With the new index sent elsewhere, nothing overwrites the old one beside the output, so the
  // run has to remove it; a reader that looks for an index by name would otherwise use it with the
  // wrong data.
  EXPECT_FALSE(fs::exists(out + ".bai"));
  // With -X samtools takes the index named on the command line. Equal counts for whole contigs and
  // for a part of one show that the index written elsewhere fits the new output.
  for (const char* region : {"c1", "c2:1000-90000", "c3"})
    EXPECT_EQ(run("samtools view -c -X '" + out + "' '" + idx + "' " + region),
              run("samtools view -c '" + in + "' " + region));
}

TEST_F(OutputPath, AnOutputInAMissingFolderIsRefusedBeforeTheRun) {
  // Inputs of every kind the algos read, most of them made by the driver.
  const std::string data = KORV_TEST_DATA;
  const std::string ref = file("ref.fa"), bam = file("in.bam");
  fs::copy_file(data + "/deletion_seam.fa", ref);
  run("samtools faidx '" + ref + "'");
  bamtest::samToBam(data + "/deletion_seam.sam", bam, true);
  // An ASSERT in a lambda returns from the lambda only, so a failed preparation step is reported
  // while the test itself goes on.
  auto make = [&](std::vector<std::string> args) {
    ProgramResult r = runProgram(kDriver, args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  const std::string vcf = file("calls.vcf.gz"), gvcf = file("calls.g.vcf.gz"),
                    part = file("part.vcf.gz"), score = file("score.gz"),
                    qualPart = file("qual.part"), dedupPart = file("dedup.part"),
                    table = file("recal.table");
  make({"-r", ref, "-i", bam, "--algo", "Genotyper", vcf});
  make({"-r", ref, "-i", bam, "--algo", "Vorodazivu", "--emit_mode", "gvcf", gvcf});
  make({"-r", ref, "-i", bam, "--shard", "s1:1-3000", "--algo", "Genotyper", part});
  // This has to run before the Dedup step below, which reads the score file.
  make({"-i", bam, "--algo", "LocusCollector", score});
  make({"-r", ref, "-i", bam, "--shard", "s1:1-3000", "--algo", "QualCal", qualPart});
  make({"-r", ref, "-i", bam, "--algo", "QualCal", table});
  make({"-i", bam, "--shard", "s1:1-3000", "--algo", "Dedup", "--score_info", score, "--metrics",
        dedupPart, file("dedup.part.bam")});
  // Only the metrics part is needed, as the input of the merge case; the BAM was a by-product of
  // making it.
  fs::remove(file("dedup.part.bam"));
  // The trailing slash lets the cases append a file name directly. This folder is never created,
  // which is what makes each of those paths impossible to open.
  const std::string bed = file("targets.bed"), tranches = file("calls.tranches"),
                    split = file("split.txt"), none = file("none/");
  bamtest::writeFile(bed, "s1\t100\t2000\n");
  bamtest::writeFile(tranches,
                     "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,"
                     "filterName,model,accessibleTruthSites,callsAtTruthSites,truthSensitivity\n"
                     "99.00,0,2,0.0,0.0,1.0,VQSRTrancheSNP0.00to99.00,SNP,2,2,1.0\n");
  // Here the missing folder is named inside a file, not on the command line, so the run has to
  // read this list before it can know its outputs.
  bamtest::writeFile(split, none + "group.vcf.gz\tSIM\n");
  // A recal file of no records: ApplyVarCal refuses one without VQSLOD
  // before it gets to its output.
  const std::string recal = file("recal.vcf");
  bamtest::writeFile(recal,
                     "##fileformat=VCFv4.2\n"
                     "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"log odds\">\n"
                     "##contig=<ID=s1,length=3000>\n"
                     "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
  // The compression replaces the plain file with one ending in ".gz", which is the name the
  // ApplyVarCal case passes.
  run("bgzip -f '" + recal + "' && tabix -p vcf '" + recal + ".gz'");
  const std::vector<std::string> reads = {"-r", ref, "-i", bam};
  const std::string o = file("other");  // outputs in a folder that exists
  struct Case {
    std::vector<std::string> words;  // after the driver's inputs
    // The path the error must name. It can differ from the argument: CollectVCMetrics is given a
    // prefix, and the file it fails on has a suffix added.
    std::string missing;
    bool readsInput = true;
  } cases[] = {
      {{"--algo", "AlignmentStat", none + "a.txt"}, none + "a.txt"},
      {{"--algo", "MeanQualityByCycle", none + "a.txt"}, none + "a.txt"},
      {{"--algo", "QualDistribution", none + "a.txt"}, none + "a.txt"},
      {{"--algo", "InsertSizeMetricAlgo", none + "a.txt"}, none + "a.txt"},
      {{"--algo", "GCBias", "--summary", o + ".summary", none + "gc.txt"}, none + "gc.txt"},
      {{"--algo", "GCBias", "--summary", none + "gc.summary", o + ".gc"}, none + "gc.summary"},
      {{"--algo", "CoverageMetrics", none + "depth"}, none + "depth"},
      {{"--algo", "HsMetricAlgo", "--targets_list", bed, "--baits_list", bed, none + "hs.txt"},
       none + "hs.txt"},
      {{"--algo", "ContaminationAssessment", "--pop_vcf", vcf, "--genotype_vcf", vcf,
        none + "c.txt"},
       none + "c.txt"},
      {{"--algo", "ContaminationAssessment", "--pop_vcf", vcf, "--genotype_vcf", vcf,
        "--base_report", none + "base.txt", o + ".c"},
       none + "base.txt"},
      {{"--algo", "ReadWriter", none + "r.bam"}, none + "r.bam"},
      {{"--algo", "ReadWriter", "--cram_write_options", "output_index_file=" + none + "r.crai",
        o + ".cram"},
       none + "r.crai"},
      {{"--algo", "Realigner", none + "r.bam"}, none + "r.bam"},
      {{"--algo", "RNASplitReadsAtJunction", none + "r.bam"}, none + "r.bam"},
      {{"--algo", "RNASplitReadsAtJunction", "--reads_hist", none + "h.txt", o + ".bam"},
       none + "h.txt"},
      {{"--algo", "RNASplitReadsAtJunction", "--splices_hist", none + "h.txt", o + ".bam"},
       none + "h.txt"},
      {{"--algo", "LocusCollector", none + "s.gz"}, none + "s.gz"},
      {{"--algo", "Dedup", "--score_info", score, none + "d.bam"}, none + "d.bam"},
      {{"--algo", "Dedup", "--score_info", score, "--metrics", none + "d.m", o + ".bam"},
       none + "d.m"},
      {{"--algo", "Dedup", "--score_info", score, "--output_dup_read_name", none + "names.txt"},
       none + "names.txt"},
      {{"--algo", "QualCal", none + "q.table"}, none + "q.table"},
      {{"--algo", "Genotyper", none + "g.vcf.gz"}, none + "g.vcf.gz"},
      {{"--algo", "Vorodazivu", none + "v.vcf.gz"}, none + "v.vcf.gz"},
      // Parts of sharded runs.
      {{"--shard", "s1:1-1000", "--algo", "ReadWriter", none + "p.bam"}, none + "p.bam"},
      {{"--shard", "s1:1-1000", "--algo", "QualCal", none + "q.part"}, none + "q.part"},
      {{"--shard", "s1:1-1000", "--algo", "Dedup", "--score_info", score, "--metrics",
        none + "d.part", o + ".bam"},
       none + "d.part"},
      {{"--shard", "s1:1-1000", "--algo", "Genotyper", none + "g.part.vcf.gz"},
       none + "g.part.vcf.gz"},
      // Without reads: VCF inputs, merges and plots.
      {{"-r", ref, "--algo", "CollectVCMetrics", "-v", vcf, "-d", vcf, none + "vcm"},
       none + "vcm.variant_calling_summary_metrics", false},
      {{"-r", ref, "--algo", "DEREdudid", "-v", gvcf, none + "j.vcf.gz"}, none + "j.vcf.gz",
       false},
      {{"-r", ref, "--algo", "DEREdudid", "--split_by_sample", split, "-v", gvcf, o + ".vcf.gz"},
       none + "group.vcf.gz", false},
      {{"-r", ref, "--algo", "VariantEvaluator", "--eval", vcf, "--comp", vcf, none + "e.txt"},
       none + "e.txt", false},
      {{"-r", ref, "--algo", "VarCal", "-v", vcf, "--resource", vcf, "--resource_param",
        "truth,known=false,training=true,truth=true,prior=15", "--annotation", "QD",
        "--tranches_file", o + ".tranches", none + "recal.vcf.gz"},
       none + "recal.vcf.gz", false},
      {{"-r", ref, "--algo", "VarCal", "-v", vcf, "--resource", vcf, "--resource_param",
        "truth,known=false,training=true,truth=true,prior=15", "--annotation", "QD",
        "--tranches_file", none + "t.tranches", o + ".vcf.gz"},
       none + "t.tranches", false},
      {{"-r", ref, "--algo", "VarCal", "-v", vcf, "--resource", vcf, "--resource_param",
        "truth,known=false,training=true,truth=true,prior=15", "--annotation", "QD",
        "--tranches_file", o + ".tranches", "--plot_file", none + "plot.txt", o + ".vcf.gz"},
       none + "plot.txt", false},
      {{"-r", ref, "--algo", "ApplyVarCal", "-v", vcf, "--recal", recal + ".gz", "--tranches_file",
        tranches, "--sensitivity", "99", none + "a.vcf.gz"},
       none + "a.vcf.gz", false},
      {{"--algo", "Dedup", "--merge", none + "m.txt", dedupPart}, none + "m.txt", false},
      {{"--algo", "QualCal", "--merge", none + "m.table", qualPart}, none + "m.table", false},
      {{"--algo", "QualCal", "--plot", "--before", table, none + "plot.csv"}, none + "plot.csv",
       false},
      {{"--algo", "Genotyper", "--merge", none + "m.vcf.gz", part}, none + "m.vcf.gz", false},
  };
  // Taken after all preparation, so whatever those runs left is part of the baseline and only
  // changes made by the cases count.
  const std::vector<std::string> before = listDir(file(""));
  for (const Case& c : cases) {
    std::vector<std::string> args = c.readsInput ? reads : std::vector<std::string>{};
    args.insert(args.end(), c.words.begin(), c.words.end());
    ProgramResult r = runProgram(kDriver, args);
    std::vector<std::string> errLines = lines(r.err);
    // The algorithm's name is the second word when the case starts with "--algo", and the fourth
    // when a two-word option such as "--shard" or "-r" comes first.
    const std::string what = c.words[c.words[0] == "--algo" ? 1 : 3] + " " + c.missing;
    EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.err;
    // This must stop the test, because back() on an empty list is undefined.
    ASSERT_FALSE(errLines.empty()) << what;
    EXPECT_NE(errLines.back().find("cannot open file " + c.missing), std::string::npos)
        << what << "\n" << r.err;
    // The run log, whose "algo:" line ends the set-up, was never printed:
    // no input was traversed and no output begun.
    EXPECT_EQ(r.err.find("algo:"), std::string::npos) << what << "\n" << r.err;
    // Many cases also name a good output in the existing folder. It must not appear either: one
    // output that cannot be opened refuses the whole run.
    EXPECT_EQ(listDir(file("")), before) << what;
  }
}

TEST_F(OutputPath, AFailedRunLeavesNoOutputAndKeepsAnEarlierOne) {
  // Two inputs whose contigs come in different orders, and no reference to
  // settle it: the run fails once traversal starts, after init has opened
  // the output.
  auto makeOrdered = [&](const std::string& name, const char* first, const char* second) {
    std::string sam = file(name + ".sam");
    std::string text = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:" + std::string(first) +
                       "\tLN:10000\n@SQ\tSN:" + second + "\tLN:10000\n@RG\tID:" + name +
                       "\tSM:s\n";
    // Reads alternate between the contigs, ten on each, so both inputs have data on both.
    // Positions run from 100 to 803 (100 + 37 * 19), well inside the 10000 bases declared in the
    // header.
    for (int i = 0; i < 20; ++i)
      text += name + std::to_string(i) + "\t0\t" + (i % 2 ? first : second) + "\t" +
              std::to_string(100 + 37 * i) + "\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:" + name + "\n";
    bamtest::writeFile(sam, text);
    bamtest::samToBam(sam, file(name + ".bam"), true);
    fs::remove(sam);
  };
  makeOrdered("x", "c1", "c2");
  makeOrdered("y", "c2", "c1");
  const std::vector<std::string> inputs = {"x.bam", "x.bam.bai", "y.bam", "y.bam.bai"};
  std::vector<std::string> args = {"-t", "2", "-i", file("x.bam"), "-i", file("y.bam"),
                                   "--algo", "ReadWriter", file("out.bam")};
  ProgramResult r = runProgram(kDriver, args, {{"KORVANTA_TMPDIR", nullptr}});
  EXPECT_NE(r.exit_code, 0);
  // Pins the failure to the contig orders. Without this check, a run refused earlier for some
  // other reason would pass the test without having opened an output.
  EXPECT_NE(r.err.find("Failed to get ordered contigs"), std::string::npos) << r.err;
  // The inputs alone remain, so neither an output nor any scratch file beside it outlives the
  // failed run.
  EXPECT_EQ(listDir(file("")), inputs);

  // An output of an earlier run stays as it was.
  bamtest::writeFile(file("out.bam"), "earlier output");
  bamtest::writeFile(file("out.bam.bai"), "earlier index");
  // The same command again, now with files at both final names; their short texts would show any
  // write, truncation or removal by the failing run.
  r = runProgram(kDriver, args, {{"KORVANTA_TMPDIR", nullptr}});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(test_support::readFile(file("out.bam")), "earlier output");
  EXPECT_EQ(test_support::readFile(file("out.bam.bai")), "earlier index");
  std::vector<std::string> withEarlier = inputs;
  withEarlier.insert(withEarlier.begin(), {"out.bam", "out.bam.bai"});
  std::sort(withEarlier.begin(), withEarlier.end());
  EXPECT_EQ(listDir(file("")), withEarlier);
}

}  // namespace
