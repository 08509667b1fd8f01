#include "algo/sv/caller/realignment.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/caller/junction.h"
#include "algo/sv/caller/mapper_run.h"
#include "algo/sv/caller/sv_fixture.h"
#include "base/shell_quote.h"
#include "test_support.h"

namespace {

std::string randomBases(std::mt19937& rng, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
  return s;
}

TEST(Realignment, UnpairedRecordsLeaveOutExplainedAndInactiveOnes) {
  std::mt19937 rng(3);
  EvidenceMap evidence;
  PointMu a, b, c;
  a.side = b.side = c.side = 'R';
  a.ref = randomBases(rng, 30);
  a.alt = randomBases(rng, 30);
  b.ref = randomBases(rng, 30);
  b.alt = randomBases(rng, 30);
  c = b;
  c.active = false;
  evidence["chr1"] = {a, b};
  evidence["chr2"] = {c};
  // a's junction, reverse-complemented, is already claimed by a candidate.
  std::vector<JunctionSeq> resolved = {junctionSequences(evidence["chr1"][0]).second};
  UnpairedEvidenceMap unpaired;
  MappedHitMap hits;
  collectUnpairedEvidence(evidence, PMUGroups{}, resolved, unpaired, hits);
  ASSERT_EQ(unpaired.size(), 1u);
  ASSERT_EQ(unpaired["chr1"].size(), 1u);
  EXPECT_EQ(unpaired["chr1"][0], &evidence["chr1"][1]);
  EXPECT_EQ(hits.count("chr1"), 1u);
  EXPECT_EQ(hits.count("chr2"), 0u);
}

// The caller end to end through its harness with stand-in mappers: two
// right-clipped records nothing pairs, one on a contig named with "_",
// whose clipped bases a mapper places 2 kb downstream (deletions).
class RealignRun : public testing::Test {
 protected:
  void SetUp() override {
    KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools", "tabix", "bgzip");
    std::mt19937 rng(11);
    const std::vector<Contig> contigs = {{"chr1", 0, 5000}, {"chrUn_gl000220v1", 0, 4000}};
    std::string lines = svtest::dataLine("chr1", 1000, 9, 540, 'R', randomBases(rng, 60), randomBases(rng, 80)) +
                        svtest::dataLine("chrUn_gl000220v1", 500, 9, 540, 'R', randomBases(rng, 60),
                                         randomBases(rng, 80));
    data = svtest::evidenceFile(dir, "ev.data", lines, contigs);
    mate = svtest::evidenceFile(dir, "ev.mat", "", contigs);
    bam = svtest::evidenceBam(dir, contigs);
    ref = dir.write("ref.fa", ">chr1\n" + std::string(5000, 'A') + "\n>chrUn_gl000220v1\n" +
                                  std::string(4000, 'C') + "\n");
    dir.write("ref.fa.fai", "chr1\t5000\t6\t5000\t5001\nchrUn_gl000220v1\t4000\t5025\t4000\t4001\n");
    // Places RS_<contig>_<i> at 2001 bases past the record's breakpoint;
    // checks its argument is the reference.
    mapper = script("placing.sh",
                    "#!/bin/sh\n[ \"$1\" = '" + ref + "' ] || { echo \"wrong reference $1\" >&2; exit 3; }\n"
                    "awk 'NR % 4 == 1 { n = substr($0, 2); c = n; sub(/^RS_/, \"\", c); sub(/_[0-9]+$/, \"\", c);\n"
                    "  p = (c == \"chr1\") ? 3001 : 2501;\n"
                    "  print n \"\\t0\\t\" c \"\\t\" p \"\\t60\\t80M\\t*\\t0\\t0\\t*\\t*\" }'\n");
  }

  // Runs the harness through each command line (`lead`, before the
  // harness's path) with a mapper that leaves processes behind; see the
  // definition.
  void expectMapperRunsThrough(const std::vector<std::pair<const char*, std::vector<std::string>>>& leads);

  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir.write(name, body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  ProgramResult run(const std::string& out, const std::string& mapCmd, const std::string& threads = "0",
                    const std::string& types = "DEL") {
    return runProgram(svtest::harness(),
                                    {"-r", ref, "--data", data, "--mate", mate, "--bam", bam, "--tumor", "TUMOR",
                                     "--syn_mode", "1", "--sv_type", types, "--map_cmd", mapCmd, "-t", threads,
                                     "--temp_dir", dir.path(), out});
  }

  // The records' CHROM, POS, REF, ALT and INFO.
  std::string body(const std::string& out) {
    std::string text = test_support::runShell("bgzip -dc " + shell_quote(out)).out, kept;
    for (std::string_view line : splitFieldsAt(text, '\n')) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string_view> f = splitFields(line);
      for (size_t i : {0, 1, 3, 4, 7}) (kept += f.at(i)) += i == 7 ? '\n' : '\t';
    }
    return kept;
  }

  // The names in the scratch directory, sorted.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  std::string data, mate, bam, ref, mapper;
};

TEST_F(RealignRun, PlacedClipsBecomeDeletionsOnEveryContig) {
  // The output and the mapper's scratch files beside it, under a folder
  // whose name holds a blank and a quote.
  std::filesystem::create_directories(dir.path("my run's out"));
  const std::string out = dir.path("my run's out/calls.vcf.gz");
  ProgramResult r = run(out, mapper);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("sv_call: 2 records written after realignment\n"), std::string::npos) << r.err;
  // REF is the reference's base (A on chr1, C on the other), not a clipped one.
  EXPECT_EQ(body(out),
            "chr1\t1000\tA\t<DEL>\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=2001;SOMATIC;CIEND=-100,100;END=3001\n"
            "chrUn_gl000220v1\t500\tC\t<DEL>\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=2001;SOMATIC;"
            "CIEND=-100,100;END=2501\n");
  // Nothing of the mapper's is left beside the output.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path("my run's out")))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"calls.vcf.gz", "calls.vcf.gz.tbi"}));

  // The same bytes with a pool of four.
  const std::string again = dir.path("again.vcf.gz");
  ASSERT_EQ(run(again, mapper, "4").exit_code, 0);
  EXPECT_EQ(test_support::readFile(out), test_support::readFile(again));
}

// Each record's clipped bases land on the other contig (chr1's forward,
// the other's reversed): two breakend pairs joining the contigs, no
// record whose END lies on another contig or past its own contig's end.
TEST_F(RealignRun, ClipsPlacedOnAnotherContigJoinBothContigs) {
  const std::string crossing =
      script("crossing.sh",
             "#!/bin/sh\nawk 'NR % 4 == 1 { n = substr($0, 2);\n"
             "  if (n ~ /^RS_chr1_/) print n \"\\t0\\tchrUn_gl000220v1\\t3001\\t60\\t80M\\t*\\t0\\t0\\t*\\t*\";\n"
             "  else print n \"\\t16\\tchr1\\t2001\\t60\\t80M\\t*\\t0\\t0\\t*\\t*\" }'\n");
  const std::string out = dir.path("joins.vcf.gz");
  ProgramResult r = run(out, crossing, "0", "FUS");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("sv_call: 2 records written after realignment\n"), std::string::npos) << r.err;
  EXPECT_EQ(body(out),
            "chr1\t1000\tA\tA[chrUn_gl000220v1:3001[\tSVTYPE=BND;MATEID=bnd0_2;SOMATIC\n"
            "chr1\t2080\tA\tA]chrUn_gl000220v1:500]\tSVTYPE=BND;MATEID=bnd1_1;SOMATIC\n"
            "chrUn_gl000220v1\t500\tC\tC]chr1:2080]\tSVTYPE=BND;MATEID=bnd1_2;SOMATIC\n"
            "chrUn_gl000220v1\t3001\tC\t]chr1:1000]C\tSVTYPE=BND;MATEID=bnd0_1;SOMATIC\n");
}

TEST_F(RealignRun, FailingMappersFailTheRun) {
  struct Case {
    const char* name;
    std::string command;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing program", "no-such-tool", "command not found (exit status 127): no-such-tool"},
      {"exit status 1", script("fails.sh", "#!/bin/sh\necho index missing >&2\nexit 1\n"),
       "exit status 1: " + dir.path("fails.sh") + "\nmapper said: index missing"},
      {"writes nothing", "true", "holds 0 primary records for 2 sequences: true"},
      {"a name that is not the caller's",
       script("renames.sh", "#!/bin/sh\nawk 'NR % 4 == 1 { print \"RS_chr1_7\\t0\\tchr1\\t1\\t60\\t4M\\t*\\t0\\t0\\t*\\t*\" }'\n"),
       "Malformed SAM output of the read mapper: "},
      {"reads renamed by the mapper",
       script("prefixes.sh", "#!/bin/sh\nawk 'NR % 4 == 1 { print \"read_\" substr($0, 2) \"\\t0\\tchr1\\t1\\t60\\t4M\\t*\\t0\\t0\\t*\\t*\" }'\n"),
       "(from " + dir.path("prefixes.sh") + ")"},
      {"a contig the reference lacks",
       script("foreign.sh", "#!/bin/sh\nawk 'NR % 4 == 1 { print substr($0, 2) \"\\t0\\tchrZ\\t3001\\t60\\t80M\\t*\\t0\\t0\\t*\\t*\" }'\n"),
       "Contig not in the reference: "},
      {"a position past the contig's end",
       script("past.sh", "#!/bin/sh\nawk 'NR % 4 == 1 { print substr($0, 2) \"\\t0\\tchr1\\t99999999\\t60\\t80M\\t*\\t0\\t0\\t*\\t*\" }'\n"),
       "Malformed SAM output of the read mapper: "},
      {"a mapper run on another genome",
       script("genome.sh", "#!/bin/sh\nprintf '@SQ\\tSN:chr1\\tLN:9000\\n'\n"
                           "awk 'NR % 4 == 1 { print substr($0, 2) \"\\t4\\t*\\t0\\t0\\t*\\t*\\t0\\t0\\t*\\t*\" }'\n"),
       "(from " + dir.path("genome.sh") + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = listing();
    ProgramResult r = run(dir.path("fail.vcf.gz"), c.command);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // No output, no scratch: the run leaves what it found.
    EXPECT_EQ(listing(), before);
  }
}

// A process that is gone, or a zombie waiting for its new parent.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Ctrl-C on the harness, or SIGKILL, while its mapper runs (held by a
// mapper that sleeps once it has said its pid): the harness dies of the
// signal as the driver does, and every process of the mapper's tree with
// it, one in a session of its own (setsid) too; after Ctrl-C the folder is
// as it was.
TEST_F(RealignRun, StopEndsTheMapperTreeAndLeavesTheFolder) {
  if (access("/usr/bin/setsid", X_OK) != 0) GTEST_SKIP() << "no setsid";
  const std::string pidFile = dir.path("mapper.pid");
  const std::string sleeper = "sh -c 'echo $$ > " + pidFile + ".new && mv " + pidFile + ".new " + pidFile +
                              " && exec sleep 600' mapper";
  // "#" keeps the arguments the harness appends away from the daemon
  // shape's own sleep.
  const std::pair<const char*, std::string> shapes[] = {
      {"plain", sleeper}, {"own session", "setsid " + sleeper}, {"daemon", "setsid -f " + sleeper + "; exec sleep 600 #"}};
  for (const auto& [shape, command] : shapes) {
    for (const int sig : {SIGINT, SIGKILL}) {
      SCOPED_TRACE(std::string(shape) + " " + strsignal(sig));
      std::filesystem::remove(pidFile);
      const std::vector<std::string> before = listing();
      std::vector<std::string> args = {svtest::harness(), "-r", ref, "--data", data, "--mate", mate,
                                       "--bam", bam, "--tumor", "TUMOR", "--syn_mode", "1", "--sv_type", "DEL",
                                       "--map_cmd", command, "--temp_dir", dir.path(), dir.path("calls.vcf.gz")};
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // SIGINT at its default and unblocked in the harness, whatever the runner left.
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      sigset_t none, defaults;
      sigemptyset(&none);
      sigemptyset(&defaults);
      sigaddset(&defaults, SIGINT);
      posix_spawnattr_setsigmask(&attr, &none);
      posix_spawnattr_setsigdefault(&attr, &defaults);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      pid_t pid = -1;
      ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ), 0);
      posix_spawnattr_destroy(&attr);
      int status = 0;
      bool ended = false;
      while (!std::filesystem::exists(pidFile) && !ended) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_FALSE(ended) << "the harness ended before its mapper started, status " << status;
      kill(pid, sig);
      waitpid(pid, &status, 0);
      const pid_t mapper = std::stoi(test_support::readFile(pidFile));
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
      EXPECT_EQ(WTERMSIG(status), sig);
      // After SIGKILL the kernel tells the mapper's watcher; a bound far
      // beyond any machine's speed keeps a fault from hanging the test.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (sig == SIGKILL && !gone(mapper) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(gone(mapper)) << "the mapper " << mapper << " outlived the harness";
      if (!gone(mapper)) kill(mapper, SIGKILL);
      std::filesystem::remove(pidFile);
      if (sig == SIGINT) {
        EXPECT_EQ(listing(), before);
      } else {
        // Killed outright, the harness leaves its scratch: cleared for the next case.
        for (const std::string& name : listing())
          if (std::find(before.begin(), before.end(), name) == before.end())
            std::filesystem::remove_all(dir.path(name));
      }
    }
  }
}

// A mapper that leaves a process behind in its group, which ends with the
// mapper, and a daemon in a session of its own, which must not hold the
// run; the harness started by each command line (`lead`, before the
// harness's path) must call as the direct run does.
void RealignRun::expectMapperRunsThrough(const std::vector<std::pair<const char*, std::vector<std::string>>>& leads) {
  const std::string leftPid = dir.path("left.pid");
  const std::string daemonPid = dir.path("daemon.pid");
  const std::string leaving =
      script("leaving.sh", "#!/bin/sh\nsleep 600 < /dev/null > /dev/null 2>&1 &\necho $! > '" + leftPid +
                                 "'\nsetsid sh -c 'echo $$ > \"$0\"; exec sleep 600' '" + daemonPid +
                                 "' < /dev/null > /dev/null 2>&1 &\n"
                                 // Once the daemon has its own session: before that the
                                 // mapper's end takes it with the group.
                                 "while [ ! -s '" + daemonPid + "' ]; do sleep 0.01; done\nexec '" + mapper +
                                 "' \"$@\"\n");
  const std::string direct = dir.path("direct.vcf.gz");
  ProgramResult r = run(direct, mapper);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string want = body(direct);
  ASSERT_FALSE(want.empty());
  for (size_t k = 0; k < leads.size(); ++k) {
    const auto& [name, lead] = leads[k];
    SCOPED_TRACE(name);
    for (const std::string& f : {leftPid, daemonPid}) std::filesystem::remove(f);
    const std::string out = dir.path("through-" + std::to_string(k) + ".vcf.gz");
    std::vector<std::string> args(lead.begin() + 1, lead.end());
    for (const std::string& a : {svtest::harness(), std::string("-r"), ref, std::string("--data"), data,
                                 std::string("--mate"), mate, std::string("--bam"), bam, std::string("--tumor"),
                                 std::string("TUMOR"), std::string("--syn_mode"), std::string("1"),
                                 std::string("--sv_type"), std::string("DEL"), std::string("--map_cmd"), leaving,
                                 std::string("--temp_dir"), dir.path(), out})
      args.push_back(a);
    const auto started = std::chrono::steady_clock::now();
    ProgramResult through = runProgram(lead[0], args);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(through.exit_code, 0) << through.err;
    EXPECT_EQ(through.err.find("unrecognized option"), std::string::npos) << through.err;
    EXPECT_EQ(body(out), want);
    // The daemon sleeps 600 s: the run did not wait for it.
    EXPECT_LT(took, std::chrono::seconds(300));
    for (const std::string& f : {leftPid, daemonPid}) {
      ASSERT_TRUE(std::filesystem::exists(f)) << f;
      const pid_t pid = std::stoi(test_support::readFile(f));
      if (f == leftPid) EXPECT_TRUE(gone(pid)) << "the mapper's child " << pid << " outlived the run";
      if (!gone(pid)) kill(pid, SIGKILL);
    }
  }
}

// The harness started through the dynamic loader (as one does to run
// against a private C library), with and without the loader's options.
TEST_F(RealignRun, MapperStartsThroughTheLoader) {
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  if (access(loader.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << loader;
  expectMapperRunsThrough({{"loader", {loader}},
                                  {"loader with options", {loader, "--inhibit-cache", "--argv0", "sv-harness"}}});
}

// The harness started where no /proc is mounted (an empty one over it, in
// a user namespace of its own: the watcher can neither be found as
// /proc/self/exe nor list its children).
TEST_F(RealignRun, MapperStartsWithoutProc) {
  ProgramResult u = runProgram("/usr/bin/unshare", {"--user", "--map-root-user", "--mount", "--fork", "true"});
  if (u.exit_code != 0) GTEST_SKIP() << "no user namespaces here: unshare --user failed: " << u.err;
  expectMapperRunsThrough({{"without /proc",
                                   {"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "--fork", "sh", "-c",
                                    "mount -t tmpfs none /proc && exec \"$@\"", "sh"}}});
}

// An output that is a link to a device is written through the link; a
// full device fails the run, which names the path, and the link stays.
TEST_F(RealignRun, OutputLinkedToAFullDeviceFailsAndStays) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string link = dir.path("full.vcf.gz");
  std::filesystem::create_symlink("/dev/full", link);
  const std::vector<std::string> before = listing();
  ProgramResult r = run(link, mapper);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.err.find(link), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "/dev/full");
  EXPECT_EQ(listing(), before);
}

}  // namespace
