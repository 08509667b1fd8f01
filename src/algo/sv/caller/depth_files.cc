/*
 * Computes mean read depths over position windows from flat binary files, and the ratio of two
 * such means. openDepthFile keeps one entry per contig, including for files that are absent;
 * meanDepths limits the window to what is stored and has sumEntries read it. Cached handles carry
 * a single file position, so each sum seeks first and a set must not be used by two threads at
 * once.
 */
#include "algo/sv/caller/depth_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/error.h"
#include "base/error_format.h"

namespace {

[[noreturn]] void depthFileError(const std::string& text) {
  throw ComponentError(ErrorKind::input, "SV caller", text);
}

// Little-endian regardless of the host.
uint32_t entryAt(const unsigned char* p) {
  // Each byte is widened before shifting, so a high top byte cannot overflow a signed int. Bytes
  // 10 27 00 00 (hex) give 10000.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Sum of the stored entries of 1-based positions [from, to), from >= 1.
uint64_t sumEntries(DepthFile& f, uint64_t from, uint64_t to) {
  uint64_t sum = 0;
  if (from >= to) return sum;
  // Position 101 starts at byte 400. A from of 0 would wrap around here, hence the precondition.
  if (fseeko(f.handle.get(), static_cast<off_t>((from - 1) * 4), SEEK_SET) != 0)
    depthFileError(KORV_ERROR_MESSAGE("Failed to read file %s: %s", f.path.c_str(), errno_text(errno).c_str()));
  // Holds at most 65536 entries, so long windows are read in pieces; a window of 100 positions
  // allocates only 400 bytes.
  std::vector<unsigned char> buf(static_cast<size_t>(std::min<uint64_t>(to - from, 1 << 16)) * 4);
  for (uint64_t left = to - from; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size() / 4));
    if (std::fread(buf.data(), 4, n, f.handle.get()) != n) {
      // A short count from fread can mean an error or the end of the file; ferror tells them apart
      // for the message.
      if (std::ferror(f.handle.get()))
        depthFileError(KORV_ERROR_MESSAGE("Failed to read file %s: %s", f.path.c_str(), errno_text(errno).c_str()));
      depthFileError(KORV_ERROR_MESSAGE("Depth file %s is shorter than its %llu bytes", f.path.c_str(),
                                        static_cast<unsigned long long>(f.size)));
    }
    for (size_t i = 0; i < n; ++i) sum += entryAt(buf.data() + 4 * i);
    left -= n;
  }
  return sum;
}

}  // namespace

std::string depthFilePath(const std::string& prefix, const std::string& contig) {
  return prefix + "_" + contig + ".bpu";
}

DepthFile& openDepthFile(DepthFileCache& cache, const std::string& prefix, const std::string& contig) {
  auto found = cache.find(contig);
  if (found != cache.end()) return found->second;
  DepthFile f;
  f.path = depthFilePath(prefix, contig);
  struct stat st;
  if (::stat(f.path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode))
      depthFileError(KORV_ERROR_MESSAGE("Depth file %s is not a regular file", f.path.c_str()));
    // An existing file that cannot be used is an input fault, not a
    // missing file: its bytes would otherwise become depths of 0.
    f.handle.reset(std::fopen(f.path.c_str(), "rb"));
    if (!f.handle || fseeko(f.handle.get(), 0, SEEK_END) != 0)
      depthFileError(KORV_ERROR_MESSAGE("Failed to open file %s: %s", f.path.c_str(), errno_text(errno).c_str()));
    // The handle is left at the end of the file, which does no harm because sumEntries seeks
    // before reading.
    f.size = static_cast<uint64_t>(ftello(f.handle.get()));
    if (f.size % 4 != 0)
      depthFileError(KORV_ERROR_MESSAGE("Depth file %s has %llu bytes, not a whole number of 4-byte entries",
                                        f.path.c_str(), static_cast<unsigned long long>(f.size)));
    f.present = true;
  }
  // Missing files are stored too, with present false. The returned reference survives later
  // insertions, since std::map does not move its elements.
  return cache.emplace(contig, std::move(f)).first->second;
}

std::vector<float> meanDepths(DepthFileSet& set, const std::vector<std::string>& prefixes, uint32_t a,
                              uint32_t b, const std::string& contig, const std::string& mateContig) {
  std::vector<float> means(prefixes.size(), kNoDepth);
  if (mateContig != contig && mateContig != "=") return means;
  // Cache i belongs to prefix i and is keyed by contig alone, so a set must be used with the same
  // prefixes in the same order throughout.
  if (set.size() < prefixes.size()) set.resize(prefixes.size());
  const uint64_t lo = std::min(a, b);
  const uint64_t hi = std::max(a, b);
  for (size_t i = 0; i < prefixes.size(); ++i) {
    DepthFile& f = openDepthFile(set[i], prefixes[i], contig);
    if (!f.present) continue;
    const uint64_t stored = f.entries();
    if (!(lo < stored && lo < hi)) {
      means[i] = 0.0f;
      continue;
    }
    // Positions lo .. min(stored, hi) - 1; position 0 lies before the first
    // stored entry and counts as depth 0.
    const uint64_t sum = sumEntries(f, std::max<uint64_t>(lo, 1), std::min(stored, hi));
    means[i] = static_cast<float>(sum) / static_cast<float>(hi - lo);
  }
  return means;
}

std::vector<float> meanDepthsAround(DepthFileSet& set, const std::vector<std::string>& prefixes, uint32_t p,
                                    const std::string& contig) {
  // p = 500 gives the window 450 to 549; p = 30 gives 0 to 79, averaged over 80 positions.
  return meanDepths(set, prefixes, p < 50 ? 0 : p - 50, p + 50, contig, contig);
}

float depthRatio(const std::vector<float>& means) {
  // Unknown means must be rejected before dividing: two missing files would otherwise give -1 / -1
  // = 1, the same as equal depths.
  if (means.size() != 2 || means[0] < 0.0f || means[1] < 0.0f) return kNoDepth;
  return means[1] / means[0];
}
