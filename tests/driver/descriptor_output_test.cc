// Outputs written through a descriptor, which go last, once every file of
// the run is in place. A write through it that fails then (a full device, a
// reader that went away before or during the copy) ends the run with 255
// and a message saying the files are complete and in place and the
// descriptor's output cut short, never with a silent signal death. A pipe
// the parent left non-blocking, read slowly, gets every record. Every name of
// one of the process's descriptors is taken as one, a temp folder that
// fills behind a descriptor output is named, and a file one algo names
// after its output is refused for another naming both outputs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "driver/onco/somatic_fixture.h"

namespace somatictest {
namespace {

namespace fs = std::filesystem;

const std::string kDriver = KORV_DRIVER_BIN;
constexpr const char* kOld = "an earlier run's bytes\n";

std::string shq(const std::string& s) { return "'" + s + "'"; }

std::string quoted(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += " " + shq(w);
  return text;
}

// The per-locus depth table alone (no reports, which could not be placed
// beside a descriptor): some hundreds of KiB, far more than a pipe holds.
std::vector<std::string> depthTable() {
  return {"--algo", "CoverageMetrics", "--omit_sample_stat", "--omit_locus_stat", "--omit_interval_stat"};
}

std::vector<std::string> reads() {
  const SomaticGenome& g = genome();
  return {"-t", "2", "-r", g.ref, "-i", g.tumorBam};
}

std::string lastLine(const std::string& text) {
  const std::vector<std::string> all = callertest::lines(text);
  return all.empty() ? "" : all.back();
}

// The driver with standard output on `outFd`, standard error into `errPath`
// and SIGPIPE at its default action (the test runner may ignore it);
// `whileRunning` runs once it started. Returns its wait status.
int runWithOutput(const std::vector<std::string>& args, int outFd, const std::string& errPath,
                  const std::function<void(pid_t)>& whileRunning = {}) {
  std::vector<char*> argv = {const_cast<char*>(kDriver.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (failed != 0) return -1;
  if (whileRunning) whileRunning(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// A set of a text report and a VCF in files, over earlier outputs, and the
// depth table through standard output, whose write fails once both files
// are in place: into /dev/full, into a pipe whose reader is gone before the
// run, and into one whose reader leaves after 100 bytes. Each run ends with
// 255, not a signal, both files new, and one line that says so, naming the
// files and the descriptor's output as given.
TEST(DescriptorOutput, FailureAfterTheFilesAreInPlaceSaysSo) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full to write to";
  TempDir d;
  const std::string stat = d.path("s.txt"), vcf = d.path("g.vcf.gz");
  std::vector<std::string> args = reads();
  for (const std::string& w : {std::string("--algo"), std::string("AlignmentStat"), stat, std::string("--algo"),
                               std::string("Genotyper"), vcf})
    args.push_back(w);
  for (const std::string& w : depthTable()) args.push_back(w);
  args.push_back("-");
  const std::string says = "; the output - is cut short, and the run's other outputs are complete and in place: " +
                           stat + ", " + vcf;
  struct Case {
    const char* what;
    std::string reason;
  };
  for (const Case& c : {Case{"a full device", "No space left on device"}, Case{"a reader gone before", "Broken pipe"},
                        Case{"a reader that leaves after 100 bytes", "Broken pipe"}}) {
    SCOPED_TRACE(c.what);
    for (const std::string& f : {stat, vcf, vcf + ".tbi"}) test_support::writeFile(f, kOld);
    int status = -1;
    const std::string what = c.what;
    if (what == "a full device") {
      const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      status = runWithOutput(args, full, d.path("err"));
      ::close(full);
    } else {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      if (what == "a reader gone before") {
        ::close(fds[0]);
        status = runWithOutput(args, fds[1], d.path("err"));
        ::close(fds[1]);
      } else {
        status = runWithOutput(args, fds[1], d.path("err"), [&](pid_t) {
          ::close(fds[1]);
          char first[100];
          size_t got = 0;
          while (got < sizeof first) {
            const ssize_t n = ::read(fds[0], first + got, sizeof first - got);
            if (n <= 0) break;
            got += size_t(n);
          }
          EXPECT_EQ(got, sizeof first);
          ::close(fds[0]);
        });
      }
    }
    const std::string err = test_support::readFile(d.path("err"));
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(status), 255) << err;
    EXPECT_EQ(lastLine(err), "CoverageMetrics: Failed to write to -: " + c.reason + says) << err;
    for (const std::string& f : {stat, vcf, vcf + ".tbi"}) EXPECT_NE(test_support::readFile(f), kOld) << f;
    for (const auto& e : fs::directory_iterator(d.path()))
      EXPECT_EQ(e.path().filename().string().find(".korv_"), std::string::npos) << e.path();
  }
  // Alone, the descriptor's output is all the message speaks of.
  TempDir e;
  std::vector<std::string> alone = reads();
  for (const std::string& w : depthTable()) alone.push_back(w);
  alone.push_back("-");
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  const int status = runWithOutput(alone, full, e.path("err"));
  ::close(full);
  const std::string err = test_support::readFile(e.path("err"));
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 255) << err;
  EXPECT_EQ(lastLine(err), "CoverageMetrics: Failed to write to -: No space left on device; the output - is cut short")
      << err;

  // Two descriptors on the full device: the first send fails, the second
  // is never tried, and its name in the message is the descriptor's alone
  // (its bytes no longer lie in a temp folder that could have filled).
  std::vector<std::string> two = reads();
  for (const char* w : {"--algo", "AlignmentStat", "/dev/fd/4"}) two.push_back(w);
  for (const std::string& w : depthTable()) two.push_back(w);
  two.push_back("/dev/fd/3");
  const ProgramResult r =
      runProgram("/bin/sh", {"-c", "exec" + quoted({kDriver}) + quoted(two) + " 3>/dev/full 4>/dev/full"});
  EXPECT_EQ(r.exit_code, 255) << r.err;
  auto cut = [](const std::string& algo, const std::string& failed, const std::string& unsent) {
    return algo + ": Failed to write to " + failed + ": No space left on device; the output " + failed +
           " is cut short; nothing was sent through " + unsent;
  };
  EXPECT_TRUE(lastLine(r.err) == cut("CoverageMetrics", "/dev/fd/3", "/dev/fd/4") ||
              lastLine(r.err) == cut("AlignmentStat", "/dev/fd/4", "/dev/fd/3"))
      << r.err;
}

// A pipe whose program left it non-blocking (O_NONBLOCK on the pipe, which
// the run shares), read only once it is full and then slowly: the run waits
// for room as it would on a blocking pipe and sends every record, those of
// a run into a file. A table, and a BAM (compared by its records: the
// header names the output).
TEST(DescriptorOutput, NonBlockingPipeReadSlowlyGetsEveryRecord) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  struct Case {
    const char* what;
    std::vector<std::string> words;  // but the output
    std::string file;
    bool bam;
  };
  std::vector<std::string> table = reads();
  for (const std::string& w : depthTable()) table.push_back(w);
  const std::vector<Case> cases = {
      {"a table", table, "depth.txt", false},
      {"a BAM", {"-t", "2", "-i", genome().tumorBam, "--algo", "ReadWriter"}, "r.bam", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    auto records = [&](const std::string& path) {
      if (!c.bam) return test_support::readFile(path);
      int code = -1;
      const std::string text = test_support::runCommand("samtools view " + shq(path) + " 2>&1", &code);
      EXPECT_EQ(code, 0) << text;
      return text;
    };
    std::vector<std::string> toFile = c.words;
    toFile.push_back(d.path(c.file));
    const ProgramResult file = runProgram(kDriver, toFile);
    ASSERT_EQ(file.exit_code, 0) << file.err;
    const std::string expected = records(d.path(c.file));
    std::vector<std::string> args = c.words;
    args.push_back("-");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    const int capacity = ::fcntl(fds[0], F_GETPIPE_SZ);
    ASSERT_LT(uintmax_t(capacity), fs::file_size(d.path(c.file)))
        << "the output fits in the pipe: the case shows nothing";
    std::string got;
    const int status = runWithOutput(args, fds[1], d.path("err"), [&](pid_t pid) {
      ::close(fds[1]);
      // Not a byte is taken before the pipe is full (or the run is over):
      // the run's next write finds no room.
      for (;;) {
        int queued = 0;
        if (::ioctl(fds[0], FIONREAD, &queued) == 0 && queued >= capacity) break;
        siginfo_t info = {};
        if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
        ::usleep(10000);
      }
      char buffer[4096];
      for (int reads = 0;; ++reads) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
        if (reads % 4 == 0) ::usleep(1000);
      }
      ::close(fds[0]);
    });
    const std::string err = test_support::readFile(d.path("err"));
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    test_support::writeFile(d.path("got"), got);
    const std::string sent = records(d.path("got"));
    EXPECT_EQ(sent.size(), expected.size());
    EXPECT_TRUE(sent == expected) << "the records differ from the file run's";
  }
}

// The names of a descriptor under /proc, as a shell or a program spells
// them: /proc/self/fd/N, /proc/thread-self/fd/N, /proc/<pid>/fd/N and
// /proc/<pid>/task/<pid>/fd/N write through descriptor N, appending to
// what the shell opened.
TEST(DescriptorOutput, EveryProcNameOfADescriptorIsTaken) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  TempDir d;
  const std::string log = d.path("log.txt");
  for (const std::string name :
       {"/proc/self/fd/3", "/proc/thread-self/fd/3", "/proc/$$/fd/3", "/proc/$$/task/$$/fd/3"}) {
    SCOPED_TRACE(name);
    test_support::writeFile(log, kOld);
    // exec: the shell's $$ is the driver's pid.
    const ProgramResult r = runProgram(
        "/bin/sh", {"-c", "exec" + quoted({kDriver, "-t", "2", "-r", genome().ref, "-i", genome().tumorBam, "--algo",
                                           "AlignmentStat"}) +
                              " \"" + name + "\" 3>>" + shq(log)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string text = test_support::readFile(log);
    EXPECT_EQ(text.rfind(kOld, 0), 0u) << text;
    EXPECT_NE(text.find("TOTAL_READS"), std::string::npos) << text;
    for (const auto& e : fs::directory_iterator(d.path()))
      EXPECT_EQ(e.path().filename().string(), "log.txt") << "made beside the log";
  }
}

// A write that fails in the system's temp folder (TMPDIR), where an output
// through a descriptor is kept until the run's files are in place, names
// that folder, for each kind of output; so does one in the run's temp
// folder (--temp_dir), also for a merge, which writes while its options
// are read: the merge's output is kept there too, not in the system's.
TEST(DescriptorOutput, AWriteThatFailsInATempFolderNamesIt) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  TempDir d;
  const std::string system = d.path("system"), given = d.path("given");
  fs::create_directory(system);
  fs::create_directory(given);
  const SomaticGenome& g = genome();
  // Parts to merge, made without a size limit.
  for (const char* contig : {"c1", "c2"}) {
    const ProgramResult r = runProgram(kDriver, {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "--shard", contig,
                                                 "--algo", "Genotyper", d.path(std::string(contig) + ".vcf")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  struct Case {
    const char* what;
    std::vector<std::string> words;  // the driver's words after the program
    std::string folder;              // the one the message names
    int exit = 255;                  // 1: a merge fails as its options are read
  };
  const std::vector<Case> cases = {
      {"a BAM", {"-t", "2", "-i", g.tumorBam, "--algo", "ReadWriter", "-"}, system},
      {"a VCF", {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "--algo", "Genotyper", "-"}, system},
      {"a table", {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "--algo", "AlignmentStat", "-"}, system},
      {"a BAM with a temp folder given",
       {"-t", "2", "--temp_dir", given, "-i", g.tumorBam, "--algo", "ReadWriter", "-"},
       given + "/job"},
      {"a merge with a temp folder given",
       {"--temp_dir", given, "--algo", "Genotyper", "--merge", "-", d.path("c1.vcf"), d.path("c2.vcf")},
       given + "/job",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No file may grow: the first write into the folder fails.
    const ProgramResult r =
        runProgram("/bin/bash", {"-c", "set -o pipefail; (ulimit -f 0; exec" + quoted({kDriver}) + quoted(c.words) +
                                           " >/dev/null) 2>&1 | cat >&2"},
                   {{"TMPDIR", system.c_str()}});
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    std::vector<std::string> said;
    for (const std::string& l : callertest::lines(r.err))
      if (l.find("File too large") != std::string::npos) said.push_back(l);
    ASSERT_EQ(said.size(), 1u) << r.err;
    EXPECT_NE(said[0].find(" - (written first in the temp folder " + c.folder), std::string::npos) << said[0];
    EXPECT_TRUE(fs::is_empty(system)) << "left in the system's temp folder";
    EXPECT_TRUE(fs::is_empty(given)) << "left in the run's temp folder";
  }
}

// One output on a file another algo names after its own output: the
// refusal begins with the algo that names it, once, and names the other
// algo's output the file belongs to.
TEST(DescriptorOutput, AFileNamedAfterAnotherAlgosOutputIsRefusedNamingBoth) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  TempDir d;
  const std::string cov = d.path("cov.txt");
  std::vector<std::string> args = reads();
  for (const std::string& w : {std::string("--algo"), std::string("CoverageMetrics"), cov, std::string("--algo"),
                               std::string("AlignmentStat"), cov + ".sample_summary"})
    args.push_back(w);
  const ProgramResult r = runProgram(kDriver, args);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(lastLine(r.err), "AlignmentStat: output " + cov + ".sample_summary is also written by CoverageMetrics, "
                             "as a file named after its output " + cov);
  EXPECT_TRUE(fs::is_empty(d.path()));
}

}  // namespace
}  // namespace somatictest
