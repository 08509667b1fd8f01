#include "algo/side_outputs.h"

#include <sys/stat.h>

#include "algo/output_names.h"
#include "base/error.h"

const char* const kPlaceSideOutputsBesideAFile =
    "give the output a file name (they are written beside it), or /dev/null to make none of them";

namespace {

bool isNullDevice(const struct stat& st) {
  struct stat null;
  return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         st.st_rdev == null.st_rdev;
}

// What an output that is no regular file is, for the refusal.
std::string describe(const std::string& output) {
  const int fd = outputDescriptorOf(output);
  if (fd == 1) return "standard output";
  if (fd == 2) return "standard error";
  if (fd >= 0) return "descriptor " + std::to_string(fd);
  struct stat st;
  if (::stat(output.c_str(), &st) == 0) {
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
  }
  return "a file descriptor";
}

}  // namespace

SideOutputPlace placeSideOutputs(const std::string& algo, const std::string& output,
                                 const std::vector<std::string>& sideOutputs, const std::string& howToPlace) {
  if (sideOutputs.empty()) return SideOutputPlace::beside;
  // A descriptor is written as the shell opened it, whatever it points at:
  // its name says nothing of a folder, also when it is a file or the null
  // device.
  if (outputDescriptorOf(output) < 0) {
    if (isRegularFileOutput(output)) return SideOutputPlace::beside;
    struct stat st;
    if (::stat(output.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return SideOutputPlace::beside;
      if (isNullDevice(st)) return SideOutputPlace::nowhere;
    }
  }
  std::string names;
  for (const std::string& side : sideOutputs) names += (names.empty() ? "" : ", ") + side;
  throw ComponentError(ErrorKind::usage, algo,
                       algo + ": output " + output + " is " + describe(output) +
                           ", beside which the files named after it (" + names + ") cannot be made; " +
                           howToPlace);
}
