// Side outputs: where the files an algo names after its output go, by
// what the output's name resolves to (beside a file, nowhere for the null
// device), and the refusal, before the run, of a name beside which no file
// can be made (a descriptor, another device, a FIFO, a socket).

#include "algo/output/side_outputs.h"

#include <sys/stat.h>

#include "algo/output/output_names.h"
#include "base/error.h"

const char* const kPlaceSideOutputsBesideAFile =
    "give the output a file name (they are written beside it), or /dev/null to make none of them";

namespace {

bool isNullDevice(const std::string& path) {
  struct stat st, null;
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 &&
         S_ISCHR(null.st_mode) && st.st_rdev == null.st_rdev;
}

}  // namespace

bool isNullDeviceOutput(const std::string& output) {
  const ResolvedOutput out = resolveOutput(output);
  return out.form == ResolvedOutput::Form::special && isNullDevice(out.path);
}

SideOutputPlace placeSideOutputs(const std::string& algo, const std::string& output,
                                 const std::vector<std::string>& sideOutputs, const std::string& howToPlace) {
  if (sideOutputs.empty()) return SideOutputPlace::beside;
  const ResolvedOutput out = resolveOutput(output);
  switch (out.form) {
    case ResolvedOutput::Form::regular:
    case ResolvedOutput::Form::directory:
      return SideOutputPlace::beside;
    case ResolvedOutput::Form::special:
      if (isNullDevice(out.path)) return SideOutputPlace::nowhere;
      break;
    case ResolvedOutput::Form::descriptor:
      // Written as the shell opened it, whatever it points at: its name
      // says nothing of a folder, also when it is a file or the null device.
      break;
  }
  std::string names;
  for (const std::string& side : sideOutputs) names += (names.empty() ? "" : ", ") + side;
  throw ComponentError(ErrorKind::usage, algo,
                       algo + ": output " + output + " is " + out.what +
                           ", beside which the files named after it (" + names + ") cannot be made; " +
                           howToPlace);
}
