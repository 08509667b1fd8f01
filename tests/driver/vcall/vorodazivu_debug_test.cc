// The region dumps of Vorodazivu, switched on by the dbgloc environment
// variable: each bit of the level adds its own dump on standard error for
// the listed region and for no other, and no dump changes the records.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/vcall/vorodazivu_fixture.h"

namespace {

using callertest::fields;
using callertest::lines;
using vztest::genome;

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The kinds of dump lines found on standard error, after checking the
// layout of each line that is recognised.
std::set<std::string> dumpKinds(const std::string& err) {
  static const std::regex clipLine("R[0-9]+\t[^\t]+\t[0-9]+\t[ACGTN]+\t[!-~]+");
  static const std::regex regionLine("@c[12]:[0-9]+-[0-9]+ c[12]:[0-9]+-[0-9]+");
  static const std::regex phmmLine("\\+c1:[0-9]+-[0-9]+ R[0-9]+xH[0-9]+");
  static const std::regex chunkLine("CHUNK c1:[0-9]+-[0-9]+ R[0-9]+xH[0-9]+ split into [0-9]+ chunks");
  std::set<std::string> kinds;
  for (const std::string& l : lines(err)) {
    const std::vector<std::string> f = fields(l);
    if (l[0] == '@') {
      EXPECT_TRUE(std::regex_match(l, regionLine)) << l;
      kinds.insert("region");
    } else if (startsWith(l, "#c1:")) {
      kinds.insert("trimmed");
    } else if (l[0] == 'R' && f.size() == 5 && std::isdigit(static_cast<unsigned char>(l[1]))) {
      EXPECT_TRUE(std::regex_match(l, clipLine)) << l;
      EXPECT_EQ(f[3].size(), f[4].size()) << l;
      kinds.insert("clips");
    } else if (startsWith(l, "extened active region ") || startsWith(l, "refHaplotype : bases=") ||
               startsWith(l, "haplotype after assembleReads:")) {
      kinds.insert("haplotypes");
    } else if (startsWith(l, "sorted read clips : ")) {
      kinds.insert("threading clips");
    } else if (l.find("-sequenceGraph.10.0.0.raw_readthreading_graph.dot") != std::string::npos) {
      kinds.insert("graphs");
    } else if (startsWith(l, "after trimm :")) {
      kinds.insert("trimming");
    } else if (startsWith(l, "Features at c1:") || startsWith(l, "select ")) {
      kinds.insert("features");
    } else if (l.find("INFO :after hc assembler, got ") != std::string::npos) {
      kinds.insert("read-threading log");
    } else if (l.find("INFO :after fg assembler, got ") != std::string::npos) {
      kinds.insert("feature-graph log");
    } else if (startsWith(l, "CHUNK ")) {
      EXPECT_TRUE(std::regex_match(l, chunkLine)) << l;
      kinds.insert("pair-hmm chunks");
    } else if (l[0] == '+') {
      EXPECT_TRUE(std::regex_match(l, phmmLine)) << l;
      kinds.insert("pair-hmm");
    } else if ((f[0] == "REF" || f[0] == "HAP") && f.size() == 2) {
      kinds.insert("pair-hmm haplotypes");
    } else if ((f[0] == "REF" || f[0] == "HAP") && f.size() == 5) {
      EXPECT_EQ(f[4].size(), std::stoul(f[2])) << l;
      kinds.insert("likelihood table");
    } else if (startsWith(l, "threading_10.0.XXX_UNNAMED_XXX.ref_")) {
      kinds.insert("threading graphs");
    }
  }
  return kinds;
}

// One run per row at -t 2, over the planted SNP at c1:800 unless the row
// says otherwise; the set of dump kinds must be exactly the row's.
TEST(VorodazivuDebug, EachLevelPrintsItsDumpsAndNoOthers) {
  using Kinds = std::set<std::string>;
  struct Case {
    const char* dbgloc;
    std::vector<std::string> algo;
    Kinds kinds;
  } cases[] = {
      {"c1:799-800", {}, {"region", "trimmed"}},
      {"c1:799-800#1", {}, {"region", "trimmed"}},
      // A single base is a region too.
      {"c1:800", {}, {"region", "trimmed"}},
      {"c1:799-800#2", {}, {"region", "trimmed", "clips"}},
      {"c1:799-800#4",
       {},
       {"region", "trimmed", "haplotypes", "threading clips", "graphs", "trimming", "read-threading log"}},
      {"c1:799-800#4",
       {"--assemble_mode", "2"},
       {"region", "trimmed", "haplotypes", "features", "trimming", "feature-graph log"}},
      {"c1:799-800#8", {}, {"region", "trimmed", "pair-hmm", "pair-hmm haplotypes"}},
      {"c1:799-800#8",
       {"--phmm_chunk_size", "10"},
       {"region", "trimmed", "pair-hmm", "pair-hmm chunks", "pair-hmm haplotypes"}},
      {"c1:799-800#16", {}, {"region", "trimmed", "likelihood table"}},
      // Every region: the engine thread holds the dump lock while it runs
      // queued work, assembly tasks of other dumped regions among it.
      {"*#16", {"--phmm_chunk_size", "10"}, {"region", "trimmed", "likelihood table"}},
      {"c1:799-800#32", {}, {"region", "trimmed", "threading graphs"}},
      {"c1:799-800#6",
       {},
       {"region", "trimmed", "clips", "haplotypes", "threading clips", "graphs", "trimming", "read-threading log"}},
      // Between active regions only the inactive stretches are listed.
      {"c1:1200-1210#2", {"--emit_mode", "gvcf"}, {"region", "clips"}},
      {"c1:799-800#0", {}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dbgloc) + (c.algo.empty() ? "" : " " + c.algo[0] + " " + c.algo[1]));
    std::vector<std::string> args = {"-r", genome().ref, "-i", genome().bam, "-t", "2", "--algo", "Vorodazivu"};
    args.insert(args.end(), c.algo.begin(), c.algo.end());
    args.push_back(genome().dir.path("dbg" + std::to_string(n++) + ".vcf.gz"));
    ProgramResult r = runProgram(callertest::kTestDriver, args, {{"dbgloc", c.dbgloc}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(dumpKinds(r.err), c.kinds);
  }
}

// The region lines of the inactive stretches name the stretch and its
// padded window, and the clips listed are the reads over that window.
TEST(VorodazivuDebug, InactiveStretchLinesNameTheStretchAndItsReads) {
  std::vector<std::string> args = {"-r",       genome().ref, "-i",          genome().bam,
                                   "--algo",   "Vorodazivu", "--emit_mode", "gvcf",
                                   genome().dir.path("dbg_inactive.g.vcf.gz")};
  ProgramResult r = runProgram(callertest::kTestDriver, args, {{"dbgloc", "c1:1200-1200#2"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  int stretches = 0;
  unsigned padBegin = 0, padEnd = 0;
  for (const std::string& l : lines(r.err)) {
    unsigned b = 0, e = 0, pb = 0, pe = 0;
    if (std::sscanf(l.c_str(), "@c1:%u-%u c1:%u-%u", &b, &e, &pb, &pe) == 4) {
      ++stretches;
      // Stretches of at most 300 bases, padded by 100 on each side.
      EXPECT_LE(e - b + 1, 300u) << l;
      EXPECT_EQ(pb + 100, b) << l;
      EXPECT_EQ(pe, e + 100) << l;
      EXPECT_TRUE(pb <= 1200 && 1200 <= pe) << l;
      padBegin = pb;
      padEnd = pe;
    } else if (l[0] == 'R' && stretches > 0) {
      const std::vector<std::string> f = fields(l);
      ASSERT_EQ(f.size(), 5u) << l;
      const unsigned start = unsigned(std::stoul(f[2]));
      EXPECT_TRUE(start + f[3].size() > padBegin && start <= padEnd) << l;
    }
  }
  EXPECT_GE(stretches, 1);
}

}  // namespace
