// Held folders: whether a folder the run makes its own in must be held,
// whether /proc lets it be, the making of one, the names through /proc, and
// the removal of one wherever it lies now.

#include "base/held_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/error.h"

namespace {

// Anyone but the run's user or root.
bool someoneElse(uid_t uid) { return uid != ::geteuid() && uid != 0; }

bool othersMayWrite(const struct stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

std::string userName(uid_t uid) {
  struct passwd pw, *found = nullptr;
  std::vector<char> buffer(4096);
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
  return "user " + std::to_string(uid);
}

// This process's pid as the mounted /proc numbers it ("" when /proc shows
// no such process): /proc/self says, whichever pid namespace /proc is of,
// where getpid() would name another process or none.
std::string procPid() {
  char text[32];
  const ssize_t n = ::readlink("/proc/self", text, sizeof text - 1);
  if (n <= 0) return {};
  const std::string pid(text, static_cast<size_t>(n));
  if (pid.find_first_not_of("0123456789") != std::string::npos) return {};
  return pid;
}

// What is wrong with /proc for holding a folder.
std::string procFault() {
  struct stat st;
  if (::lstat("/proc/self", &st) != 0 && ::access("/proc/stat", F_OK) != 0) return "/proc is not mounted";
  return "the /proc mounted does not show this process";
}

bool noDescriptorLeft(int err) { return err == EMFILE || err == ENFILE; }

// The name of the held folder in the folder open at `parent`: `guess`
// when it holds the folder, else the entry that does; "" for none.
std::string nameIn(int parent, const HeldFolder& folder, const std::string& guess) {
  struct stat st;
  auto isIt = [&](const char* name) {
    return ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           FolderId{st.st_dev, st.st_ino} == folder.id;
  };
  if (!guess.empty() && isIt(guess.c_str())) return guess;
  const int listed = ::dup(parent);
  if (listed < 0) return {};
  DIR* dir = ::fdopendir(listed);
  if (!dir) {
    ::close(listed);
    return {};
  }
  std::string found;
  while (const dirent* e = ::readdir(dir)) {
    if (std::string(e->d_name) == "." || std::string(e->d_name) == "..") continue;
    if (isIt(e->d_name)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::string baseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Where the held folder lies now, through /proc.
std::string whereThroughProc(const HeldFolder& folder) {
  if (folder.through.empty()) return {};
  std::vector<char> now(4096);
  const ssize_t n = ::readlink(folder.through.c_str(), now.data(), now.size() - 1);
  if (n <= 0) return {};
  return std::string(now.data(), static_cast<size_t>(n));
}

// Removes the held folder itself, wherever it lies now: its name in the
// folder that holds it now (".." of its descriptor), as /proc tells it or
// as found there; it goes only while that name holds the folder made.
int removeHeldFolderItself(const HeldFolder& folder) {
  std::string where = whereThroughProc(folder);
  if (where.ends_with(" (deleted)")) return 0;
  if (where.empty()) where = folder.path;
  const int parent = ::openat(folder.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    if (!noDescriptorLeft(errno)) return errno;
    // Without a descriptor to spare, by the path it lies at now: an empty
    // folder, and only while it is the one made.
    FolderId id;
    if (folderIdOf(where, id) && id == folder.id && ::rmdir(where.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  int err = 0;
  const std::string name = nameIn(parent, folder, baseOf(where));
  if (!name.empty() && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) err = errno;
  ::close(parent);
  return err;
}

}  // namespace

HoldNeed holdNeedOf(const std::string& folder) {
  HoldNeed need;
  struct stat st, up;
  if (::stat(folder.c_str(), &st) != 0) return need;
  need.must = true;
  if (someoneElse(st.st_uid)) {
    need.why = folder + " is owned by " + userName(st.st_uid);
    return need;
  }
  if (othersMayWrite(st)) {
    need.why = folder + " is writable by other users";
    return need;
  }
  // Whoever may rename the folder itself may put another in its place.
  const std::string above = folder + "/..";
  if (!spelledThroughProc(folder) && ::stat(above.c_str(), &up) == 0 && !(up.st_dev == st.st_dev && up.st_ino == st.st_ino)) {
    if (someoneElse(up.st_uid)) {
      need.why = folder + " lies in a folder owned by " + userName(up.st_uid);
      return need;
    }
    if (othersMayWrite(up)) {
      need.why = folder + " lies in a folder writable by other users";
      return need;
    }
  }
  need.must = false;
  return need;
}

std::string procPathOf(int fd) {
  if (fd < 0) return {};
  const std::string pid = procPid();
  if (pid.empty()) return {};
  const std::string path = "/proc/" + pid + "/fd/" + std::to_string(fd);
  struct stat there, open;
  if (::stat(path.c_str(), &there) != 0 || ::fstat(fd, &open) != 0 || there.st_dev != open.st_dev ||
      there.st_ino != open.st_ino)
    return {};
  return path;
}

std::string holdRefusalFor(const std::string& folder) {
  const HoldNeed need = holdNeedOf(folder);
  if (!need.must) return {};
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened has nothing made in it; its own fault
  // is said where that is tried.
  if (fd < 0) return {};
  const bool can = !procPathOf(fd).empty();
  ::close(fd);
  if (can) return {};
  return need.why + " and " + procFault() +
         ": the run cannot keep its files out of their reach; mount /proc or write into a folder of your own";
}

bool makeHeldFolder(const std::string& parent, const OwnName& name, HeldReach reach, HeldFolder& folder,
                    std::string& why) {
  const HoldNeed need = holdNeedOf(parent);
  if (const std::string refusal = holdRefusalFor(parent); !refusal.empty()) {
    why = refusal;
    errno = EACCES;
    return false;
  }
  const OwnMade made = makeOwn(OwnKind::folder, parent, name);
  if (made.path.empty()) {
    why = errno_text(errno);
    return false;
  }
  HeldFolder held;
  held.path = made.path;
  held.id = FolderId{made.dev, made.ino};
  // Says what was found, with what is left of what was made when it
  // cannot go.
  auto fail = [&](int err, const std::string& found) {
    int left = 0;
    if (held.fd >= 0) {
      left = removeHeldFolder(held, {});
      ::close(held.fd);
    } else {
      left = removeOwn(made);
    }
    why = found;
    if (left != 0) why += "; " + made.path + " is left behind: " + errno_text(left);
    errno = err;
    return false;
  };
  held.fd = ::open(made.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (held.fd < 0) {
    const int err = errno;
    return fail(err, "cannot open the new folder " + made.path + ": " + errno_text(err));
  }
  struct stat st;
  if (::fstat(held.fd, &st) != 0) {
    const int err = errno;
    return fail(err, "cannot look at the new folder " + made.path + ": " + errno_text(err));
  }
  // The name was taken over between mkdir and open: the folder open is
  // someone else's, left as it is, and nothing of it is used.
  if (FolderId{st.st_dev, st.st_ino} != held.id) {
    ::close(held.fd);
    why = "the new folder " + made.path + " was replaced by another as soon as it was made";
    errno = EEXIST;
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    // A file system may show new files under another owner (root squash, a
    // forced user): a file made in it shows which. A folder of someone
    // else's, put at the name before the run could look, shows its own.
    const std::string probe = ".owner_" + std::to_string(::getpid());
    const int fd = ::openat(held.fd, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat file;
    const bool shown = fd >= 0 && ::fstat(fd, &file) == 0;
    if (fd >= 0) {
      ::close(fd);
      ::unlinkat(held.fd, probe.c_str(), 0);
    }
    if (!shown || file.st_uid != st.st_uid) {
      ::close(held.fd);
      why = "the new folder " + made.path + " shows owner " + userName(st.st_uid) + (shown ? ", and a file made in it " + userName(file.st_uid) : std::string()) +
            ": another user's folder took its name";
      errno = EEXIST;
      return false;
    }
  }
  const mode_t wanted = 0700 | (st.st_mode & S_ISGID);
  if ((st.st_mode & 07777) != wanted && ::fchmod(held.fd, wanted) != 0) {
    const int err = errno;
    // A file system that cannot change modes (vfat through FUSE): the
    // folder as it is, where no one else need be kept out or is already.
    const bool cannot = err == ENOSYS || err == EPERM || err == EOPNOTSUPP;
    if (!cannot || (need.must && (st.st_mode & 077) != 0))
      return fail(err, "cannot make the new folder " + made.path + " private (mode 0700): " + errno_text(err));
  }
  if (need.must || reach == HeldReach::throughWhenCan) {
    held.through = procPathOf(held.fd);
    // /proc went away since it was looked at.
    if (need.must && held.through.empty()) return fail(EACCES, holdRefusalFor(parent));
  }
  held.madeAt = whereThroughProc(held);
  if (held.madeAt.empty()) held.madeAt = held.path;
  folder = held;
  return true;
}

std::string heldPathOf(const HeldFolder& folder, const std::string& name) {
  const std::string& base = folder.through.empty() ? folder.path : folder.through;
  return name.empty() ? base : base + "/" + name;
}

bool liesInHeld(const HeldFolder& folder, const std::string& name) {
  auto under = [&](const std::string& dir) {
    return !dir.empty() && (name == dir || (name.size() > dir.size() && name.starts_with(dir) && name[dir.size()] == '/'));
  };
  return under(folder.through) || under(folder.path);
}

bool asMadeThroughHeld(const HeldFolder& folder, std::string& name) {
  const std::string& through = folder.through;
  if (through.empty() || !name.starts_with(through)) return false;
  if (name.size() == through.size()) {
    name = folder.path;
    return true;
  }
  if (name[through.size()] != '/') return false;
  name = folder.path + name.substr(through.size());
  return true;
}

bool spelledThroughProc(const std::string& name) { return name.starts_with("/proc/"); }

std::string whereHeldFolderLies(const HeldFolder& folder) {
  std::string where = whereThroughProc(folder);
  if (where.ends_with(" (deleted)")) return {};
  if (!where.empty()) return where;
  // Without /proc: its name in the folder that holds it now, when that is
  // the folder it was made in.
  const int parent = ::openat(folder.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return folder.path;
  struct stat now, made;
  std::string found = nameIn(parent, folder, baseOf(folder.path));
  const bool sameParent = ::fstat(parent, &now) == 0 && ::stat(folderOf(folder.path).c_str(), &made) == 0 &&
                          now.st_dev == made.st_dev && now.st_ino == made.st_ino;
  ::close(parent);
  if (found.empty()) return {};
  return sameParent ? folderOf(folder.path) + "/" + found : std::string();
}

int removeHeldFolder(const HeldFolder& folder, const std::set<std::string>& kept) {
  if (folder.fd < 0) return 0;
  const int err = removeAllInFolder(folder.fd, folder.path, kept);
  if (err != 0) return err;
  if (leadsToKeptPath(folder.path, kept)) return 0;
  return removeHeldFolderItself(folder);
}

int removeEmptyHeldFolder(const HeldFolder& folder) {
  if (folder.fd < 0) return 0;
  return removeHeldFolderItself(folder);
}

std::string heldFolderLeftText(const HeldFolder& folder, int err) {
  const std::string& made = folder.madeAt.empty() ? folder.path : folder.madeAt;
  const std::string where = folder.fd < 0 ? made : whereHeldFolderLies(folder);
  if (where == made || where == folder.path) return made + " is left behind: " + errno_text(err);
  if (where.empty()) return made + " was moved and is left where it lies now: " + errno_text(err);
  return made + " was moved to " + where + " and is left there: " + errno_text(err);
}
