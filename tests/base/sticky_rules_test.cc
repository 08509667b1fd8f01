#include "base/sticky_rules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "support/sysctl.h"
#include "test_support.h"

namespace {

constexpr uid_t kStranger = 4242;
constexpr uid_t kFolderOwner = 4343;

// The switches at the values a case sets, put back in the teardown.
class StickyRules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "files of other users, and setting the kernel's switches, take root";
    for (const char* name : {"fs/protected_symlinks", "fs/protected_regular", "fs/protected_fifos"})
      settings_.push_back(std::make_unique<SysctlSetting>(name));
    for (auto& s : settings_)
      if (!s->set(0)) GTEST_SKIP() << "the kernel's switches under /proc/sys/fs cannot be set here";
  }
  void TearDown() override { settings_.clear(); }
  // symlinks, regular, fifos
  void setTo(int symlinks, int regular, int fifos) {
    ASSERT_TRUE(settings_[0]->set(symlinks) && settings_[1]->set(regular) && settings_[2]->set(fifos));
  }
  std::vector<std::unique_ptr<SysctlSetting>> settings_;
};

struct Place {
  const char* what;
  mode_t mode;
  uid_t owner;
};
// Sticky and open to all, sticky for a group, open to all without the
// sticky bit, and a sticky folder of another user's.
const std::vector<Place> kPlaces = {{"a sticky folder anyone may write", 01777, 0},
                                    {"a sticky folder its group may write", 01770, 0},
                                    {"a folder anyone may write, not sticky", 0777, 0},
                                    {"another user's sticky folder anyone may write", 01777, kFolderOwner}};
const std::vector<std::pair<const char*, uid_t>> kOwners = {
    {"the process's own", 0}, {"the folder owner's", kFolderOwner}, {"a stranger's", kStranger}};

std::string folderFor(const TempDir& d, const Place& p, int n) {
  const std::string dir = d.path("f" + std::to_string(n));
  ::mkdir(dir.c_str(), 0700);
  ::chown(dir.c_str(), p.owner, p.owner);
  ::chmod(dir.c_str(), p.mode);
  return dir;
}

// Each link's owner x each folder x the switch at 0 and 1: refused exactly
// where the kernel refuses to follow it (root included), and the reason
// names the owner, the folder and the switch.
TEST_F(StickyRules, ALinkIsFollowedExactlyWhereTheKernelFollowsIt) {
  TempDir d;
  int n = 0, refused = 0;
  for (int setting : {0, 1}) {
    setTo(setting, 0, 0);
    for (const Place& place : kPlaces) {
      for (const auto& [owner, uid] : kOwners) {
        SCOPED_TRACE(std::string(owner) + " link in " + place.what + ", protected_symlinks=" + std::to_string(setting));
        const std::string dir = folderFor(d, place, ++n), link = dir + "/out.txt";
        ASSERT_EQ(::symlink((d.path() + "/missing").c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), uid, uid), 0);
        const int fd = ::open(link.c_str(), O_PATH | O_CLOEXEC);
        const bool kernelRefuses = fd < 0 && errno == EACCES;
        if (fd >= 0) ::close(fd);
        const std::string why = whyLinkNotFollowed(link);
        EXPECT_EQ(!why.empty(), kernelRefuses) << why;
        if (!why.empty()) {
          ++refused;
          EXPECT_NE(why.find("owned by user " + std::to_string(uid)), std::string::npos) << why;
          EXPECT_NE(why.find("sticky folder " + dir + ","), std::string::npos) << why;
          EXPECT_NE(why.find("fs.protected_symlinks"), std::string::npos) << why;
        }
      }
    }
  }
  EXPECT_GT(refused, 0) << "no case the kernel refuses";
  EXPECT_EQ(whyLinkNotFollowed(d.path("f1")), "");  // no link
}

// Each file's owner x each folder x regular file and FIFO x each switch
// value: refused exactly where the kernel refuses an O_CREAT open of it.
TEST_F(StickyRules, AnotherUsersFileIsRefusedExactlyWhereTheKernelRefusesIt) {
  TempDir d;
  int n = 0, refused = 0;
  for (int setting : {0, 1, 2}) {
    setTo(0, setting, setting);
    for (const Place& place : kPlaces) {
      for (const auto& [owner, uid] : kOwners) {
        for (bool fifo : {false, true}) {
          SCOPED_TRACE(std::string(owner) + (fifo ? " FIFO" : " file") + " in " + place.what +
                       ", setting " + std::to_string(setting));
          const std::string dir = folderFor(d, place, ++n), file = dir + "/out.txt";
          if (fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
          } else {
            d.write("f" + std::to_string(n) + "/out.txt", "theirs\n");
          }
          ASSERT_EQ(::chown(file.c_str(), uid, uid), 0);
          ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
          const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
          const bool kernelRefuses = fd < 0 && errno == EACCES;
          if (fd >= 0) ::close(fd);
          const std::string why = whyNotWrittenInStickyFolder(file);
          EXPECT_EQ(!why.empty(), kernelRefuses) << why;
          if (!why.empty()) {
            ++refused;
            EXPECT_NE(why.find("it belongs to user " + std::to_string(uid) + " in the sticky folder " + dir + ","),
                      std::string::npos)
                << why;
            EXPECT_NE(why.find(fifo ? "fs.protected_fifos" : "fs.protected_regular"), std::string::npos) << why;
          }
        }
      }
    }
  }
  EXPECT_GT(refused, 0) << "no case the kernel refuses";
  EXPECT_EQ(whyNotWrittenInStickyFolder(d.path("none")), "");
}

}  // namespace
