#include "base/own_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> tree(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    names.insert(fs::relative(e.path(), dir).string());
  return names;
}

// A folder of someone else's files: what a removal must never reach.
std::string othersFolder(const TempDir& d) {
  fs::create_directories(d.path("theirs/sub"));
  d.write("theirs/data.txt", "theirs\n");
  d.write("theirs/sub/more.txt", "theirs\n");
  d.write("theirs/.korv_x_out", "theirs\n");
  return d.path("theirs");
}

const std::set<std::string> kTheirs = {"data.txt", "sub", "sub/more.txt", ".korv_x_out"};

// A job folder named as an earlier run with the same pid named its own
// (job<pid>, as containers sharing a scratch folder all run as pid 1) is
// never taken: each run gets a folder of its own, private, and the other
// run's files stay.
TEST(OwnFiles, AFolderIsMadeUnderANameNoOtherRunHolds) {
  TempDir d;
  const std::string prefix = "job" + std::to_string(::getpid());
  fs::create_directory(d.path(prefix));
  d.write(prefix + "/-_0_abc", "the other run's\n");
  const std::string a = makeOwnFolder(d.path(), prefix);
  const std::string b = makeOwnFolder(d.path(), prefix);
  ASSERT_FALSE(a.empty()) << std::strerror(errno);
  ASSERT_FALSE(b.empty()) << std::strerror(errno);
  EXPECT_NE(a, d.path(prefix));
  EXPECT_NE(a, b);
  EXPECT_EQ(fs::path(a).filename().string().rfind(prefix, 0), 0u) << a;
  EXPECT_TRUE(fs::is_empty(a));
  struct stat st;
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(test_support::readFile(d.path(prefix + "/-_0_abc")), "the other run's\n");
  errno = 0;
  EXPECT_EQ(makeOwnFolder(d.path("missing"), prefix), "");
  EXPECT_EQ(errno, ENOENT);
}

// A folder the run made is removed with what it holds, a link in it as a
// link; replaced by a link, or by another folder, it is left (as the folder
// holding it then is), and what the link points at is never listed. A
// file of the run's under such a folder is not reached through the link
// either.
TEST(OwnFiles, ARemovalNeverFollowsALinkNorEntersAFolderNotTheRuns) {
  struct Case {
    const char* what;
    std::string removed;  // relative to the run's folder's parent
    // After the run made its folder (job) holding a file, a folder and a
    // link to the other folder.
    std::function<void(const TempDir&, const std::string& job, const std::string& theirs)> meanwhile;
    bool jobGone;
    int result = 0;  // what the removal returns
  };
  const std::vector<Case> cases = {
      {"the run's folder", "job", [](const TempDir&, const std::string&, const std::string&) {}, true},
      {"the run's folder replaced by a link",
       "job",
       [](const TempDir& d, const std::string& job, const std::string& theirs) {
         fs::rename(job, d.path("moved"));
         fs::create_symlink(theirs, job);
       },
       false},
      {"a file under the run's folder replaced by a link",
       "job/.korv_x_out",
       [](const TempDir& d, const std::string& job, const std::string& theirs) {
         fs::rename(job, d.path("moved"));
         fs::create_symlink(theirs, job);
       },
       false},
      {"the run's folder replaced by another folder",
       "job",
       [](const TempDir& d, const std::string& job, const std::string&) {
         fs::rename(job, d.path("moved"));
         fs::create_directory(job);
         d.write("job/someone.txt", "kept\n");
       },
       false},
      {"a folder inside the run's replaced by a link",
       "job",
       [](const TempDir&, const std::string& job, const std::string& theirs) {
         fs::remove_all(job + "/sub");
         fs::create_symlink(theirs, job + "/sub");
       },
       false,
       ENOTEMPTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string theirs = othersFolder(d);
    const std::string job = makeOwnFolder(d.path(), "job");
    ASSERT_FALSE(job.empty());
    fs::create_directory(job + "/sub");
    test_support::writeFile(job + "/sub/part", "ours\n");
    test_support::writeFile(job + "/.korv_x_out", "ours\n");
    fs::create_symlink(theirs, job + "/link");
    RemovalBounds bounds;
    ASSERT_TRUE(folderIdOf(job, bounds.made[job]));
    FolderId sub;
    ASSERT_TRUE(folderIdOf(job + "/sub", sub));
    bounds.made[job + "/sub"] = sub;
    c.meanwhile(d, job, theirs);
    const std::string removed = c.removed == "job" ? job : job + c.removed.substr(3);
    EXPECT_EQ(removeOwnTree(removed, bounds), c.result);
    EXPECT_EQ(tree(theirs), kTheirs);
    EXPECT_EQ(test_support::readFile(theirs + "/.korv_x_out"), "theirs\n");
    EXPECT_EQ(!fs::exists(fs::symlink_status(job)), c.jobGone);
    if (fs::exists(d.path("job/someone.txt"))) {
      EXPECT_EQ(test_support::readFile(d.path("job/someone.txt")), "kept\n");
    }
  }
}

// Kept paths stay with the folders that lead to them; the rest goes. A path
// under no folder of the run's has its last name removed in its folder as
// named, through links on the way (the user's folder).
TEST(OwnFiles, KeptPathsStayAndAFileBesideAnOutputGoesByItsName) {
  TempDir d;
  const std::string job = makeOwnFolder(d.path(), "job");
  fs::create_directories(job + "/keep/inner");
  test_support::writeFile(job + "/keep/inner/x", "kept\n");
  test_support::writeFile(job + "/gone", "ours\n");
  fs::create_directory(job + "/also");
  test_support::writeFile(job + "/also/gone", "ours\n");
  RemovalBounds bounds;
  ASSERT_TRUE(folderIdOf(job, bounds.made[job]));
  bounds.kept.insert(job + "/keep/inner");
  EXPECT_EQ(removeOwnTree(job, bounds), 0);
  EXPECT_EQ(tree(job), (std::set<std::string>{"keep", "keep/inner", "keep/inner/x"}));

  fs::create_directory(d.path("out"));
  fs::create_symlink(d.path("out"), d.path("outlink"));
  d.write("out/.korv_abc_v.vcf", "temporary\n");
  EXPECT_EQ(removeOwnTree(d.path("outlink/.korv_abc_v.vcf"), {}), 0);
  EXPECT_FALSE(fs::exists(d.path("out/.korv_abc_v.vcf")));
  EXPECT_EQ(removeOwnTree(d.path("out/never_made"), {}), 0);
}

// With no descriptor left, a file is still removed by its name, and a
// folder of the run's replaced by a link is still not followed.
TEST(OwnFiles, WithNoDescriptorLeftFilesAreRemovedByName) {
  TempDir d;
  const std::string theirs = othersFolder(d);
  const std::string job = makeOwnFolder(d.path(), "job");
  const std::string moved = makeOwnFolder(d.path(), "job");
  test_support::writeFile(job + "/.korv_x_out", "ours\n");
  test_support::writeFile(moved + "/.korv_x_out", "ours\n");
  d.write(".korv_y_out", "ours\n");
  RemovalBounds bounds;
  ASSERT_TRUE(folderIdOf(job, bounds.made[job]));
  ASSERT_TRUE(folderIdOf(moved, bounds.made[moved]));
  fs::rename(moved, d.path("elsewhere"));
  fs::create_symlink(theirs, moved);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Every descriptor taken: the removal can open none.
    const rlimit none = {3, 3};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) _exit(90);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    int ok = removeOwnTree(job + "/.korv_x_out", bounds) == 0 && removeOwnTree(d.path(".korv_y_out"), bounds) == 0 &&
             removeOwnTree(moved + "/.korv_x_out", bounds) == 0;
    // An empty folder of the run's goes; one that holds something cannot
    // be listed.
    ok = ok && removeOwnTree(job, bounds) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(job));
  EXPECT_FALSE(fs::exists(d.path(".korv_y_out")));
  EXPECT_EQ(tree(theirs), kTheirs);
  EXPECT_TRUE(fs::exists(d.path("elsewhere/.korv_x_out")));
}

// A held folder is private (0700 also under a folder whose default ACL
// grants others, setgid kept), and what is in it is reached through its
// descriptor: renamed away with a link or another folder put at its name,
// writes still land in it, and its removal empties and removes it where it
// lies now, leaving whatever stands at its old name whole. A file name
// the run registered that holds a folder now is someone else's folder.
TEST(OwnFiles, AHeldFolderIsTheRunsWhateverIsDoneToItsName) {
  TempDir d;
  const std::string theirs = othersFolder(d);
  // A default ACL granting a named user, the group and everyone all.
  std::string acl;
  auto u16 = [&](unsigned x) { acl += static_cast<char>(x & 0xff), acl += static_cast<char>(x >> 8 & 0xff); };
  auto u32 = [&](uint32_t x) { u16(x & 0xffff), u16(x >> 16); };
  u32(2);
  for (const auto& [tag, id] : {std::pair<unsigned, uint32_t>{0x01, 0xffffffff}, {0x02, 4242}, {0x04, 0xffffffff},
                                {0x10, 0xffffffff}, {0x20, 0xffffffff}})
    u16(tag), u16(7), u32(id);
  const bool hasAcl = ::setxattr(d.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) == 0;
  ::chmod(d.path().c_str(), 02777);
  for (const bool linkAtName : {true, false}) {
    SCOPED_TRACE(linkAtName ? "a link at its name" : "another folder at its name");
    HeldFolder held;
    ASSERT_TRUE(makeHeldFolder(d.path(), ".korv_", held)) << std::strerror(errno);
    struct stat st;
    ASSERT_EQ(::stat(held.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02700u) << (hasAcl ? "with a default ACL" : "no ACLs here");
    test_support::writeFile(heldPathOf(held, "out.txt"), "ours\n");
    // No one else may open what is in it, the user the ACL names included.
    if (::geteuid() == 0) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (::setresgid(4242, 4242, 4242) != 0 || ::setresuid(4242, 4242, 4242) != 0) _exit(90);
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
    EXPECT_EQ(removeHeldFolder(held, {}), 0);
    ::close(held.fd);
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_EQ(tree(theirs), kTheirs);
    if (!linkAtName) EXPECT_EQ(test_support::readFile(held.path + "/out.txt"), "theirs\n");
    fs::remove_all(held.path);
  }
  fs::create_directory(d.path(".korv_x_g.vcf"));
  d.write(".korv_x_g.vcf/kept.txt", "theirs\n");
  EXPECT_EQ(removeOwnTree(d.path(".korv_x_g.vcf"), {}), 0);
  EXPECT_EQ(test_support::readFile(d.path(".korv_x_g.vcf/kept.txt")), "theirs\n");
}

}  // namespace
