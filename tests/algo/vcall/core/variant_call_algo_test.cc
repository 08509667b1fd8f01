// The caller base: band lists, assembly names, header text escaping,
// annotation option words, split-group files and their checks, and the
// header that init completes.

#include "algo/vcall/core/variant_call_algo.h"

#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "algo/vcall/core/annotator.h"
#include "base/log_math.h"
#include "readdata/vcf/vcf_writer.h"
#include "test_support.h"

namespace {

// The least a concrete caller needs. newEngine gives null, so a test may construct, configure,
// init and finish this caller but must not go on to run an engine from it.
class BareCaller : public VariantCallAlgo {
 public:
  explicit BareCaller(AlgoContext* ctx) : VariantCallAlgo(ctx, "Bare") {}
  Algo::Engine* newEngine(EngineContext*, int32_t) override { return nullptr; }
};

// A range lo-hi/step gives lo, lo+step and so on while below hi, with step 1 when left out:
// 10-20/5 gives 10 and 15, not 20. INT_MAX closes the list once, even when it is itself the bound
// given. In 2147483600-2147483647/20 the step after 2147483640 would pass INT_MAX, so the
// expansion has to stop without overflowing.
TEST(GQBands, ListsAndTheirBounds) {
  const struct {
    const char* text;
    bool ok;
    std::vector<int> bands;
  } cases[] = {
      {"10-20/5,30", true, {10, 15, 30, INT_MAX}},
      {"1,2,3", true, {1, 2, 3, INT_MAX}},
      {"5-7", true, {5, 6, INT_MAX}},
      {"2147483647", true, {INT_MAX}},
      {"2147483600-2147483647/20", true, {2147483600, 2147483620, 2147483640, INT_MAX}},
      {"5,3", false, {}},
      {"0-10", false, {}},
      {"4-4", false, {}},
      {"1-5/0", false, {}},
      {"", false, {}},
      {"a", false, {}},
      {"1-10,", false, {}},
      // Each number fills its place: text after one is refused.
      {"10x", false, {}},
      {"1-6O", false, {}},
      {"1-60/1O", false, {}},
      {"+10,2O", false, {}},
      {"+10,20", true, {10, 20, INT_MAX}},
      // Bounds beyond int, and lists of absurd length, are refused.
      {"99999999999", false, {}},
      {"1-2147483647", false, {}},
      {"1-1000,1001", false, {}},
      {"1-1000", true, {}},
  };
  for (const auto& c : cases) {
    // The leftover 42 shows that a successful parse replaces the old contents and does not append
    // to them.
    std::vector<int> bands = {42};
    EXPECT_EQ(parseGQBands(bands, c.text), c.ok) << c.text;
    // An accepted case with an empty list, 1-1000, checks acceptance alone; its length is checked
    // below. What a refused text leaves in bands is not tested.
    if (c.ok && !c.bands.empty()) {
      EXPECT_EQ(bands, c.bands) << c.text;
    }
  }
  std::vector<int> bands;
  // This sits right at the length limit: 999 bounds pass, while 1-1000,1001 in the table would
  // make 1000 and is refused.
  ASSERT_TRUE(parseGQBands(bands, "1-1000"));
  EXPECT_EQ(bands.size(), 1000u);  // 999 bounds and INT_MAX
  // Null text is not an error, unlike the empty string: it means no bounds, so one band takes in
  // everything.
  ASSERT_TRUE(parseGQBands(bands, nullptr));
  EXPECT_EQ(bands, std::vector<int>{INT_MAX});
  ASSERT_TRUE(parseGQBands(bands, kDefaultGQBands));
  // 59 entries, the last of them 59 at index 58, and then the six listed below make 65.
  ASSERT_EQ(bands.size(), 65u);
  EXPECT_EQ(bands[58], 59);
  EXPECT_EQ(std::vector<int>(bands.begin() + 59, bands.end()),
            (std::vector<int>{60, 70, 80, 90, 99, INT_MAX}));
}

// Several spellings may share one answer: human_g1k_v37 and b37 both give b37, GRCh38 and hg38
// both give hg38. A path holding two names gets a single answer, and one holding none gets the
// text "unknown", not null.
TEST(GuessAssembly, FirstMatchingNameWins) {
  const std::pair<const char*, const char*> cases[] = {
      {"/ref/hg18.fa", "hg18"},      {"/ref/hg19_hg38.fa", "hg19"}, {"b36.fasta", "b36"},
      {"human_g1k_v37.fa", "b37"},   {"b37.fa", "b37"},             {"GRCh38.fa", "hg38"},
      {"hg38.fa", "hg38"},           {"mouse.fa", "unknown"},
  };
  for (auto [path, name] : cases) EXPECT_STREQ(guessAssembly(path), name) << path;
}

// A header value stands between double quotes on one line. A quote or backslash therefore gets a
// backslash before it, while a newline or tab becomes a single space.
TEST(HeaderText, QuotesBackslashesAndControlCharactersCannotBreakTheLine) {
  EXPECT_EQ(escapeHeaderText("plain --words"), "plain --words");
  EXPECT_EQ(escapeHeaderText("a\"b\\c"), "a\\\"b\\\\c");
  EXPECT_EQ(escapeHeaderText("new\nline\ttab"), "new line tab");
}

TEST(CallerBase, ConstructorHeaderWithoutReferenceOrReads) {
  AlgoContext ctx;
  ctx.command_line = "driver -t 2";
  BareCaller caller(&ctx);
  EXPECT_TRUE(caller.header.samples.empty());
  EXPECT_EQ(caller.header.entries.count("contig"), 0u);
  EXPECT_TRUE(caller.header.lines.empty());
  EXPECT_EQ(caller.infoAnnotations,
            (std::set<std::string>{"AC", "AF", "AN", "BaseQRankSum", "ClippingRankSum", "DP",
                                   "ExcessHet", "FS", "InbreedingCoeff", "MLEAC", "MLEAF", "MQ",
                                   "MQ0", "MQRankSum", "QD", "ReadPosRankSum", "SOR"}));
  char w0[] = "Bare", w1[] = "--say", w2[] = "\"hi\"";
  char* argv[] = {w0, w1, w2};
  // The recorded command line is the context's command_line, then --algo with the caller's name,
  // then the arguments after argv[0]. The quotes around hi come out escaped, since the whole text
  // is itself quoted.
  caller.setCommandLine(3, argv);
  size_t pos = 0;
  const VCFHeader::Entry* e = caller.header.getEntry("KorvantaCommandLine.Bare", "Bare", pos);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->attrs.size(), 3u);
  EXPECT_EQ(e->attrs[0], "Version=\"korvanta-genomics-201704.03\"");
  EXPECT_EQ(e->attrs[2], "CommandLine=\"driver -t 2 --algo Bare --say \\\"hi\\\"\"");
}

TEST(CallerBase, AnnotationWords) {
  AlgoContext ctx;
  BareCaller caller(&ctx);
  // "none" empties the default set before AC is added, the empty word is skipped, and SB lands in
  // the format set because it is a genotype annotation.
  caller.parseAnnotations({"none", "AC", "", "SB"});
  EXPECT_EQ(caller.infoAnnotations, std::set<std::string>{"AC"});
  EXPECT_EQ(caller.formatAnnotations, std::set<std::string>{"SB"});
  // This call works on what the last one left. A leading ! removes a name from whichever set holds
  // it, and removing MQ0, which is already gone, is no error.
  caller.parseAnnotations({"!SB", "!AC", "QD", "!MQ0"});
  EXPECT_EQ(caller.infoAnnotations, std::set<std::string>{"QD"});
  EXPECT_TRUE(caller.formatAnnotations.empty());

  // Each unknown name is a line of the one error; nothing is printed.
  std::string err = stderrOf([&] {
    EXPECT_EQ(test_support::errorOf([&] { caller.parseAnnotations({"!XYZ", "FS", "Q D"}); }),
              "Bare: unknown annotation XYZ\nBare: unknown annotation Q D");
  });
  EXPECT_EQ(err, "");
  // The error does not undo the valid words: FS was added beside QD although the names before and
  // after it were unknown.
  EXPECT_EQ(caller.infoAnnotations, (std::set<std::string>{"FS", "QD"}));
}

TEST(CallerBase, SplitConfigFiles) {
  TempDir dir;
  AlgoContext ctx;
  {
    BareCaller caller(&ctx);
    // Fields are split by tabs. A line that starts with a tab continues the group above, a
    // repeated name adds to its group, and a trailing tab adds no empty sample. G3 without samples
    // is accepted at this stage; createWriter is what refuses empty groups.
    caller.loadSplitConfig(
        dir.write("ok.txt", "# groups\nG1\tS1\tS2\n\tS3\t\n\nG2\tS4\nG1\tS5\nG3\n").c_str());
    EXPECT_EQ(caller.splitGroups,
              (std::map<std::string, std::vector<std::string>>{
                  {"G1", {"S1", "S2", "S3", "S5"}}, {"G2", {"S4"}}, {"G3", {}}}));
  }
  {
    BareCaller caller(&ctx);
    const std::string path = dir.write("bad.txt", "# c\n\tS1\n");
    std::string err = stderrOf([&] {
      EXPECT_EQ(test_support::errorOf([&] { caller.loadSplitConfig(path.c_str()); }),
                "Bare: Missing split group name at line 2 in file " + path);
    });
    EXPECT_EQ(err, "");
  }
  BareCaller caller(&ctx);
  EXPECT_EQ(test_support::errorOf([&] { caller.loadSplitConfig(dir.path("none.txt").c_str()); }),
            "Bare: failed to open split config file " + dir.path("none.txt") +
                ", No such file or directory");
}

TEST(CallerBase, SplitGroupsMustCoverTheSamplesOnce) {
  TempDir dir;
  VCFHeader header;
  for (const char* s : {"S1", "S2", "S3", "S4"}) header.addSample(s);
  // The keys are output paths, and the map's order fixes the order of the messages: a, b, c, then
  // the uncovered samples in header order. S1 listed twice in one group is reported with the same
  // path on both sides; for S2 the later group is named first.
  const std::map<std::string, std::vector<std::string>> groups = {
      {dir.path("a.vcf"), {"S1", "S2", "S1"}},
      {dir.path("b.vcf"), {"S2", "X"}},
      {dir.path("c.vcf"), {}}};
  std::string err = stderrOf([&] {
    EXPECT_EQ(test_support::errorOf([&] {
                VariantCallAlgo::createWriter("Bare", dir.path("out.vcf"), groups, header, WriterConfig());
              }),
              "Bare: sample name 'S1' in both split group '" + dir.path("a.vcf") + "' and '" +
                  dir.path("a.vcf") + "'\n"
                  "Bare: sample name 'S2' in both split group '" + dir.path("b.vcf") + "' and '" +
                  dir.path("a.vcf") + "'\n"
                  "Bare: unknown sample name 'X' in split group '" + dir.path("b.vcf") + "'\n"
                  "Bare: empty split group '" + dir.path("c.vcf") + "'\n"
                  "Bare: sample name 'S3' not in any split group\n"
                  "Bare: sample name 'S4' not in any split group");
  });
  EXPECT_EQ(err, "");

  // A sharded run ignores split groups: one plain writer, no messages.
  WriterConfig sharded;
  sharded.sharded = true;
  err = stderrOf([&] {
    // These are the groups that were refused above, so getting a writer at all shows they were not
    // checked.
    std::unique_ptr<VCFWriter> w(
        VariantCallAlgo::createWriter("Bare", dir.path("out2.vcf"), groups, header, sharded));
    w->close();
  });
  EXPECT_EQ(err, "");
}

TEST(CallerBase, InitCompletesTheHeaderAndWritesIt) {
  TempDir dir;
  AlgoContext ctx;
  ctx.mode = kModeTraversal;
  // lowQual says whether init declares the filter. With emitConf 10 under callConf 30, a QUAL of
  // 20 is written yet low. With 10 and 30 swapped nothing that low is written, unless EMIT_ALL
  // writes sites whatever their QUAL.
  struct Case {
    double call, emit;
    EmitMode mode;
    bool lowQual;
  } cases[] = {{30, 10, EMIT_VARIANT, true}, {10, 30, EMIT_VARIANT, false}, {10, 30, EMIT_ALL, true},
               {30, 30, EMIT_GVCF, false}};
  for (const Case& c : cases) {
    BareCaller caller(&ctx);
    // Samples, thresholds, mode and path all have to be set before init, which writes the header
    // from them.
    caller.header.addSample("S1");
    caller.callConf = c.call;
    caller.emitConf = c.emit;
    caller.emitMode = c.mode;
    caller.outputPath = dir.path("init.vcf");
    caller.init();
    size_t pos = 0;
    EXPECT_EQ(caller.header.getEntry("FILTER", "LowQual", pos) != nullptr, c.lowQual) << c.call;
    const char *number, *type, *description;
    EXPECT_TRUE(caller.header.getFormat("PL", number, type, description));
    // The GVCF header trades FS for RAW_MQ, SB and MIN_DP, so these four checks turn on the mode
    // alone.
    EXPECT_EQ(caller.header.getInfo("FS", number, type, description), c.mode != EMIT_GVCF);
    EXPECT_EQ(caller.header.getFormat("SB", number, type, description), c.mode == EMIT_GVCF);
    EXPECT_EQ(caller.header.getInfo("RAW_MQ", number, type, description), c.mode == EMIT_GVCF);
    EXPECT_EQ(caller.header.getFormat("MIN_DP", number, type, description), c.mode == EMIT_GVCF);
    // The file is read back only after done has finished the output. The cases share one path, so
    // each replaces the file of the one before.
    caller.done();
    const std::string text = test_support::readFile(caller.outputPath);
    EXPECT_EQ(text.find("##GVCFBlock") != std::string::npos, c.mode == EMIT_GVCF);
  }
}

// Init stages of several callers grow the shared log10 tables at once.
TEST(CallerBase, SharedLogTablesGrowFromSeveralThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([t] {
      // Start and stride differ by thread (300, 550, 800 against 301, 552, 803), so the requests
      // interleave and a table may be growing while another thread reads it.
      for (int n = 300 + t; n < 6000; n += 250 + t) {
        log10_cache_extend(n);
        // Looks at the newest entries right after growing. The comparison is exact, so a torn or
        // half-filled table shows, and a mismatch aborts the whole test program.
        if (log10_factorial(n - 1) != log10_factorial(n - 2) + log10_int(n - 1)) std::abort();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(log10_factorial(5999), log10_factorial(5998) + log10_int(5999));
}

}  // namespace
