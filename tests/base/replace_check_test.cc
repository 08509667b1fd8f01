#include "base/replace_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Each refusal is checked against the system itself: a rename over the
// name fails as the judge foresaw, and over a healthy look-alike beside it
// both agree that it works. Mounts and flags are undone in TearDown,
// whatever failed, before the fixture's scratch folder is removed.
class ReplaceCheck : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    for (const std::string& f : flagged_) setFlags(f, 0);
  }

  // Sets the inode flags of `path` (FS_APPEND_FL, FS_IMMUTABLE_FL); "" or
  // why it could not.
  std::string setFlags(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return path + ": " + std::strerror(errno);
    int now = 0;
    std::string why;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &now) != 0) {
      why = std::string("FS_IOC_GETFLAGS: ") + std::strerror(errno);
    } else {
      now = (now & ~(FS_APPEND_FL | FS_IMMUTABLE_FL)) | flags;
      if (::ioctl(fd, FS_IOC_SETFLAGS, &now) != 0) why = std::string("FS_IOC_SETFLAGS: ") + std::strerror(errno);
    }
    ::close(fd);
    if (why.empty() && flags != 0) flagged_.push_back(path);
    return why;
  }

  // A rename of a fresh file over `path`: 0 or its errno.
  static int renameOver(const std::string& path) {
    const std::string temp = fs::path(path).parent_path().string() + "/.fresh";
    test_support::writeFile(temp, "new\n");
    const int err = ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
    ::unlink(temp.c_str());
    return err;
  }

  TempDir d;
  std::vector<std::string> mounts_, flagged_;
};

TEST_F(ReplaceCheck, AFileBoundIntoPlaceIsAMountPointNoRenameReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding a file into place takes root";
  const std::string source = d.write("source.txt", "bound\n"), box = d.path("box");
  fs::create_directory(box);
  const std::string bound = box + "/out.txt", beside = box + "/a.txt";
  test_support::writeFile(bound, "old\n");
  test_support::writeFile(beside, "old\n");
  if (::mount(source.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind " << source << ": " << std::strerror(errno);
  mounts_.push_back(bound);
  EXPECT_EQ(whyNoRenameOver(bound), "it is a mount point (a file bound into place), which no rename can replace");
  EXPECT_EQ(renameOver(bound), EBUSY);
  EXPECT_EQ(whyNoRenameOver(beside), "");
  EXPECT_EQ(whyNoRenameOver(box + "/new.txt"), "");
  EXPECT_EQ(renameOver(beside), 0);
}

TEST_F(ReplaceCheck, AppendOnlyAndImmutableFoldersAndFilesAreNamed) {
  fs::create_directory(d.path("log"));
  const std::string inLog = d.write("log/out.txt", "old\n");
  const std::string file = d.write("file.txt", "old\n"), frozen = d.write("frozen.txt", "old\n");
  if (const std::string why = setFlags(d.path("log"), FS_APPEND_FL); !why.empty())
    GTEST_SKIP() << "no append-only flag here (" << why << "), as on a tmpfs before Linux 6.0";
  ASSERT_EQ(setFlags(file, FS_APPEND_FL), "");
  ASSERT_EQ(setFlags(frozen, FS_IMMUTABLE_FL), "");
  const std::string folderSays = "its folder " + d.path("log") + " is append-only, so no file can be renamed into it";
  EXPECT_EQ(whyNoRenameOver(inLog), folderSays);
  EXPECT_EQ(whyNoRenameOver(d.path("log/new.txt")), folderSays);
  EXPECT_EQ(whyNoRenameOver(file), "it is append-only, so no rename can replace it");
  EXPECT_EQ(whyNoRenameOver(frozen), "it is immutable, so no rename can replace it");
  // The system agrees; a file beside them is replaced.
  test_support::writeFile(d.path("log/.fresh"), "new\n");
  EXPECT_NE(::rename(d.path("log/.fresh").c_str(), inLog.c_str()), 0);
  EXPECT_EQ(renameOver(file), EPERM);
  EXPECT_EQ(renameOver(frozen), EPERM);
  const std::string plain = d.write("plain.txt", "old\n");
  EXPECT_EQ(whyNoRenameOver(plain), "");
  EXPECT_EQ(renameOver(plain), 0);
}

// In a sticky folder (mode 1777) only a file's owner, the folder's owner
// or a process with the right to override (root) may replace a file:
// another user's file there is named, one's own and another user's in a
// plain shared folder are not, and root may replace them all.
TEST_F(ReplaceCheck, AnotherUsersFileInAStickyFolderIsNamedUnlessTheRunMayReplaceIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "owning files as other users takes root";
  fs::permissions(d.path(), fs::perms::all);
  for (const char* dir : {"sticky", "shared"}) {
    fs::create_directory(d.path(dir));
    ASSERT_EQ(::chmod(d.path(dir).c_str(), std::string(dir) == "sticky" ? 01777 : 0777), 0);
  }
  auto owned = [&](const std::string& name, uid_t uid) {
    const std::string path = d.write(name, "old\n");
    EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
    return path;
  };
  const std::string theirs = owned("sticky/theirs.txt", 1234), mine = owned("sticky/mine.txt", 65534),
                    shared = owned("shared/theirs.txt", 1234);
  const std::string says =
      "it belongs to another user in the sticky folder " + d.path("sticky") + ", where only its owner may replace it";
  for (const std::string& path : {theirs, mine, shared}) EXPECT_EQ(whyNoRenameOver(path), "") << "as root " << path;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(90);
    std::string report;
    for (const std::string& path : {theirs, mine, shared, d.path("sticky/new.txt")})
      report += whyNoRenameOver(path) + "|" + std::to_string(renameOver(path)) + "\n";
    if (::write(pipeFds[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) _exit(91);
    _exit(0);
  }
  ::close(pipeFds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(report, says + "|" + std::to_string(EPERM) + "\n|0\n|0\n|0\n");
}

// The longest name the file system takes is judged by its length alone.
TEST_F(ReplaceCheck, ANameLongerThanTheFileSystemTakesIsNamed) {
  const long max = ::pathconf(d.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(max, 0);
  const std::string longest = d.path(std::string(static_cast<size_t>(max) - 4, 'n') + ".txt");
  EXPECT_EQ(whyNoRenameOver(longest), "");
  EXPECT_EQ(renameOver(longest), 0);
  EXPECT_EQ(whyNoRenameOver(longest + "x"), std::strerror(ENAMETOOLONG));
  EXPECT_EQ(renameOver(longest + "x"), ENAMETOOLONG);
}

}  // namespace
