// A run stopped by a signal: each stop signal during a VCF caller, Mutaris
// and CNV run ends the process with that signal, leaves the output folder
// and the temp dir as they were before it, and no helper command it
// started outlives it. Each run is held at a point where it has created
// its scratch (a sibling output on a FIFO nobody opens, a mapper command
// that sleeps, a coverage table on a FIFO that never ends), so the signal
// always lands mid-run, whatever the machine's speed. A signal aimed at the
// commits (a test hook sends it as the first output is renamed) leaves
// every output new; a driver stopped or killed outright takes its mapper's
// whole tree with it.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "driver/onco/somatic_fixture.h"

namespace somatictest {
namespace {

namespace fs = std::filesystem;

// Every name under `dir` with the bytes of each file ("/" for a directory,
// "|" for a FIFO).
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    if (e.is_directory())
      files[name] = "/";
    else if (e.is_fifo())
      files[name] = "|";
    else
      files[name] = test_support::readFile(e.path().string());
  }
  return files;
}

bool anyName(const std::string& dir, const std::string& part) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(part) != std::string::npos) return true;
  return false;
}

// The driver with the stop signals at their default actions and none
// blocked, whatever the test runner left them as; standard error goes to
// `errFd`.
pid_t startDriver(const std::vector<std::string>& args, const std::string& tempDir, int errFd,
                  const std::vector<std::string>& moreEnv = {}) {
  std::vector<std::string> env = {"KORVANTA_TMPDIR=" + tempDir, "PATH=/usr/bin:/bin"};
  env.insert(env.end(), moreEnv.begin(), moreEnv.end());
  std::vector<std::string> words = {callertest::kTestDriver};
  words.insert(words.end(), args.begin(), args.end());
  return test_support::spawnWithStopSignals(words, env, "/dev/null", errFd);
}

// Waits until `ready` holds; false when the run ended first (its status
// in *status). A run that never gets there is killed after ten minutes, far
// beyond any machine's speed, so that a fault fails instead of hanging.
bool waitUntil(pid_t pid, const std::function<bool()>& ready, int* status) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  for (;;) {
    if (ready()) return true;
    if (waitpid(pid, status, WNOHANG) == pid) return false;
    if (std::chrono::steady_clock::now() > giveUp) {
      kill(pid, SIGKILL);
      waitpid(pid, status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A process that is gone, or a zombie waiting for its new parent.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

struct Held {
  std::vector<std::string> args;
  std::function<bool()> ready;  // the run has reached the point it is held at
};

TEST(Interrupt, EachStopSignalLeavesTheFoldersAsTheyWere) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const SomaticGenome& g = genome();
  // CNV's inputs: targets over the fixture's reference and a coverage
  // table whose rows never end.
  TempDir cnvInputs;
  std::string bed, header = "contig\tstart\tstop\tname\tN1\tN2\n", rows;
  for (int i = 0; i < 10; ++i) {
    const std::string start = std::to_string(200 + 1000 * i), stop = std::to_string(400 + 1000 * i);
    bed += "c1\t" + start + "\t" + stop + "\tT" + std::to_string(i) + "\n";
    rows += "c1\t" + start + "\t" + stop + "\tT" + std::to_string(i) + "\t100\t110\n";
  }
  const std::string targets = cnvInputs.write("targets.bed", bed);

  // SIGQUIT dumps core as it ends the run; no core file in the test's folder.
  const rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  const std::pair<const char*, int> signals[] = {
      {"SIGINT", SIGINT},   {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},   {"SIGPIPE", SIGPIPE},
      {"SIGQUIT", SIGQUIT}, {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGALRM", SIGALRM}};
  for (const char* run : {"VCF caller", "Mutaris", "CNV"}) {
    for (const auto& [signalName, sig] : signals) {
      SCOPED_TRACE(std::string(run) + " " + signalName);
      TempDir d;
      fs::create_directory(d.path("out"));
      fs::create_directory(d.path("tmp"));
      const std::string out = d.path("out/");
      // A previous output stays as it was.
      test_support::writeFile(out + "calls.vcf.gz", "previous output\n");
      int coverageFd = -1;
      Held held;
      if (std::string(run) == "VCF caller") {
        // The second output's open waits for a reader that never comes; the
        // first has its temporary output and parts by then.
        ASSERT_EQ(mkfifo((out + "held.vcf.gz").c_str(), 0600), 0);
        held.args = {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "--algo", "Genotyper", out + "calls.vcf.gz",
                     "--algo", "Genotyper", out + "held.vcf.gz"};
        held.ready = [&] { return anyName(d.path("out"), ".korv_"); };
      } else if (std::string(run) == "Mutaris") {
        const std::string pidFile = d.path("mapper.pid");
        held.args = {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "--interval", "c2",
                     "--algo", "Mutaris", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                     "--sv_map_cmd", "sh -c 'echo $$ > " + pidFile + ".new && mv " + pidFile + ".new " + pidFile +
                                         " && exec sleep 600' mapper",
                     out + "calls.vcf.gz"};
        held.ready = [pidFile] { return fs::exists(pidFile); };
      } else {
        const std::string coverage = d.path("coverage.tsv");
        ASSERT_EQ(mkfifo(coverage.c_str(), 0600), 0);
        // Read and write: neither end waits for the other, and the table
        // never reaches its end while the test holds it.
        coverageFd = open(coverage.c_str(), O_RDWR);
        ASSERT_GE(coverageFd, 0);
        const std::string start = header + rows.substr(0, rows.size() / 2);
        ASSERT_EQ(write(coverageFd, start.data(), start.size()), static_cast<ssize_t>(start.size()));
        held.args = {"-r", g.ref, "--algo", "CNV", "--target", targets, "--coverage", coverage, "--create_pon",
                     out + "calls.vcf.gz"};
        // The run reads the table while it sets up its algos, before its
        // job dir exists: held once it has taken every byte written so far.
        held.ready = [coverageFd] {
          int unread = 0;
          return ioctl(coverageFd, FIONREAD, &unread) == 0 && unread == 0;
        };
      }
      const std::map<std::string, std::string> outBefore = snapshot(d.path("out"));
      const int errFd = open(d.path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const pid_t pid = startDriver(held.args, d.path("tmp"), errFd);
      close(errFd);
      ASSERT_GT(pid, 0);
      int status = 0;
      const bool reached = waitUntil(pid, held.ready, &status);
      if (reached) {
        kill(pid, sig);
        waitpid(pid, &status, 0);
      }
      if (coverageFd >= 0) close(coverageFd);
      const std::string err = test_support::readFile(d.path("stderr.txt"));
      ASSERT_TRUE(reached) << "the run ended before it was held, status " << status << "\n" << err;
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status) << "\n" << err;
      EXPECT_EQ(WTERMSIG(status), sig);
      EXPECT_EQ(snapshot(d.path("out")), outBefore);
      EXPECT_TRUE(fs::is_empty(d.path("tmp")));
      if (fs::exists(d.path("mapper.pid"))) {
        const pid_t mapper = std::stoi(test_support::readFile(d.path("mapper.pid")));
        EXPECT_TRUE(gone(mapper)) << "the mapper " << mapper << " outlived the run";
        if (!gone(mapper)) kill(mapper, SIGKILL);
      }
    }
  }
}

// `driver ... 2>&1 | head`: the reader of standard error is gone before
// the run writes its first line; the run removes its job dir and dies of
// SIGPIPE.
TEST(Interrupt, LostReaderOfStandardErrorEndsTheRunBySigpipe) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const SomaticGenome& g = genome();
  TempDir d;
  fs::create_directory(d.path("tmp"));
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  close(pipeFds[0]);
  const pid_t pid = startDriver({"-t", "2", "-r", g.ref, "-i", g.tumorBam, "--algo", "Genotyper",
                                 d.path("calls.vcf.gz")},
                                d.path("tmp"), pipeFds[1]);
  close(pipeFds[1]);
  ASSERT_GT(pid, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  const std::map<std::string, std::string> onlyTheTempDir = {{"tmp", "/"}};
  EXPECT_EQ(snapshot(d.path("")), onlyTheTempDir);
}

// A Mutaris run told to keep its intermediate files (--keep_tmp_output),
// with a temp folder given, stopped while its mapper runs: it says where
// it keeps them, and they are there once it is gone, inside what is left
// of its job folder (nothing else); the output folder is as it was.
TEST(Interrupt, StoppedRunKeepsTheIntermediateFilesItSaysItKeeps) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const SomaticGenome& g = genome();
  TempDir d;
  fs::create_directory(d.path("out"));
  fs::create_directory(d.path("tmp"));
  const std::string pidFile = d.path("mapper.pid");
  const std::vector<std::string> args = {
      "-t", "2", "-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "--interval", "c2", "--temp_dir", d.path("tmp"),
      "--algo", "Mutaris", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--keep_tmp_output",
      "--sv_map_cmd",
      "sh -c 'echo $$ > " + pidFile + ".new && mv " + pidFile + ".new " + pidFile + " && exec sleep 600' mapper",
      d.path("out/calls.vcf.gz")};
  const int errFd = open(d.path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // KORVANTA_TMPDIR names another folder: --temp_dir is the one taken.
  const pid_t pid = startDriver(args, d.path("elsewhere"), errFd);
  close(errFd);
  ASSERT_GT(pid, 0);
  int status = 0;
  const bool reached = waitUntil(pid, [&] { return fs::exists(pidFile); }, &status);
  if (reached) {
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
  }
  const std::string err = test_support::readFile(d.path("stderr.txt"));
  ASSERT_TRUE(reached) << "the run ended before its mapper started, status " << status << "\n" << err;
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status) << "\n" << err;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  const std::string says = "Mutaris: intermediate files kept in ";
  const size_t at = err.find(says);
  ASSERT_NE(at, std::string::npos) << err;
  const std::string kept = err.substr(at + says.size(), err.find('\n', at) - at - says.size());
  // job<pid>_ and six characters of its own.
  const std::string job = kept.substr(0, kept.find('/', d.path("tmp/").size()));
  EXPECT_EQ(job.rfind(d.path("tmp/job") + std::to_string(pid) + "_", 0), 0u) << kept;
  EXPECT_EQ(job.size(), d.path("tmp/job").size() + std::to_string(pid).size() + 7) << kept;
  ASSERT_TRUE(fs::is_directory(kept)) << kept << " is gone";
  EXPECT_FALSE(fs::is_empty(kept));
  // Nothing else of the job folder is left.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(d.path("tmp")))
    if (!e.path().string().starts_with(kept)) left.push_back(e.path().string());
  EXPECT_EQ(left, (std::vector<std::string>{job})) << "left beside the kept folder";
  EXPECT_TRUE(fs::is_empty(d.path("out")));
  if (fs::exists(pidFile)) {
    const pid_t mapper = std::stoi(test_support::readFile(pidFile));
    EXPECT_TRUE(gone(mapper)) << "the mapper " << mapper << " outlived the run";
    if (!gone(mapper)) kill(mapper, SIGKILL);
  }
}

// A folder kept on purpose (--keep_tmp_output), or the job folder that
// holds it, replaced by a link to someone else's folder while the run
// goes (its mapper does it): the run that then fails or is stopped removes
// what it made without following the link, and the files of the folder
// the link points at stay, every one.
TEST(Interrupt, ACleanUpNeverFollowsALinkThatReplacedARunsFolder) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const SomaticGenome& g = genome();
  struct Case {
    const char* what;
    const char* folder;  // the one the mapper replaces, as a shell glob under the temp folder
    bool stopped;        // stopped while the mapper sleeps; else the mapper fails
  };
  const std::vector<Case> cases = {
      {"the job folder, failed", "job*_*", false},
      {"the job folder, stopped", "job*_*", true},
      {"the kept folder, failed", "job*_*/.calls.vcf.gz.tmp_*", false},
      {"the kept folder, stopped", "job*_*/.calls.vcf.gz.tmp_*", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    fs::create_directories(d.path("out"));
    fs::create_directories(d.path("tmp"));
    fs::create_directories(d.path("theirs/sub"));
    d.write("theirs/data.txt", "theirs\n");
    d.write("theirs/sub/more.txt", "theirs\n");
    const auto theirs = snapshot(d.path("theirs"));
    const std::string pidFile = d.path("mapper.pid");
    auto shq = [](const std::string& text) { return "'" + text + "'"; };
    // Inside the mapper's single-quoted script: names in double quotes.
    auto dq = [](const std::string& text) { return "\"" + text + "\""; };
    const std::string replace = "F=$(echo " + d.path("tmp") + "/" + c.folder + ") && mv \"$F\" " +
                                dq(d.path("moved")) + " && ln -s " + dq(d.path("theirs")) + " \"$F\"";
    const std::string then = c.stopped ? " && echo $$ >" + dq(pidFile + ".new") + " && mv " + dq(pidFile + ".new") +
                                             " " + dq(pidFile) + " && exec sleep 600"
                                       : "; exit 1";
    const std::vector<std::string> args = {
        "-t", "2", "-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "--interval", "c2", "--temp_dir",
        d.path("tmp"), "--algo", "Mutaris", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
        "--keep_tmp_output", "--sv_map_cmd", "sh -c " + shq(replace + then) + " mapper #",
        d.path("out/calls.vcf.gz")};
    const int errFd = open(d.path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = startDriver(args, d.path("tmp"), errFd);
    close(errFd);
    ASSERT_GT(pid, 0);
    int status = 0;
    if (c.stopped) {
      const bool reached = waitUntil(pid, [&] { return fs::exists(pidFile); }, &status);
      if (reached) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
      }
      ASSERT_TRUE(reached) << test_support::readFile(d.path("stderr.txt"));
      EXPECT_TRUE(WIFSIGNALED(status)) << status;
    } else {
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    }
    const std::string err = test_support::readFile(d.path("stderr.txt"));
    ASSERT_TRUE(fs::exists(d.path("moved"))) << "the mapper did not replace the folder\n" << err;
    EXPECT_EQ(snapshot(d.path("theirs")), theirs) << err;
    EXPECT_TRUE(fs::is_empty(d.path("out")));
    if (fs::exists(pidFile)) {
      const pid_t mapper = std::stoi(test_support::readFile(pidFile));
      if (!gone(mapper)) kill(mapper, SIGKILL);
    }
  }
}

// A stop signal aimed at the commits of runs with several outputs (the
// test hook sends it once the first output is renamed into place, and the
// run goes on only once the signal has arrived): the run finishes putting
// every output in place, then dies of the signal. No output keeps its
// previous bytes and no temporary name is left: never a mix of old and new.
TEST(Interrupt, SignalAtTheFirstCommitLeavesEveryOutputNew) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const SomaticGenome& g = genome();
  TempDir inputs;
  const std::string score = inputs.path("score.gz");
  ProgramResult lc =
      runProgram(callertest::kTestDriver, {"-t", "2", "-i", g.tumorBam, "--algo", "LocusCollector", score});
  ASSERT_EQ(lc.exit_code, 0) << lc.err;
  struct Case {
    const char* name;
    std::vector<std::string> args;     // an output's name in the output folder is marked by a leading '@'
    std::vector<std::string> outputs;  // the files that must be new
    std::vector<std::string> indexes;  // present beforehand, new or gone afterwards
  };
  const std::vector<std::string> pair = {"-t", "2",         "-r", g.ref, "-i", g.tumorBam,
                                         "-i", g.normalBam, "--interval", "c2"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> tnsv = {"--algo",          "TNsv",   "--tumor_sample", "TUMOR",
                                         "--normal_sample", "NORMAL", "@ev"};
  const std::vector<Case> cases = {
      {"TNsv", with(pair, tnsv), {"ev.bam", "ev.data.vcf.gz", "ev.mat.vcf.gz"},
       {"ev.bam.bai", "ev.data.vcf.gz.tbi", "ev.mat.vcf.gz.tbi"}},
      {"TNsnv",
       with(pair, {"--algo", "TNsnv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--call_stats_out",
                   "@cs.txt", "--tumor_depth_out", "@td.wig", "--power_out", "@power.wig", "@calls.vcf.gz"}),
       {"calls.vcf.gz", "cs.txt", "td.wig", "power.wig"},
       {"calls.vcf.gz.tbi"}},
      {"Dedup",
       {"-t", "2", "-i", g.tumorBam, "--algo", "Dedup", "--score_info", score, "--metrics", "@dedup.metrics",
        "@dedup.bam"},
       {"dedup.bam", "dedup.metrics"},
       {"dedup.bam.bai"}},
      // The set is the whole run's: the outputs of every algo in it.
      {"Genotyper and TNsv", with(with(pair, {"--algo", "Genotyper", "@g.vcf.gz"}), tnsv),
       {"g.vcf.gz", "ev.bam", "ev.data.vcf.gz", "ev.mat.vcf.gz"},
       {"g.vcf.gz.tbi", "ev.bam.bai"}},
  };
  const std::pair<const char*, int> signals[] = {{"SIGTERM", SIGTERM}, {"SIGPIPE", SIGPIPE}};
  for (const Case& c : cases) {
    for (const auto& [signalName, sig] : signals) {
      SCOPED_TRACE(std::string(c.name) + " " + signalName);
      TempDir d;
      fs::create_directory(d.path("out"));
      fs::create_directory(d.path("tmp"));
      const std::string out = d.path("out/");
      for (const std::string& name : c.outputs) test_support::writeFile(out + name, "previous output\n");
      for (const std::string& name : c.indexes) test_support::writeFile(out + name, "previous index\n");
      std::vector<std::string> args;
      for (const std::string& a : c.args) args.push_back(a[0] == '@' ? out + a.substr(1) : a);
      const int errFd = open(d.path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const pid_t pid = startDriver(args, d.path("tmp"), errFd,
                                    {"KORVANTA_TEST_SIGNAL_AT_COMMIT=" + std::to_string(sig)});
      close(errFd);
      ASSERT_GT(pid, 0);
      int status = 0;
      waitpid(pid, &status, 0);
      const std::string err = test_support::readFile(d.path("stderr.txt"));
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status) << "\n" << err;
      EXPECT_EQ(WTERMSIG(status), sig);
      for (const std::string& name : c.outputs) {
        ASSERT_TRUE(fs::exists(out + name)) << name;
        EXPECT_NE(test_support::readFile(out + name), "previous output\n") << name << " kept its old bytes";
      }
      for (const std::string& name : c.indexes)
        if (fs::exists(out + name)) EXPECT_NE(test_support::readFile(out + name), "previous index\n") << name;
      EXPECT_FALSE(anyName(d.path("out"), ".korv_")) << "a temporary output was left";
      EXPECT_TRUE(fs::is_empty(d.path("tmp")));
    }
  }
}

// The driver stopped (Ctrl-C) or killed outright (SIGKILL: no thread of it
// runs any more) while its mapper runs: every process of the mapper's tree
// dies with it, those that left its process group for a session of their
// own (setsid, as daemonising tools and container runners do) included,
// instead of writing on into scratch nobody will remove.
TEST(Interrupt, MapperTreeDiesWithTheDriver) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools", "setsid");
  const SomaticGenome& g = genome();
  struct Shape {
    const char* name;
    std::string command;  // PIDFILE: where the process that sleeps writes its pid
  };
  const std::string sleeper = "sh -c 'echo $$ > PIDFILE.new && mv PIDFILE.new PIDFILE && exec sleep 600' mapper";
  const Shape shapes[] = {
      // The process that sleeps is the shell's grandchild.
      {"pipeline", sleeper + " | cat"},
      // In a session of its own, its parent waiting for it.
      {"own session", "setsid " + sleeper},
      // A daemon: in a session of its own, its parent gone ("#" keeps the
      // arguments the caller appends away from the shell's own sleep).
      {"daemon", "setsid -f " + sleeper + "; exec sleep 600 #"},
  };
  for (const Shape& shape : shapes) {
    for (const auto& [signalName, sig] : {std::pair<const char*, int>{"SIGINT", SIGINT}, {"SIGKILL", SIGKILL}}) {
      SCOPED_TRACE(std::string(shape.name) + " " + signalName);
      TempDir d;
      fs::create_directory(d.path("tmp"));
      const std::string pidFile = d.path("mapper.pid");
      std::string command = shape.command;
      for (size_t at; (at = command.find("PIDFILE")) != std::string::npos;) command.replace(at, 7, pidFile);
      const std::vector<std::string> args = {
          "-t", "2", "-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "--interval", "c2", "--algo", "Mutaris",
          "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--sv_map_cmd", command, d.path("calls.vcf.gz")};
      const pid_t pid = startDriver(args, d.path("tmp"), 2);
      ASSERT_GT(pid, 0);
      int status = 0;
      const bool reached = waitUntil(pid, [&] { return fs::exists(pidFile); }, &status);
      ASSERT_TRUE(reached) << "the run ended before its mapper started, status " << status;
      kill(pid, sig);
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
      const pid_t mapper = std::stoi(test_support::readFile(pidFile));
      // After SIGKILL the kernel tells the mapper's watcher of the death; a
      // bound far beyond any machine's speed keeps a fault from hanging the
      // test. A run ended by Ctrl-C has ended the tree before it died.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (sig == SIGKILL && !gone(mapper) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(gone(mapper)) << "the mapper " << mapper << " outlived the driver";
      if (!gone(mapper)) kill(mapper, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace somatictest
