// Owner, group, extended attributes and mode carried from a replaced file
// to its successor, each narrowed where it could not be carried.

#include "base/keep_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/held_folder.h"

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";

bool inMyGroups(gid_t gid) {
  if (::getegid() == gid) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = ::getgroups(n, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<size_t>(i)] == gid) return true;
  return false;
}

// The value of the attribute `name` of `path`; false when it cannot be read.
bool readAttribute(const std::string& path, const char* name, std::vector<char>& value) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ::getxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<size_t>(size));
    const ssize_t got = ::getxattr(path.c_str(), name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // grown meanwhile: asked again
  }
  return false;
}

// The names of the attributes of `path` the process can list.
std::vector<std::string> attributeNames(const std::string& path) {
  std::vector<char> list;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    if (size <= 0) return {};
    list.resize(static_cast<size_t>(size));
    const ssize_t got = ::listxattr(path.c_str(), list.data(), list.size());
    if (got >= 0) {
      list.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) return {};
    list.clear();
  }
  std::vector<std::string> names;
  for (size_t at = 0; at < list.size();) {
    const size_t end = std::find(list.begin() + static_cast<long>(at), list.end(), '\0') - list.begin();
    if (end > at) names.emplace_back(list.data() + at, end - at);
    at = end + 1;
  }
  return names;
}

// The owning group's permission in an access ACL's value (version 2: a
// 4-byte header, then 8-byte entries of tag, permission and id, little
// endian); 0 when the value holds none.
mode_t owningGroupPermission(const std::vector<char>& acl) {
  constexpr uint16_t kGroupObj = 0x04;
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(acl[at]) | static_cast<unsigned char>(acl[at + 1]) << 8);
  };
  for (size_t at = 4; at + 8 <= acl.size(); at += 8)
    if (u16(at) == kGroupObj) return u16(at + 2) & 7;
  return 0;
}

// Gives the file open at `fd` every attribute of `replaced`. Returns
// false when `replaced` had an access ACL that the file could not be
// given; then `groupBits` holds what that ACL gave the owning group.
bool copyAttributes(int fd, const ReplacedAttributes& replaced, mode_t& groupBits) {
  // An ACL that could not be read is one that could not be set: the
  // group's bits then take nothing from it.
  bool hadAcl = replaced.aclUnread, aclSet = !replaced.aclUnread;
  groupBits = 0;
  for (const auto& [name, value] : replaced.attributes) {
    const bool acl = name == kAccessAcl;
    hadAcl = hadAcl || acl;
    if (acl) groupBits = owningGroupPermission(value);
    // Attributes of a kind the process may not set (a security label, a
    // trusted one) stay behind: they grant nobody access.
    const bool set = ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0;
    if (acl && !set) aclSet = false;
  }
  // One a folder's default ACL gave the new file, which the old had not.
  if (!hadAcl) ::fremovexattr(fd, kAccessAcl);
  return aclSet;
}

}  // namespace

ReplacedAttributes attributesOf(const std::string& replaced) {
  ReplacedAttributes a;
  const int fd = ::open(replaced.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return a;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    a.regular = true;
    a.uid = st.st_uid;
    a.gid = st.st_gid;
    a.mode = st.st_mode & 0777;
    // The attributes of the file opened, whatever its name holds by now;
    // its name when /proc is not there.
    std::string at = procPathOf(fd);
    if (at.empty()) at = replaced;
    const std::vector<std::string> names = attributeNames(at);
    bool aclRead = true;
    for (const std::string& name : names) {
      std::vector<char> value;
      if (readAttribute(at, name.c_str(), value))
        a.attributes.emplace_back(name, std::move(value));
      else if (name == kAccessAcl)
        aclRead = false;
    }
    a.aclUnread = !aclRead;
  }
  ::close(fd);
  return a;
}

int keepAttributesOf(int fd, const std::string& replaced, mode_t fresh) {
  return keepAttributesOf(fd, attributesOf(replaced), fresh);
}

int keepAttributesOf(int fd, const ReplacedAttributes& old, mode_t fresh) {
  mode_t mode = fresh & 0777;
  struct stat now;
  if (old.regular && ::fstat(fd, &now) == 0) {
    mode = old.mode;
    bool ownerKept = now.st_uid == old.uid, groupKept = now.st_gid == old.gid;
    if (!ownerKept || !groupKept) {
      if (::fchown(fd, old.uid, old.gid) == 0) {
        ownerKept = groupKept = true;
      } else if (!groupKept && ::fchown(fd, static_cast<uid_t>(-1), old.gid) == 0) {
        groupKept = true;
      }
    }
    // The process owns the new file: its bits are no more than the process
    // had on the old one, as one of its group or as anyone.
    if (!ownerKept) {
      const mode_t had = inMyGroups(old.gid) ? (mode >> 3) & 7 : mode & 7;
      mode = (mode & ~0700u) | (mode & (had << 6));
    }
    // Another group than the old file's: the old group's members may be
    // among everyone now, and the new group's among those the old denied,
    // so both take no more than the old group and everyone both had.
    if (!groupKept) {
      const mode_t both = (mode >> 3) & mode & 7;
      mode = (mode & ~077u) | (both << 3) | both;
    }
    mode_t aclGroup = 0;
    if (!copyAttributes(fd, old, aclGroup)) mode = (mode & ~070u) | (mode & (aclGroup << 3));
  }
  if (::fchmod(fd, mode) == 0) return 0;
  const int err = errno;
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0777 & ~mode) == 0) return 0;
  return err;
}
