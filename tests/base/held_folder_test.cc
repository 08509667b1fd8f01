#include "base/held_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kStranger = 4242;

std::set<std::string> tree(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(fs::relative(e.path(), dir).string());
  return names;
}

OwnName korvName() {
  OwnName name;
  name.prefix = ".korv_";
  return name;
}

// True when a /proc shows this process (held folders can be reached
// through their descriptors).
bool procShowsThisProcess() {
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool shows = !procPathOf(fd).empty();
  ::close(fd);
  return shows;
}

// Runs `body` in a child process and returns its exit status (-1 when it
// died of a signal): for what must run in namespaces of its own. The body
// returns "" when all held, else what failed.
int inChild(const std::function<std::string()>& body, std::string& said, const std::string& report) {
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string failed = body();
    test_support::writeFile(report, failed);
    _exit(failed.empty() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  said = test_support::readFile(report);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether what the run makes in a folder must be held: a folder anyone
// but the run's user or root owns or may write without its sticky bit, or
// one lying in such a folder; the user's own folder needs nothing, nor a
// sticky one.
TEST(HeldFolder, WhetherItMustBeHeldFollowsOwnersAndWriteBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another user take root to make";
  struct Case {
    const char* what;
    mode_t parentMode;
    uid_t parentOwner;
    mode_t mode;
    uid_t owner;
    const char* why;  // "" when it need not be held
  };
  const std::vector<Case> cases = {
      {"the user's own folder", 0755, 0, 0755, 0, ""},
      {"a sticky folder others may write", 0755, 0, 01777, 0, ""},
      {"a folder others may write", 0755, 0, 0777, 0, " is writable by other users"},
      {"a folder its group may write", 0755, 0, 02775, 0, " is writable by other users"},
      {"another user's folder", 0755, 0, 0755, kStranger, " is owned by "},
      {"another user's sticky folder", 0755, 0, 01777, kStranger, " is owned by "},
      {"in another user's folder", 0755, kStranger, 0755, 0, " lies in a folder owned by "},
      {"in a folder others may write", 0777, 0, 0755, 0, " lies in a folder writable by other users"},
      {"in a sticky folder others may write", 01777, 0, 0755, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string p = d.path("p"), o = p + "/O";
    fs::create_directory(p);
    fs::create_directory(o);
    ASSERT_EQ(::chown(o.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(o.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(p.c_str(), c.parentOwner, c.parentOwner), 0);
    ASSERT_EQ(::chmod(p.c_str(), c.parentMode), 0);
    const HoldNeed need = holdNeedOf(o);
    EXPECT_EQ(need.must, *c.why != '\0');
    if (need.must) {
      EXPECT_EQ(need.why.rfind(o + c.why, 0), 0u) << need.why;
    }
    // With this process's /proc to be had, every one of them can be held.
    if (procShowsThisProcess()) {
      EXPECT_EQ(holdRefusalFor(o), "");
    }
  }
}

// A held folder is private (0700 also under a folder whose default ACL
// grants others, setgid kept), and what is in it is reached through its
// descriptor: renamed away with a link or another folder put at its name,
// writes still land in it, a child process reads them by the same name,
// and its removal (whole, or once empty) removes it where it lies now,
// leaving whatever stands at its old name whole.
TEST(HeldFolder, AHeldFolderIsTheRunsWhateverIsDoneToItsName) {
  TempDir d;
  fs::create_directories(d.path("theirs/sub"));
  d.write("theirs/data.txt", "theirs\n");
  const std::set<std::string> kTheirs = {"data.txt", "sub"};
  const std::string theirs = d.path("theirs");
  // A default ACL granting a named user, the group and everyone all.
  std::string acl;
  auto u16 = [&](unsigned x) { acl += static_cast<char>(x & 0xff), acl += static_cast<char>(x >> 8 & 0xff); };
  auto u32 = [&](uint32_t x) { u16(x & 0xffff), u16(x >> 16); };
  u32(2);
  for (const auto& [tag, id] : {std::pair<unsigned, uint32_t>{0x01, 0xffffffff}, {0x02, kStranger}, {0x04, 0xffffffff},
                                {0x10, 0xffffffff}, {0x20, 0xffffffff}})
    u16(tag), u16(7), u32(id);
  const bool hasAcl = ::setxattr(d.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) == 0;
  ::chmod(d.path().c_str(), 02777);
  for (const bool linkAtName : {true, false}) {
    SCOPED_TRACE(linkAtName ? "a link at its name" : "another folder at its name");
    HeldFolder held;
    std::string why;
    ASSERT_TRUE(makeHeldFolder(d.path(), korvName(), HeldReach::throughWhenCan, held, why)) << why;
    if (procPathOf(held.fd).empty()) GTEST_SKIP() << "no /proc shows this process";
    EXPECT_EQ(held.through, procPathOf(held.fd));
    struct stat st;
    ASSERT_EQ(::stat(held.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02700u) << (hasAcl ? "with a default ACL" : "no ACLs here");
    test_support::writeFile(heldPathOf(held, "out.txt"), "ours\n");
    // No one else may open what is in it, the user the ACL names included.
    if (::geteuid() == 0) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (::setresgid(kStranger, kStranger, kStranger) != 0 || ::setresuid(kStranger, kStranger, kStranger) != 0)
          _exit(90);
        _exit(::open((held.path + "/out.txt").c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string moved = held.path + ".moved";
    fs::rename(held.path, moved);
    if (linkAtName) {
      fs::create_symlink(theirs, held.path);
    } else {
      fs::create_directory(held.path);
      test_support::writeFile(held.path + "/out.txt", "theirs\n");
    }
    test_support::writeFile(heldPathOf(held, "late.txt"), "ours\n");
    EXPECT_EQ(test_support::readFile(moved + "/late.txt"), "ours\n");
    EXPECT_EQ(whereHeldFolderLies(held), moved);
    std::string asMade = heldPathOf(held, "late.txt");
    EXPECT_TRUE(asMadeThroughHeld(held, asMade));
    EXPECT_EQ(asMade, held.path + "/late.txt");
    // A child reaches it by the same name.
    const std::string seen = d.path("seen.txt");
    const std::string command = "cat '" + heldPathOf(held, "late.txt") + "' > '" + seen + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(test_support::readFile(seen), "ours\n");
    fs::remove(seen);
    EXPECT_EQ(removeEmptyHeldFolder(held), ENOTEMPTY);
    EXPECT_TRUE(fs::exists(moved + "/late.txt"));
    if (linkAtName) {
      EXPECT_EQ(removeHeldFolder(held, {}), 0);
    } else {
      fs::remove(moved + "/out.txt");
      fs::remove(moved + "/late.txt");
      EXPECT_EQ(removeEmptyHeldFolder(held), 0);
    }
    ::close(held.fd);
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_EQ(tree(theirs), kTheirs);
    if (!linkAtName) {
      EXPECT_EQ(test_support::readFile(held.path + "/out.txt"), "theirs\n");
    }
    fs::remove_all(held.path);
  }
}

// A held folder moved where the run may not remove it is named with where
// it was made and where it lies now; one left where it was made, as left.
TEST(HeldFolder, OneLeftBehindIsNamedWhereItLiesNow) {
  if (::geteuid() != 0) GTEST_SKIP() << "a plain user to run as takes root";
  TempDir d;
  ::chmod(d.path().c_str(), 0755);
  const std::string own = d.path("own");
  fs::create_directory(own);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  std::string said;
  const int status = inChild(
      [&]() -> std::string {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return "setresuid";
        HeldFolder held;
        std::string why;
        if (!makeHeldFolder(own, korvName(), HeldReach::throughWhenCan, held, why)) return why;
        ::chmod(own.c_str(), 0555);
        std::string text = heldFolderLeftText(held, removeHeldFolder(held, {}));
        if (text != held.path + " is left behind: Permission denied") return "in place: " + text;
        ::chmod(own.c_str(), 0755);
        fs::create_directory(own + "/old");
        fs::rename(held.path, own + "/old/moved");
        ::chmod((own + "/old").c_str(), 0555);
        text = heldFolderLeftText(held, removeHeldFolder(held, {}));
        if (text != held.path + " was moved to " + own + "/old/moved and is left there: Permission denied")
          return "moved: " + text;
        ::chmod((own + "/old").c_str(), 0755);
        return removeHeldFolder(held, {}) == 0 ? "" : "not removed once it could be";
      },
      said, d.path("report"));
  EXPECT_EQ(status, 0) << said;
}

// Where no /proc is mounted (a mount namespace with it unmounted), a
// folder others may write is refused before anything is made in it,
// naming the folder and why; the user's own folder is made and reached by
// its path. In a pid namespace of its own whose /proc was not mounted
// anew (getpid() is 1 there), a held folder is still reached through the
// /proc that shows the process, by a name its children reach too.
TEST(HeldFolder, WithoutAProcOfItsOwnOnlyTheUsersFolderGoesByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "namespaces of its own take root";
  if (!procShowsThisProcess()) GTEST_SKIP() << "no /proc shows this process";
  TempDir d;
  const std::string shared = d.path("shared"), own = d.path("own");
  fs::create_directory(shared);
  fs::create_directory(own);
  ::chmod(shared.c_str(), 0777);
  ::chmod(own.c_str(), 0755);
  std::string said;
  const int noProc = inChild(
      [&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::umount2("/proc", MNT_DETACH) != 0)
          return "skip: " + std::string(std::strerror(errno));
        const std::string refusal = holdRefusalFor(shared);
        if (refusal != shared + " is writable by other users and /proc is not mounted: the run cannot keep its "
                                "files out of their reach; mount /proc or write into a folder of your own")
          return "refusal: " + refusal;
        HeldFolder held;
        std::string why;
        if (makeHeldFolder(shared, korvName(), HeldReach::throughWhenCan, held, why)) return "made in " + shared;
        if (why != refusal) return "why: " + why;
        if (!fs::is_empty(shared)) return "something was made in " + shared;
        if (!holdRefusalFor(own).empty()) return "refused " + own;
        if (!makeHeldFolder(own, korvName(), HeldReach::throughWhenCan, held, why)) return "own: " + why;
        if (!held.through.empty() || heldPathOf(held, "a.txt") != held.path + "/a.txt") return "by " + held.through;
        test_support::writeFile(heldPathOf(held, "a.txt"), "ours\n");
        // Moved away: found in its folder by what it is, and removed there.
        fs::rename(held.path, own + "/elsewhere");
        if (whereHeldFolderLies(held) != own + "/elsewhere") return "lies at " + whereHeldFolderLies(held);
        if (removeHeldFolder(held, {}) != 0 || !fs::is_empty(own)) return "left in " + own;
        return "";
      },
      said, d.path("report"));
  if (said.starts_with("skip: ")) GTEST_SKIP() << said;
  EXPECT_EQ(noProc, 0) << said;

  const int otherPids = inChild(
      [&]() -> std::string {
        if (::unshare(CLONE_NEWPID) != 0) return "skip: " + std::string(std::strerror(errno));
        const pid_t inner = ::fork();
        if (inner == 0) {
          std::string failed;
          HeldFolder held;
          std::string why;
          if (::getpid() != 1) failed = "pid " + std::to_string(::getpid());
          else if (!makeHeldFolder(shared, korvName(), HeldReach::byNameWhenSafe, held, why)) failed = why;
          else if (held.through.empty() || held.through.starts_with("/proc/1/")) failed = "through " + held.through;
          else {
            test_support::writeFile(heldPathOf(held, "a.txt"), "ours\n");
            const std::string command = "cat '" + heldPathOf(held, "a.txt") + "' > '" + own + "/seen'";
            if (std::system(command.c_str()) != 0 || test_support::readFile(own + "/seen") != "ours\n")
              failed = "a child did not reach " + heldPathOf(held, "a.txt");
            removeHeldFolder(held, {});
          }
          test_support::writeFile(d.path("inner"), failed);
          _exit(0);
        }
        int status = 0;
        ::waitpid(inner, &status, 0);
        return test_support::readFile(d.path("inner"));
      },
      said, d.path("report"));
  if (said.starts_with("skip: ")) GTEST_SKIP() << said;
  EXPECT_EQ(otherPids, 0) << said;
  EXPECT_TRUE(fs::is_empty(shared));
}

// Mounts that show new files under another owner (a forced user, as root
// squash or sshfs do), or refuse a change of mode: a folder made there is
// the run's, taken as it is where its mode is right already or nothing
// need be kept out, and refused only where others could reach it; then
// nothing is left of it.
TEST(HeldFolder, AMountThatShowsAnotherOwnerOrRefusesModesIsNoSwap) {
  if (::geteuid() != 0) GTEST_SKIP() << "FUSE mounts take root";
  if (!fs::exists("/usr/bin/bindfs") || !fs::exists("/dev/fuse")) GTEST_SKIP() << "bindfs and /dev/fuse are needed";
  struct Case {
    const char* what;
    std::string options;
    bool made;
    const char* why;  // the start of what was found, when refused
  };
  const std::vector<Case> cases = {
      {"a forced owner", "--force-user=nobody", true, ""},
      {"a forced owner, no change of mode", "--force-user=nobody --chmod-deny", true, ""},
      {"every mode 0755, no change of mode", "--chmod-deny --perms=0755", true, ""},
      {"every mode 0777, no change of mode", "--chmod-deny --perms=0777", false, "cannot make the new folder "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string source = d.path("source"), mount = d.path("mnt");
    fs::create_directory(source);
    fs::create_directory(mount);
    const std::string command = "bindfs " + c.options + " '" + source + "' '" + mount + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "cannot mount: " << command;
    HeldFolder held;
    std::string why;
    const bool made = makeHeldFolder(mount, korvName(), HeldReach::throughWhenCan, held, why);
    EXPECT_EQ(made, c.made) << why;
    if (made) {
      test_support::writeFile(heldPathOf(held, "a.txt"), "ours\n");
      EXPECT_EQ(test_support::readFile(held.path + "/a.txt"), "ours\n");
      EXPECT_EQ(removeHeldFolder(held, {}), 0);
      ::close(held.fd);
    } else {
      EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
      EXPECT_EQ(why.find("File exists"), std::string::npos) << why;
    }
    EXPECT_TRUE(fs::is_empty(source)) << why;
    std::system(("fusermount -u '" + mount + "' 2>/dev/null || umount -l '" + mount + "'").c_str());
  }
}

}  // namespace
