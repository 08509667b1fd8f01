#pragma once
// Small helpers the somatic callers share: the median and median absolute
// deviation of read offsets, and a checked copy of a byte range between
// open files.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Median and MAD of `values` (sorted here, unsigned order). An even count
// takes the mean of the two middle values (the median's integer sum halved
// in single precision). No values: both -1.
void medianAndMad(std::vector<uint64_t>& values, double& median, double& mad);

// Appends bytes [from, to) of `src` at the current position of `dst`
// (from <= to); stops early at the end of `src`. Throws std::runtime_error
// naming `what` when a seek, read or write fails.
void copyFileRange(FILE* dst, FILE* src, long from, long to, const std::string& what);
