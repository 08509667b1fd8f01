// End-to-end tests of the execute stage through the test algo, which
// writes every merged shard and the windows its engine processed to stdout.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string kTestDriver = KORV_DRIVER_TESTALGO_BIN;

// chr1 of 2500 and chr2 of 1200 bases, 60 bases a line, with its index.
std::string writeTwoContigReference(const TempDir& dir) {
  std::string fasta = dir.path() + "/ref.fa";
  FILE* f = fopen(fasta.c_str(), "w");
  FILE* fai = fopen((fasta + ".fai").c_str(), "w");
  long offset = 0;
  for (auto [name, length] : {std::pair<const char*, int>{"chr1", 2500}, {"chr2", 1200}}) {
    offset += fprintf(f, ">%s\n", name);
    fprintf(fai, "%s\t%d\t%ld\t60\t61\n", name, length, offset);
    for (int i = 0; i < length; i += 60) {
      std::string line(std::min(60, length - i), "ACGT"[i / 60 % 4]);
      offset += fprintf(f, "%s\n", line.c_str());
    }
  }
  fclose(f);
  fclose(fai);
  return fasta;
}

std::vector<std::string> linesMatching(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (test_support::regexMatch(line, pattern)) out.push_back(line);
  return out;
}

class ExecuteStage : public ::testing::Test {
 protected:
  ProgramResult run(std::vector<std::string> driver_args, std::vector<std::string> algo_args = {},
                    const char* stdin_path = nullptr) {
    std::vector<std::string> args{"-r", ref_};
    args.insert(args.end(), driver_args.begin(), driver_args.end());
    args.push_back("--algo");
    args.push_back("TestAlgo");
    args.insert(args.end(), algo_args.begin(), algo_args.end());
    return runProgram(kTestDriver, args, {}, stdin_path);
  }
  TempDir dir_;
  std::string ref_ = writeTwoContigReference(dir_);
};

TEST_F(ExecuteStage, ShardsAndWindowsInGenomeOrder) {
  ProgramResult r = run({"-t", "4", "--traverse_param", "1000/400"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "shard 1 chr1:0-1000\n  window 0-400\n  window 400-800\n  window 800-1000\n"
            "shard 2 chr1:1000-2000\n  window 1000-1400\n  window 1400-1800\n"
            "  window 1800-2000\n"
            "shard 3 chr1:2000-2500\n  window 2000-2400\n  window 2400-2500\n"
            "shard 4 chr2:0-1000\n  window 0-400\n  window 400-800\n  window 800-1000\n"
            "shard 5 chr2:1000-1200\n  window 1000-1200\n"
            "shard 0 NO_COOR:0-0\n");
  EXPECT_NE(r.err.find("\ncontig: 3 intervals 3700 bases\n"), std::string::npos) << r.err;
}

TEST_F(ExecuteStage, OutputIndependentOfThreadsPoliciesAndCapacity) {
  const std::vector<std::string> base{"--traverse_param", "300/70", "--progress", "0"};
  auto with = [&base](std::vector<std::string> extra) {
    extra.insert(extra.begin(), base.begin(), base.end());
    return extra;
  };
  ProgramResult reference = run(with({"-t", "1"}));
  ASSERT_EQ(reference.exit_code, 0) << reference.err;
  ASSERT_EQ(linesMatching(reference.out, "shard .*").size(), 14u);

  std::vector<std::vector<std::string>> variants = {
      {"-t", "2"},
      {"-t", "8"},
      {"-t", "8", "--scheduler_capacity", "1", "--scheduler_memory_capacity", "1"},
      {"-t", "3", "--scheduler_capacity", "1", "--traverse_group_ref_len", "1000"},
      {"-t", "8", "--traverse_group_ref_len", "100000", "--traverse_group_chr_num", "1"},
  };
  for (const char* inter : {"least", "most", "random"})
    for (const char* intra : {"first", "last", "random"})
      variants.push_back({"-t", "4", "--traverse_group_ref_len", "900",
                          "--inter_traverse_group_steal_policy", inter,
                          "--intra_traverse_group_steal_policy", intra});
  for (const auto& v : variants) {
    std::string what;
    for (const std::string& w : v) what += w + " ";
    ProgramResult r = run(with(v));
    EXPECT_EQ(r.exit_code, 0) << what << r.err;
    EXPECT_EQ(r.out, reference.out) << what;
  }
}

TEST_F(ExecuteStage, IntervalsNarrowTheTraversal) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;         // shard lines only
    std::string err_part;
  } cases[] = {
      {{"--interval", "chr1:101-200,chrX:1-10"},
       0,
       "shard 0 chr1:100-200\n",
       "Unknown contig chrX, ignored\n"},
      {{"--interval", "chr1:101-200", "--interval_padding", "50"}, 0, "shard 0 chr1:50-250\n", ""},
      {{"--interval", "chr2:1101-5000,chr2:3000-4000"}, 0, "shard 0 chr2:1100-1200\n", ""},
      // Positions as genome browsers show them, their digits grouped by commas.
      {{"--interval", "chr1:1,001-1,200,chr2:1,101-5,000"}, 0, "shard 0 chr1:1000-1200\nshard 1 chr2:1100-1200\n", ""},
      {{"--interval", "chrX:1-10"}, 1, "", "Empty input intervals\n"},
      {{"--interval", "chr2:1301-1400"}, 1, "", "Empty input intervals\n"},  // past the end
  };
  for (const Case& c : cases) {
    ProgramResult r = run(c.args);
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    std::string shards;
    for (const std::string& line : linesMatching(r.out, "shard .*")) shards += line + "\n";
    EXPECT_EQ(shards, c.out);
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
}

TEST_F(ExecuteStage, ShardRegionsCutTheRunInShardedMode) {
  ProgramResult r = run({"-t", "3", "--traverse_param", "1000/1000", "--shard", "chr1:1-1,500",
                         "--shard", "chr2:1,001-1,200,chr1:2,401-2,600"},
                        {"--modes", "7"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "shard 0 chr1:0-1000\n  window 0-1000\n"
            "shard 1 chr1:1000-1500\n  window 1000-1500\n"
            "shard 2 chr1:2400-2500\n  window 2400-2500\n"
            "shard 3 chr2:1000-1200\n  window 1000-1200\n");
  EXPECT_NE(r.err.find("\ncontig: 3 intervals 1800 bases\n"), std::string::npos) << r.err;

  // Regions that meet no traversal interval: the stages run, nothing is
  // traversed and the run succeeds.
  r = run({"-t", "2", "--interval", "chr1:1-100", "--shard", "chr1:201-300"}, {"--modes", "7"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("TestAlgo: done on pool task\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("contig: "), std::string::npos) << r.err;
}

TEST_F(ExecuteStage, AShardOnAContigTheReferenceLacksIsRefused) {
  for (const char* shard : {"chrX:1-100", "chr1:1-100,chrX:1-100"}) {
    ProgramResult r = run({"--shard", shard}, {"--modes", "7"});
    EXPECT_EQ(r.exit_code, 1) << shard;
    EXPECT_NE(r.err.find("Shard: Contig chrX is not present in reference\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << shard;
  }
  // The pseudo-contig of unplaced reads is no reference contig.
  ProgramResult r = run({"--shard", "chr2:1-100", "--shard", "NO_COOR"}, {"--modes", "7"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "shard 1 chr2:0-100\n  window 0-100\nshard 0 NO_COOR:0-0\n") << r.err;
}

// A shard on a contig of the reference that no -i input holds names it as
// such, not as one missing from the reference.
TEST_F(ExecuteStage, AShardOnAContigNoInputHoldsSaysSo) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  const std::string sam = dir_.write("chr1.sam",
                                     "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:2500\n@RG\tID:g\tSM:s\n"
                                     "r1\t0\tchr1\t100\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n");
  const std::string bam = dir_.path("chr1.bam");
  const std::string make = "samtools view -b -o '" + bam + "' '" + sam + "' && samtools index '" + bam + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const ProgramResult r = run({"-i", bam, "--shard", "chr2:1-100"}, {"--modes", "7"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("Shard: Contig chr2 is in the reference but in no input file\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("not present in reference"), std::string::npos) << r.err;
  const ProgramResult healthy = run({"-i", bam, "--shard", "chr1:1-100"}, {"--modes", "7"});
  EXPECT_EQ(healthy.exit_code, 0) << healthy.err;
}

// A shard region that starts past its contig's end would write an empty
// part that merges without a word: refused as --interval refuses an empty
// region, naming the option's text. A region ending at the contig's end,
// or running past it, is clipped and traversed as --interval's is.
TEST_F(ExecuteStage, AShardThatCoversNothingIsRefused) {
  struct Case {
    std::vector<std::string> shards;
    std::string refusal;  // empty: the run traverses `out`
    std::string out;
  } cases[] = {
      {{"chr2:1201"}, "--shard chr2:1201 covers nothing of chr2, which has 1200 bases", ""},
      {{"chr1:2501-3000"}, "--shard chr1:2501-3000 covers nothing of chr1, which has 2500 bases", ""},
      {{"chr1:1-100,chr2:5,000-6,000"}, "--shard chr1:1-100,chr2:5,000-6,000 covers nothing of chr2", ""},
      {{"chr1:1-100", "chr2:1300-1400"}, "--shard chr2:1300-1400 covers nothing of chr2", ""},
      {{"chr2:1200"}, "", "shard 0 chr2:1199-1200\n"},
      {{"chr2:1001-1200"}, "", "shard 0 chr2:1000-1200\n"},
      {{"chr2:1101-5000"}, "", "shard 0 chr2:1100-1200\n"},
      {{"chr1:2401"}, "", "shard 0 chr1:2400-2401\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const std::string& shard : c.shards) args.insert(args.end(), {"--shard", shard});
    SCOPED_TRACE(args.back());
    ProgramResult r = run(args, {"--modes", "7"});
    std::string shards;
    for (const std::string& line : linesMatching(r.out, "shard .*")) shards += line + "\n";
    if (c.refusal.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(shards, c.out);
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("Empty input intervals: " + c.refusal), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The same region given as an interval is an empty traversal too.
  ProgramResult r = run({"--interval", "chr2:1201"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("Empty input intervals"), std::string::npos) << r.err;
}

TEST_F(ExecuteStage, UnplacedReadsFirstInLastOutOrDropped) {
  const std::string no_coor = "shard 0 NO_COOR:0-0\n";
  struct Case {
    std::vector<std::string> driver;
    std::vector<std::string> algo;
    bool traversed;
  } cases[] = {
      {{}, {}, true},
      {{"--interval", "chr2:1-10,NO_COOR"}, {}, true},
      {{"--skip_no_coor"}, {}, false},
      {{}, {"--skip_no_coor"}, false},  // every algo skips them
      {{"--interval", "chr2:1-10"}, {}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-t", "4"};
    args.insert(args.end(), c.driver.begin(), c.driver.end());
    ProgramResult r = run(args, c.algo);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    size_t at = r.out.find("NO_COOR");
    if (!c.traversed) {
      EXPECT_EQ(at, std::string::npos) << r.out;
      continue;
    }
    ASSERT_GE(r.out.size(), no_coor.size());
    EXPECT_EQ(r.out.substr(r.out.size() - no_coor.size()), no_coor) << r.out;
  }
}

TEST_F(ExecuteStage, ProgressAndDebugLines) {
  std::string stdin_path = dir_.path() + "/stdin";
  fclose(fopen(stdin_path.c_str(), "w"));
  const std::string progress(
      "progress (\\d+)% @chr[12]:\\d+, elapsed [0-9.]+s, est remaining [0-9.]+s, peak mem \\d+MB, "
      "user [0-9.]+s, sys [0-9.]+s, output queue size \\d+");
  ProgramResult r = run({"-t", "4", "--traverse_param", "100/50"}, {}, stdin_path.c_str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = linesMatching(r.err, progress);
  ASSERT_GE(lines.size(), 10u) << r.err;
  EXPECT_LE(lines.size(), 20u);
  int last = 0;
  for (const std::string& line : lines) {
    int pct = std::stoi(line.substr(9));
    EXPECT_GT(pct / 5, last / 5) << line;  // one line per 5% step crossed
    last = pct;
  }
  EXPECT_EQ(last, 100);
  EXPECT_EQ(std::filesystem::file_size(stdin_path), 0u);  // nothing on fd 0

  r = run({"-t", "4", "--traverse_param", "100/50", "--progress", "0", "--debug", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(linesMatching(r.err, "progress.*").empty()) << r.err;
  std::vector<std::string> debug = linesMatching(
      r.err, "\\d+: (chr[12]|NO_COOR):\\d+-\\d+ finished in [0-9.]+ s, 0 reads, mem = \\d+M");
  EXPECT_EQ(debug.size(), 25u + 12u + 1u) << r.err;

  // Above level 10 the read count is left out.
  r = run({"-t", "2", "--traverse_param", "1000/500", "--progress", "0", "--debug", "11"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(linesMatching(r.err, "\\d+: (chr[12]|NO_COOR):\\d+-\\d+ finished in [0-9.]+ s, mem = \\d+M")
                .size(),
            3u + 2u + 1u)
      << r.err;

  // Shards of more than 5% each: one line per shard, naming it, in the
  // order they finish (not the genome's).
  r = run({"-t", "4", "--traverse_param", "1000/400"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  lines = linesMatching(r.err, progress);
  std::vector<std::string> named;
  for (const std::string& line : lines) named.push_back(line.substr(line.find('@'), line.find(',') - line.find('@')));
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{"@chr1:1", "@chr1:1001", "@chr1:2001", "@chr2:1", "@chr2:1001"}))
      << r.err;

  // Nothing but unplaced reads: no bases to count, no progress line.
  r = run({"-t", "2", "--interval", "NO_COOR"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "shard 0 NO_COOR:0-0\n");
  EXPECT_TRUE(linesMatching(r.err, "progress.*").empty()) << r.err;
}

TEST_F(ExecuteStage, FailureInEngineOrMergeExits255) {
  for (const char* stage : {"engine", "merge"}) {
    ProgramResult r = run({"-t", "4", "--traverse_param", "500/100"}, {"--fail", stage});
    EXPECT_EQ(r.exit_code, 255) << stage;
    std::string message = std::string("TestAlgo: failure in ") + stage + "\n";
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("overall: "), std::string::npos);
  }
}

// A contig as long as the coordinates allow (only its index is read): the
// last shard and window end at 2^32 - 1 instead of wrapping around to 0 and
// starting over, and the progress line names the position unsigned. The
// run is bounded by timeout(1) so a wrap fails the test rather than
// hanging it.
TEST_F(ExecuteStage, CoordinatesNearTheTopDoNotWrap) {
  std::string big = dir_.path() + "/big.fa";
  FILE* f = fopen(big.c_str(), "w");
  fputs(">big\nACGT\n", f);
  fclose(f);
  f = fopen((big + ".fai").c_str(), "w");
  fputs("big\t4294967295\t5\t4\t5\n", f);
  fclose(f);
  // As long as its index says (sparse: no block is written), so that the
  // index fits the file.
  std::filesystem::resize_file(big, 5 + 4294967295ull / 4 * 5 + 4294967295ull % 4 + 1);
  ProgramResult r = runProgram("/usr/bin/timeout",
                               {"20", kTestDriver, "-r", big, "-t", "2", "--interval",
                                "big:4294967001-4294967295", "--traverse_param",
                                "4294967295/200", "--algo", "TestAlgo", "--skip_no_coor"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "shard 0 big:4294967000-4294967295\n  window 4294967000-4294967200\n"
            "  window 4294967200-4294967295\n");
  EXPECT_NE(r.err.find("progress 100% @big:4294967001, "), std::string::npos) << r.err;
}

TEST_F(ExecuteStage, TraverseParamMustBePositive) {
  // Shards of fewer than 50 bases cost more than they hold.
  for (const char* bad : {"0/10", "10/0", "-1000", "1000/-400", "4294967296/10", "x", "1/1", "49/1000"}) {
    ProgramResult r = run({"--traverse_param", bad});
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_NE(r.err.find(std::string("Invalid traverse_param ") + bad +
                         ": SIZE[/STEP] takes a shard size of 50 to 4294967295 bases and a step of 1 or more\n"),
              std::string::npos)
        << r.err;
  }
  ProgramResult r = run({"--traverse_param", "50/1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
