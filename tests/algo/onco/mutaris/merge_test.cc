// The Mutaris file steps: the merged output of small and structural
// variants (order, masks, filters, long lines, unknown contigs, its index),
// the removal of intermediate files, and the merge modes of partial files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/onco/mutaris/mutaris.h"
#include "algo/onco/mutaris/mutaris_merge.h"
#include "algo/parts/sharded_output.h"
#include "algo/parts/vcf_output.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_indexed_copy.h"
#include "test_support.h"

namespace {



// Any stat failure counts as absent, not just a missing file, so an unreadable directory would
// also pass the checks that nothing was written.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// An algo that only owns the output road.
struct OutputOwner : Algo {
  explicit OutputOwner(AlgoContext* c) : Algo(c, "Mutaris") {}
  void merge(const Shard&, Result*) override {}
  // No engine is needed because the tests never start a traversal; the object is handed to
  // ShardedOutput::declare as the owner of the output and nothing more.
  Engine* newEngine(EngineContext*, int32_t) override { return nullptr; }
};

// Declares no INFO lines, so an SVTYPE declaration found in a merged header can only have come
// from the SV call set.
const char kSmallHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=100000>\n##contig=<ID=chr2,length=100000>\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";
// Declares the same contigs and sample columns as kSmallHeader, and LowQual so that a failing call
// can be written without an undeclared filter.
const char kSvHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=100000>\n##contig=<ID=chr2,length=100000>\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type\">\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";

// The position is the 1-based VCF one. The line keeps its newline, so calls can be joined into a
// file body and compared whole with what dataLines returns.
std::string snv(const char* chrom, int pos) {
  return std::string(chrom) + "\t" + std::to_string(pos) + "\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\t0/0\n";
}
// Covers the 0-based half-open span [pos - 1, end): 5001 and 6000 stand for [5000, 6000). The
// extra text is glued straight onto INFO, so it must bring its own leading semicolon.
std::string sv(const char* chrom, int pos, int end, const char* filter = "PASS", const std::string& extra = "") {
  return std::string(chrom) + "\t" + std::to_string(pos) + "\t.\tN\t<DEL>\t.\t" + filter + "\tEND=" +
         std::to_string(end) + ";SVTYPE=DEL" + extra + "\tGT\t0/1\t0/0\n";
}

// Data lines of a (block-gzip) VCF, whole.
std::vector<std::string> dataLines(const std::string& path, std::string* header = nullptr) {
  std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
  // and the loop condition below guards the null handle.
  EXPECT_TRUE(in) << path;
  std::vector<std::string> lines;
  std::string line;
  while (in && readWholeLine(in.get(), line)) {
    if (line[0] == '#') {
      // Header lines are appended with their newlines, which lets callers search for a whole line,
      // end included. The caller's string is not cleared first.
      if (header) *header += line;
      continue;
    }
    lines.push_back(line);
  }
  return lines;
}

// One merge with its own directory, so two runs in the same test cannot see each other's inputs or
// output.
struct MergeRun {
  TempDir dir;
  AlgoContext ctx;
  std::vector<Contig> contigs{{"chr1", 0, 100000}, {"chr2", 0, 100000}};
  // Built from dir, so it has to stay declared after it: members are initialized in declaration
  // order.
  std::string out = dir / "out.vcf.gz";

  // Merges and returns the output's data lines.
  std::vector<std::string> run(const std::string& small, const std::string& svs, int32_t ext,
                               std::string* header = nullptr) {
    CallSetMergeInputs in;
    in.name = "Mutaris";
    // The header is put in front here, so an empty body still gives a valid call set with no
    // calls. Tests that need a broken file have to build their inputs themselves.
    in.smallPath = dir.write("small.vcf", kSmallHeader + small);
    in.svPath = dir.write("sv.vcf", kSvHeader + svs);
    in.contigs = contigs;
    in.maskExtension = ext;
    ctx.temp_dir = dir.path();
    OutputOwner owner(&ctx);
    ShardedOutput output;
    // The index path is declared together with the output, before the merge, so both belong to the
    // same ShardedOutput.
    output.declare(&owner, out, vcfOutputIndexPaths(out));
    mergeCallSets(in, output);
    // Reads the file while the ShardedOutput is still alive, so the merge itself must have put the
    // finished output in place; nothing may be left for the destructor.
    return dataLines(out, header);
  }
};

TEST(MutarisMerge, OrderMasksAndFilters) {
  // With an extension of 1000 the span [5000, 6000) masks [4000, 7000). POS 4000 is offset 3999
  // and stays, 4001 and 7000 are the first and last masked positions, and 7001 stays. The chr2
  // call shows that a mask ends with its contig.
  const std::string del = sv("chr1", 5001, 6000);
  // The confidence intervals widen [5000, 6000) to [4950, 6030), and the extension then gives
  // [3950, 7030). So POS 3950 and 7031 stay while 3951 and 7030, the outermost masked positions,
  // go.
  const std::string imprecise = sv("chr1", 5001, 6000, "PASS", ";IMPRECISE;CIPOS=-50,50;CIEND=-30,30");
  // The span [199, 300) less 1000 would begin at -801. With the floor the mask is [0, 1300), which
  // takes POS 1 and POS 1300 but leaves 1301.
  const std::string nearStart = sv("chr1", 200, 300);
  // Same span as del, so the small call at 5500 would be masked if the filter were ignored.
  const std::string low = sv("chr1", 5001, 6000, "LowQual");
  // Its mask is [9000, 51000). It is also listed first in an unsorted SV body, ahead of chr1
  // calls, to show that the merge sorts by contig and position.
  const std::string longSv = sv("chr2", 10001, 50000);
  // Its own mask ends at 13100, well before the small call at 30000. If the merge remembered just
  // the latest mask, that call would slip through although the long one still covers it.
  const std::string nested = sv("chr2", 12001, 12100);
  // Same contig and position with different ends: the one ending at 400 must precede the one
  // ending at 900, though the input has them the other way round.
  const std::string tieA = sv("chr2", 101, 900), tieB = sv("chr2", 101, 400);
  struct Case {
    const char* what;
    std::string small, svs;
    // Zero turns masking off altogether instead of masking the bare span: the small calls at 5001
    // and 5500 lie inside the deletion and are still expected.
    int32_t ext;
    std::vector<std::string> expected;
  } cases[] = {
      {"mask [4000, 7000)",
       snv("chr1", 4000) + snv("chr1", 4001) + snv("chr1", 7000) + snv("chr1", 7001) + snv("chr2", 5000),
       del, 1000, {snv("chr1", 4000), del, snv("chr1", 7001), snv("chr2", 5000)}},
      {"imprecise widens by CIPOS/CIEND first",
       snv("chr1", 3950) + snv("chr1", 3951) + snv("chr1", 7030) + snv("chr1", 7031), imprecise, 1000,
       {snv("chr1", 3950), imprecise, snv("chr1", 7031)}},
      {"mask begin floors at 0", snv("chr1", 1) + snv("chr1", 1300) + snv("chr1", 1301), nearStart, 1000,
       {nearStart, snv("chr1", 1301)}},
      {"extension 0 keeps all, SV first on a tie", snv("chr1", 5001) + snv("chr1", 5500), del, 0,
       {del, snv("chr1", 5001), snv("chr1", 5500)}},
      {"failing filter neither written nor masking", snv("chr1", 5500), low, 1000, {snv("chr1", 5500)}},
      {"empty SV set", snv("chr1", 5) + snv("chr2", 9), "", 1000, {snv("chr1", 5), snv("chr2", 9)}},
      {"header-only small file: SV lines sorted, ties by end", "", longSv + tieA + del + tieB, 1000,
       {del, tieB, tieA, longSv}},
      // the nested call comes between the long one and the small variant
      {"mask of a long call over a nested one", snv("chr2", 30000) + snv("chr2", 60000), longSv + nested, 1000,
       {longSv, nested, snv("chr2", 60000)}},
  };
  for (const Case& c : cases) {
    MergeRun r;
    std::string header;
    // Compares whole lines in order, so a dropped, altered or misplaced call fails alike.
    EXPECT_EQ(r.run(c.small, c.svs, c.ext, &header), c.expected) << c.what;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the file format line has to come first.
    EXPECT_EQ(header.rfind("##fileformat=VCFv4.2\n", 0), 0u) << c.what;
    EXPECT_NE(header.find("##INFO=<ID=SVTYPE"), std::string::npos) << c.what;
    EXPECT_NE(header.find("\tFORMAT\tTUMOR\tNORMAL\n"), std::string::npos) << c.what;
    EXPECT_TRUE(exists(r.out + ".tbi")) << c.what;
  }
}

TEST(MutarisMerge, TiesComeOutInOneOrderWhateverTheInputOrder) {
  // Contig, position, end and filter are equal, so nothing but the INFO text can decide the order.
  const std::string a = sv("chr1", 101, 500, "PASS", ";X=1"), b = sv("chr1", 101, 500, "PASS", ";X=2");
  MergeRun r1, r2;
  // Does not fix which call comes first, only that swapping the input lines leaves the output
  // unchanged.
  EXPECT_EQ(r1.run("", a + b, 0), r2.run("", b + a, 0));
}

TEST(MutarisMerge, LongLinesAndUnknownContigs) {
  // A line beyond a 64 KiB read buffer comes through whole.
  const std::string huge = sv("chr1", 501, 900, "PASS", ";NOTE=" + std::string(100000, 'x'));
  MergeRun r;
  // The long call masks [490, 910), so both small calls survive. The one at 2000 shows that the
  // merge is still in step after the long line.
  EXPECT_EQ(r.run(snv("chr1", 100) + snv("chr1", 2000), huge, 10),
            (std::vector<std::string>{snv("chr1", 100), huge, snv("chr1", 2000)}));

  // The unknown contig is tried in each input in turn while the other holds a header alone, so the
  // message has to name the right file.
  for (bool inSmall : {true, false}) {
    MergeRun bad;
    const std::string line = inSmall ? snv("chrUn", 5) : sv("chrUn", 5, 50);
    const std::string text =
        test_support::errorOf([&] { bad.run(inSmall ? line : "", inSmall ? "" : line, 1000); });
    const std::string file = bad.dir / (inSmall ? "small.vcf" : "sv.vcf");
    EXPECT_EQ(text, "Mutaris: " + file + ": contig chrUn is not a reference contig");
    // A refused merge must not leave a partial file under the final name, where it could pass for
    // a complete result.
    EXPECT_FALSE(exists(bad.out));
  }
}

// A call set that does not read as one is refused naming its file, and
// nothing is written: an empty small-variant file once gave the SV calls
// alone with exit 0.
TEST(MutarisMerge, UnreadableCallSetsAreNamed) {
  // A block-gzip header whose block size promises more than follows.
  const std::string cutBlock("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0\x1b\0st", 20);
  struct Case {
    const char* what;
    // Varies by case so that the cut block sits under a compressed file's name.
    const char* name;
    // May hold zero bytes, which is why the cut block is built with an explicit length: a plain C
    // string would end at the first one.
    std::string bytes;
  } cases[] = {
      {"empty", "small.vcf", ""},
      {"no header", "small.vcf", snv("chr1", 5)},
      {"cut block", "small.vcf.gz", cutBlock},
  };
  for (const Case& c : cases) {
    MergeRun r;
    // Filled by hand because MergeRun::run would put a valid header in front of the bytes and hide
    // the fault.
    CallSetMergeInputs in;
    in.name = "Mutaris";
    in.smallPath = r.dir.write(c.name, c.bytes);
    // A sound SV set with one passing call, so the error must come from the small-variant file and
    // a merge that skipped that file would have something to write.
    in.svPath = r.dir.write("sv.vcf", kSvHeader + sv("chr1", 5001, 6000));
    in.contigs = r.contigs;
    r.ctx.temp_dir = r.dir.path();
    OutputOwner owner(&r.ctx);
    ShardedOutput output;
    output.declare(&owner, r.out, vcfOutputIndexPaths(r.out));
    const std::string text = test_support::errorOf([&] { mergeCallSets(in, output); });
    // Only the start is compared, tool name and path, since the reason that follows differs
    // between the cases.
    EXPECT_EQ(text.rfind("Mutaris: " + in.smallPath + ": ", 0), 0u) << c.what << ": " << text;
    EXPECT_FALSE(exists(r.out)) << c.what;
  }
}

TEST(MutarisMerge, IndexAnswersAsTheTextDoes) {
  KORV_SKIP_WITHOUT_TOOLS("tabix", "bcftools");
  MergeRun r;
  // No small call lies within 100 bases of a deletion, so all five lines reach the output and the
  // index covers both kinds of call.
  r.run(snv("chr1", 100) + snv("chr1", 9000) + snv("chr2", 20), sv("chr1", 5001, 6000) + sv("chr2", 10001, 50000),
        100);
  const std::string q = "cd " + r.dir.path() + " && ";
  auto sh = [&](const std::string& cmd) {
    auto res = runProgram("/bin/sh", {"-c", q + cmd});
    // Error output is joined to the result, so a warning from either tool breaks the comparison.
    return res.out + res.err;
  };
  // The deletion starts at 5001, before the queried range, and reaches into it through END. An
  // index built from POS alone would miss it.
  EXPECT_EQ(sh("tabix out.vcf.gz chr1:5500-5600"), sh("zcat out.vcf.gz | grep -P '^chr1\\t5001\\t'"));
  EXPECT_EQ(sh("tabix out.vcf.gz chr2"), sh("zcat out.vcf.gz | grep -P '^chr2\\t'"));
  // The order of the redirections matters: messages go to the captured stream first, then the
  // records are thrown away, so an empty result means bcftools had nothing to say.
  EXPECT_EQ(sh("bcftools view -H out.vcf.gz 2>&1 >/dev/null"), "");
}

TEST(MutarisMerge, RemovalOfIntermediates) {
  struct Case {
    const char* what;
    bool named, keep;
    std::vector<std::string> removed;  // file names left out afterwards
  } cases[] = {
      {"all made by the run", false, false,
       {"small.vcf.gz", "small.vcf.gz.tbi", "sv.vcf.gz", "sv.vcf.gz.tbi", "d.vcf.gz", "d.vcf.gz.tbi", "e.bam",
        "m.vcf.gz", "m.vcf.gz.tbi"}},
      {"pre_output and tmp outputs named", true, false, {"sv.vcf.gz", "sv.vcf.gz.tbi"}},
      {"keep_tmp_output", false, true, {}},
  };
  const std::vector<std::string> all = {"small.vcf.gz", "small.vcf.gz.tbi", "sv.vcf.gz", "sv.vcf.gz.tbi",
                                        "d.vcf.gz",     "d.vcf.gz.tbi",     "e.bam",     "m.vcf.gz",
                                        "m.vcf.gz.tbi"};  // the evidence BAM has no ".bai"
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& f : all) dir.write(f, "x");
    MutarisOptions run;
    run.smallVariantVcfPath = dir / "small.vcf.gz";
    run.svDataPath = dir / "d.vcf.gz";
    run.svBamPath = dir / "e.bam";
    run.svMatePath = dir / "m.vcf.gz";
    if (c.named) {
      // A path counts as named when the option field holds it too. The merged SV file has no such
      // field set here, so it and its index are still expected to go.
      run.names.output = run.smallVariantVcfPath;
      run.svNames.data = run.svDataPath;
      run.svNames.bam = run.svBamPath;
      run.svNames.mate = run.svMatePath;
    }
    run.keepTmpOutput = c.keep;
    removeIntermediateFiles(run, dir / "sv.vcf.gz");
    for (const std::string& f : all) {
      const bool gone = std::find(c.removed.begin(), c.removed.end(), f) != c.removed.end();
      // Checks both directions: listed files must be gone, and the others must have survived.
      EXPECT_EQ(exists(dir / f), !gone) << c.what << ": " << f;
    }
  }
  TempDir dir;
  dir.write("e.bam", "x");
  EXPECT_EQ(removeFileAndIndex(dir / "e.bam"), -1);  // no ".bai": reported, the BAM still gone
  EXPECT_FALSE(exists(dir / "e.bam"));
}

// Merge modes through the command line of a run without inputs; the
// small-variant merge (mode 1) needs partial files of sharded runs and is
// tested with the driver.
struct MergeCommand {
  TempDir dir;
  // A part: plain text indexed into <name>.vcf.gz.
  std::string part(const std::string& name, const std::string& header, const std::string& body) {
    const std::string text = dir.write(name + ".txt", header + body);
    const std::string out = dir / (name + ".vcf.gz");
    // Makes the part a compressed file with an index, the form in which the merge modes take their
    // inputs.
    copyAndIndexVcf(text.c_str(), out.c_str(), nullptr);
    return out;
  }
  // The error text, or "" when it passes; stderr into *err.
  std::string run(std::vector<std::string> words, int mode = kModeNonTraversal, std::string* err = nullptr) {
    MutarisOptions opt;
    AlgoContext ctx;
    // The mode has to be set before read, which checks it against the merge options.
    ctx.mode = mode;
    words.insert(words.begin(), "Mutaris");
    // Pointers are taken after the program name is inserted, since the insertion may move the
    // strings. The closing null is not part of the count passed to read.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string text;
    // The error is caught inside the stderr capture, so a failing run still yields both its
    // message and what it printed. The merge itself takes place within read.
    const std::string printed = stderrOf([&] {
      text = test_support::errorOf([&] { opt.read(&ctx, "Mutaris", int32_t(words.size()), argv.data()); });
    });
    if (err) *err = printed;
    return text;
  }
};

TEST(MutarisMergeModes, EvidenceFilesAndCommandLine) {
  MergeCommand m;
  const std::string noContigs = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  // Neither part lies wholly before the other: the expected order takes 100 from e2, 150 from e1,
  // 400 from e2 and then the chr2 call from e1.
  const std::string e1 = m.part("e1", kSvHeader, sv("chr1", 150, 160) + sv("chr2", 10, 20));
  const std::string e2 = m.part("e2", kSvHeader, sv("chr1", 100, 110) + sv("chr1", 400, 410));
  const std::string bare = m.part("bare", noContigs, sv("chr1", 5, 6));
  const std::string out = m.dir / "out.vcf.gz";
  struct Case {
    const char* what;
    std::vector<std::string> words;
    std::string error;  // "" for a merge that passes
    std::vector<std::string> expected;
    bool contigLine;
  } cases[] = {
      {"mode 2 interleaves parts in any order",
       {"--merge_sv_data", out, e2, e1},
       "",
       {sv("chr1", 100, 110), sv("chr1", 150, 160), sv("chr1", 400, 410), sv("chr2", 10, 20)},
       true},
      {"mode 3 as well", {"--merge_sv_mate", out, e1}, "", {sv("chr1", 150, 160), sv("chr2", 10, 20)}, true},
      {"no partial files", {"--merge", out}, "Mutaris: no partial files for merge", {}, false},
      {"missing first part", {"--merge_sv_data", out, m.dir / "none.vcf.gz"},
       "Failed to open file " + m.dir / "none.vcf.gz" + ": No such file or directory", {}, false},
      {"first part without contig lines", {"--merge_sv_data", out, bare, e1}, "Mutaris: first partial file " + bare +
       " has no contig lines; it gives the merge no contig order", {}, false},
  };
  for (const Case& c : cases) {
    ::unlink(out.c_str());
    ::unlink((out + ".tbi").c_str());
    std::string err;
    EXPECT_EQ(m.run(c.words, kModeNonTraversal, &err), c.error) << c.what;
    // A refused command leaves no output to compare, so contigLine counts for passing cases alone.
    if (!c.error.empty()) continue;
    EXPECT_EQ(dataLines(out), c.expected) << c.what;
    EXPECT_TRUE(exists(out + ".tbi")) << c.what;
    EXPECT_EQ(err.find("hdr contig set size 1\n") != std::string::npos, c.contigLine) << c.what << ": " << err;
  }
  // The same words pass in non-traversal mode, so the mode by itself causes the refusal.
  EXPECT_EQ(m.run({"--merge_sv_data", out, e1}, kModeTraversal), "Mutaris: --merge must not have input reference or bam files");
}

}  // namespace
