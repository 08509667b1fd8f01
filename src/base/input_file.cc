/*
 * Judges an input path by stat, access and its spelling, without opening it, and words the fault
 * as text that is empty when the path passes. fileKindOf sorts the path into a kind, and the
 * checks for directories, FIFOs, devices and sockets build on that. checkInputFile turns such a
 * fault into an exception, while optionInputFault chains the checks for a file named by an option
 * and returns the first fault. No state is kept between calls, so each check looks at the path
 * afresh.
 */
#include "base/input_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/message.h"

FileKind fileKindOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileKind::none;
  if (S_ISREG(st.st_mode)) return FileKind::regular;
  if (S_ISDIR(st.st_mode)) return FileKind::directory;
  if (S_ISFIFO(st.st_mode)) return FileKind::fifo;
  if (S_ISCHR(st.st_mode)) return FileKind::character_device;
  if (S_ISBLK(st.st_mode)) return FileKind::block_device;
  if (S_ISSOCK(st.st_mode)) return FileKind::socket;
  return FileKind::special;
}

namespace {

const char* kindName(FileKind kind) {
  switch (kind) {
    case FileKind::none:
    case FileKind::regular:
      return "";
    case FileKind::directory:
      return "a directory";
    case FileKind::fifo:
      return "a FIFO";
    case FileKind::character_device:
      return "a character device";
    case FileKind::block_device:
      return "a block device";
    case FileKind::socket:
      return "a socket";
    case FileKind::special:
      break;
  }
  return "a special file";
}

}  // namespace

std::string nonRegularFileKind(const std::string& path) { return kindName(fileKindOf(path)); }

std::string inputFileFault(const std::string& what, const std::string& path, InputRead how) {
  const FileKind kind = fileKindOf(path);
  // A path that stat cannot look at passes here, so a caller that wants that reported needs
  // unreadableInputFault as well.
  if (kind == FileKind::none || kind == FileKind::regular) return "";
  if (kind == FileKind::directory) return what + " " + path + " is a directory, not a file";
  if (how == InputRead::streams) {
    if (kind == FileKind::socket) return what + " " + path + " is a socket, which cannot be opened as a file";
    // The notice is printed on each call, so checking one FIFO twice announces it twice.
    if (kind == FileKind::fifo)
      print_message("Reading %s %s from a FIFO: the run waits until a process writes to it\n", what.c_str(),
                    path.c_str());
    return "";
  }
  return what + " " + path + " is " + kindName(kind) +
         ", not a regular file: its reader seeks in it or reads it again, so give it as a regular file";
}

std::string emptyInputFault(const std::string& what, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return "";
  return what + " " + path + " is empty";
}

void checkInputFile(const std::string& component, const std::string& what, const std::string& path, InputRead how) {
  const std::string fault = inputFileFault(what, path, how);
  if (!fault.empty()) throw ComponentError(ErrorKind::input, component, fault);
}

std::string unreadableInputFault(const std::string& what, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because the lstat and readlink below may overwrite errno.
    const int err = errno;
    std::string text = what + " " + path + ": " + errno_text(err);
    struct stat link;
    // stat follows the link and lstat does not: ENOENT from the first with success from the second
    // means the name exists but its target does not.
    if (err == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      if (n > 0) text += " (a link to " + std::string(target, size_t(n)) + ", which does not exist)";
    } else if (err == ELOOP) {
      text += " (its links lead round in a loop)";
    }
    return text;
  }
  // A directory is judged by what it is (inputFileFault), not by its mode.
  if (S_ISDIR(st.st_mode) || ::access(path.c_str(), R_OK) == 0) return "";
  // For a non-directory, access was the last call to fail, so errno still holds its reason.
  return what + " " + path + ": " + errno_text(errno);
}

int descriptorNamedBy(const std::string& path) {
  if (path == "/dev/stdin") return 0;
  for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
    int fd = 0;
    for (size_t i = prefix.size(); i < path.size(); ++i) {
      // The bound is tested before the next digit is added, so fd never exceeds 1000000 * 10 + 9
      // and cannot overflow an int. For "/dev/fd/12" it goes 0, 1, 12.
      if (path[i] < '0' || path[i] > '9' || fd > 1000000) return -1;
      fd = fd * 10 + (path[i] - '0');
    }
    return fd;
  }
  return -1;
}

std::string optionInputFault(const std::string& what, const std::string& path, InputRead how, bool emptyIsNone) {
  // An index is looked for beside the name, and a stream cannot be read
  // twice: a reader that seeks takes a regular file under its own name.
  static const char* const kSeekTail =
      ": this option reads it by position, so it needs a regular file, with its index beside it where its format "
      "has one";
  // Handled before any stat, which would look for a file literally named "-".
  if (path == "-") return how == InputRead::streams ? "" : what + " - is standard input, not a regular file" + kSeekTail;
  if (std::string fault = unreadableInputFault(what, path); !fault.empty()) return fault;
  if (how == InputRead::seeks) {
    const int fd = descriptorNamedBy(path);
    const FileKind kind = fileKindOf(path);
    if (fd == 0) return what + " " + path + " is standard input, not a regular file" + kSeekTail;
    // A directory is let through to inputFileFault below, which has its own words for it.
    if (kind != FileKind::regular && kind != FileKind::directory)
      return what + " " + path + " is " + kindName(kind) + ", not a regular file" + kSeekTail;
    // Reached when the descriptor holds a regular file or a directory: "/dev/fd/3" is refused for
    // its spelling, whereas on a pipe it was already refused as a FIFO.
    if (fd > 0) return what + " " + path + " is descriptor " + std::to_string(fd) + ", not a regular file" + kSeekTail;
  }
  if (std::string fault = inputFileFault(what, path, how); !fault.empty()) return fault;
  return emptyIsNone ? "" : emptyInputFault(what, path);
}
