#pragma once
// The HDF5 library as the panel file uses it: the one lock every use of the
// library holds, and the system's reason for the library's last failed
// call. The algos of a run are set up and finished on threads of their
// own, so two CNV groups of one command may read or write panels at once;
// the library's C++ layer is not thread-safe (nor the C library where it is
// built without its own lock).

#include <mutex>
#include <string>

// Held by every use of the library (recursive: the panel's entry points
// call the file's).
std::lock_guard<std::recursive_mutex> libraryLock();

// Switches off the library's own error printing, both the C++ layer's and
// the C library's, and has the C library's failures noted for
// systemReason() instead. Under the library's lock.
void captureLibraryFailures();

// The system's reason for the library's last failed call ("No space left
// on device", "File too large"), "" when the failure recorded none. Under
// the library's lock.
std::string systemReason();
