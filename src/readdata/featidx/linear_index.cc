/*
 * Keeps a genome index in the .idx format: a header with properties, then one record per indexed
 * contig, either fixed-width bins or an interval tree. While records are added, a bin list grows
 * by storing the file offset at which each newly reached bin's first record begins; finish() then
 * closes it, and compact(), write() and query() count on that closing entry. save() rebuilds the
 * dictionary properties, compacts the contigs and writes everything in the order load() reads it.
 * load() turns the dictionary back into contigs before it registers their indexes.
 */
#include "readdata/featidx/linear_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <typeinfo>

#include "base/env_tunables.h"
#include "base/input_file.h"
#include "base/error.h"
#include "base/message.h"
#include "base/parse.h"
#include "readdata/featidx/idx_format.h"
#include "readdata/featidx/interval_tree_index.h"

// ---- LinearChrIndex ---------------------------------------------------------

void LinearChrIndex::add(uint32_t start, uint32_t end, off_t offset) {
  // Queries look up bins by record start, so they must step back by the longest record to catch
  // one that starts earlier and reaches into the range.
  longestFeature = std::max(longestFeature, static_cast<int32_t>(end - start));
  uint32_t bin = start / static_cast<uint32_t>(binWidth);
  // Counts the entries needed to reach this record's bin; the ones added take endOffset, which is
  // still the end of the previous record and so the start of this one. With width 8000, starts 100
  // and 20000 fall in bins 0 and 2: the second record adds two entries, for bins 1 and 2, both
  // pointing at itself.
  int64_t wanted;
  if (offsets.empty()) {
    firstBin = static_cast<int32_t>(bin);
    wanted = 1;
  } else {
    // A start before firstBin (a caller feeding records out of order) wants
    // no entries; it must not turn into a huge unsigned count.
    wanted = static_cast<int64_t>(bin) - firstBin + 1;
  }
  while (static_cast<int64_t>(offsets.size()) < wanted) offsets.push_back(endOffset);
  endOffset = offset;
  pos = start;
  ++count;
}

// Without the closing entry the last bin would have no end, and query() would take the start of
// that bin as the end of its chunk.
void LinearChrIndex::finish() { offsets.push_back(endOffset); }

bool LinearChrIndex::query(uint32_t start, uint32_t, std::vector<Chunk>& chunks) const {
  if (binWidth <= 0 || offsets.empty()) return false;
  uint32_t longest = static_cast<uint32_t>(std::max(longestFeature, 0));
  // With a longest record of 500 and width 8000, a query from 8200 steps back to 7700 and so
  // begins reading at bin 0. The subtraction is guarded because unsigned values would wrap below
  // zero.
  uint32_t s = start > longest ? start - longest : 0;
  int64_t b = static_cast<int64_t>(s / static_cast<uint32_t>(binWidth)) - firstBin;
  if (b >= static_cast<int64_t>(offsets.size())) return false;
  // A range before the first record's bin is read from the first record on; it is not a miss,
  // since its end may reach into later bins.
  if (b < 0) b = 0;
  chunks.emplace_back(offsets[b], offsets.back());
  return true;
}

void LinearChrIndex::adjust(int n, off_t newStart) {
  count -= n;
  // Offsets do not decrease, so the first one at or past newStart ends the work. For 0, 100, 250
  // and newStart 150 the result is 150, 150, 250: the number of bins stays, and none points into
  // the removed part.
  for (int64_t& o : offsets) {
    if (o >= newStart) break;
    o = newStart;
  }
  startOffset = newStart;
}

void LinearChrIndex::rebin(int32_t factor, bool closed) {
  if (factor <= 1 || offsets.empty()) return;
  // The closing entry is an end offset, not a bin, so it is set aside here and put back after the
  // coarse bins.
  size_t held = offsets.size() - (closed ? 1 : 0);
  std::vector<int64_t> out;
  if (held > 0) {
    // Coarse bin K starts at fine bin K * factor; the fine entry there is
    // the first record at or after it.
    int64_t lastFine = static_cast<int64_t>(held) + firstBin - 1;
    // With firstBin 3, five held entries and factor 4, the last fine bin is 7 and two coarse bins
    // result. Coarse bin 0 takes the entry of fine bin 3, as nothing lies before it, and coarse
    // bin 1 takes that of fine bin 4.
    int64_t coarse = lastFine / factor + 1;
    out.reserve(coarse + 1);
    for (int64_t k = 0; k < coarse; ++k) {
      out.push_back(offsets[std::max<int64_t>(k * factor - firstBin, 0)]);
    }
  }
  if (closed) out.push_back(offsets.back());
  offsets.swap(out);
  binWidth *= factor;
  // The coarse list starts at bin 0 with its leading entries filled in, so the old shift no longer
  // applies.
  firstBin = 0;
}

void LinearChrIndex::compact(double threshold) {
  size_t n = offsets.size();
  if (n <= 1 || binWidth == 128000) return;
  // Needs a finished index, since the last entry is taken as the contig's end. The factor is
  // threshold times the average record size, divided by the bytes of the densest bin. For 1000
  // records in 100000 bytes, a densest bin of 2000 bytes and threshold 100, that is 100 * 100 /
  // 2000 = 5, so bins of 8000 become 40000.
  int64_t span = offsets.back() - offsets.front();
  int64_t maxBin = 0;
  for (size_t i = 1; i < n; ++i) maxBin = std::max(maxBin, offsets[i] - offsets[i - 1]);
  double denom = static_cast<double>(maxBin) * count;
  // Without records, or with all offsets equal, there is no density to measure and the division
  // would be by zero.
  if (denom == 0) return;
  double f = std::floor(threshold * static_cast<double>(span) / denom);
  // Keep the widened bin inside the 32-bit width the file stores.
  double limit = static_cast<double>(std::numeric_limits<int32_t>::max() / binWidth);
  if (!(f > 1)) return;
  int32_t factor = static_cast<int32_t>(std::min(f, limit));
  if (factor <= 1) return;
  rebin(factor, true);
}

void LinearChrIndex::add(const ContigIndex& otherBase, const BlockMap& map) {
  const LinearChrIndex& src = dynamic_cast<const LinearChrIndex&>(otherBase);
  // Shift for an empty map, taken before endOffset moves.
  OffsetMover move(map, endOffset - src.startOffset);
  // An index without records has no bins to preserve, so it takes the other's width and avoids
  // re-binning.
  if (count == 0) binWidth = src.binWidth;
  const LinearChrIndex* other = &src;
  LinearChrIndex rebinned(src.name, src.binWidth);
  if (binWidth != src.binWidth) {
    // An already compacted file merged into an index holding records of its
    // contig: bring both to the least common width.
    int64_t common = std::lcm(static_cast<int64_t>(binWidth), static_cast<int64_t>(src.binWidth));
    // Widths 8000 and 12000 meet at 24000, with factors 3 and 2. The positive checks also keep the
    // divisions below from dividing by zero.
    if (binWidth <= 0 || src.binWidth <= 0 || common > std::numeric_limits<int32_t>::max()) {
      throw std::runtime_error("Cannot merge index of contig " + name + ": bin widths " +
                               std::to_string(binWidth) + " and " + std::to_string(src.binWidth) +
                               " have no common width");
    }
    // This side is still open and has no closing entry, while the source is finished and has one.
    // Hence the differing flags, and the rule that merging comes before finish() on this index.
    // The source is const, so a copy is widened.
    rebin(static_cast<int32_t>(common / binWidth), false);
    rebinned.firstBin = src.firstBin;
    rebinned.offsets = src.offsets;
    rebinned.rebin(static_cast<int32_t>(common / src.binWidth), true);
    other = &rebinned;
  }
  count += src.count;
  longestFeature = std::max(longestFeature, src.longestFeature);
  // Both values are absolute bin numbers: i is the first bin not held here, last the end of the
  // other's bins without its closing entry. If this side holds bins 0 to 2 and the other 2 to 5,
  // bins 3 to 5 are appended. Bins already held keep their entries, because this side's records
  // come earlier in the file.
  int64_t i = static_cast<int64_t>(offsets.size()) + firstBin;
  int64_t last = static_cast<int64_t>(other->offsets.size()) + other->firstBin - 1;
  if (i < last) {
    offsets.resize(last - firstBin);
    for (int64_t j = i; j < last; ++j) {
      offsets[j - firstBin] = move(other->offsets[std::max<int64_t>(j - other->firstBin, 0)]);
    }
  }
  endOffset = move(src.endOffset);
}

bool LinearChrIndex::write(FILE* f) const {
  IdxWriter w(f);
  // The stored bin count leaves out the closing entry, but the loop writes it too. With firstBin 2
  // and four entries, bins is 5 and six offsets go out, the first three of them equal, since the
  // file has no field for firstBin.
  int32_t bins = static_cast<int32_t>(offsets.size()) + firstBin - 1;
  if (!w.text(name) || !w.i32(binWidth) || !w.i32(bins) || !w.i32(longestFeature) || !w.i32(0) ||
      !w.i32(count)) {
    return false;
  }
  for (int64_t i = 0; i <= bins; ++i) {
    if (!w.i64(offsets[std::max<int64_t>(i - firstBin, 0)])) return false;
  }
  return true;
}

bool LinearChrIndex::read(FILE* f) {
  IdxReader r(f);
  int32_t bins, reserved;
  if (!r.text(name) || !r.i32(binWidth) || !r.i32(bins) || !r.i32(longestFeature) ||
      !r.i32(reserved) || !r.i32(count)) {
    return false;
  }
  // A zero width cannot divide starts into bins; a count beyond the file
  // would only ask for memory the file cannot fill.
  if (binWidth <= 0 || bins < 0 || (static_cast<int64_t>(bins) + 1) * 8 > r.remaining()) {
    return false;
  }
  // There is at least one entry even for 0 bins, so front() and back() below are valid.
  offsets.resize(static_cast<size_t>(bins) + 1);
  for (int64_t& o : offsets) {
    if (!r.i64(o)) return false;
  }
  firstBin = 0;
  startOffset = offsets.front();
  endOffset = offsets.back();
  return true;
}

// ---- LinearIndex --------------------------------------------------------------

int32_t parseIndexType(const char* text) {
  int32_t v = 0;
  if (text == nullptr || parse_int(text, &v) != 0) return idx_format::kTypeLinear;
  return v == idx_format::kTypeIntervalTree ? idx_format::kTypeIntervalTree
                                            : idx_format::kTypeLinear;
}

// Read once per process, by the first index made.
static int32_t processIndexType() {
  static const int32_t type = parseIndexType(startup_env_tunables().vcf_index_type.get());
  return type;
}

// A threshold of 0 makes compact() compute factor 0 and leave the bins alone. The width of 128000
// is also the one compact() refuses to widen, so gVCF bins keep their width when saved.
LinearIndex::LinearIndex(const IndexOptions& options)
    : GenomeIndex(options),
      magic(idx_format::kMagic),
      type(processIndexType()),
      version(idx_format::kVersion),
      defaultBinWidth(options.gvcf ? 128000 : 8000),
      compactionThreshold(options.sharded ? 0.0 : 100.0) {}

// Copies the contigs and header fields but no per-contig index, and the caller owns the result.
// The bin width comes from the first contig that has an index, so that contigs added to the clone
// match a loaded or compacted source.
GenomeIndex* LinearIndex::clone() const {
  LinearIndex* c = new LinearIndex(IndexOptions());
  c->setContigs(contigs);
  c->magic = magic;
  c->type = type;
  c->version = version;
  c->fileName = fileName;
  c->fileSize = fileSize;
  c->timestamp = timestamp;
  c->md5 = md5;
  c->flags = flags;
  c->properties = properties;
  c->defaultBinWidth = defaultBinWidth;
  c->compactionThreshold = compactionThreshold;
  if (type == idx_format::kTypeLinear) {
    for (const auto& entry : indices) {
      if (auto* lin = dynamic_cast<const LinearChrIndex*>(entry.second)) {
        c->defaultBinWidth = lin->binWidth;
        break;
      }
    }
  }
  return c;
}

// Goes by this object's type, which load() may have changed, and not by the process setting;
// contigs added after a load are thus of the kind the file holds.
GenomeIndex::ContigIndex* LinearIndex::newContigIndex(const char* contig) const {
  if (type == idx_format::kTypeIntervalTree) return new IntervalTreeChrIndex(contig);
  return new LinearChrIndex(contig, defaultBinWidth);
}

static bool startsWithDict(const std::string& key) {
  return key.compare(0, strlen(idx_format::kDictPrefix), idx_format::kDictPrefix) == 0;
}

bool LinearIndex::save(const char* path) {
  std::string indexPath = std::string(path) + ".idx";
  struct stat st;
  // Size and time are recorded as they stand now, so the data file must be completely written
  // before save() is called.
  if (stat(path, &st) != 0) {
    saveFailure_ = format_text("%s: %s", path, strerror(errno));
    return false;
  }
  fileName = indexedName.empty() ? path : indexedName;
  flags = 0;
  fileSize = st.st_size;
  timestamp = static_cast<int64_t>(st.st_mtime) * 1000;

  // Entries from a load or an earlier save are dropped first; otherwise each contig would be
  // listed again with every save.
  properties.erase(std::remove_if(properties.begin(), properties.end(),
                                  [](const auto& p) { return startsWithDict(p.first); }),
                   properties.end());
  for (const Contig& c : contigs) {
    properties.emplace_back(std::string(idx_format::kDictPrefix) + c.name, std::to_string(c.length));
  }
  for (auto& entry : indices) {
    if (entry.second) static_cast<ChrIndex*>(entry.second)->compact(compactionThreshold);
  }

  FILE* f = fopen(indexPath.c_str(), "w");
  if (f == nullptr) {
    saveFailure_ = format_text("Failed to create index file %s: %s", indexPath.c_str(), strerror(errno));
    return false;
  }
  // The order of these fields is the order loadHeader() reads them in; the && chain stops at the
  // first failed write.
  IdxWriter w(f);
  bool ok = w.i32(magic) && w.i32(type) && w.i32(version) && w.text(fileName) && w.i64(fileSize) &&
            w.i64(timestamp) && w.text(md5) && w.i32(flags) &&
            w.i32(static_cast<int32_t>(properties.size()));
  for (size_t i = 0; ok && i < properties.size(); ++i) {
    ok = w.text(properties[i].first) && w.text(properties[i].second);
  }
  if (!ok) {
    // The reason is taken from the stream, so it must be read before fclose() makes the stream
    // unusable.
    saveFailure_ = format_text("Failed to save header to index file %s: %s", indexPath.c_str(),
            idxFailureReason(f).c_str());
    fclose(f);
    return false;
  }
  // A contig without an index is not written, so the count is taken first and may be smaller than
  // the dictionary.
  int32_t written = 0;
  for (const Contig& c : contigs) written += indices.at(c.name) != nullptr;
  ok = w.i32(written);
  for (size_t i = 0; ok && i < contigs.size(); ++i) {
    const ContigIndex* ci = indices.at(contigs[i].name);
    if (ci) ok = static_cast<const ChrIndex*>(ci)->write(f);
  }
  // Flushing brings out errors of buffered writes while the stream can still be asked for the
  // reason. If fclose() fails afterwards, errno is all that is left to ask.
  if (ok) ok = fflush(f) == 0;
  if (!ok) {
    saveFailure_ = format_text("Failed to save indices to index file %s: %s", indexPath.c_str(),
            idxFailureReason(f).c_str());
    fclose(f);
    return false;
  }
  if (fclose(f) != 0) {
    saveFailure_ = format_text("Failed to save indices to index file %s: %s", indexPath.c_str(),
            strerror(errno));
    return false;
  }
  // A .tbi left beside an earlier file of this name no longer describes it;
  // a reader must not find it.
  unlink((std::string(path) + ".tbi").c_str());
  return true;
}

bool LinearIndex::loadHeader(FILE* f, const std::string& indexPath) {
  IdxReader r(f);
  auto fail = [&]() {
    print_message("Failed to load header from index file %s: %s\n", indexPath.c_str(),
            idxFailureReason(f).c_str());
    return false;
  };
  if (!r.i32(magic)) return fail();
  if (magic != idx_format::kMagic) {
    print_message("File %s is not an index file\n", indexPath.c_str());
    return false;
  }
  if (!r.i32(type)) return fail();
  if (type != idx_format::kTypeLinear && type != idx_format::kTypeIntervalTree) {
    print_message("File %s is not an index file\n", indexPath.c_str());
    return false;
  }
  if (!r.i32(version) || !r.text(fileName) || !r.i64(fileSize) || !r.i64(timestamp) ||
      !r.text(md5) || !r.i32(flags)) {
    return fail();
  }
  properties.clear();
  if (version > 2) {
    int32_t n;
    if (!r.i32(n)) return fail();
    // Every property takes at least its two NUL bytes.
    if (n < 0 || static_cast<int64_t>(n) * 2 > r.remaining()) return fail();
    for (int32_t i = 0; i < n; ++i) {
      std::string key, value;
      if (!r.text(key) || !r.text(value)) return fail();
      properties.emplace_back(std::move(key), std::move(value));
    }
  } else if (flags & idx_format::kDictFlag) {
    int32_t n;
    if (!r.i32(n)) return fail();
    // An entry takes at least five bytes: the NUL of an empty name and a 4-byte length.
    if (n < 0 || static_cast<int64_t>(n) * 5 > r.remaining()) return fail();
    for (int32_t i = 0; i < n; ++i) {
      std::string contig;
      int32_t length;
      if (!r.text(contig) || !r.i32(length)) return fail();
      properties.emplace_back(idx_format::kDictPrefix + contig, std::to_string(length));
    }
    // The old dictionary now lives in the properties, as in the current version, so the flag and
    // version are brought in line with that.
    flags &= ~idx_format::kDictFlag;
    version = idx_format::kVersion;
  }
  return true;
}

bool LinearIndex::loadIndices(FILE* f, const std::string& indexPath) {
  for (const auto& p : properties) {
    if (!startsWithDict(p.first)) continue;
    char* end = nullptr;
    unsigned long length = strtoul(p.second.c_str(), &end, 10);
    // A length that is empty, has trailing characters as in "12x", or exceeds 32 bits becomes 0,
    // and the contig is still kept.
    if (end == p.second.c_str() || *end != '\0' || length > UINT32_MAX) length = 0;
    appendContig(p.first.substr(strlen(idx_format::kDictPrefix)), static_cast<uint32_t>(length));
  }
  IdxReader r(f);
  auto fail = [&]() {
    print_message("%s: %s\n", indexPath.c_str(), idxFailureReason(f).c_str());
    return false;
  };
  int32_t n;
  if (!r.i32(n)) return fail();
  for (int32_t i = 0; i < n; ++i) {
    // The empty name and zero width are placeholders that read() replaces. Until registerLoaded()
    // accepts the object it belongs to this loop, which is why both failure paths delete it.
    ChrIndex* ci = type == idx_format::kTypeIntervalTree
                       ? static_cast<ChrIndex*>(new IntervalTreeChrIndex(""))
                       : static_cast<ChrIndex*>(new LinearChrIndex("", 0));
    if (!ci->read(f)) {
      delete ci;
      return fail();
    }
    if (!registerLoaded(ci)) {
      print_message("Failed to load indices from index file %s: contig %s is listed twice\n",
              indexPath.c_str(), ci->name.c_str());
      delete ci;
      return false;
    }
  }
  // For interval trees count holds blocks after a load, so the total is then one of blocks, not of
  // records.
  recordCount = 0;
  for (const auto& entry : indices) {
    if (entry.second) recordCount += static_cast<uint32_t>(entry.second->count);
  }
  return true;
}

bool LinearIndex::load(const char* path) {
  std::string indexPath = std::string(path) + ".idx";
  const std::string fault = inputFileFault("VCF index", indexPath, InputRead::seeks);
  if (!fault.empty()) {
    print_message("%s\n", fault.c_str());
    return false;
  }
  FILE* f = fopen(indexPath.c_str(), "r");
  if (f == nullptr) {
    print_message("Failed to open index file %s: %s\n", indexPath.c_str(), strerror(errno));
    return false;
  }
  // Whether the index fits its file (fileSize) is the reader's to judge,
  // once, with the dates of both.
  bool ok = loadHeader(f, indexPath);
  if (ok) ok = loadIndices(f, indexPath);
  fclose(f);
  return ok;
}
