// The kernel's rules for links and other users' files in sticky folders,
// read from the switches under /proc/sys/fs and applied as the kernel does
// (may_follow_link, may_create_in_sticky).

#include "base/sticky_rules.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "base/path_names.h"

namespace {

// The switch /proc/sys/fs/<name>; 1 when it cannot be read (the system's
// own value is unknown, and refusing a stranger's name is the safe side).
int protection(const char* name) {
  std::ifstream in(std::string("/proc/sys/fs/") + name);
  int value = 1;
  if (!(in >> value)) return 1;
  return value;
}

std::string userName(uid_t uid) {
  struct passwd pw, *found = nullptr;
  std::vector<char> buffer(4096);
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return "user " + std::to_string(uid);
}

// The folder `path` lies in, looked at (followed: the folder itself).
bool folderOf(const std::string& path, struct stat& folder) {
  return ::stat(directoryOf(path).c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
}

// The file neither the process's (its file system user is its effective
// one) nor the folder owner's.
bool stranger(const struct stat& file, const struct stat& folder) {
  const uid_t me = ::geteuid();
  return file.st_uid != me && file.st_uid != folder.st_uid;
}

}  // namespace

std::string whyLinkNotFollowed(const std::string& link) {
  struct stat st, folder;
  if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || !folderOf(link, folder)) return "";
  // Sticky and writable by anyone, and no override, not even for root.
  if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) || !stranger(st, folder)) return "";
  if (protection("protected_symlinks") == 0) return "";
  return "owned by " + userName(st.st_uid) + " in the sticky folder " + directoryOf(link) +
         ", which the system does not let this run follow (fs.protected_symlinks)";
}

std::string whyNotWrittenInStickyFolder(const std::string& path) {
  struct stat st, folder;
  if (::lstat(path.c_str(), &st) != 0 || !folderOf(path, folder)) return "";
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return "";
  if (!(folder.st_mode & S_ISVTX) || !stranger(st, folder)) return "";
  const char* setting = S_ISREG(st.st_mode) ? "protected_regular" : "protected_fifos";
  const int level = protection(setting);
  if (level == 0) return "";
  // Writable by anyone; at 2, by its group too.
  if (!(folder.st_mode & S_IWOTH) && !(level >= 2 && (folder.st_mode & S_IWGRP))) return "";
  return "it belongs to " + userName(st.st_uid) + " in the sticky folder " + directoryOf(path) +
         ", where the system does not let this run write another user's " +
         (S_ISREG(st.st_mode) ? "file" : "FIFO") + " (fs." + setting + ")";
}
