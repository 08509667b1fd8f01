#include "base/input_file.h"

#include <sys/stat.h>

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
  if (kind == FileKind::none || kind == FileKind::regular) return "";
  if (kind == FileKind::directory) return what + " " + path + " is a directory, not a file";
  if (how == InputRead::streams) {
    if (kind == FileKind::socket) return what + " " + path + " is a socket, which cannot be opened as a file";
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
