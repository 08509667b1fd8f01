// The foreseeable refusals of a rename over a name, read from the file and
// its folder: their mount, their owners under a sticky folder (also where
// the system protects them from root), their append-only and immutable
// flags, the length of the name.

#include "base/replace_check.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sticky_rules.h"

namespace {

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The right to override a sticky folder's rule (CAP_FOWNER), which root
// holds unless its container dropped it.
bool mayOverrideOwnership() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  return (data[0].effective & (1u << CAP_FOWNER)) != 0;
}

bool look(const std::string& path, struct statx& st) {
  return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &st) == 0;
}

// "append-only" or "immutable" when the flags a rename cannot pass are set
// (and the file system says whether they are), else "".
const char* renameBlockingFlag(const struct statx& st) {
  if (st.stx_attributes_mask & STATX_ATTR_IMMUTABLE && st.stx_attributes & STATX_ATTR_IMMUTABLE) return "immutable";
  if (st.stx_attributes_mask & STATX_ATTR_APPEND && st.stx_attributes & STATX_ATTR_APPEND) return "append-only";
  return "";
}

// True when the file is mounted on its own name (a file bound into place).
bool mountedOn(const struct statx& file, const struct statx& folder) {
  if (file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (file.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  if (file.stx_mask & folder.stx_mask & STATX_MNT_ID) return file.stx_mnt_id != folder.stx_mnt_id;
  return file.stx_dev_major != folder.stx_dev_major || file.stx_dev_minor != folder.stx_dev_minor;
}

}  // namespace

std::string whyNoRenameOver(const std::string& path) {
  const std::string dir = folderOf(path);
  struct statx folder {};
  if (!look(dir, folder) || !S_ISDIR(folder.stx_mode)) return "";
  const long nameMax = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (nameOf(path).size() > static_cast<size_t>(nameMax > 0 ? nameMax : 255)) return std::strerror(ENAMETOOLONG);
  // Renaming into the folder removes the temporary name from it.
  if (const std::string flag = renameBlockingFlag(folder); !flag.empty())
    return "its folder " + dir + " is " + flag + ", so no file can be renamed into it";
  struct statx file {};
  if (!look(path, file)) return "";
  if (mountedOn(file, folder)) return "it is a mount point (a file bound into place), which no rename can replace";
  if (const std::string flag = renameBlockingFlag(file); !flag.empty())
    return "it is " + flag + ", so no rename can replace it";
  // Where the system protects another user's file in a sticky folder, a
  // shell's ">" into it is refused, even to root: the run is refused alike,
  // for the reason the shell meets.
  if (std::string why = whyNotWrittenInStickyFolder(path); !why.empty()) return why;
  const uid_t me = ::geteuid();
  if ((folder.stx_mode & S_ISVTX) && file.stx_uid != me && folder.stx_uid != me && !mayOverrideOwnership())
    return "it belongs to another user in the sticky folder " + dir + ", where only its owner may replace it";
  return "";
}
