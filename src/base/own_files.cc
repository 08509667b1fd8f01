// Files and folders a run makes under unique names, and a removal that
// walks down by descriptors (openat, unlinkat, O_NOFOLLOW) so that no link
// is ever followed below the folder the user named.

#include "base/own_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

std::string makeOwnFolder(const std::string& parent, const std::string& prefix) {
  OwnName name;
  name.prefix = prefix;
  return makeOwn(OwnKind::folder, parent, name).path;
}

bool folderIdOf(const std::string& path, FolderId& id) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  id = FolderId{st.st_dev, st.st_ino};
  return true;
}

namespace {

// True when `path` lies under the folder `dir`.
bool under(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

bool noDescriptorLeft(int err) { return err == EMFILE || err == ENFILE; }

class Removal {
 public:
  explicit Removal(const RemovalBounds& bounds) : bounds_(bounds) {}

  int failed() const { return failed_; }

  // The run's folder `path`, open at `fd`: true unless it is listed as
  // made and is another folder now.
  bool stillOwn(int fd, const std::string& path) const {
    const auto it = bounds_.made.find(path);
    if (it == bounds_.made.end()) return true;
    struct stat st;
    return ::fstat(fd, &st) == 0 && FolderId{st.st_dev, st.st_ino} == it->second;
  }

  bool leadsToKept(const std::string& path) const {
    for (const std::string& kept : bounds_.kept)
      if (under(kept, path)) return true;
    return false;
  }

  // Removes the entry `name` of the folder open at `dirFd`; `path` is its
  // path as the bounds name it. `withinOwn`: the folder is one the run
  // made (entered as that folder), so a folder in it is the run's too.
  void removeEntry(int dirFd, const std::string& name, const std::string& path, bool withinOwn) {
    if (bounds_.kept.count(path)) return;
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return note(errno);
    // A folder of the run's that is a link or a file now is not the run's.
    if (!S_ISDIR(st.st_mode) && bounds_.made.count(path)) return;
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(dirFd, name.c_str(), 0) != 0) note(errno);
      return;
    }
    // The name of a file the run made, a folder now: someone else's.
    if (!withinOwn && !bounds_.made.count(path)) return;
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Replaced by a link or a file since it was looked at: not entered.
      if (errno == ELOOP || errno == ENOTDIR) return;
      const int err = errno;
      // Without a descriptor an empty folder still goes.
      if (noDescriptorLeft(err) && !leadsToKept(path) && ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) return;
      return note(err);
    }
    if (!stillOwn(fd, path)) {
      ::close(fd);
      return;
    }
    removeContents(fd, path);
    if (leadsToKept(path)) return;
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) note(errno);
  }

  // Removes what the folder open at `fd` (named `path` in the bounds)
  // holds; `fd` stays open.
  // Listed through `fd` itself: a run out of descriptors still empties it.
  void removeAllIn(int fd, const std::string& path) {
    std::vector<std::string> names;
    if (::lseek(fd, 0, SEEK_SET) < 0) return note(errno);
    alignas(8) char buffer[8192];
    for (;;) {
      const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
      if (n < 0) return note(errno);
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        at += entry->d_reclen;
      }
    }
    for (const std::string& name : names) removeEntry(fd, name, path + "/" + name, true);
  }

 private:
  void note(int err) {
    if (err != 0 && err != ENOENT) failed_ = err;
  }

  // Takes `fd`.
  void removeContents(int fd, const std::string& path) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      note(errno);
      ::close(fd);
      return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    for (const std::string& n : names) removeEntry(::dirfd(dir), n, path + "/" + n, true);
    ::closedir(dir);
  }

  const RemovalBounds& bounds_;
  int failed_ = 0;
};

// Where the walk down to `path` starts: the end of the folder taken as
// named (the outermost folder the run made begins after it), as an offset
// into `path`; npos for a path without a folder part.
size_t walkStart(const std::string& path, const RemovalBounds& bounds) {
  size_t start = std::string::npos;
  for (const auto& [folder, id] : bounds.made)
    if ((folder == path || under(path, folder)) && folder.rfind('/') != std::string::npos) {
      const size_t slash = folder.rfind('/');
      if (start == std::string::npos || slash < start) start = slash;
    }
  if (start == std::string::npos) start = path.rfind('/');
  return start;
}

// One pass with no descriptor to spare: each folder from the outermost the
// run made down is looked at (lstat) to be that folder and no link, then a
// file is unlinked, a folder removed when it is empty.
int removeByPath(const std::string& path, size_t start, const RemovalBounds& bounds) {
  for (size_t slash = path.find('/', start + 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    FolderId id;
    if (!folderIdOf(folder, id)) return 0;  // gone, or a link now: nothing of the run's
    const auto it = bounds.made.find(folder);
    if (it != bounds.made.end() && !(it->second == id)) return 0;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) {
    const auto it = bounds.made.find(path);
    if (it != bounds.made.end() && !(it->second == FolderId{st.st_dev, st.st_ino})) return 0;
    bool withinOwn = false;
    for (const auto& [folder, id] : bounds.made) withinOwn = withinOwn || under(path, folder);
    if (it == bounds.made.end() && !withinOwn) return 0;  // someone else's, at a file's name
    if (::rmdir(path.c_str()) == 0) return 0;
    // Listing what it holds takes a descriptor.
    return errno == ENOTEMPTY || errno == EEXIST ? EMFILE : errno;
  }
  return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

int removeOnce(const std::string& path, const RemovalBounds& bounds) {
  const size_t start = walkStart(path, bounds);
  const std::string top = start == std::string::npos ? "." : start == 0 ? "/" : path.substr(0, start);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (noDescriptorLeft(errno)) return removeByPath(path, start, bounds);
    return errno == ENOENT ? 0 : errno;
  }
  Removal removal(bounds);
  size_t from = start == std::string::npos ? 0 : start + 1;
  for (size_t slash = path.find('/', from); slash != std::string::npos; slash = path.find('/', from)) {
    const std::string name = path.substr(from, slash - from);
    from = slash + 1;
    if (name.empty() || name == ".") continue;
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(fd);
    if (next < 0) {
      if (noDescriptorLeft(err)) return removeByPath(path, start, bounds);
      // Gone, or a link or a file now: nothing of the run's is there.
      return err == ENOENT || err == ELOOP || err == ENOTDIR ? 0 : err;
    }
    fd = next;
    if (!removal.stillOwn(fd, path.substr(0, slash))) {
      ::close(fd);
      return 0;
    }
  }
  // Inside a folder the run made, entered above as that folder.
  bool withinOwn = false;
  for (const auto& [folder, id] : bounds.made) withinOwn = withinOwn || under(path, folder);
  removal.removeEntry(fd, path.substr(from), path, withinOwn);
  ::close(fd);
  return removal.failed();
}

}  // namespace

int removeOwnTree(const std::string& path, const RemovalBounds& bounds) {
  int err = 0;
  // A thread still writing into a folder while it goes makes it hold
  // something again: once it has stopped, a later pass takes it.
  for (int pass = 0; pass < 100; ++pass) {
    err = removeOnce(path, bounds);
    if (err != ENOTEMPTY && err != EEXIST && err != EBUSY) return err;
  }
  return err;
}

int removeAllInFolder(int fd, const std::string& path, const std::set<std::string>& kept) {
  RemovalBounds bounds;
  bounds.kept = kept;
  Removal removal(bounds);
  removal.removeAllIn(fd, path);
  return removal.failed();
}

bool leadsToKeptPath(const std::string& path, const std::set<std::string>& kept) {
  for (const std::string& k : kept)
    if (under(k, path)) return true;
  return false;
}

namespace {

// The longest name the file system of `folder` takes; 255 when unknown.
size_t nameMax(const std::string& folder) {
  const long got = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return got > 0 ? static_cast<size_t>(got) : 255;
}

// The last `keep` bytes of `name` at most, from a UTF-8 character
// boundary: a continuation byte (10xxxxxx) never starts the result.
std::string tailOnBoundary(const std::string& name, size_t keep) {
  if (keep >= name.size()) return name;
  size_t from = name.size() - keep;
  while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xC0) == 0x80) ++from;
  return name.substr(from);
}

// Six characters of [A-Za-z0-9]: from the kernel's random source, else
// (no entropy yet, an old kernel) from the clock, the pid and a counter,
// which still differ from draw to draw.
std::string drawMark() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<uint64_t> counter{0};
    uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (static_cast<uint64_t>(::getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    for (unsigned char& b : bytes) {
      x ^= x >> 33;
      x *= 0xFF51AFD7ED558CCDull;
      b = static_cast<unsigned char>(x >> 56);
    }
  }
  std::string mark(6, ' ');
  for (size_t i = 0; i < 6; ++i) mark[i] = kChars[bytes[i] % (sizeof kChars - 1)];
  return mark;
}

// "<folder>/<prefix><base, shortened><infix>": the name up to its mark;
// false when the parts kept whole leave no place for it.
bool headOf(const std::string& folder, const OwnName& name, std::string& head) {
  const size_t kept = name.prefix.size() + name.infix.size() + 6 + name.suffix.size() + name.room;
  const size_t max = nameMax(folder);
  head = folder + "/" + name.prefix + tailOnBoundary(name.base, max > kept ? max - kept : 0) + name.infix;
  return kept <= max;
}

}  // namespace

std::string ownNamePattern(const std::string& folder, const OwnName& name) {
  std::string head;
  headOf(folder, name, head);
  return head + "XXXXXX" + name.suffix;
}

OwnMade makeOwn(OwnKind kind, const std::string& folder, const OwnName& name, bool keepOpen,
                const std::function<std::string()>& marks) {
  OwnMade made;
  std::string head;
  if (!headOf(folder, name, head)) {
    errno = ENAMETOOLONG;
    return made;
  }
  // Each draw that meets an existing name (another run's, a link put
  // there) draws again; 62^6 marks make a long run of them a sign of a
  // fault, not of chance.
  for (int draw = 0; draw < 10000; ++draw) {
    const std::string path = head + (marks ? marks() : drawMark()) + name.suffix;
    struct stat st;
    if (kind == OwnKind::folder) {
      if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return made;
      }
      if (::lstat(path.c_str(), &st) != 0) {
        const int err = errno;
        ::rmdir(path.c_str());
        errno = err;
        return made;
      }
      // Moved away and replaced (by a link) in the moment between: that
      // name is not the run's any more.
      if (!S_ISDIR(st.st_mode)) continue;
    } else {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return made;
      }
      if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = err;
        return made;
      }
      if (keepOpen) made.fd = fd;
      else ::close(fd);
    }
    made.path = path;
    made.dev = st.st_dev;
    made.ino = st.st_ino;
    return made;
  }
  errno = EEXIST;
  return made;
}

int removeOwn(const OwnMade& made) {
  if (made.path.empty()) return 0;
  struct stat st;
  if (::lstat(made.path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  // Another file or folder at the name now is not the run's to remove.
  if (st.st_dev != made.dev || st.st_ino != made.ino) return 0;
  if (!S_ISDIR(st.st_mode)) return ::unlink(made.path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  RemovalBounds bounds;
  bounds.made[made.path] = FolderId{made.dev, made.ino};
  return removeOwnTree(made.path, bounds);
}

std::string fitName(const std::string& name, size_t added, const std::string& folder) {
  const size_t max = nameMax(folder);
  if (name.size() + added <= max) return name;
  return tailOnBoundary(name, max > added ? max - added : 1);
}
