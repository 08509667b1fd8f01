// End-to-end tests of a driver run through the test algo: run log, stage
// placement, summary and profile report, stage failures and the job's
// temporary directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string kTestDriver = KORV_DRIVER_TESTALGO_BIN;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A reference that later stages can really open: one short contig with its
// index.
std::string writeReference(const TempDir& dir) {
  std::string fasta = dir.path() + "/ref.fa";
  FILE* f = fopen(fasta.c_str(), "w");
  fputs(">c1\nACGTACGTAC\n", f);
  fclose(f);
  f = fopen((fasta + ".fai").c_str(), "w");
  fputs("c1\t10\t4\t10\t11\n", f);
  fclose(f);
  return fasta;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(DriverRun, NonTraversalRunLogsRunsStagesAndReports) {
  ProgramResult r = runProgram(
      kTestDriver, {"-t", "3", "--algo", "TestAlgo", "--algo", "TestHidden", "--modes", "4"},
      {{"KORVANTA_JOB_TAG", "T"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::vector<std::string> err = lines(r.err);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);

  // Algos are created in command-line order before the run log is written.
  ASSERT_GE(err.size(), 4u);
  EXPECT_EQ(err[0], "TestAlgo: ctor on main thread");
  EXPECT_EQ(err[1], "TestHidden: ctor on main thread");
  EXPECT_EQ(err[2], "sw version: korvanta-genomics-201704.03");
  auto at = [&](const std::string& line) {
    return std::find(err.begin(), err.end(), line) - err.begin();
  };
  size_t threads = at("threads: 3 max " + std::to_string(cpus));
  size_t tag = at("job tag: T");
  size_t algo = at("algo: TestAlgo TestHidden");
  size_t reads = at("reads: 0");
  ASSERT_LT(reads, err.size()) << r.err;
  EXPECT_LT(threads, tag);
  EXPECT_LT(tag, algo);
  EXPECT_LT(algo, reads);

  // Without inputs or reference the stages run on the main thread, in
  // command-line order, and no pool thread is started.
  EXPECT_EQ(err[reads + 1], "TestAlgo: init on main thread");
  EXPECT_EQ(err[reads + 2], "TestHidden: init on main thread");
  EXPECT_EQ(err[reads + 3], "TestAlgo: done on main thread");
  EXPECT_EQ(err[reads + 4], "TestHidden: done on main thread");
  EXPECT_EQ(err[reads + 5], "TestAlgo stages: init done");
  EXPECT_EQ(err[reads + 6], "TestHidden stages: init done");

  // Profile report: counters in name order, then the overall line last.
  const std::string counter = R"((\w+): \d+ calls \d+\.\d{3} user \d+\.\d{3} sys \d+\.\d{3} real)";
  std::vector<std::string> names;
  for (size_t i = reads + 7; i + 1 < err.size(); ++i) {
    std::vector<std::string> m;
    ASSERT_TRUE(test_support::regexMatch(err[i], counter, true, &m)) << err[i];
    names.push_back(m[1]);
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "init"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "done"), names.end());
  EXPECT_TRUE(test_support::regexMatch(
      err.back(), R"(overall: \d+ mem \d+\.\d{3} user \d+\.\d{3} sys \d+\.\d{3} real)"))
      << err.back();
}

TEST(DriverRun, TraversalRunServesInitAndDoneFromThePool) {
  TempDir dir;
  ProgramResult r = runProgram(
      kTestDriver, {"-t", "2", "-r", writeReference(dir), "--algo", "TestAlgo", "--algo", "TestAlgo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string err = r.err;
  EXPECT_EQ(err.find("job tag:"), std::string::npos);
  for (const char* line : {"TestAlgo: init on pool task\nTestAlgo: init on pool task\n",
                           "TestAlgo: done on pool task\nTestAlgo: done on pool task\n",
                           "\nexecute: 1 calls ", "\nidle: ", "\ninit: 1 calls ",
                           "\ndone: 1 calls ", "TestAlgo stages: init done init done\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  // Every init finished before any done started.
  EXPECT_LT(err.rfind("init on"), err.find("done on"));
}

TEST(DriverRun, UnsupportedModeEndsTheRunWith255) {
  TempDir dir;
  std::string ref = writeReference(dir);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--algo", "TestAlgo", "--modes", "1"},
       "Algo TestAlgo does not support non-traversal mode\n"},
      {{"-r", ref, "--algo", "TestAlgo", "--modes", "4"},
       "Algo TestAlgo does not support traversal mode\n"},
      {{"-r", ref, "--shard", "c1:1-5", "--algo", "TestAlgo"},
       "Algo TestAlgo does not support sharded traversal mode\n"},
      {{"-r", ref, "-t", "2", "--algo", "TestAlgo", "--fail", "done"},
       "TestAlgo: failure in done\n"},
      {{"--algo", "TestAlgo", "--fail", "done"}, "TestAlgo: failure in done\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ProgramResult r = runProgram(kTestDriver, c.args);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), c.message.size())), c.message)
        << r.err;
    // No summary or report after a stage failure.
    EXPECT_EQ(r.err.find("overall: "), std::string::npos);
  }
}

TEST(DriverRun, NonStandardExceptionReachesTheTerminateHandler) {
  TempDir dir;
  std::string ref = writeReference(dir);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--algo", "TestAlgo", "--fail", "init", "--fail_kind", "other"},
        {"-r", ref, "-t", "2", "--algo", "TestAlgo", "--fail", "init", "--fail_kind", "other"}}) {
    ProgramResult r = runProgram(kTestDriver, args);
    EXPECT_EQ(r.signal, SIGABRT) << r.err;
    EXPECT_NE(r.err.find("Uncaught exception \"int\": \n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("TestAlgo: done"), std::string::npos);
  }
}

// The job folder is made before any algo is (a merge writes into it while
// its options are read): the failure is all the run prints.
TEST(DriverRun, UncreatableTempDirFailsBeforeTheStages) {
  ProgramResult r =
      runProgram(kTestDriver, {"--algo", "TestAlgo"}, {{"KORVANTA_TMPDIR", "/nonexistent"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Failed to create temporary directory /nonexistent/job" + std::to_string(r.pid) +
                       "_XXXXXX: No such file or directory\n");
}

TEST(DriverRun, JobTempDirIsMadeForTheRunAndRemovedAfter) {
  TempDir env_dir, option_dir;
  // --temp_dir wins over the environment.
  ProgramResult r = runProgram(
      kTestDriver, {"--temp_dir", option_dir.path(), "--algo", "TestAlgo"},
      {{"KORVANTA_TMPDIR", env_dir.path().c_str()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(env_dir.path()));
  EXPECT_TRUE(std::filesystem::is_empty(option_dir.path()));

  // The algo's temp files live in the job directory while the run lasts;
  // a directory that still holds files is left alone.
  r = runProgram(kTestDriver, {"--algo", "TestAlgo", "--temp_file", "part.tmp"},
                 {{"KORVANTA_TMPDIR", env_dir.path().c_str()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A job folder of its own: job<pid>_ and six characters.
  std::string job = env_dir.path() + "/job" + std::to_string(r.pid) + "_\\w{6}";
  std::vector<std::string> m;
  ASSERT_TRUE(test_support::regexMatch(r.err, "temp file (" + job + "/part_\\w{6}\\.tmp)", false, &m))
      << r.err;
  EXPECT_TRUE(exists(m[1]));

  // A failed stage removes the job directory with what it holds: a failed
  // run leaves nothing it made.
  r = runProgram(kTestDriver, {"--algo", "TestAlgo", "--temp_file", "part.tmp", "--fail", "done"},
                 {{"KORVANTA_TMPDIR", option_dir.path().c_str()}});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_TRUE(std::filesystem::is_empty(option_dir.path()));
}

// Threads the system will not start (a process limit, which binds only a
// user without root's rights) end the run with a message naming -t and
// status 1, not an abort, and leave no job directory.
TEST(DriverRun, ThreadsTheSystemRefusesEndTheRunNamingT) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  if (!test_support::toolAvailable("setpriv") || !test_support::toolAvailable("prlimit"))
    GTEST_SKIP() << "needs setpriv and prlimit";
  TempDir dir, temp;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  std::filesystem::permissions(temp.path(), std::filesystem::perms::all);
  // A user nobody else runs as, so the limit counts this run's threads only.
  const std::string user = std::to_string(40000 + getpid() % 20000);
  ProgramResult r = runProgram("/usr/bin/setpriv",
                               {"--reuid=" + user, "--regid=" + user, "--clear-groups", "prlimit", "--nproc=16",
                                kTestDriver, "-t", "100", "-r", writeReference(dir), "--algo", "TestAlgo"},
                               {{"KORVANTA_TMPDIR", temp.path().c_str()}});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("Cannot start 100 threads (-t 100): Resource temporarily unavailable\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Uncaught exception"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

}  // namespace
