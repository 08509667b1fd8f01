// The HDF5 library's lock and the capture of its failures (panel_library.h).

#include "algo/cnv/panel_library.h"

#include <H5Cpp.h>

#include <cstdlib>
#include <cstring>

std::lock_guard<std::recursive_mutex> libraryLock() {
  static std::recursive_mutex mutex;
  return std::lock_guard<std::recursive_mutex>(mutex);
}

namespace {

// The library's file driver records the errno of a failed write or
// truncation in the error stack, which the next call of the library clears
// (as the C++ layer's destructors make while an exception unwinds). So it
// is taken as the call fails, by the library's error handler, which prints
// nothing.
std::string& lastFailureReason() {
  static std::string reason;
  return reason;
}
herr_t noteFailure(hid_t stack, void*) {
  std::string reason;
  H5Ewalk2(
      stack, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* error, void* found) -> herr_t {
        const char* at = error->desc ? std::strstr(error->desc, "errno = ") : nullptr;
        const int number = at ? std::atoi(at + 8) : 0;
        if (number <= 0) return 0;
        *static_cast<std::string*>(found) = std::strerror(number);
        return 1;
      },
      &reason);
  lastFailureReason() = reason;
  return 0;
}

}  // namespace

void captureLibraryFailures() {
  H5::Exception::dontPrint();
  H5Eset_auto2(H5E_DEFAULT, noteFailure, nullptr);
}

std::string systemReason() { return lastFailureReason(); }
