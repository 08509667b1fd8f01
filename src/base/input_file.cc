#include "base/input_file.h"

#include <sys/stat.h>

#include "base/error.h"
#include "base/message.h"

std::string nonRegularFileKind(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a special file";
}

std::string inputFileFault(const std::string& what, const std::string& path, InputRead how) {
  const std::string kind = nonRegularFileKind(path);
  if (kind.empty()) return "";
  if (kind == "a directory") return what + " " + path + " is a directory, not a file";
  if (how == InputRead::streams) {
    if (kind == "a socket") return what + " " + path + " is a socket, which cannot be opened as a file";
    if (kind == "a FIFO")
      print_message("Reading %s %s from a FIFO: the run waits until a process writes to it\n", what.c_str(),
                    path.c_str());
    return "";
  }
  return what + " " + path + " is " + kind +
         ", not a regular file: its reader seeks in it or reads it again, so give it as a regular file";
}

void checkInputFile(const std::string& component, const std::string& what, const std::string& path, InputRead how) {
  const std::string fault = inputFileFault(what, path, how);
  if (!fault.empty()) throw ComponentError(ErrorKind::input, component, fault);
}
