// A run's outputs are one set: none goes into place before every output of
// the run is complete. A side output that stalls (a FIFO nobody reads) or
// fails (a full device) while another output is complete leaves every
// regular output as it was: a stop then ends the run at once, a failure
// ends it with 255 and the system's reason. The commit test hook takes
// only the number of a stop signal the run honours.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "driver/onco/somatic_fixture.h"

namespace somatictest {
namespace {

namespace fs = std::filesystem;

const std::string kDriver = KORV_DRIVER_BIN;

// Every name under `dir` with the bytes of each file ("|" for a FIFO, "/"
// for a directory).
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    files[name] = e.is_directory() ? "/" : e.is_fifo() ? "|" : test_support::readFile(e.path().string());
  }
  return files;
}

// True when the path from `dir` of anything under it (the run's private
// folders entered too) holds `part`.
bool anyName(const std::string& dir, const std::string& part) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().string().substr(dir.size()).find(part) != std::string::npos) return true;
  return false;
}

// The driver with the stop signals at their default actions and none
// blocked, whatever the test runner left them as; standard error goes to
// `errFd`.
pid_t startDriver(const std::vector<std::string>& args, const std::string& tempDir, int errFd,
                  const std::vector<std::string>& moreEnv = {}) {
  std::vector<std::string> env = {"KORVANTA_TMPDIR=" + tempDir, "PATH=/usr/bin:/bin"};
  env.insert(env.end(), moreEnv.begin(), moreEnv.end());
  std::vector<std::string> words = {kDriver};
  words.insert(words.end(), args.begin(), args.end());
  return test_support::spawnWithStopSignals(words, env, "/dev/null", errFd);
}

constexpr const char* kEarlier = "an earlier run's output\n";
constexpr const char* kEarlierIndex = "an earlier run's index\n";

// `driver ... --algo Genotyper g.vcf.gz --algo AlignmentStat m.txt` with
// m.txt a FIFO nobody opens: the Genotyper's output is complete (its index
// lies beside it under the temporary name) while AlignmentStat waits for a
// reader that never comes. A stop signal then ends the run at once with
// g.vcf.gz and its index as they were. The bound is far beyond any
// machine's speed; a run that holds the signal never ends by itself.
TEST(RunOutputs, StopWhileASideOutputStallsEndsAtOnceWithEveryOutputOld) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const SomaticGenome& g = genome();
  for (const auto& [name, sig] : {std::pair{"SIGTERM", SIGTERM}, std::pair{"SIGINT", SIGINT}}) {
    SCOPED_TRACE(name);
    TempDir d;
    fs::create_directory(d.path("out"));
    fs::create_directory(d.path("tmp"));
    const std::string out = d.path("out/");
    test_support::writeFile(out + "g.vcf.gz", kEarlier);
    test_support::writeFile(out + "g.vcf.gz.tbi", kEarlierIndex);
    ASSERT_EQ(mkfifo((out + "m.txt").c_str(), 0600), 0);
    const auto before = snapshot(d.path("out"));
    const int errFd = open(d.path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = startDriver({"-t", "2", "-r", g.ref, "-i", g.tumorBam, "--algo", "Genotyper", out + "g.vcf.gz",
                                   "--algo", "AlignmentStat", out + "m.txt"},
                                  d.path("tmp"), errFd);
    close(errFd);
    ASSERT_GT(pid, 0);
    // The Genotyper is done: its index was written (in the run's private
    // folder, or already over the earlier one).
    int status = 0;
    bool ended = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!anyName(d.path("out"), "/g.vcf.gz.tbi") && test_support::readFile(out + "g.vcf.gz.tbi") == kEarlierIndex) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the Genotyper never finished";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(ended) << "the run ended by itself, status " << status << "\n"
                        << test_support::readFile(d.path("stderr.txt"));
    kill(pid, sig);
    const bool stopped = test_support::waitEnd(pid, std::chrono::seconds(60), &status);
    const std::string err = test_support::readFile(d.path("stderr.txt"));
    EXPECT_TRUE(stopped) << "the stop was held; killed outright\n" << err;
    if (stopped) {
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status) << "\n" << err;
      EXPECT_EQ(WTERMSIG(status), sig);
    }
    EXPECT_EQ(snapshot(d.path("out")), before);
    EXPECT_TRUE(fs::is_empty(d.path("tmp")));
  }
}

// The same runs with a side output that fails (a full device) or a second
// algo's output that cannot be written: exit 255 naming the file and the
// system's reason, the earlier g.vcf.gz and its index byte for byte as they
// were, no temporary name left. The healthy look-alike (the side output on
// /dev/null) puts the new output in place.
TEST(RunOutputs, FailedSideOutputLeavesEveryOutputOld) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const SomaticGenome& g = genome();
  struct Case {
    const char* what;
    std::vector<std::string> side;  // the second algo's words
    std::string message;            // in the failure's line; empty: the run succeeds
  };
  const std::vector<Case> cases = {
      {"metrics report on a full device", {"AlignmentStat", "/dev/full"},
       "AlignmentStat: Failed to write to file /dev/full, No space left on device"},
      {"recalibration table on a full device", {"QualCal", "/dev/full"},
       "QualCal: failed to write table file /dev/full, No space left on device"},
      {"metrics report on /dev/null", {"AlignmentStat", "/dev/null"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    fs::create_directory(d.path("out"));
    const std::string out = d.path("out/");
    test_support::writeFile(out + "g.vcf.gz", kEarlier);
    test_support::writeFile(out + "g.vcf.gz.tbi", kEarlierIndex);
    const auto before = snapshot(d.path("out"));
    std::vector<std::string> args = {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "--algo", "Genotyper", out + "g.vcf.gz",
                                     "--algo"};
    args.insert(args.end(), c.side.begin(), c.side.end());
    const ProgramResult r = runProgram(kDriver, args);
    if (c.message.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(test_support::readFile(out + "g.vcf.gz"), kEarlier);
      EXPECT_NE(test_support::readFile(out + "g.vcf.gz.tbi"), kEarlierIndex);
    } else {
      EXPECT_EQ(r.exit_code, 255) << r.err;
      EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
      EXPECT_EQ(snapshot(d.path("out")), before);
    }
    EXPECT_FALSE(anyName(d.path("out"), ".korv_"));
  }
}

// KORVANTA_TEST_SIGNAL_AT_COMMIT takes the number of a stop signal the run
// honours, nothing else: a value that names no such signal would hold the
// run for ever at its first commit, so it is refused before anything is
// written. The healthy value still ends the run by its signal with the
// output new.
TEST(RunOutputs, CommitSignalHookRefusesWhatIsNoStopSignal) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const SomaticGenome& g = genome();
  for (const char* value : {"", "abc", "0", "-15", "15x", "9", "17", "19", "64", "99999999999"}) {
    SCOPED_TRACE(std::string("value \"") + value + "\"");
    TempDir d;
    const ProgramResult r = runProgram(
        kDriver, {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "--algo", "Genotyper", d.path("g.vcf.gz")},
        {{"KORVANTA_TEST_SIGNAL_AT_COMMIT", value}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("KORVANTA_TEST_SIGNAL_AT_COMMIT=") + value + " is not"), std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_empty(d.path()));
  }
  TempDir d;
  fs::create_directory(d.path("tmp"));
  test_support::writeFile(d.path("g.vcf.gz"), kEarlier);
  const int errFd = open(d.path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = startDriver({"-t", "2", "-r", g.ref, "-i", g.tumorBam, "--algo", "Genotyper", d.path("g.vcf.gz")},
                                d.path("tmp"), errFd, {"KORVANTA_TEST_SIGNAL_AT_COMMIT=15"});
  close(errFd);
  ASSERT_GT(pid, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status) << "\n"
                                   << test_support::readFile(d.path("stderr.txt"));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_NE(test_support::readFile(d.path("g.vcf.gz")), kEarlier);
}

}  // namespace
}  // namespace somatictest
