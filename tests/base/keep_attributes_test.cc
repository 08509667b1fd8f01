#include "base/keep_attributes.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// An access ACL as the kernel stores it: version 2, then (tag, permission,
// id) entries in the order user, named users, group, mask, other.
std::string aclValue(unsigned owner, unsigned namedUser, uint32_t uid, unsigned group, unsigned mask, unsigned other) {
  std::string v;
  auto u16 = [&](unsigned x) { v += static_cast<char>(x & 0xff), v += static_cast<char>(x >> 8 & 0xff); };
  auto u32 = [&](uint32_t x) { u16(x & 0xffff), u16(x >> 16); };
  u32(2);
  u16(0x01), u16(owner), u32(0xffffffff);
  u16(0x02), u16(namedUser), u32(uid);
  u16(0x04), u16(group), u32(0xffffffff);
  u16(0x10), u16(mask), u32(0xffffffff);
  u16(0x20), u16(other), u32(0xffffffff);
  return v;
}

std::string attribute(const std::string& path, const char* name) {
  char buf[1024];
  const ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Owner& o) {
  return os << o.uid << ":" << o.gid << " 0" << std::oct << o.mode << std::dec;
}
Owner ownerOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {0, 0, 0};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// Through a descriptor, as the run gives its temporary files what the
// replaced file carries.
int keepOn(const std::string& file, const std::string& replaced, mode_t fresh) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = keepAttributesOf(fd, replaced, fresh);
  ::close(fd);
  return err;
}

class KeepAttributes : public ::testing::Test {
 protected:
  // The scratch folder is the fixture's, so that the ramfs mounted in it
  // is gone (TearDown) before the folder is removed.
  void TearDown() override {
    if (!ramfs_.empty()) ::umount2(ramfs_.c_str(), MNT_DETACH);
  }
  TempDir d;
  std::string ramfs_;
};

// As root: owner, group, mode, a user attribute and the ACL (a named user,
// and a mask narrower than the owning group's entry) go over; an ACL the
// new file had from its folder but the old had not is taken off; a file
// that replaces none gets the fresh bits.
TEST_F(KeepAttributes, RootKeepsOwnerGroupAttributesAndTheAcl) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to other users takes root";
  const std::string old = d.write("old.vcf", "old\n"), made = d.write("new.vcf", "new\n");
  ASSERT_EQ(::chown(old.c_str(), 1234, 1234), 0);
  ASSERT_EQ(::chmod(old.c_str(), 0600), 0);
  const std::string acl = aclValue(6, 6, 4321, 6, 4, 0);
  if (::setxattr(old.c_str(), "user.note", "kept", 4, 0) != 0 ||
      ::setxattr(old.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "no extended attributes or ACLs here: " << std::strerror(errno);
  const Owner before = ownerOf(old);
  EXPECT_EQ(before.mode, 0640u);  // the mask is the group's bits
  EXPECT_EQ(keepOn(made, old, 0644), 0);
  EXPECT_EQ(ownerOf(made), before);
  EXPECT_EQ(attribute(made, "user.note"), "kept");
  EXPECT_EQ(attribute(made, "system.posix_acl_access"), acl);

  const std::string plain = d.write("plain.txt", "old\n"), inherited = d.write("inherited.txt", "new\n");
  ASSERT_EQ(::chmod(plain.c_str(), 0640), 0);
  ASSERT_EQ(::setxattr(inherited.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
  EXPECT_EQ(keepOn(inherited, plain, 0644), 0);
  EXPECT_EQ(attribute(inherited, "system.posix_acl_access"), "");
  EXPECT_EQ(ownerOf(inherited).mode, 0640u);

  const std::string fresh = d.write("fresh.txt", "new\n");
  EXPECT_EQ(keepOn(fresh, d.path("none"), 0604), 0);
  EXPECT_EQ(ownerOf(fresh).mode, 0604u);
}

// A plain user keeps a group of its own, not another; where the group or
// the owner cannot be kept, the new file is no wider than the old was for
// anyone: the user's own group and everyone take no more than both the old
// group and everyone had.
TEST_F(KeepAttributes, APlainUserKeepsItsOwnGroupsAndIsNeverWiderThanTheOld) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other users, and a user to run as, take root";
  fs::permissions(d.path(), fs::perms::all);
  struct Case {
    const char* what;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    Owner expected;
  };
  // The user is 65534 in the groups 65534 and 2000.
  const std::vector<Case> cases = {
      {"the user's own file, another group of its own", 65534, 2000, 0640, {65534, 2000, 0640}},
      {"another user's file, a group of the user's", 1234, 2000, 0664, {65534, 2000, 0664}},
      {"another user's file and group", 1234, 3000, 0662, {65534, 65534, 0222}},
      // The old group was denied what everyone had: its members are among
      // everyone now.
      {"the user's own file, a group the user is not in", 65534, 3000, 0604, {65534, 65534, 0600}},
      {"the user's own file, a group the user is not in, all may read", 65534, 3000, 0644, {65534, 65534, 0644}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string old = d.write("old", "old\n"), made = d.write("new", "new\n");
    ASSERT_EQ(::chown(old.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(old.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(made.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(made.c_str(), 0600), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const gid_t groups[] = {65534, 2000};
      if (::setgroups(2, groups) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0)
        _exit(90);
      _exit(keepOn(made, old, 0644) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ownerOf(made), c.expected);
  }
}

// A file system without extended attributes (ramfs) cannot take the ACL:
// the owning group keeps only what the ACL gave it (its entry within the
// mask), not the mask the mode's group bits show.
TEST_F(KeepAttributes, AnAclThatCannotBeSetLeavesTheGroupOnlyWhatTheAclGaveIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a ramfs takes root";
  const std::string old = d.write("old.vcf", "old\n");
  const std::string acl = aclValue(6, 6, 4321, 4, 6, 0);
  if (::setxattr(old.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
  ASSERT_EQ(ownerOf(old).mode, 0660u);
  ramfs_ = d.path("ram");
  fs::create_directory(ramfs_);
  if (::mount("ramfs", ramfs_.c_str(), "ramfs", 0, nullptr) != 0) {
    const std::string why = std::strerror(errno);
    ramfs_.clear();
    GTEST_SKIP() << "cannot mount a ramfs: " << why;
  }
  const std::string made = ramfs_ + "/new.vcf";
  test_support::writeFile(made, "new\n");
  EXPECT_EQ(keepOn(made, old, 0644), 0);
  EXPECT_EQ(ownerOf(made).mode, 0640u);
}

}  // namespace

namespace {

// What the old file carried, taken before another user swaps a file of
// their own in at its name or removes it: the new file still gets the old
// file's owner, mode and attributes, never the swapped-in file's, and a
// file absent when taken gives the fresh bits whatever lies there later.
TEST_F(KeepAttributes, TakenAtTheStartASwapOrRemovalGivesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other users take root";
  for (const char* change : {"swapped", "removed", "made later"}) {
    SCOPED_TRACE(change);
    const std::string old = d.path("old");
    fs::remove(old);
    const bool madeLater = std::string(change) == "made later";
    if (!madeLater) {
      d.write("old", "old\n");
      ASSERT_EQ(::chown(old.c_str(), 1234, 1234), 0);
      ASSERT_EQ(::chmod(old.c_str(), 0600), 0);
    }
    const bool noted = !madeLater && ::setxattr(old.c_str(), "user.note", "kept", 4, 0) == 0;
    const ReplacedAttributes taken = attributesOf(old);
    EXPECT_EQ(taken.regular, !madeLater);
    fs::remove(old);
    if (std::string(change) != "removed") {
      d.write("old", "theirs\n");
      ASSERT_EQ(::chown(old.c_str(), 4242, 4242), 0);
      ASSERT_EQ(::chmod(old.c_str(), 0666), 0);
      ::setxattr(old.c_str(), "user.note", "theirs", 6, 0);
    }
    const std::string made = d.write("new", "new\n");
    const int fd = ::open(made.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(keepAttributesOf(fd, taken, 0640), 0);
    ::close(fd);
    const Owner expected = madeLater ? Owner{0, 0, 0640} : Owner{1234, 1234, 0600};
    EXPECT_EQ(ownerOf(made), expected);
    EXPECT_EQ(attribute(made, "user.note"), noted ? "kept" : "");
    fs::remove(made);
  }
}

}  // namespace
