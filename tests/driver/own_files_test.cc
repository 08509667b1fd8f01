// The run's own files stay its own until the end. Every temporary file lies
// in a folder of the run's (0700, held open), beside the output it becomes:
// another user who may write the output folder can neither read nor swap a
// name in it, and what they do to the folder's own name (a rename, a link
// or a folder of theirs put there) leads the run nowhere: no file outside
// is written, chowned or chmodded, no folder of theirs is emptied, and the
// set goes into place whole or not at all. A lock another process holds
// on an output folder delays no stop.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "driver/onco/somatic_fixture.h"

namespace somatictest {
namespace {

namespace fs = std::filesystem;

const std::string kDriver = KORV_DRIVER_BIN;
constexpr uid_t kPlainUser = 65534;
constexpr uid_t kStranger = 4242;  // another user who may write the output folder
constexpr const char* kEarlier = "an earlier output\n";
constexpr const char* kSecret = "not the run's to change\n";

std::string shq(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs `script` with /bin/sh as the stranger; its exit status.
int asStranger(const std::string& script) {
  const std::string command = "/usr/bin/setpriv --reuid=" + std::to_string(kStranger) + " --regid=" +
                              std::to_string(kStranger) + " --clear-groups /bin/sh -c " + shq(script) +
                              " 2>/dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The driver as `uid` (root, or a plain user through setpriv) with the stop
// signals at their defaults; standard output to `out`, standard error to
// `errFd`; TMPDIR set to `tmp`.
pid_t startDriver(uid_t uid, const std::vector<std::string>& args, const std::string& tmp, const std::string& out,
                  int errFd, const std::vector<std::string>& moreEnv = {}, const std::vector<std::string>& wrap = {}) {
  std::vector<std::string> env = {"TMPDIR=" + tmp, "PATH=/usr/bin:/bin"};
  env.insert(env.end(), moreEnv.begin(), moreEnv.end());
  std::vector<std::string> words = wrap;
  if (uid != 0)
    words.insert(words.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                               "--regid=" + std::to_string(uid), "--clear-groups"});
  words.push_back(kDriver);
  words.insert(words.end(), args.begin(), args.end());
  return test_support::spawnWithStopSignals(words, env, out, errFd);
}

// The run's private folder in `dir` that holds `name`; "" for none.
std::string folderHolding(const std::string& dir, const std::string& name) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string base = e.path().filename().string();
    if (base.rfind(".korv_", 0) == 0 && fs::is_directory(fs::symlink_status(e.path())) &&
        fs::exists(fs::symlink_status(e.path() / name)))
      return e.path().string();
  }
  return "";
}

struct Kept {
  std::string bytes;
  uid_t uid;
  mode_t mode;
  bool operator==(const Kept&) const = default;
};
Kept keptOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return {test_support::readFile(path), st.st_uid, st.st_mode & 07777};
}

// Every name under `dir` with its bytes ("/" for a folder, "@target" for a link).
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = fs::relative(it->path(), dir).string();
    const auto st = fs::symlink_status(it->path());
    files[name] = fs::is_symlink(st)     ? "@" + fs::read_symlink(it->path()).string()
                  : fs::is_directory(st) ? "/"
                                         : test_support::readFile(it->path().string());
  }
  return files;
}

void chownTree(const std::string& path, uid_t uid) {
  ::lchown(path.c_str(), uid, uid);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    ::lchown(it->path().c_str(), uid, uid);
}

// The genome's files readable by a plain user.
void shareGenome() {
  const SomaticGenome& g = genome();
  for (const std::string& f : {g.ref, g.tumorBam, g.normalBam}) {
    for (fs::path p = fs::path(f).parent_path(); p != p.root_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
}

// Each kind of name the run makes while it runs (in the private folder
// named for the output it belongs to) x each swap another user who may
// write the output folder tries x the run finishing, failing or stopped x
// the run as root and as a plain user. The swap first tries the name
// itself (and to read it), which the private folder refuses, then swaps
// the private folder's own name: moved away, with a link to a folder
// outside (where a file of the run's user lies at the kind's name), a
// folder of the stranger's, or a folder of pre-made index names linking
// to a file outside (and the final index name made such a link). Files
// outside keep their bytes, owner and mode; the stranger's folders stay
// whole; the moved folder of the run's is gone; the outputs are all new
// when the run finished, all as they were when it failed or was stopped.
TEST(OwnFiles, NoSwapOfARunMadeNameLeadsTheRunAstray) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  if (::geteuid() != 0) GTEST_SKIP() << "another user to swap the run's names takes root";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is needed to act as another user";
  const SomaticGenome& g = genome();
  shareGenome();
  struct Kind {
    const char* what;
    std::string output;  // whose private folder holds it
    std::string name;    // its name there
  };
  const std::vector<Kind> kinds = {
      {"temporary output", "g.vcf.gz", "g.vcf.gz"},
      {"its index", "g.vcf.gz", "g.vcf.gz.tbi"},
      {"a part file", "g.vcf.gz", ".g.vcf.gz.parts_AAAAAA"},
      {"a scratch file (a descriptor output's)", "-", "-"},
      {"a sorter chunk", "s.score.gz", ".s.score.gz.tmp_AAAAAA"},
  };
  enum class Swap { linkOutside, theirFolder, premadeIndex };
  const std::vector<std::pair<const char*, Swap>> swaps = {{"a link to a folder outside", Swap::linkOutside},
                                                           {"a folder of theirs", Swap::theirFolder},
                                                           {"pre-made index names", Swap::premadeIndex}};
  enum class End { finish, fail, stop };
  const std::vector<std::pair<const char*, End>> ends = {
      {"finishing", End::finish}, {"failing", End::fail}, {"stopped", End::stop}};
  int cases = 0;
  for (uid_t runner : {uid_t(0), kPlainUser}) {
    for (const Kind& kind : kinds) {
      for (const auto& [swapName, swap] : swaps) {
        for (const auto& [endName, end] : ends) {
          SCOPED_TRACE(std::string(runner ? "a plain user" : "root") + ", " + kind.what + ", " + swapName + ", " +
                       endName);
          ++cases;
          TempDir d;
          fs::permissions(d.path(), fs::perms::all);
          const std::string o = d.path("out"), outside = d.path("outside");
          fs::create_directory(o);
          fs::permissions(o, fs::perms::all);  // 0777: the stranger may write here
          fs::create_directory(outside);
          const std::string secret = outside + "/secret";
          for (const std::string& f : {secret, outside + "/" + kind.name}) {
            test_support::writeFile(f, kSecret);
            ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
          }
          for (const std::string& f : {o + "/g.vcf.gz", o + "/g.vcf.gz.tbi", o + "/s.score.gz"})
            test_support::writeFile(f, kEarlier);
          ASSERT_EQ(::mkfifo((o + "/m.txt").c_str(), 0600), 0);
          chownTree(o, runner);
          ::chown(o.c_str(), 0, 0);
          chownTree(outside, runner);
          const Kept secretBefore = keptOf(secret), namedBefore = keptOf(outside + "/" + kind.name);
          // AlignmentStat's report to the FIFO waits for a reader: the run
          // holds there with the Genotyper's output and index complete.
          const int errFd = ::open(d.path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          const pid_t pid =
              startDriver(runner,
                          {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "--algo", "Genotyper", o + "/g.vcf.gz", "--algo",
                           "LocusCollector", o + "/s.score.gz", "--algo", "AlignmentStat", "-", "--algo",
                           "AlignmentStat", o + "/m.txt"},
                          o, d.path("stdout.txt"), errFd);
          ::close(errFd);
          ASSERT_GT(pid, 0);
          const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
          int status = 0;
          bool endedEarly = false;
          while (folderHolding(o, "g.vcf.gz.tbi").empty()) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
              endedEarly = true;
              break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the Genotyper never finished";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          ASSERT_FALSE(endedEarly) << "status " << status << "\n" << test_support::readFile(d.path("stderr.txt"));
          const std::string folder = folderHolding(o, kind.output);
          ASSERT_FALSE(folder.empty()) << "no private folder holds " << kind.output;
          struct stat st;
          ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
          EXPECT_EQ(st.st_uid, runner);
          EXPECT_EQ(st.st_mode & 0777, 0700u);
          const std::string name = folder + "/" + kind.name;
          // The name itself: no one else may read it, nor put a link at it.
          EXPECT_NE(asStranger("cat " + shq(name)), 0);
          EXPECT_NE(asStranger("ln -sfn " + shq(secret) + " " + shq(name)), 0);
          // The private folder's own name, which a 0777 folder lets them rename.
          std::string script = "mv " + shq(folder) + " " + shq(folder + ".moved") + " && ";
          switch (swap) {
            case Swap::linkOutside:
              script += "ln -s " + shq(outside) + " " + shq(folder);
              break;
            case Swap::theirFolder:
              script += "mkdir " + shq(folder) + " && echo theirs > " + shq(name) + " && echo theirs > " +
                        shq(folder + "/g.vcf.gz.tbi");
              break;
            case Swap::premadeIndex:
              script += "mkdir " + shq(folder) + " && ln -sfn " + shq(secret) + " " + shq(name + ".tbi") + " && ln -sfn " +
                        shq(secret) + " " + shq(folder + "/g.vcf.gz.tbi") + " && rm -f " + shq(o + "/g.vcf.gz.tbi") +
                        " && ln -s " + shq(secret) + " " + shq(o + "/g.vcf.gz.tbi");
              break;
          }
          ASSERT_EQ(asStranger(script), 0) << script;
          const auto theirs = tree(folder);
          const std::string indexBefore =
              fs::is_symlink(o + "/g.vcf.gz.tbi") ? "@" + fs::read_symlink(o + "/g.vcf.gz.tbi").string() : kEarlier;
          if (end == End::fail) {
            // A folder where an output goes: the commit is refused whole.
            fs::remove(o + "/s.score.gz");
            fs::create_directory(o + "/s.score.gz");
          }
          if (end == End::stop) {
            ::kill(pid, SIGTERM);
          } else {
            test_support::drainFifo(o + "/m.txt");
          }
          const bool ended = test_support::waitEnd(pid, std::chrono::minutes(5), &status);
          const std::string err = test_support::readFile(d.path("stderr.txt"));
          ASSERT_TRUE(ended) << err;
          switch (end) {
            case End::finish:
              EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
              EXPECT_NE(test_support::readFile(o + "/g.vcf.gz"), kEarlier);
              EXPECT_FALSE(fs::is_symlink(o + "/g.vcf.gz.tbi"));
              EXPECT_NE(test_support::readFile(o + "/g.vcf.gz.tbi"), kEarlier);
              EXPECT_NE(test_support::readFile(o + "/s.score.gz"), kEarlier);
              break;
            case End::fail:
            case End::stop:
              if (end == End::fail) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status << "\n" << err;
              } else {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << "\n" << err;
              }
              EXPECT_EQ(test_support::readFile(o + "/g.vcf.gz"), kEarlier);
              EXPECT_EQ(fs::is_symlink(o + "/g.vcf.gz.tbi")
                            ? "@" + fs::read_symlink(o + "/g.vcf.gz.tbi").string()
                            : test_support::readFile(o + "/g.vcf.gz.tbi"),
                        indexBefore);
              if (end == End::stop) EXPECT_EQ(test_support::readFile(o + "/s.score.gz"), kEarlier);
              break;
          }
          EXPECT_EQ(keptOf(secret), secretBefore);
          EXPECT_EQ(keptOf(outside + "/" + kind.name), namedBefore);
          if (swap != Swap::linkOutside) EXPECT_EQ(tree(folder), theirs);
          EXPECT_FALSE(fs::exists(fs::symlink_status(folder + ".moved"))) << "the run's moved folder was left";
        }
      }
    }
  }
  std::printf("%d cases\n", cases);
}

// The name of the folder in `dir` whose name starts with `prefix`; "" for none.
std::string folderNamed(const std::string& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0 && fs::is_directory(fs::symlink_status(e.path())))
      return e.path().string();
  return "";
}

// A mapper for the SV caller's realignment: says it runs (`ready`), waits
// for `go`, then fails when `fail` exists, else maps no read (each FASTQ
// record an unmapped SAM record). It reads and writes the run's scratch
// by the names the run hands it, as a child process.
std::string writeMapper(const std::string& dir) {
  const std::string script = dir + "/mapper.sh";
  test_support::writeFile(script, "touch " + shq(dir + "/ready") + "\n" +
                                      "while [ ! -e " + shq(dir + "/go") + " ]; do sleep 0.05; done\n" +
                                      "[ -e " + shq(dir + "/fail") + " ] && exit 1\n" +
                                      "exec awk -v OFS='\\t' 'NR % 4 == 1 { n = substr($1, 2) } NR % 4 == 2 { s = $0 } "
                                      "NR % 4 == 0 { print n, 4, \"*\", 0, 0, \"*\", \"*\", 0, 0, s, $0 }'\n");
  ::chmod(script.c_str(), 0755);
  return "sh " + shq(script);
}

enum class End { finish, fail, stop };

// One swap of a scratch folder that is no output's private folder:
// Mutaris's beside its output (no temp folder given), whose files the SV
// caller hands a mapper it runs through a shell, or the job folder in the
// temp folder. While the mapper runs, another user moves the folder away
// and puts a link to a folder outside or a folder of theirs at its name;
// the run finishes, fails (the mapper does) or is stopped. Files outside
// keep their bytes, owner and mode; the stranger's folder stays whole; the
// moved folder is gone; the output is new when the run finished, as it was
// otherwise; no message names a /proc path.
struct ScratchSwap {
  uid_t runner = 0;
  bool jobFolder = false;
  bool linkOutside = true;
  End end = End::finish;
  // The output folder and the temp folder: who owns them, their mode.
  uid_t folderOwner = 0;
  mode_t folderMode = 0777;
  // The driver in a pid namespace of its own whose /proc was not mounted
  // anew: its pid there names another process, or none, in /proc.
  bool ownPids = false;
};

void expectScratchSwapLeadsNowhere(const ScratchSwap& c) {
  const SomaticGenome& g = genome();
  TempDir d;
  fs::permissions(d.path(), fs::perms::all);
  const std::string o = d.path("out"), tmp = d.path("tmp"), outside = d.path("outside");
  for (const std::string& f : {o, tmp}) fs::create_directory(f);
  fs::create_directory(outside);
  test_support::writeFile(outside + "/secret", kSecret);
  ASSERT_EQ(::chmod((outside + "/secret").c_str(), 0600), 0);
  for (const std::string& f : {o + "/calls.vcf.gz", o + "/calls.vcf.gz.tbi"}) test_support::writeFile(f, kEarlier);
  chownTree(o, c.runner);
  chownTree(outside, c.runner);
  for (const std::string& f : {o, tmp}) {
    ASSERT_EQ(::chown(f.c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(::chmod(f.c_str(), c.folderMode), 0);  // the stranger may rename what is in it
  }
  const auto outsideBefore = tree(outside);
  const Kept secretBefore = keptOf(outside + "/secret");
  std::vector<std::string> args = {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "--interval", "c2"};
  if (c.jobFolder) args.insert(args.end(), {"--temp_dir", tmp});
  args.insert(args.end(), {"--algo", "Mutaris", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                           "--sv_map_cmd", writeMapper(d.path()), o + "/calls.vcf.gz"});
  const int errFd = ::open(d.path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = startDriver(c.runner, args, tmp, d.path("stdout.txt"), errFd, {},
                                c.ownPids ? std::vector<std::string>{"/usr/bin/unshare", "--pid", "--fork"}
                                          : std::vector<std::string>{});
  ::close(errFd);
  ASSERT_GT(pid, 0);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  int status = 0;
  bool endedEarly = false;
  while (!fs::exists(d.path("ready"))) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      endedEarly = true;
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the mapper never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(endedEarly) << "status " << status << "\n" << test_support::readFile(d.path("stderr.txt"));
  const std::string folder = c.jobFolder ? folderNamed(tmp, "job") : folderNamed(o, ".calls.vcf.gz.tmp_");
  ASSERT_FALSE(folder.empty()) << "no scratch folder";
  struct stat st;
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, c.runner);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string script = "mv " + shq(folder) + " " + shq(folder + ".moved") + " && ";
  script += c.linkOutside ? "ln -s " + shq(outside) + " " + shq(folder)
                          : "mkdir " + shq(folder) + " && echo theirs > " + shq(folder + "/theirs");
  ASSERT_EQ(asStranger(script), 0) << script;
  const auto theirs = tree(folder);
  if (c.end == End::stop) {
    ::kill(pid, SIGTERM);
  } else {
    if (c.end == End::fail) test_support::writeFile(d.path("fail"), "");
    test_support::writeFile(d.path("go"), "");
  }
  const bool ended = test_support::waitEnd(pid, std::chrono::minutes(5), &status);
  test_support::writeFile(d.path("go"), "");  // a mapper left waiting ends
  const std::string err = test_support::readFile(d.path("stderr.txt"));
  ASSERT_TRUE(ended) << err;
  switch (c.end) {
    case End::finish:
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
      EXPECT_NE(test_support::readFile(o + "/calls.vcf.gz"), kEarlier);
      EXPECT_NE(test_support::readFile(o + "/calls.vcf.gz.tbi"), kEarlier);
      break;
    case End::fail:
    case End::stop:
      if (c.end == End::fail) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status << "\n" << err;
      } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << "\n" << err;
      }
      EXPECT_EQ(test_support::readFile(o + "/calls.vcf.gz"), kEarlier);
      EXPECT_EQ(test_support::readFile(o + "/calls.vcf.gz.tbi"), kEarlier);
      break;
  }
  EXPECT_EQ(tree(outside), outsideBefore);
  EXPECT_EQ(keptOf(outside + "/secret"), secretBefore);
  if (!c.linkOutside) EXPECT_EQ(tree(folder), theirs);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder + ".moved"))) << "the run's moved folder was left";
  EXPECT_EQ(err.find("/proc/"), std::string::npos) << err;
}

// Each scratch folder x each swap x the run finishing, failing or stopped,
// as root and as a plain user, in folders that others may write.
TEST(OwnFiles, NoSwapOfAScratchFolderLeadsTheRunAstray) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  if (::geteuid() != 0) GTEST_SKIP() << "another user to swap the run's folders takes root";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is needed to act as another user";
  shareGenome();
  const std::vector<std::pair<const char*, bool>> kinds = {{"Mutaris's scratch folder beside its output", false},
                                                           {"the job folder in a shared temp folder", true}};
  const std::vector<std::pair<const char*, bool>> swaps = {{"a link to a folder outside", true},
                                                           {"a folder of theirs", false}};
  const std::vector<std::pair<const char*, End>> ends = {
      {"finishing", End::finish}, {"failing", End::fail}, {"stopped", End::stop}};
  for (uid_t runner : {uid_t(0), kPlainUser}) {
    for (const auto& [kindName, jobFolder] : kinds) {
      for (const auto& [swapName, linkOutside] : swaps) {
        for (const auto& [endName, end] : ends) {
          SCOPED_TRACE(std::string(runner ? "a plain user" : "root") + ", " + kindName + ", " + swapName + ", " +
                       endName);
          ScratchSwap c;
          c.runner = runner;
          c.jobFolder = jobFolder;
          c.linkOutside = linkOutside;
          c.end = end;
          expectScratchSwapLeadsNowhere(c);
        }
      }
    }
  }
}

// The same swap where others could not write the folder but its owner,
// another user, may rename what is in it (at 0755, and sticky at 1777: the
// sticky bit binds no owner), and where the driver runs in a pid namespace
// of its own with the /proc of the one outside: a child reaches the held
// folder by the pid /proc shows, not the one getpid() gives.
TEST(OwnFiles, NoSwapByTheFoldersOwnerOrInAPidNamespaceLeadsTheRunAstray) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  if (::geteuid() != 0) GTEST_SKIP() << "another user to swap the run's folders takes root";
  if (!fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/unshare"))
    GTEST_SKIP() << "setpriv and unshare are needed";
  shareGenome();
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool ownPids;
  };
  const std::vector<Case> cases = {{"another user's folder at 0755", kStranger, 0755, false},
                                   {"another user's folder at 1777", kStranger, 01777, false},
                                   {"a shared folder, a pid namespace of its own", 0, 0777, true}};
  for (const Case& folders : cases) {
    for (const bool jobFolder : {false, true}) {
      for (const End end : {End::finish, End::fail}) {
        SCOPED_TRACE(std::string(folders.what) + (jobFolder ? ", the job folder" : ", Mutaris's scratch folder") +
                     (end == End::finish ? ", finishing" : ", failing"));
        ScratchSwap c;
        c.jobFolder = jobFolder;
        c.end = end;
        c.folderOwner = folders.owner;
        c.folderMode = folders.mode;
        c.ownPids = folders.ownPids;
        expectScratchSwapLeadsNowhere(c);
      }
    }
  }
}

// Intermediate files kept on purpose in a scratch folder held open, or in
// one inside the held job folder, are said to lie where a user can go: the
// folder beside the output, or in the job folder, which holds them once the
// run is gone.
TEST(OwnFiles, AKeptScratchFolderIsNamedWhereItLies) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const SomaticGenome& g = genome();
  for (const bool jobFolder : {false, true}) {
    SCOPED_TRACE(jobFolder ? "in the job folder in a shared temp folder" : "beside the output in a shared folder");
    TempDir d;
    const std::string o = d.path("out"), tmp = d.path("tmp");
    for (const std::string& f : {o, tmp}) {
      fs::create_directory(f);
      fs::permissions(f, fs::perms::all);
    }
    test_support::writeFile(d.path("go"), "");
    std::vector<std::string> args = {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "--interval", "c2"};
    if (jobFolder) args.insert(args.end(), {"--temp_dir", tmp});
    args.insert(args.end(), {"--algo", "Mutaris", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                             "--keep_tmp_output", "--sv_map_cmd", writeMapper(d.path()), o + "/calls.vcf.gz"});
    const int errFd = ::open(d.path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = startDriver(0, args, d.path(), d.path("stdout.txt"), errFd);
    ::close(errFd);
    ASSERT_GT(pid, 0);
    int status = 0;
    const bool ended = test_support::waitEnd(pid, std::chrono::minutes(5), &status);
    const std::string err = test_support::readFile(d.path("stderr.txt"));
    ASSERT_TRUE(ended) << err;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
    const std::string folder = folderNamed(jobFolder ? folderNamed(tmp, "job") : o, ".calls.vcf.gz.tmp_");
    ASSERT_FALSE(folder.empty()) << err;
    EXPECT_NE(err.find("Mutaris: intermediate files kept in " + folder + "\n"), std::string::npos) << err;
    EXPECT_FALSE(tree(folder).empty());
    EXPECT_EQ(err.find("/proc/"), std::string::npos) << err;
  }
}

// A lock on the output folder held by any process that may read it (a
// stranger's `flock -s out sleep 600`) holds nothing: the run's commit
// takes no lock a stranger can take. A lock of the run's own user held by
// another process (the lock that orders one user's commits) is awaited
// only before the stop signals are held: a stop then ends the run at once.
// The bound is far beyond any machine's speed and far below the hold.
TEST(OwnFiles, ALockAnotherProcessHoldsDelaysNoStop) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  if (::geteuid() != 0) GTEST_SKIP() << "a stranger to hold the lock takes root";
  if (!fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/flock"))
    GTEST_SKIP() << "setpriv and flock are needed to hold a lock as another user";
  const SomaticGenome& g = genome();
  for (const bool stranger : {true, false}) {
    SCOPED_TRACE(stranger ? "a stranger's lock on the output folder" : "the user's own commit lock");
    TempDir d;
    fs::permissions(d.path(), fs::perms::all);
    const std::string o = d.path("out");
    fs::create_directory(o);
    fs::permissions(o, fs::perms::all);
    test_support::writeFile(o + "/g.vcf.gz", kEarlier);
    test_support::writeFile(o + "/a.txt", kEarlier);
    // The holder says it holds the lock by making `held`.
    const std::string held = d.path("held");
    const std::string lockOn = stranger ? o : "/tmp/.korv-0/commit.lock";
    if (!stranger) fs::create_directories("/tmp/.korv-0");
    const std::string hold = "flock " + std::string(stranger ? "-s " : "") + shq(lockOn) + " sh -c " +
                             shq("touch " + shq(held) + "; exec sleep 600");
    const std::string command = (stranger ? "/usr/bin/setpriv --reuid=4242 --regid=4242 --clear-groups " : "") +
                                std::string("/bin/sh -c ") + shq(hold);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    while (!fs::exists(held)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int errFd = ::open(d.path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // With the stranger's lock, the stop comes once the first output is in
    // place, inside the hold of the renames; with the user's own, while the
    // run awaits it.
    const std::vector<std::string> env =
        stranger ? std::vector<std::string>{"KORVANTA_TEST_SIGNAL_AT_COMMIT=15"} : std::vector<std::string>{};
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = startDriver(0,
                                  {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "--algo", "Genotyper", o + "/g.vcf.gz",
                                   "--algo", "AlignmentStat", o + "/a.txt"},
                                  d.path(), d.path("stdout.txt"), errFd, env);
    ::close(errFd);
    ASSERT_GT(pid, 0);
    auto stopAt = started;
    if (!stranger) {
      // Every output complete: the run is at its commit, or nearly.
      while (folderHolding(o, "g.vcf.gz.tbi").empty() || folderHolding(o, "a.txt").empty() ||
             fs::file_size(folderHolding(o, "a.txt") + "/a.txt") == 0) {
        int status = 0;
        ASSERT_NE(waitpid(pid, &status, WNOHANG), pid) << "the run ended before its commit";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      stopAt = std::chrono::steady_clock::now();
      ::kill(pid, SIGTERM);
    }
    int status = 0;
    const bool ended = test_support::waitEnd(pid, std::chrono::seconds(60), &status);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count();
    ::kill(-holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    const std::string err = test_support::readFile(d.path("stderr.txt"));
    ASSERT_TRUE(ended) << "the stop was held\n" << err;
    std::printf("%s: the run ended %.2f s after %s\n", stranger ? "a stranger's folder lock" : "the user's commit lock",
                seconds, stranger ? "it started" : "the stop");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << "\n" << err;
    // All old or all new.
    const bool newData = test_support::readFile(o + "/g.vcf.gz") != kEarlier;
    EXPECT_EQ(test_support::readFile(o + "/a.txt") != kEarlier, newData);
  }
}

std::string attributeOf(const std::string& path, const char* name) {
  char buffer[1024];
  const ssize_t n = ::getxattr(path.c_str(), name, buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// Healthy look-alikes of the swaps run as before: a relative link as the
// output, a bind-mounted output folder, a sticky folder with the user's own
// earlier outputs, a setgid group folder, a folder with a default ACL. The
// run ends 0 with its outputs new, nothing of its own left, and each new
// file as a file made there by a shell would be (group, mode, ACL).
TEST(OwnFiles, HealthyLookAlikesStillWork) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts, other users and groups take root";
  const SomaticGenome& g = genome();
  shareGenome();
  struct Case {
    const char* what;
    uid_t runner;
    // Makes the output folder `o` (under `base`); returns "bind" when `o`
    // is to be bound from base/source, "-" when the case cannot be made.
    std::function<std::string(const std::string& base, const std::string& o)> setUp;
    std::string output;  // the Genotyper's output as given, relative to o
    std::string real;    // the file it replaces, relative to o
  };
  const std::vector<Case> cases = {
      {"a relative link as the output", 0,
       [](const std::string&, const std::string& o) {
         fs::create_directories(o + "/real");
         fs::create_symlink("real/g.vcf.gz", o + "/l.vcf.gz");
         return std::string();
       },
       "l.vcf.gz", "real/g.vcf.gz"},
      {"a bind-mounted output folder", 0,
       [](const std::string& base, const std::string& o) {
         fs::create_directories(base + "/source");
         fs::create_directories(o);
         return std::string("bind");
       },
       "g.vcf.gz", "g.vcf.gz"},
      {"a sticky folder with the user's own earlier outputs", kPlainUser,
       [](const std::string&, const std::string& o) {
         fs::create_directories(o);
         ::chmod(o.c_str(), 01777);
         for (const char* f : {"/g.vcf.gz", "/g.vcf.gz.tbi", "/a.txt"}) {
           test_support::writeFile(o + f, kEarlier);
           ::chown((o + f).c_str(), kPlainUser, kPlainUser);
           ::chmod((o + f).c_str(), 0640);
         }
         return std::string();
       },
       "g.vcf.gz", "g.vcf.gz"},
      {"a setgid group folder", 0,
       [](const std::string&, const std::string& o) {
         fs::create_directories(o);
         ::chown(o.c_str(), 0, 2000);
         ::chmod(o.c_str(), 02775);
         return std::string();
       },
       "g.vcf.gz", "g.vcf.gz"},
      {"a folder with a default ACL", 0,
       [](const std::string&, const std::string& o) {
         fs::create_directories(o);
         std::string acl;
         auto u16 = [&](unsigned x) { acl += static_cast<char>(x & 0xff), acl += static_cast<char>(x >> 8 & 0xff); };
         auto u32 = [&](uint32_t x) { u16(x & 0xffff), u16(x >> 16); };
         u32(2);
         for (const auto& [tag, perm, id] : {std::tuple<unsigned, unsigned, uint32_t>{0x01, 6, 0xffffffff},
                                             {0x02, 6, 4242}, {0x04, 4, 0xffffffff}, {0x10, 6, 0xffffffff},
                                             {0x20, 0, 0xffffffff}})
           u16(tag), u16(perm), u32(id);
         if (::setxattr(o.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) return std::string("-");
         return std::string();
       },
       "g.vcf.gz", "g.vcf.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    fs::permissions(d.path(), fs::perms::all);
    const std::string o = d.path("out");
    const std::string prefix = c.setUp(d.path(), o);
    if (prefix == "-") {
      std::printf("skipped %s: no ACLs here\n", c.what);
      continue;
    }
    // What a shell's ">" makes there, as the run's user.
    const std::string user =
        c.runner ? "setpriv --reuid=" + std::to_string(c.runner) + " --regid=" + std::to_string(c.runner) + " --clear-groups "
                 : "";
    const std::string inner = "umask 022; : > " + shq(o + "/shell.txt") + " && exec " + shq(kDriver) + " -t 2 -r " +
                              shq(g.ref) + " -i " + shq(g.tumorBam) + " --algo Genotyper " + shq(o + "/" + c.output) +
                              " --algo AlignmentStat " + shq(o + "/a.txt") + " 2>" + shq(d.path("stderr.txt"));
    std::string command = user + "sh -c " + shq(inner);
    if (prefix == "bind")
      command = "unshare --mount sh -c " + shq("mount --make-rprivate / && mount --bind " + shq(d.path("source")) +
                                               " " + shq(o) + " && " + command);
    const int status = std::system(command.c_str());
    const std::string err = test_support::readFile(d.path("stderr.txt"));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
    // Where a bind mount was, its source holds what the run wrote.
    const std::string seen = prefix == "bind" ? d.path("source") : o;
    EXPECT_NE(test_support::readFile(seen + "/" + c.real), kEarlier);
    EXPECT_NE(test_support::readFile(seen + "/" + c.real + ".tbi"), "");
    for (const auto& [name, bytes] : tree(seen)) EXPECT_EQ(name.find(".korv_"), std::string::npos) << name;
    if (c.output != c.real) {
      EXPECT_TRUE(fs::is_symlink(seen + "/" + c.output));
      EXPECT_TRUE(fs::read_symlink(seen + "/" + c.output + ".tbi").is_relative());
    }
    struct stat made {}, shell {};
    ASSERT_EQ(::stat((seen + "/a.txt").c_str(), &made), 0);
    ASSERT_EQ(::stat((seen + "/shell.txt").c_str(), &shell), 0);
    if (std::string(c.what).find("earlier") != std::string::npos) {
      EXPECT_EQ(made.st_uid, kPlainUser);
      EXPECT_EQ(made.st_mode & 07777, 0640u);  // the earlier file's
    } else {
      EXPECT_EQ(made.st_uid, shell.st_uid);
      EXPECT_EQ(made.st_gid, shell.st_gid);
      EXPECT_EQ(made.st_mode & 07777, shell.st_mode & 07777);
      EXPECT_EQ(attributeOf(seen + "/a.txt", "system.posix_acl_access"),
                attributeOf(seen + "/shell.txt", "system.posix_acl_access"));
    }
  }
}

// Where no /proc is mounted (a mount namespace with it unmounted), the run
// cannot hold its folders: an output folder or temp folder that another
// user owns or may write is refused before the run, naming the folder and
// why, with nothing made in it (a stranger there could have swapped the
// private folder for one of theirs holding a link to a file of root's); the
// user's own folders need no hold and are written by name.
TEST(OwnFiles, WithoutProcOnlyTheUsersOwnFoldersAreWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace and another user's folders take root";
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "unshare is needed";
  const SomaticGenome& g = genome();
  struct Case {
    const char* what;
    uid_t outOwner;
    mode_t outMode;
    bool tempDir;
    uid_t tempOwner;
    const char* why;  // after the folder's name; "" when the run goes on
  };
  const std::string noProc =
      " and /proc is not mounted: the run cannot keep its files out of their reach; mount /proc or write into a "
      "folder of your own";
  const std::vector<Case> cases = {
      {"the user's own output folder", 0, 0755, false, 0, ""},
      {"an output folder others may write", 0, 0777, false, 0, " is writable by other users"},
      {"another user's output folder", kStranger, 0755, false, 0, " is owned by user 4242"},
      {"the user's own temp folder", 0, 0755, true, 0, ""},
      {"another user's temp folder", 0, 0755, true, kStranger, " is owned by user 4242"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string o = d.path("out"), tmp = d.path("tmp");
    for (const std::string& f : {o, tmp}) fs::create_directory(f);
    ASSERT_EQ(::chown(o.c_str(), c.outOwner, c.outOwner), 0);
    ASSERT_EQ(::chmod(o.c_str(), c.outMode), 0);
    ASSERT_EQ(::chown(tmp.c_str(), c.tempOwner, c.tempOwner), 0);
    std::string run = shq(kDriver) + " -r " + shq(g.ref) + " -i " + shq(g.tumorBam) +
                      (c.tempDir ? " --temp_dir " + shq(tmp) : std::string()) + " --algo AlignmentStat " +
                      shq(o + "/a.txt") + " 2>" + shq(d.path("stderr.txt"));
    const std::string command =
        "unshare --mount sh -c " + shq("mount --make-rprivate / && umount -l /proc && exec " + run);
    const int status = std::system(command.c_str());
    const std::string err = test_support::readFile(d.path("stderr.txt"));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (*c.why == '\0') {
      EXPECT_EQ(WEXITSTATUS(status), 0) << err;
      EXPECT_FALSE(test_support::readFile(o + "/a.txt").empty());
    } else {
      // Refused before the run's work: a setup fault's status, no output.
      EXPECT_EQ(WEXITSTATUS(status), 1) << err;
      const std::string folder = c.tempDir ? tmp : o;
      EXPECT_NE(err.find(folder + c.why + noProc), std::string::npos) << err;
      EXPECT_FALSE(fs::exists(o + "/a.txt"));
    }
    EXPECT_EQ(tree(o).size(), *c.why == '\0' ? 1u : 0u) << err;
    EXPECT_TRUE(tree(tmp).empty()) << err;
  }
}

// A mount that shows every new file under another owner (a forced user, as
// NFS root squash, sshfs or CIFS uid= do): outputs, the job folder and
// Mutaris's scratch there are written as on any folder, and nothing of the
// run's is left.
TEST(OwnFiles, AMountShowingAnotherOwnerIsWrittenAsAnyFolder) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  if (::geteuid() != 0) GTEST_SKIP() << "FUSE mounts take root";
  if (!fs::exists("/usr/bin/bindfs") || !fs::exists("/dev/fuse")) GTEST_SKIP() << "bindfs and /dev/fuse are needed";
  const SomaticGenome& g = genome();
  for (const std::string options : {"--force-user=nobody"}) {
    for (const bool tempDir : {false, true}) {
      SCOPED_TRACE(options + (tempDir ? ", with a temp folder there" : ""));
      TempDir d;
      const std::string source = d.path("source"), mount = d.path("mnt");
      fs::create_directory(source);
      fs::create_directory(mount);
      fs::create_directory(source + "/tmp");
      ::chmod((source + "/tmp").c_str(), 0777);
      if (std::system(("bindfs " + options + " " + shq(source) + " " + shq(mount) + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "bindfs cannot mount here";
      std::vector<std::string> args = {"-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "--interval", "c2"};
      if (tempDir) args.insert(args.end(), {"--temp_dir", mount + "/tmp"});
      args.insert(args.end(), {"--algo", "Genotyper", mount + "/g.vcf.gz", "--algo", "AlignmentStat", mount + "/a.txt",
                               "--algo", "Mutaris", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                               "--sv_map_cmd", writeMapper(d.path()), mount + "/calls.vcf.gz"});
      test_support::writeFile(d.path("go"), "");
      const ProgramResult r = runProgram(kDriver, args);
      std::system(("fusermount -u " + shq(mount) + " 2>/dev/null || umount -l " + shq(mount)).c_str());
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err.find("File exists"), std::string::npos) << r.err;
      const auto files = tree(source);
      for (const char* name : {"g.vcf.gz", "g.vcf.gz.tbi", "a.txt", "calls.vcf.gz", "calls.vcf.gz.tbi"})
        EXPECT_FALSE(test_support::readFile(source + "/" + name).empty()) << name;
      for (const auto& [name, bytes] : files) {
        EXPECT_EQ(name.find(".korv_"), std::string::npos) << name;
        EXPECT_EQ(name.find("tmp/"), std::string::npos) << name;
        EXPECT_EQ(name.find(".tmp_"), std::string::npos) << name;
      }
    }
  }
}

}  // namespace
}  // namespace somatictest
