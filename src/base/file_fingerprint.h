#pragma once
// What a file holds, told apart cheaply. Files of a genome split by region
// (BAM, VCF, tables) share their header and end block but never their
// records, and both ends of such a file hold records, so a file's size and
// its first and last kFingerprintWindow bytes tell two of them apart
// without reading them whole. The driver's copy check compares two inputs
// by these windows first; a --shard part records the fingerprint of each
// input so that a merge can compare parts written on other machines, where
// the same input may sit at another path.

#include <string>
#include <sys/types.h>

inline constexpr off_t kFingerprintWindow = 1 << 20;

// 16 hex digits: a 64-bit FNV-1a hash over the file's size and its first
// and last kFingerprintWindow bytes (the whole file when it is smaller than
// two windows). Equal for copies at any path; reads at most two windows.
// Empty when the file cannot be opened or read, or is no regular file;
// what is no regular file (a FIFO, a device) is never opened: a FIFO's
// bytes belong to its one reader, and opening one whose writer is gone
// would wait for ever.
std::string contentFingerprint(const std::string& path);

// True when `path` exists and is no regular file (a FIFO, socket, device
// or directory). The path is looked at, not opened.
bool isNonRegularFile(const std::string& path);

// True when the files `a` and `b`, both of `size` bytes, hold the same
// bytes: their fingerprint windows first, then the rest a window at a time,
// so files that differ at either end are never read whole. A file that
// cannot be read holds no copy.
bool sameFileBytes(const std::string& a, const std::string& b, off_t size);
