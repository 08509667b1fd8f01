/*
 * Loads, builds, saves, searches and compares .bai indexes. load either parses an index file
 * through a bounds-checked reader or scans the BAM file with build and saves the result; both fill
 * binMaps, linear and noCoorCount, which the other methods read. query turns a region into a short
 * sorted list of file chunks: the bins give the candidates and the linear index drops those that
 * end too early. The statistics bin shares the maps with the real bins, but its second pair holds
 * read counts, so code that looks for offsets must treat it apart.
 */
#include "readdata/bam/bam_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/env_tunables.h"
#include "base/error.h"
#include "base/error_format.h"
#include "base/fresh_name.h"
#include "base/input_file.h"
#include "base/message.h"
#include "base/profile.h"
#include "base/shell_quote.h"
#include "readdata/bam/bai_format.h"
#include "readdata/stream/bin_scheme.h"

// query picks windows by kBaiLinearShift and bins by kBaiBinScheme. If the two sets of constants
// disagreed, it would search the wrong places without any error, so a mismatch stops the
// compilation.
static_assert(kBaiLinearShift == kBaiBinScheme.minShift &&
              kBaiMaxContigLength == kBaiBinScheme.maxPos() - 1 &&
              kBaiMaxRealBin == kBaiBinScheme.levelLast(kBaiBinScheme.depth) + 1);

namespace {

// True for anything stat can reach, directories included. A path that cannot be examined counts as
// absent.
bool fileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The length test keeps the pointer below inside the string. "x.BAM" is accepted as well.
bool endsWithBamNoCase(const std::string& p) {
  if (p.size() < 4) return false;
  return strncasecmp(p.c_str() + p.size() - 4, ".bam", 4) == 0;
}

// Bounds-checked little-endian cursor over the whole index file, so that no
// count read from a corrupt file can ask for more than the file holds.
class IndexReader {
 public:
  // The reader owns the bytes, so pointers from raw stay valid as long as it lives.
  IndexReader(const std::string& path, std::string data) : path_(path), data_(std::move(data)) {}

  // Cannot wrap below zero: get and raw compare with it before they move pos_.
  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  [[noreturn]] void fail(size_t at) const {
    throw ComponentError(ErrorKind::input, "BAI",
                         KORV_ERROR_MESSAGE("Failed to read index file %s, corrupted/truncated file at offset %ld\n",
                                            path_.c_str(), static_cast<long>(at)));
  }
  template <typename T>
  T get() {
    // A truncated file is reported at its end, where the absent bytes would have begun.
    if (remaining() < sizeof(T)) fail(data_.size());
    T v;
    // Copied rather than cast because fields may lie at unaligned positions. The bytes keep the
    // host's order, so this relies on a little-endian host.
    std::memcpy(&v, data_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }
  // A count of items of at least `itemSize` bytes each that must follow.
  int32_t count(size_t itemSize) {
    int32_t n = get<int32_t>();
    // The product is taken in 64 bits, so a huge count cannot overflow past the test. With 100
    // bytes left and items of 16, a count of 6 passes (96) and 7 fails (112).
    if (n < 0 || static_cast<uint64_t>(n) * itemSize > remaining()) fail(pos_);
    return n;
  }
  const char* raw(size_t n) {
    if (remaining() < n) fail(data_.size());
    const char* p = data_.data() + pos_;
    pos_ += n;
    return p;
  }

 private:
  std::string path_;
  std::string data_;
  size_t pos_ = 0;
};

template <typename T>
void putLE(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

// Text without a leading number gives mode 0, in which an absent index is an error instead of
// being built.
BamIndexBase::BamIndexBase(const std::string& p, const std::string& modeText)
    : path(p), mode(static_cast<int>(std::strtol(modeText.c_str(), nullptr, 10))) {}

BamIndex::BamIndex(const std::string& p, const std::string& modeText)
    : BamIndexBase(p, modeText) {}

BamIndex::~BamIndex() {
  if (status == -2)
    print_message("Read alignments are out of range for bam index. Skip generating %s\n",
                 path.c_str());
  // An index with a non-zero status is not written, even when saveOnDestroy is set.
  if (saveOnDestroy == 1 && status == 0) {
    try {
      save(path);
    } catch (const std::exception& e) {
      report_error(e, message_stream());
    }
  }
}

// Discards what the index held. The other methods index binMaps and linear by any contig below
// contigCount, so the three must change together.
void BamIndex::resize(int32_t contigs) {
  contigCount = contigs;
  binMaps.assign(contigs, BamBinMap());
  linear.assign(contigs, std::vector<uint64_t>());
}

// Mode 2 and above builds without looking for an index and overwrites "<bam>.bai". Mode 0 needs an
// index it can open. The other modes load one, and build and save it when it cannot be opened.
int BamIndex::load(const std::string& bamPath) {
  std::string indexPath = bamPath + ".bai";
  if (mode >= 2) {
    {
      PROFILE_SCOPE(buildTimer, "bam_index_build");
      build(bamPath);
    }
    save(indexPath);
    return 0;
  }
  // Both names samtools gives an index: t.bam.bai, then t.bai.
  std::string looked = indexPath;
  // indexPath keeps the second name even if that file is absent too. An index built further down
  // is then saved as t.bai, whereas mode 2 writes t.bam.bai.
  if (!fileExists(indexPath) && endsWithBamNoCase(bamPath)) {
    indexPath = bamPath.substr(0, bamPath.size() - 4) + ".bai";
    looked += " or " + indexPath;
  }
  // A reader opens the index again for every handle of its file.
  checkInputFile("BAI", "BAM index", indexPath, InputRead::seeks);
  FILE* f = std::fopen(indexPath.c_str(), "rb");
  if (!f) {
    // Saved at once, because the file checks below may overwrite errno before the message is made.
    const int err = errno;
    if (mode == 0 && err == ENOENT) {
      // A .csi (samtools index -c) is another format, which this build
      // does not read: said, so that it is not taken for missing.
      std::string csi = fileExists(bamPath + ".csi") ? bamPath + ".csi" : "";
      if (csi.empty() && endsWithBamNoCase(bamPath) && fileExists(bamPath.substr(0, bamPath.size() - 4) + ".csi"))
        csi = bamPath.substr(0, bamPath.size() - 4) + ".csi";
      const IndexCommand make = index_command(bamPath + ".bai", "samtools index " + shell_quote(bamPath));
      throw ComponentError(ErrorKind::input, "BAI",
                           "Failed to load index file " + indexPath + ", " + std::strerror(err) + "\n(looked for " +
                               looked +
                               (csi.empty() ? "" : "; " + csi + " is there, a CSI index, which is not read (a .bai is)") +
                               "; " + make.note + "make it with: " + make.command + ")");
    }
    if (mode == 0)
      throw ComponentError(ErrorKind::input, "BAI",
                           "Failed to load index file " + indexPath + ", " + std::strerror(err));
    print_message("Fail to load index file %s. Build the index file automatically\n",
                 indexPath.c_str());
    {
      PROFILE_SCOPE(buildTimer, "bam_index_build");
      build(bamPath);
    }
    save(indexPath);
    return 0;
  }
  std::string data;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // Asked before fclose, after which the stream may not be used. fread returns 0 both at the end
  // of the file and on an error, so the loop alone cannot tell them apart.
  bool readError = std::ferror(f);
  std::fclose(f);
  if (readError)
    throw ComponentError(ErrorKind::input, "BAI",
                         KORV_ERROR_MESSAGE("Failed to read index file %s, corrupted/truncated file at offset %ld\n",
                                            indexPath.c_str(), static_cast<long>(data.size())));
  IndexReader in(indexPath, std::move(data));
  const char* magic = in.raw(4);
  if (std::memcmp(magic, kBaiMagic, 4) != 0)
    throw ComponentError(ErrorKind::input, "BAI", "Incorrect bam index file format for file " + indexPath);
  // Each contig needs at least its two counts (8 bytes), each bin 8, each
  // chunk 16 and each window 8. The format has no checksum: what can be
  // checked is that every bin exists once, every chunk of a real bin runs
  // forwards, and nothing but the optional unplaced count follows.
  int32_t nRef = in.count(8);
  resize(nRef);
  for (int32_t t = 0; t < nRef; ++t) {
    int32_t nBin = in.count(8);
    for (int32_t b = 0; b < nBin; ++b) {
      const size_t binAt = in.position();
      const uint32_t binId = in.get<uint32_t>();
      // Compared unsigned, so an id with the top bit set is rejected instead of becoming a
      // negative key.
      if (binId > static_cast<uint32_t>(kBaiStatsBin) || binMaps[t].count(static_cast<int32_t>(binId)))
        in.fail(binAt);
      int32_t bin = static_cast<int32_t>(binId);
      int32_t nChunk = in.count(16);
      std::vector<BamChunk>& chunks = binMaps[t][bin];
      chunks.reserve(nChunk);
      for (int32_t c = 0; c < nChunk; ++c) {
        const size_t chunkAt = in.position();
        uint64_t beg = in.get<uint64_t>();
        uint64_t end = in.get<uint64_t>();
        // The statistics bin is exempt because its second pair is (mapped, unmapped): 10 and 3
        // there are valid counts, not a chunk running backwards.
        if (bin != kBaiStatsBin && beg > end) in.fail(chunkAt);
        chunks.emplace_back(beg, end);
      }
    }
    int32_t nIntv = in.count(8);
    linear[t].resize(nIntv);
    for (int32_t i = 0; i < nIntv; ++i) linear[t][i] = in.get<uint64_t>();
  }
  // With 8 bytes left they are the count. With 5 left the count stays 0 and the next test rejects
  // the file.
  noCoorCount = in.remaining() >= 8 ? in.get<uint64_t>() : 0;
  if (in.remaining() != 0) in.fail(in.position());
  // Set last, so it names a file only after the whole of it was accepted.
  loadedFrom = indexPath;
  return 0;
}

// The whole index is put together in memory and written in one call. The maps are ordered, so bins
// come out by ascending number.
int BamIndex::save(const std::string& indexPath) const {
  std::string out;
  out.append(kBaiMagic, 4);
  putLE<int32_t>(out, contigCount);
  for (int32_t t = 0; t < contigCount; ++t) {
    // The number of bins stands before them in the file, so the empty ones skipped below must be
    // left out of it, or a reader would lose its place.
    int32_t nBin = 0;
    for (const auto& [bin, chunks] : binMaps[t]) nBin += !chunks.empty();
    putLE<int32_t>(out, nBin);
    for (const auto& [bin, chunks] : binMaps[t]) {
      if (chunks.empty()) continue;
      putLE<uint32_t>(out, static_cast<uint32_t>(bin));
      putLE<int32_t>(out, static_cast<int32_t>(chunks.size()));
      for (const BamChunk& c : chunks) {
        putLE<uint64_t>(out, c.first);
        putLE<uint64_t>(out, c.second);
      }
    }
    putLE<int32_t>(out, static_cast<int32_t>(linear[t].size()));
    for (uint64_t v : linear[t]) putLE<uint64_t>(out, v);
  }
  putLE<uint64_t>(out, noCoorCount);
  FILE* f = std::fopen(indexPath.c_str(), "wb");
  if (!f)
    throw ComponentError(ErrorKind::output, "BAI",
                         "Failed to create index file " + indexPath + ", " + std::strerror(errno));
  // A short write must not be lost behind a close that happens to succeed.
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size() && std::fflush(f) == 0;
  int err = errno;
  // Buffered data may fail to reach the file as late as here. The close runs whether or not the
  // write succeeded, so the handle is not leaked.
  if (std::fclose(f) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok)
    throw ComponentError(ErrorKind::output, "BAI",
                         "Failed to write index file " + indexPath + ", " + std::strerror(err));
  return 0;
}

// The bounds are compared unsigned, so a negative end reads to the contig's end: -1 becomes
// 4294967295. A negative beg with a non-negative end returns 1. A contig past the index is no
// error and adds nothing.
int BamIndex::query(int tid, int beg, int end, std::vector<BamChunk>& out) const {
  uint32_t ubeg = static_cast<uint32_t>(beg), uend = static_cast<uint32_t>(end);
  if (uend < ubeg || tid < 0) return 1;
  if (tid >= contigCount) return 0;
  const BamBinMap& bins = binMaps[tid];
  const std::vector<uint64_t>& lin = linear[tid];
  uint64_t minOffset = 0;
  // The window of beg names the first record that reaches it, so chunks ending before that offset
  // hold nothing for the region. For beg 40000 this is window 2 (40000 >> 14). A beg past the last
  // window uses the last one.
  if (!lin.empty()) {
    size_t n = lin.size(), w = ubeg >> kBaiLinearShift;
    minOffset = lin[w < n ? w : n - 1];
    // Zero means that the window has no offset. The nearest earlier one is a valid, lower bound:
    // with {500, 0, 0, 900} and window 2 it is 500. If none is found the bound stays 0 and drops
    // no chunk.
    if (minOffset == 0) {
      for (size_t k = std::min(w, n); k-- > 0;)
        if (lin[k]) {
          minOffset = lin[k];
          break;
        }
    }
  }
  // The caller may pass a vector that already holds chunks. Only those from here on are sorted and
  // merged.
  size_t first = out.size();
  auto take = [&](const std::vector<BamChunk>& chunks) {
    for (const BamChunk& c : chunks)
      if (c.second >= minOffset) out.push_back(c);
  };
  if (uend > ubeg) {
    // Bin 0, then per level the bins of beg through end - 1, taken from the
    // map's ordered keys rather than listing every candidate bin.
    const BinScheme& scheme = kBaiBinScheme;
    // The last base inside the region, since end is exclusive. For [40000, 60000) on the level of
    // 16 kb bins, 40000 >> 14 is 2 and 59999 >> 14 is 3, so the level's first bin plus 2 through
    // plus 3 are taken.
    uint32_t e = uend - 1;
    for (int level = 0; level <= scheme.depth; ++level) {
      const int shift = scheme.shiftOf(level);
      const int64_t levelFirst = scheme.levelFirst(level), levelLast = scheme.levelLast(level);
      int64_t lo = levelFirst + (level == 0 ? 0 : int64_t{ubeg >> shift});
      int64_t hi = levelFirst + (level == 0 ? 0 : int64_t{e >> shift});
      // Bins are numbered on from level to level, so an end beyond the index range would run into
      // the next level's numbers. It is held to the level's last bin.
      if (uend > kBaiMaxContigLength || hi > levelLast) hi = levelLast;
      // beg lies past what this level covers, so none of its bins can match.
      if (lo > levelLast) continue;
      for (auto it = bins.lower_bound(static_cast<int>(lo)); it != bins.end() && it->first <= hi; ++it)
        take(it->second);
    }
  }
  if (out.size() == first) return 0;
  std::sort(out.begin() + first, out.end());
  // Drop chunks contained in an earlier one, then merge overlapping ones.
  size_t keep = first;
  // Works in place, as keep stays behind i. (10,20) (12,15) (18,30) (40,50) becomes (10,30)
  // (40,50): the second is contained, the third extends the first and the fourth starts anew.
  // Chunks that only touch are joined too.
  for (size_t i = first + 1; i < out.size(); ++i) {
    if (out[i].second <= out[keep].second) continue;
    if (out[i].first <= out[keep].second)
      out[keep].second = out[i].second;
    else
      out[++keep] = out[i];
  }
  out.resize(keep + 1);
  return 0;
}

// A null result or one of another index type returns 1, the same code as for a bad region.
int BamIndex::query(int tid, int beg, int end, BamIndexBase::IndexQueryResult* result) {
  auto* r = dynamic_cast<IndexQueryResult*>(result);
  if (!r) return 1;
  return query(tid, beg, end, r->chunks);
}

// Searches from the last contig back, because in a sorted file the unplaced reads follow the last
// contig with records. The flag is true for the end kept in the statistics bin and false for an
// estimate from the chunks, after which a caller may still meet placed reads.
std::pair<int64_t, bool> BamIndex::getNoCoorOffset(int variant) const {
  for (int32_t t = contigCount - 1; t >= 0; --t) {
    const BamBinMap& bins = binMaps[t];
    if (bins.empty()) continue;
    if (variant == 0) {
      auto st = bins.find(kBaiStatsBin);
      if (st != bins.end() && !st->second.empty())
        return {static_cast<int64_t>(st->second[0].second), true};
    }
    // Looking at the last chunk of each bin relies on a bin's chunks being in file order. Variant
    // 0 takes the furthest end, variant 1 the furthest begin.
    int64_t best = 0;
    for (const auto& [bin, chunks] : bins) {
      if (chunks.empty()) continue;
      if (variant == 0)
        best = std::max<int64_t>(best, chunks.back().second);
      else if (bin != kBaiStatsBin)
        best = std::max<int64_t>(best, chunks.back().first);
    }
    return {best, false};
  }
  return {-1, true};
}

// Contigs without a complete statistics bin add nothing. A second pair of (90, 10) and 5 unplaced
// reads give 105.
uint64_t BamIndex::getIndexedReadCount() const {
  uint64_t n = noCoorCount;
  for (const BamBinMap& bins : binMaps) {
    auto st = bins.find(kBaiStatsBin);
    if (st != bins.end() && st->second.size() == 2) n += st->second[1].first + st->second[1].second;
  }
  return n;
}

int64_t BamIndex::contigReadCount(int tid) const {
  if (tid < 0 || tid >= contigCount) return -1;
  auto st = binMaps[tid].find(kBaiStatsBin);
  // -1 keeps an unknown count apart from a contig known to have no reads.
  if (st == binMaps[tid].end() || st->second.size() != 2) return -1;
  return static_cast<int64_t>(st->second[1].first + st->second[1].second);
}

// All bins are searched because their numbers follow position and size, not file order, so the
// first key need not hold the first record.
int64_t BamIndex::contigFirstOffset(int tid) const {
  if (tid < 0 || tid >= contigCount) return -1;
  int64_t first = -1;
  for (const auto& [bin, chunks] : binMaps[tid]) {
    // The statistics bin's second pair holds counts, not offsets.
    size_t n = bin == kBaiStatsBin ? std::min<size_t>(chunks.size(), 1) : chunks.size();
    for (size_t k = 0; k < n; ++k)
      if (first < 0 || chunks[k].first < static_cast<uint64_t>(first))
        first = static_cast<int64_t>(chunks[k].first);
  }
  return first;
}

uint64_t BamIndex::lastOffset() const {
  uint64_t last = 0;
  for (int32_t t = 0; t < contigCount; ++t) {
    for (const auto& [bin, chunks] : binMaps[t]) {
      size_t n = bin == kBaiStatsBin ? std::min<size_t>(chunks.size(), 1) : chunks.size();
      // Both ends are compared, since load does not require the statistics bin's first pair to run
      // forwards.
      for (size_t k = 0; k < n; ++k) last = std::max(last, std::max(chunks[k].first, chunks[k].second));
    }
  }
  return last;
}

// A null header passes. The limit itself fits: 536870911 is accepted and 536870912 is not. The
// loop goes on after a misfit so that one run lists them all.
bool BamIndex::checkContigLengths(const BamHeader* h) {
  if (!h) return true;
  bool ok = true;
  for (int32_t i = 0; i < h->targetCount; ++i) {
    if (h->targetLengths[i] > kBaiMaxContigLength) {
      print_message("Contig %s length %u is out of range for bam index\n",
                   h->targetNames[i], h->targetLengths[i]);
      ok = false;
    }
  }
  return ok;
}

void BamIndex::print(FILE* out) const {
  // Read once, at the first call, and kept for the life of the process.
  static const bool on = startup_env_tunables().bam_index_print;
  static const bool blockForm = startup_env_tunables().cram_index_print;
  if (!on) return;
  const char* i4 = "    ";
  const char* i8 = "        ";
  std::fprintf(out, "n = %d\n", contigCount);
  for (int32_t j = 0; j < contigCount; ++j) {
    std::fprintf(out, "i = %d\n", j);
    std::fprintf(out, "%simap[%d].size = %d\n", i4, j, static_cast<int>(binMaps[j].size()));
    for (const auto& [bin, chunks] : binMaps[j]) {
      std::fprintf(out, "%skey = %d value = \n", i8, bin);
      for (const BamChunk& c : chunks) {
        // Splits a virtual offset into the compressed block's file position and the byte within
        // the unpacked block: 65541 prints as 1/5. The counts of the statistics bin are printed in
        // the same form.
        if (blockForm)
          std::fprintf(out, "%s%lld/%d %lld/%d\n", i8, static_cast<long long>(c.first >> 16),
                       static_cast<int>(c.first & 0xffff), static_cast<long long>(c.second >> 16),
                       static_cast<int>(c.second & 0xffff));
        else
          std::fprintf(out, "%s%lld %lld\n", i8, static_cast<long long>(c.first),
                       static_cast<long long>(c.second));
      }
    }
    std::fprintf(out, "%slmap[%d].size() = %d\n", i4, j, static_cast<int>(linear[j].size()));
    for (uint64_t v : linear[j]) {
      if (blockForm)
        std::fprintf(out, "%s%lld/%d\n", i8, static_cast<long long>(v >> 16),
                     static_cast<int>(v & 0xffff));
      else
        std::fprintf(out, "%s%lld\n", i8, static_cast<long long>(v));
    }
  }
}

// Offsets match when they all differ by one constant shift, which the first compared pair sets.
// After 100 against 150 the shift is 50, so 300 against 350 agrees and 300 against 340 does not.
// Without the print-all setting the first difference ends the comparison.
bool BamIndex::compare(const BamIndex& o, FILE* out) const {
  static const bool all = startup_env_tunables().bam_index_cmp_print_all;
  bool same = true;
  if (contigCount != o.contigCount) {
    std::fprintf(out, "< contigs size %d\n", contigCount);
    std::fprintf(out, "> contigs size %d\n", o.contigCount);
    return false;
  }
  bool haveShift = false;
  int64_t shift = 0;
  auto differs = [&](uint64_t a, uint64_t b) {
    if (!haveShift) {
      haveShift = true;
      shift = static_cast<int64_t>(b - a);
    }
    return static_cast<int64_t>(b - a) != shift;
  };
  for (int32_t i = 0; i < contigCount; ++i) {
    const BamBinMap &ma = binMaps[i], &mb = o.binMaps[i];
    if (ma.size() != mb.size()) {
      std::fprintf(out, "< imap[%d] size %lu\n", i, static_cast<unsigned long>(ma.size()));
      std::fprintf(out, "> imap[%d] size %lu\n", i, static_cast<unsigned long>(mb.size()));
      same = false;
      if (!all) return false;
    }
    // The maps are walked in step by position, not by key, so in print-all mode one extra bin can
    // make the pairs after it differ as well.
    for (auto a = ma.begin(), b = mb.begin(); a != ma.end() && b != mb.end(); ++a, ++b) {
      if (a->first != b->first) {
        std::fprintf(out, "< imap[%d] key %d\n", i, a->first);
        std::fprintf(out, "> imap[%d] key %d\n", i, b->first);
        same = false;
        if (!all) return false;
        continue;
      }
      // Its second pair holds counts, to which a shift does not apply. Only the bin's presence is
      // compared.
      if (a->first == kBaiStatsBin) continue;
      if (a->second.size() != b->second.size()) {
        std::fprintf(out, "< imap[%d][%d] size %lu\n", i, a->first,
                     static_cast<unsigned long>(a->second.size()));
        std::fprintf(out, "> imap[%d][%d] size %lu\n", i, b->first,
                     static_cast<unsigned long>(b->second.size()));
        same = false;
        if (!all) return false;
        continue;
      }
      for (size_t k = 0; k < a->second.size(); ++k) {
        const BamChunk &ca = a->second[k], &cb = b->second[k];
        if (differs(ca.first, cb.first) || differs(ca.second, cb.second)) {
          std::fprintf(out, "< imap[%d][%d][%d] %lu %lu\n", i, a->first, static_cast<int>(k),
                       static_cast<unsigned long>(ca.first), static_cast<unsigned long>(ca.second));
          std::fprintf(out, "> imap[%d][%d][%d] %lu %lu\n", i, b->first, static_cast<int>(k),
                       static_cast<unsigned long>(cb.first), static_cast<unsigned long>(cb.second));
          same = false;
          if (!all) return false;
        }
      }
    }
    const auto &la = linear[i], &lb = o.linear[i];
    if (la.size() != lb.size()) {
      std::fprintf(out, "< lmap[%d] size %lu\n", i, static_cast<unsigned long>(la.size()));
      std::fprintf(out, "> lmap[%d] size %lu\n", i, static_cast<unsigned long>(lb.size()));
      same = false;
      if (!all) return false;
    }
    for (size_t k = 0; k < std::min(la.size(), lb.size()); ++k) {
      // Two zeros mean that neither index has an offset here. Passing them on could fix the shift
      // at 0 or count as a difference from it.
      if ((la[k] || lb[k]) && differs(la[k], lb[k])) {
        std::fprintf(out, "< lmap[%d][%d] %lu\n", i, static_cast<int>(k),
                     static_cast<unsigned long>(la[k]));
        std::fprintf(out, "> lmap[%d][%d] %lu\n", i, static_cast<int>(k),
                     static_cast<unsigned long>(lb[k]));
        same = false;
        if (!all) return false;
      }
    }
  }
  if (noCoorCount != o.noCoorCount) {
    std::fprintf(out, "< no_coor %d\n", static_cast<int>(noCoorCount));
    std::fprintf(out, "> no_coor %d\n", static_cast<int>(o.noCoorCount));
    return false;
  }
  return same;
}
