// Outputs in folders other users may write, as a shell's ">" meets them.
// A link at the output name, or a file made there beforehand, that the
// system would not let a shell follow or write (a stranger's, in a sticky
// folder anyone may write, with fs.protected_symlinks or
// fs.protected_regular on) is refused before the run, naming the output
// and why, leaving every file as it was; the look-alikes the system lets
// through still work. And the file an output replaces is known from the
// start of the run: another user who swaps or removes it meanwhile hands
// the run's new files neither their owner nor their bits.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/onco/somatic_fixture.h"
#include "support/sysctl.h"

namespace somatictest {
namespace {

namespace fs = std::filesystem;

const std::string kDriver = KORV_DRIVER_BIN;
constexpr uid_t kPlainUser = 65534;
constexpr uid_t kStranger = 4242;
constexpr const char* kEarlier = "an earlier output\n";
constexpr const char* kTheirs = "theirs\n";

std::string shq(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// `script` with /bin/sh as `uid` (root as itself); its exit status.
int runAs(uid_t uid, const std::string& script) {
  const std::string as = uid == 0 ? "" : "/usr/bin/setpriv --reuid=" + std::to_string(uid) + " --regid=" +
                                             std::to_string(uid) + " --clear-groups ";
  const int status = std::system((as + "/bin/sh -c " + shq(script)).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every name under `dir` with its kind, owner, mode and bytes.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode))
      what += "@" + fs::read_symlink(it->path()).string();
    else if (S_ISREG(st.st_mode))
      what += test_support::readFile(it->path().string());
    // Lexically: a link the system will not follow must not be followed here.
    files[it->path().lexically_relative(dir).string()] = what;
  }
  return files;
}

// The genome's files readable by a plain user.
void shareGenome() {
  const SomaticGenome& g = genome();
  for (const std::string& f : {g.ref, g.tumorBam, g.normalBam}) {
    for (fs::path p = fs::path(f).parent_path(); p != p.root_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
}

// The two switches as a case sets them, put back as they were in the
// teardown, whatever the test did.
class OutputLinkRules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "other users, and setting the kernel's switches, take root";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is needed to act as another user";
    symlinks_ = std::make_unique<SysctlSetting>("fs/protected_symlinks");
    regular_ = std::make_unique<SysctlSetting>("fs/protected_regular");
    if (!symlinks_->set(0) || !regular_->set(0))
      GTEST_SKIP() << "fs.protected_symlinks and fs.protected_regular cannot be set here";
  }
  void TearDown() override {
    symlinks_.reset();
    regular_.reset();
  }
  std::unique_ptr<SysctlSetting> symlinks_, regular_;
};

struct Layout {
  std::string sticky;  // the folder anyone may write, owned by root unless a case says
  std::string victim;  // a folder of the run's user, outside
  uid_t runner;
};

// Each kind of name at the output (links of the run's user, of a stranger
// and of the folder's owner, absolute, relative and dangling, one leading
// through another's; a file made beforehand by a stranger or by the user;
// a folder that is not sticky) x the switches x the run as root and as a
// plain user. A shell's ">>" as the run's user meets the name first: the
// run is refused exactly where the shell is, before it writes anything,
// with a message naming the output and the switch; every file stays as it
// was (no index beside a link's target, no link to one). Where it is let
// through, the output and its index are new, where a shell would write.
TEST_F(OutputLinkRules, TheRunFollowsAndWritesOnlyWhereAShellMay) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const SomaticGenome& g = genome();
  shareGenome();
  using SetUp = std::function<void(const Layout&)>;
  auto link = [](const std::string& to, const std::string& at, uid_t owner) {
    fs::create_symlink(to, at);
    ::lchown(at.c_str(), owner, owner);
  };
  auto file = [](const std::string& path, const char* bytes, uid_t owner, mode_t mode) {
    test_support::writeFile(path, bytes);
    ::chown(path.c_str(), owner, owner);
    ::chmod(path.c_str(), mode);
  };
  struct Case {
    const char* what;
    int symlinks, regular;
    SetUp setUp;
    bool refused;          // for root and a plain user alike
    std::string written;   // where the output lands, relative to the layout's base ("" when refused)
    const char* switchName;
    std::string judged = "out.vcf";  // the name the shell opens, and the message names
  };
  const std::string victimFile = "victim/secret.vcf";
  const std::vector<Case> cases = {
      {"a stranger's link to the user's file", 1, 0,
       [&](const Layout& l) {
         file(l.victim + "/secret.vcf", kEarlier, l.runner, 0600);
         link(l.victim + "/secret.vcf", l.sticky + "/out.vcf", kStranger);
       },
       true, "", "fs.protected_symlinks"},
      {"a stranger's relative link to the user's file", 1, 0,
       [&](const Layout& l) {
         file(l.victim + "/secret.vcf", kEarlier, l.runner, 0600);
         link("../victim/secret.vcf", l.sticky + "/out.vcf", kStranger);
       },
       true, "", "fs.protected_symlinks"},
      {"a stranger's dangling link", 1, 0,
       [&](const Layout& l) { link(l.victim + "/secret.vcf", l.sticky + "/out.vcf", kStranger); }, true, "",
       "fs.protected_symlinks"},
      {"the user's link leading through a stranger's", 1, 0,
       [&](const Layout& l) {
         file(l.victim + "/secret.vcf", kEarlier, l.runner, 0600);
         link(l.victim + "/secret.vcf", l.sticky + "/mid.vcf", kStranger);
         link("mid.vcf", l.sticky + "/out.vcf", l.runner);
       },
       true, "", "fs.protected_symlinks"},
      {"a stranger's file made beforehand, open to all", 0, 1,
       [&](const Layout& l) { file(l.sticky + "/out.vcf", kTheirs, kStranger, 0666); }, true, "",
       "fs.protected_regular"},
      {"a stranger's index made beforehand, open to all", 0, 1,
       [&](const Layout& l) { file(l.sticky + "/out.vcf.idx", kTheirs, kStranger, 0666); }, true, "",
       "fs.protected_regular", "out.vcf.idx"},
      // Look-alikes the system lets through.
      {"a stranger's link, the switch off", 0, 0,
       [&](const Layout& l) {
         file(l.victim + "/secret.vcf", kEarlier, l.runner, 0600);
         link(l.victim + "/secret.vcf", l.sticky + "/out.vcf", kStranger);
       },
       false, victimFile, ""},
      {"the user's own link", 1, 1,
       [&](const Layout& l) {
         file(l.victim + "/secret.vcf", kEarlier, l.runner, 0600);
         link("../victim/secret.vcf", l.sticky + "/out.vcf", l.runner);
       },
       false, victimFile, ""},
      {"a link of the sticky folder's owner", 1, 1,
       [&](const Layout& l) {
         ::chown(l.sticky.c_str(), kStranger, kStranger);
         file(l.victim + "/secret.vcf", kEarlier, l.runner, 0600);
         link(l.victim + "/secret.vcf", l.sticky + "/out.vcf", kStranger);
       },
       false, victimFile, ""},
      {"a stranger's link in a folder anyone may write, not sticky", 1, 1,
       [&](const Layout& l) {
         ::chmod(l.sticky.c_str(), 0777);
         file(l.victim + "/secret.vcf", kEarlier, l.runner, 0600);
         link(l.victim + "/secret.vcf", l.sticky + "/out.vcf", kStranger);
       },
       false, victimFile, ""},
      {"the user's own file made beforehand", 1, 1,
       [&](const Layout& l) { file(l.sticky + "/out.vcf", kEarlier, l.runner, 0640); }, false, "sticky/out.vcf", ""},
  };
  int n = 0;
  for (uid_t runner : {uid_t(0), kPlainUser}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(runner ? "a plain user, " : "root, ") + c.what);
      ASSERT_TRUE(symlinks_->set(c.symlinks) && regular_->set(c.regular));
      TempDir d;
      fs::permissions(d.path(), fs::perms::all);
      const std::string base = d.path("case" + std::to_string(++n));
      const Layout l{base + "/sticky", base + "/victim", runner};
      fs::create_directories(l.sticky);
      fs::create_directories(l.victim);
      ::chmod(base.c_str(), 0755);
      ::chmod(l.sticky.c_str(), 01777);
      ::chown(l.victim.c_str(), runner, runner);
      c.setUp(l);
      const std::string out = l.sticky + "/out.vcf", judged = l.sticky + "/" + c.judged;
      // The shell first: ">>" opens as ">" does, and changes nothing.
      const bool shellRefused = runAs(runner, "exec 2>/dev/null; : >> " + shq(judged)) != 0;
      EXPECT_EQ(shellRefused, c.refused) << "the shell here does not judge the case as expected";
      const auto before = tree(base);
      const std::string err = d.path("stderr.txt");
      const int status = runAs(runner, "exec " + shq(kDriver) + " -t 2 -r " + shq(g.ref) + " -i " +
                                           shq(g.tumorBam) + " --algo Genotyper " + shq(out) + " 2>" + shq(err));
      const std::string message = test_support::readFile(err);
      if (c.refused) {
        EXPECT_NE(status, 0) << message;
        EXPECT_NE(message.find("cannot open file " + judged), std::string::npos) << message;
        EXPECT_NE(message.find(c.switchName), std::string::npos) << message;
        EXPECT_EQ(tree(base), before);
        continue;
      }
      EXPECT_EQ(status, 0) << message;
      const std::string written = base + "/" + c.written;
      struct stat st {};
      ASSERT_EQ(::lstat(written.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, runner);
      EXPECT_EQ(st.st_mode & 0777, c.written == victimFile ? 0600u : 0640u);
      EXPECT_NE(test_support::readFile(written).find("#CHROM"), std::string::npos);
      EXPECT_TRUE(fs::exists(written + ".idx"));
      for (const auto& [name, what] : tree(base)) EXPECT_EQ(name.find(".korv_"), std::string::npos) << name;
    }
  }
}

// The folder that holds `name` among the run's private folders in `dir`;
// "" for none.
std::string folderHolding(const std::string& dir, const std::string& name) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(".korv_", 0) == 0 && fs::exists(fs::symlink_status(e.path() / name)))
      return e.path().string();
  }
  return "";
}

// The user's outputs (0600, a text report, a VCF and its index) in a
// folder others may write; while the run holds at a FIFO with the VCF
// written, another user swaps each for a 0666 file of their own, or only
// removes it. The run, as root and as a plain user, ends well, and each
// new file is the user's, 0600 as the file it replaced was at the start.
TEST(OutputReplaced, ASwapOrRemovalMidRunGivesTheStrangerNothing) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  if (::geteuid() != 0) GTEST_SKIP() << "another user to swap the outputs takes root";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is needed to act as another user";
  const SomaticGenome& g = genome();
  shareGenome();
  const std::vector<std::string> outputs = {"out.txt", "g.vcf.gz", "g.vcf.gz.tbi"};
  for (uid_t runner : {uid_t(0), kPlainUser}) {
    for (bool swap : {true, false}) {
      SCOPED_TRACE(std::string(runner ? "a plain user, " : "root, ") + (swap ? "swapped" : "removed"));
      TempDir d;
      fs::permissions(d.path(), fs::perms::all);
      const std::string o = d.path("out");
      fs::create_directory(o);
      fs::permissions(o, fs::perms::all);  // 0777, not sticky
      for (const std::string& f : outputs) {
        test_support::writeFile(o + "/" + f, kEarlier);
        ::chown((o + "/" + f).c_str(), runner, runner);
        ::chmod((o + "/" + f).c_str(), 0600);
      }
      ASSERT_EQ(::mkfifo((o + "/m.txt").c_str(), 0600), 0);
      ::chown((o + "/m.txt").c_str(), runner, runner);
      const int errFd = ::open(d.path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      std::vector<std::string> words;
      if (runner != 0)
        words = {"/usr/bin/setpriv", "--reuid=" + std::to_string(runner), "--regid=" + std::to_string(runner),
                 "--clear-groups"};
      for (const std::string& w : {kDriver, std::string("-t"), std::string("2"), std::string("-r"), g.ref,
                                   std::string("-i"), g.tumorBam, std::string("--algo"), std::string("Genotyper"),
                                   o + "/g.vcf.gz", std::string("--algo"), std::string("AlignmentStat"),
                                   o + "/out.txt", std::string("--algo"), std::string("AlignmentStat"), o + "/m.txt"})
        words.push_back(w);
      const pid_t pid = test_support::spawnWithStopSignals(words, {"TMPDIR=" + o, "PATH=/usr/bin:/bin"},
                                                           d.path("stdout.txt"), errFd);
      ::close(errFd);
      ASSERT_GT(pid, 0);
      // The report to the FIFO waits for a reader: the run holds there,
      // its VCF and index written.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      int status = 0;
      while (folderHolding(o, "g.vcf.gz.tbi").empty()) {
        ASSERT_NE(waitpid(pid, &status, WNOHANG), pid) << test_support::readFile(d.path("stderr.txt"));
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the Genotyper never finished";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::string script;
      for (const std::string& f : outputs) {
        const std::string name = shq(o + "/" + f);
        script += "rm -f " + name + " && " +
                  (swap ? "echo theirs > " + name + " && chmod 666 " + name + " && " : std::string());
      }
      ASSERT_EQ(runAs(kStranger, script + "true"), 0) << script;
      test_support::drainFifo(o + "/m.txt");
      const bool ended = test_support::waitEnd(pid, std::chrono::minutes(5), &status);
      const std::string err = test_support::readFile(d.path("stderr.txt"));
      ASSERT_TRUE(ended) << err;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
      for (const std::string& f : outputs) {
        SCOPED_TRACE(f);
        struct stat st {};
        ASSERT_EQ(::lstat((o + "/" + f).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, runner);
        EXPECT_EQ(st.st_gid, runner);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const std::string bytes = test_support::readFile(o + "/" + f);
        EXPECT_NE(bytes, kTheirs);
        EXPECT_NE(bytes, kEarlier);
      }
    }
  }
}

}  // namespace
}  // namespace somatictest
