/*
 * Runs the structural-variant caller over small hand-made evidence files and checks its phase
 * plan, summary, stderr text and finished VCF. One fixture writes the evidence into a temporary
 * folder and fills a request. Some tests pass that request to the caller in process, others pass
 * the same paths to the separate harness program and look at exit code, messages and files left
 * behind. A last test skips the caller and sends the record writers' lines straight through the
 * sorter, with bcftools and tabix as outside judges.
 */
#include "algo/sv/caller/sv_caller.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "algo/sv/caller/sv_fixture.h"
#include "algo/sv/caller/sv_vcf.h"
#include "base/coop.h"

namespace {

using svtest::dataLine;

// The same SVParam is changed step by step, so each expectation depends on the assignments above
// it and the blocks cannot be reordered freely.
TEST(SvPipeline, PlannedPhases) {
  using P = SvPhase;
  SVParam p;
  EXPECT_EQ(plannedSvPhases(selectSvTypes("", 0), p, false),
            (std::vector<P>{P::Breakends, P::Insertions, P::NearConfirmedBreakends, P::DeferredInsertions,
                            P::DiscordantClusters}));
  // Two inputs change at once here: pairend_mode 0 takes out the near-confirmed, deferred and
  // discordant phases, and the true flag puts Realignment at the end.
  p.pairend_mode = 0;
  EXPECT_EQ(plannedSvPhases(selectSvTypes("", 0), p, true),
            (std::vector<P>{P::Breakends, P::Insertions, P::Realignment}));
  // pairend_mode goes back to 1 so that the missing discordant-pair phase below is due to
  // syn_mode, not to the value left from the previous step.
  p.syn_mode = 1;
  p.pairend_mode = 1;
  // Only the deletion/duplication step detects anything: no breakend,
  // insertion or discordant-pair phase.
  EXPECT_EQ(plannedSvPhases(selectSvTypes("DEL", 1), p, false),
            (std::vector<P>{P::EvidenceGroups, P::DeletionsDuplications}));
  EXPECT_EQ(plannedSvPhases(selectSvTypes("", 1), p, false),
            (std::vector<P>{P::EvidenceGroups, P::Inversions, P::DeletionsDuplications}));
}

// Holds the evidence, parameters and request that the run tests share. The request has no contigs
// and debug is left alone, so a test that wants the evidence read must set one of the two.
class SvCallRun : public testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the evidence is built, because evidenceBam runs samtools and throws when
    // that fails.
    KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools", "tabix");
    std::string lines;
    // 23 records on chr1 with 1 to 5 reads (8 of them above 3), one on chr2.
    for (int i = 0; i < 23; ++i) {
      // The read count cycles 1, 2, 3, 4, 5. For i up to 22, counts 4 and 5 come up four times
      // each, which gives the 8 records above 3. The last position is 100 + 211 * 22 = 4742, still
      // inside the 5000 bases of chr1. A tmapq of 60 * rct keeps the mean at 60 per read.
      int rct = 1 + i % 5;
      lines += dataLine("chr1", static_cast<uint32_t>(100 + 211 * i), rct, 60 * rct);
    }
    // With 9 reads this is the ninth record above 3, and it makes the total 24.
    lines += dataLine("chr2", 1200, 9, 540, 'R');
    request.dataPath = svtest::evidenceFile(dir, "ev.data", lines);
    // No lines are passed, so the mate file holds just its header.
    request.matePath = svtest::evidenceFile(dir, "ev.mat", "");
    request.bamPath = svtest::evidenceBam(dir);
    request.outputPath = dir.path("out.vcf.gz");
    request.tumorSample = "TUMOR";
    request.normalSample = "NORMAL";
    // The request keeps a pointer, so a test can change params after SetUp and the next call sees
    // the new value.
    request.params = &params;
    request.tempDir = dir.path();
  }

  std::string outputText() {
    return test_support::runShell("bgzip -dc '" + request.outputPath + "'").out;
  }

  TempDir dir;
  SVParam params;
  SvCallRequest request;
};

TEST_F(SvCallRun, NoReferenceNoDebugGivesHeaderOnly) {
  SvCallSummary s;
  std::string err = stderrOf([&] { s = callStructuralVariants(request); });
  EXPECT_EQ(err, "SV detections with FUS \n");
  EXPECT_EQ(s.linesRead, 0);
  // The sorter writes the scratch file's header in its own order.
  std::string text = outputText();
  // Header lines start with '#', so a line break followed by "chr" can only be the start of a
  // record.
  EXPECT_EQ(text.find("\nchr"), std::string::npos);
  EXPECT_NE(text.find("##ALT=<ID=FUS,Description=\"Fusion\">\n"), std::string::npos);
  // The substring runs to the end of the text, so this also proves that nothing follows the column
  // line.
  EXPECT_EQ(text.substr(text.find("#CHROM")),
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n");
  EXPECT_TRUE(std::filesystem::exists(request.outputPath + ".tbi"));
  EXPECT_FALSE(std::filesystem::exists(request.outputPath + ".unsorted")) << "scratch removed";
}

TEST_F(SvCallRun, LoadsTheReferenceContigsAndSettlesSupport) {
  request.contigs = svtest::contigs();
  SvCallSummary s = callStructuralVariants(request);
  EXPECT_EQ(s.linesRead, 24);
  EXPECT_EQ(s.recordsKept, 24);
  // The 8 records with 4 or 5 reads on chr1 plus the chr2 one make 9. Records with exactly 3 reads
  // stay out, so the limit of 3 is exclusive.
  EXPECT_EQ(s.supportedRecords, 9) << "readCount 3 or less does not count";
  EXPECT_EQ(s.settings.minReadSupport, 3);
  EXPECT_EQ(s.settings.anchorLength, 20);
  EXPECT_EQ(s.settings.clusterSupport, 10);
  // A negative value must reach the settings unchanged, not be replaced by the default of 3. The
  // second run writes to the same output path as the first.
  params.caller_min_read_support = -999;
  EXPECT_EQ(callStructuralVariants(request).settings.minReadSupport, -999);
}

TEST_F(SvCallRun, DebugLoadsTheIndexContigs) {
  // The contig list stays empty, so compared with the header-only test just this flag makes the 24
  // records load.
  request.debug = true;
  SvCallSummary s;
  std::string err = stderrOf([&] { s = callStructuralVariants(request); });
  EXPECT_EQ(s.linesRead, 24);
  EXPECT_NE(err.find("Input params: \n\tsyn_mode=0\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Read 24 records\n"), std::string::npos);
  // These progress lines begin with a carriage return and end in blanks, which wipe what is left
  // of a longer line on a terminal. The blanks are part of the expected text.
  EXPECT_NE(err.find("\rmin_read_support = 3                \n"), std::string::npos);
  EXPECT_NE(err.find("\rIdentified 0 SVs             \n"), std::string::npos);
}

TEST_F(SvCallRun, DeletionsAloneInSyntheticMode) {
  request.contigs = svtest::contigs();
  params.syn_mode = 1;
  params.sv_type = "DEL";
  SvCallSummary s;
  std::string err = stderrOf([&] { s = callStructuralVariants(request); });
  EXPECT_EQ(err, "SV detections with DEL \n");
  EXPECT_EQ(s.phases, (std::vector<SvPhase>{SvPhase::EvidenceGroups, SvPhase::DeletionsDuplications}));
  EXPECT_EQ(s.settings.mapqThreshold, -1.0f);
  // Restricting the type to DEL shortens the list of phases but does not filter the evidence: all
  // 24 records are still kept.
  EXPECT_EQ(s.recordsKept, 24);
}

TEST_F(SvCallRun, EmptySelectionGivesHeaderOnly) {
  request.contigs = svtest::contigs();
  params.sv_type = "-DEL";
  SvCallSummary s;
  std::string err = stderrOf([&] { s = callStructuralVariants(request); });
  EXPECT_EQ(err, "SV detections with \n");
  // This selection leaves no type at all, yet the run must still finish and write a readable
  // header.
  EXPECT_EQ(s.settings.types, 0);
  std::string text = outputText();
  EXPECT_EQ(text.find("\nchr"), std::string::npos);
  EXPECT_NE(text.find("#CHROM"), std::string::npos);
}

// Split-read candidates end to end: a deletion pair and an inversion
// quadruple of one made-up chr1 become one record each, in position order.
TEST_F(SvCallRun, DeletionAndInversionFromBreakpoints) {
  std::string seq;
  // A fixed seed gives the same bases on every run. The product wraps modulo 2^32, which is well
  // defined for uint32_t, and bits 16 and 17 pick the base because the lowest bits of such a
  // generator repeat after very few steps.
  uint32_t state = 5;
  for (int i = 0; i < 5000; ++i) {
    state = state * 1103515245u + 12345u;
    seq += "ACGT"[(state >> 16) & 3];
  }
  // Reverse complement: walks the string backwards and swaps A with T and C with G. The final
  // branch turns everything else into 'A', so the input may hold nothing but the four capital
  // letters.
  auto rc = [](std::string t) {
    std::string out;
    for (auto it = t.rbegin(); it != t.rend(); ++it) out += *it == 'A' ? 'T' : *it == 'C' ? 'G' : *it == 'G' ? 'C' : 'A';
    return out;
  };
  auto at = [&](size_t from, size_t n) { return seq.substr(from, n); };
  const size_t a = 1000, b = 1300, p = 2500, q = 3200;  // 0-based breakpoints
  std::string lines;
  // The deletion takes out bases 1000 to 1299. This line sees the join from the left: 30 bases
  // before a, continued by the 20 bases from b on. The next line sees the same join from the
  // right, so the two describe one event. POS is 1-based, hence a + 1.
  lines += dataLine("chr1", a + 1, 8, 480, 'R', at(a - 30, 30), at(b, 20));
  lines += dataLine("chr1", b + 1, 8, 480, 'L', at(b, 30), at(a - 20, 20));
  // An inversion has two joins, each seen from both ends, hence four lines. Bases before p meet
  // the reverse complement of those before q (first and third line), and bases from p on meet the
  // reverse complement of those from q on (second and fourth).
  lines += dataLine("chr1", p + 1, 8, 480, 'R', at(p - 30, 30), rc(at(q - 20, 20)));
  lines += dataLine("chr1", p + 1, 8, 480, 'L', at(p, 30), rc(at(q, 20)));
  lines += dataLine("chr1", q + 1, 8, 480, 'R', at(q - 30, 30), rc(at(p - 20, 20)));
  lines += dataLine("chr1", q + 1, 8, 480, 'L', at(q, 30), rc(at(p, 20)));
  // Replaces the evidence from SetUp, so the 24 records there play no part in the count of 2.
  request.dataPath = svtest::evidenceFile(dir, "ev2.data", lines);
  request.contigs = svtest::contigs();
  params.sv_type = "DEL,INV";
  SvCallSummary s;
  stderrOf([&] { s = callStructuralVariants(request); });
  EXPECT_EQ(s.svCount, 2);
  std::string text = outputText();
  // Starts at the first record and runs to the end, so an extra record fails the comparison too.
  // Without any record, npos + 1 wraps to 0 and the whole header is compared, which fails and
  // shows the text.
  std::string records = text.substr(text.find("\nchr") + 1);
  // SVLEN is END minus POS: 1302 - 1001 = 301 for the deletion and 3202 - 2501 = 701 for the
  // inversion.
  EXPECT_EQ(records,
            "chr1\t1001\t.\t" + at(b, 1) +
                "\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=301;SOMATIC;CIEND=-100,100;"
                "END=1302\tGT\t./.\t./.\n"
                "chr1\t2501\t.\t" + at(p, 1) +
                "\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=701;SOMATIC;CIEND=-100,100;"
                "END=3202\tGT\t./.\t./.\n");
}

// The harness end to end: an output in a missing folder fails with the
// scratch file's name; the output does not depend on the pool.
TEST_F(SvCallRun, HarnessFailuresAndDeterminism) {
  std::string ref = svtest::reference(dir);
  // The order matters: later steps replace the reference at index 1 and the BAM at index 7 by
  // position.
  std::vector<std::string> base = {"-r", ref, "--data", request.dataPath, "--mate", request.matePath,
                                   "--bam", request.bamPath, "--tumor", "TUMOR", "--normal", "NORMAL"};
  auto run = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return runProgram(svtest::harness(), args);
  };
  std::string missing = dir.path("missing/out.vcf.gz");
  ProgramResult r = run({missing});
  // Failures of the run itself end with 255, while a wrong command line ends with 1, as checked
  // further down.
  EXPECT_EQ(r.exit_code, 255);
  // Refused before any work, under the name the user gave.
  EXPECT_NE(r.err.find("cannot open file " + missing + ", No such file or directory\n"), std::string::npos) << r.err;

  // Three runs: no threads, four threads, and four threads again. Comparing a with b shows that
  // the pool size does not matter, and a with c that a repeat does not either. The files are
  // compared as compressed bytes.
  r = run({"-t", "0", dir.path("a.vcf.gz")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = run({"-t", "4", dir.path("b.vcf.gz")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = run({"-t", "4", dir.path("c.vcf.gz")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string a = test_support::readFile(dir.path("a.vcf.gz"));
  // Without this check, three empty files would count as equal and pass.
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, test_support::readFile(dir.path("b.vcf.gz")));
  EXPECT_EQ(a, test_support::readFile(dir.path("c.vcf.gz")));

  r = run({"--param", "bogus=1", dir.path("d.vcf.gz")});
  EXPECT_EQ(r.exit_code, 1);
  // No output path is given here, which is a command line error as well.
  r = run({});
  EXPECT_EQ(r.exit_code, 1);

  // Evidence of another reference: its chr1 is longer than this one's, and
  // its chr2 records would never be read against a reference without chr2.
  TempDir other;
  // Written to a second folder because the name ref.fa is already taken in dir, and writing there
  // would replace the fixture's reference.
  const std::string shorter = other.write("ref.fa", ">chr1\n" + std::string(4000, 'A') + "\n");
  // Index columns: name, length, offset of the first base (6, after ">chr1" and its line break),
  // bases per line, and bytes per line including the line break.
  other.write("ref.fa.fai", "chr1\t4000\t6\t4000\t4001\n");
  std::vector<std::string> args = base;
  args[1] = shorter;
  args.push_back(dir.path("e.vcf.gz"));
  r = runProgram(svtest::harness(), args);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.err.find("Contig chr1 has a different size in the vcf file " + request.dataPath), std::string::npos)
      << r.err;
  // Both mismatches are expected from the same run, so the check must not stop at the first contig
  // that differs.
  EXPECT_NE(r.err.find("Contig chr2 from the vcf file " + request.dataPath + " is not present in the reference"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path("e.vcf.gz")));
  // An evidence BAM of another genome beside evidence files of this one.
  const std::string longer = svtest::evidenceBam(other, {{"chr1", 0, 6000}, {"chr2", 0, 3000}});
  args = base;
  // Only the BAM disagrees here: its chr1 has 6000 bases against 5000 in the reference and in the
  // evidence files.
  args[7] = longer;
  args.push_back(dir.path("f.vcf.gz"));
  r = runProgram(svtest::harness(), args);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.err.find("Evidence BAM " + longer + " does not fit the reference"), std::string::npos) << r.err;
}

// The harness never writes over what it reads: an output that is an input
// or one of its indexes is refused before anything is written, and the
// input keeps its bytes.
TEST_F(SvCallRun, HarnessRefusesAnOutputOverItsInputs) {
  std::string ref = svtest::reference(dir);
  // The name is the prefix given to --depth_prefix, dir/N, followed by "_chr1.bpu". That makes it
  // an input of the run although the command line never names the file itself.
  const std::string depth = dir.write("N_chr1.bpu", "depth");
  dir.write("T_chr1.bpu", "depth");
  // Makes sure that both .tbi files are there, since the loop below uses them as outputs; -f
  // rebuilds an index that already exists.
  for (const std::string& path : {request.dataPath, request.matePath})
    ASSERT_EQ(test_support::runShell("tabix -f -p vcf '" + path + "'").exit_code, 0);
  const std::vector<std::string> inputs = {request.dataPath, request.dataPath + ".tbi", request.matePath,
                                           request.matePath + ".tbi", request.bamPath, request.bamPath + ".bai",
                                           ref, ref + ".fai", depth};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    // Stops the test if an input is missing, since the byte comparison afterwards would then prove
    // nothing.
    ASSERT_TRUE(std::filesystem::exists(input));
    const std::string before = test_support::readFile(input);
    ProgramResult r = runProgram(svtest::harness(),
                                 {"-r", ref, "--data", request.dataPath, "--mate", request.matePath, "--bam",
                                  request.bamPath, "--tumor", "TUMOR", "--depth_prefix", dir.path("N"),
                                  "--depth_prefix", dir.path("T"), input});
    EXPECT_EQ(r.exit_code, 255);
    // The expected text ends before the input's name, so it does not say which input was matched.
    EXPECT_NE(r.err.find("sv_call: output " + input + " is the same file as input "), std::string::npos) << r.err;
    EXPECT_EQ(test_support::readFile(input), before);
  }
  // An output whose index would replace an input's: the data file named
  // without its ".tbi".
  const std::string before = test_support::readFile(request.dataPath + ".tbi");
  const std::string bare = request.dataPath;
  // This run has neither a reference nor depth files, so the refusal must not depend on those
  // options.
  ProgramResult r = runProgram(svtest::harness(), {"--data", request.dataPath, "--mate", request.matePath, "--bam",
                                                   request.bamPath, "--tumor", "TUMOR", bare});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(test_support::readFile(request.dataPath + ".tbi"), before);
}

// Every harness number has its range; a value outside it, or no number at
// all, is a wrong command line naming the option (the shared bound texts;
// an open upper side is left out of the expectations).
TEST_F(SvCallRun, HarnessOptionsHaveBounds) {
  // The loop labels each case with args[0] and args[1], so a case needs at least two arguments.
  struct Case {
    std::vector<std::string> args;
    std::string message;  // "" : accepted
  };
  // Several limits are tested from both sides: minReadPairSupport refuses -1 and takes 0, and
  // caller_min_read_support refuses -1001 and takes -1000. MaxSVSize gets 2^32, one more than 32
  // bits can hold, which must be reported and not wrap to 0.
  const std::vector<Case> cases = {
      {{"--param", "minReadPairSupport=-1"}, "sv_call: minReadPairSupport val -1 is out of range"},
      {{"--param", "minReadPairSupport=0"}, ""},
      {{"--param", "MaxGap=-100"}, "sv_call: MaxGap val -100 is out of range"},
      {{"--param", "MinGap=1"}, "sv_call: MinGap val 1 is out of range"},
      {{"--param", "MinGap=-2147483648"}, ""},
      {{"--param", "min_mapQ=256"}, "sv_call: min_mapQ val 256 is out of range [0, 255]"},
      {{"--param", "syn_mode=2"}, "sv_call: syn_mode val 2 is out of range [0, 1]"},
      {{"--param", "pairend_mode=-1"}, "sv_call: pairend_mode val -1 is out of range [0, 1]"},
      {{"--param", "minMatchLen=0"}, "sv_call: minMatchLen val 0 is out of range"},
      {{"--param", "caller_min_read_support=-1001"}, "sv_call: caller_min_read_support val -1001 is out of range"},
      {{"--param", "caller_min_read_support=-1000"}, ""},
      {{"--param", "min_mapQ_given=2"}, "sv_call: min_mapQ_given val 2 is out of range [0, 1]"},
      {{"--param", "MinSVSize=12abc"}, "sv_call: Invalid MinSVSize value 12abc"},
      {{"--param", "MaxSVSize=4294967296"}, "sv_call: MaxSVSize val 4294967296 is out of range"},
      {{"--param", "bogus=1"}, "sv_call: unknown parameter bogus"},
      {{"--param", "MinSVSize"}, "sv_call: --param needs KEY=VALUE: MinSVSize"},
      {{"--syn_mode", "99"}, "sv_call: syn_mode val 99 is out of range [0, 1]"},
      {{"--cluster_chunk", "0"}, "sv_call: cluster_chunk val 0 is out of range"},
      {{"--cluster_chunk", "-1"}, "sv_call: cluster_chunk val -1 is out of range"},
      {{"--cluster_chunk", "1"}, ""},
      {{"-t", "-1"}, "sv_call: threads val -1 is out of range [0, 1024]"},
      {{"-t", "x"}, "sv_call: Invalid threads value x"},
      {{"--map_cmd", "true"}, "sv_call: --map_cmd needs -r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // There is no -r here, which the --map_cmd case relies on. Accepted cases must therefore
    // succeed without a reference.
    std::vector<std::string> args = {"--data", request.dataPath, "--mate", request.matePath,
                                     "--bam", request.bamPath, "--tumor", "TUMOR"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string out = dir.path("bounds.vcf.gz");
    args.push_back(out);
    ProgramResult r = runProgram(svtest::harness(), args);
    if (c.message.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_FALSE(std::filesystem::exists(out));
    }
    // All cases share one output name, so a file left by an accepted case would make the next
    // refused case fail its check that no output exists. Removing a file that is not there is no
    // error.
    std::filesystem::remove(out);
    std::filesystem::remove(out + ".tbi");
  }
}

// The writers' lines through the sorter, as the pipeline finishes them:
// bcftools reads them without warnings and tabix lists their contigs.
TEST(SvVcfOracle, SortedOutputReadsCleanly) {
  KORV_SKIP_WITHOUT_TOOLS("bcftools", "tabix");
  TempDir dir;
  std::string scratch = dir.path("out.vcf.gz.unsorted");
  {
    SvVcfFile f(scratch);
    writeSvHeader(f, 0, "TUMOR", "NORMAL");
    SvCounters counters;
    // The records are written out of order on purpose, with chr2 before chr1 and 100 before 50, so
    // that the sorter has something to do.
    writeImpreciseRecord(f, "INV", "chr2", 1000, 1499, counters, 'A');
    writeImpreciseRecord(f, "FUS", "chr1", 300, 800, counters, 'A');
    // One call writes a line for each end of the breakend, so the five writer calls give the six
    // records expected at the end.
    writeBreakendLines(f, {"chr2", 2000, "TT", 'C', 5, 20}, {"chr1", 1000, "", 'A', 6, 4}, true, true, 29.4,
                       30.0, counters);
    writeInsertionRecord(f, 'T', "chr1", 100, 'A', 3, 40.0, 30.0, 10, 4, 12, counters);
    writeInsertionRecord(f, 'G', "chr1", 50, 'C', 3, 10.0, 30.0, 1, 4, 1, counters);
    // The scratch file must be complete on disk before it is read back and sorted below.
    f.close();
  }
  // The scratch file carries the header in the SV layout; the sort takes
  // it from there.
  EXPECT_EQ(test_support::readFile(scratch).substr(0, 41), "##fileformat=VCFv4.1\n##INFO=<ID=CIPOS,Num");
  std::vector<Contig> contigs = svtest::contigs();
  std::string out = dir.path("out.vcf.gz");
  sortVcfFiles(contigs, {scratch}, out, dir.path(), nullptr, nullptr);
  ProgramResult view = test_support::runShell("bcftools view '" + out + "'");
  EXPECT_EQ(view.exit_code, 0);
  // bcftools can print warnings and still exit with 0, so the empty stderr is the stricter check.
  EXPECT_EQ(view.err, "");
  EXPECT_NE(view.out.find("bnd0_1"), std::string::npos);
  ProgramResult list = test_support::runShell("tabix -l '" + out + "'");
  // tabix takes the names from the index, so this also shows that the sort left a usable index
  // beside the output.
  EXPECT_EQ(list.out, "chr1\nchr2\n");
  // Records come out in contig and position order.
  ProgramResult body = test_support::runShell("bcftools view -H '" + out + "' | cut -f1,2");
  // Positions must sort as numbers: compared as text, 100 would come before 50.
  EXPECT_EQ(body.out, "chr1\t50\nchr1\t100\nchr1\t300\nchr1\t1000\nchr2\t1000\nchr2\t2000\n");
}

}  // namespace
