#pragma once
// Per-position depth files: weighing candidate breakpoints by how the
// tumour's read depth compares with the normal's around them. A file holds
// one unsigned 32-bit little-endian depth per reference position, without a
// header: the depth at 1-based position p sits at byte (p - 1) * 4. Its
// path is the prefix, "_", the contig name and ".bpu"; the prefixes come in
// sample order, normal first, tumour second. Nothing in the engine writes
// these files (scripts/make-depth-files does).
//
// One thread at a time: the caller's entry and its candidate phases.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One opened (or known missing) depth file.
struct DepthFile {
  struct Closer {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  bool present = false;
  uint64_t size = 0;  // bytes; 64-bit, a whole-genome file can pass 4 GiB
  std::unique_ptr<FILE, Closer> handle;
  std::string path;
  uint64_t entries() const { return size / 4; }
};

// Contig name -> its file, for one prefix. Files are opened on first use
// and stay open (the handles close with the cache).
using DepthFileCache = std::map<std::string, DepthFile>;
// One cache per prefix, in prefix order.
using DepthFileSet = std::vector<DepthFileCache>;

// The depth file's path for a prefix and contig.
std::string depthFilePath(const std::string& prefix, const std::string& contig);

// The cache entry for the contig, made on first use. A file that does not
// exist is remembered as missing and not looked for again. An existing file
// that cannot be opened, or whose size is not a whole number of entries,
// throws a ComponentError of kind input naming it.
DepthFile& openDepthFile(DepthFileCache& cache, const std::string& prefix, const std::string& contig);

// Value of a mean depth, and of a ratio, that is not known: a missing file,
// a window across contigs, or no second sample.
inline constexpr float kNoDepth = -1.0f;

// Mean depths over the positions [min(a, b), max(a, b)) of the contig (1-based
// positions; a window from 0 counts position 0 as depth 0), one per prefix:
// the sum of the stored depths over the number of window positions, also
// when the window runs past the last stored entry (so its mean is lower).
// kNoDepth for a missing file, and for every prefix when the mate contig is
// neither "=" nor the contig. 0 for an empty window or one wholly past the
// stored entries. A read that fails, or that finds the file shorter than
// when it was opened, throws a ComponentError of kind input naming the file.
std::vector<float> meanDepths(DepthFileSet& set, const std::vector<std::string>& prefixes, uint32_t a,
                              uint32_t b, const std::string& contig, const std::string& mateContig);

// meanDepths over [p - 50, p + 50) (from 0 when p < 50) on the contig.
std::vector<float> meanDepthsAround(DepthFileSet& set, const std::vector<std::string>& prefixes, uint32_t p,
                                    const std::string& contig);

// Tumour mean over normal mean when there are exactly two means and both
// are known; kNoDepth otherwise. A zero normal mean gives the float
// quotient (infinite, or NaN when both are 0).
float depthRatio(const std::vector<float>& means);
