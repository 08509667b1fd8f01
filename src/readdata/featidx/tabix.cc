/*
 * Builds, queries and serializes tabix indexes, which pair a tree of nested genomic bins with a
 * linear list of fixed windows. Adding a record puts its file range in the smallest bin that holds
 * it and notes the first record to reach each window. A query collects chunks from the overlapping
 * bins of each level and uses the windows to cut off what lies too early. encode() folds sparse
 * bins into their parents and lays out the bytes, and decode() checks and rebuilds the same
 * layout. add() and adjust() depend on endOffset and the cached last bin, so records must come in
 * file order.
 */
#include "readdata/featidx/tabix.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <typeinfo>

#include "base/message.h"
#include "readdata/stream/bin_scheme.h"

using namespace tbi_format;

// Windows here use the format's constants while bins use the shared scheme; if the two differed, a
// query would look in other bins than add() filled, so a mismatch stops the build.
static_assert(kBaiBinScheme.minShift == kMinShift && kBaiBinScheme.depth == kLevels &&
              kBaiBinScheme.maxPos() == kMaxPos && kBaiBinScheme.levelLast(kLevels) == kLastBin);

uint32_t tabixBin(uint32_t start, uint32_t end) {
  // An empty record still occupies its start.
  int64_t stop = std::max<int64_t>(end, int64_t{start} + 1);
  return static_cast<uint32_t>(kBaiBinScheme.bin(start, stop));
}

// ---- Tabix::Index -------------------------------------------------------------

void Tabix::Index::add(uint32_t start, uint32_t end, off_t offset) {
  // Checked before anything changes, so a refused record leaves the index as it was. An end equal
  // to the limit is accepted, because ends are exclusive.
  if (start >= kMaxPos || end > kMaxPos) {
    throw std::runtime_error("Cannot index record at " + name + ":" + std::to_string(start + 1) +
                             " in a .tbi index: positions must lie below 536870912");
  }
  uint32_t last = end > start ? end - 1 : start;
  if (linear.empty()) firstWindow = static_cast<int32_t>(start >> kMinShift);
  // Windows are filled up to the record's last base, not just its start, so queries need no
  // longest-record step back. With windows of 16384, a first record from 20000 to 50000 covers
  // windows 1 to 3 and creates three entries. New entries take endOffset, still this record's own
  // start in the file; windows already present keep the earlier offset.
  int64_t d = static_cast<int64_t>(last >> kMinShift) - firstWindow;
  if (static_cast<int64_t>(linear.size()) <= d) linear.resize(d + 1, endOffset);

  uint32_t bin = tabixBin(start, end);
  // A trim may have emptied the last bin's list; then it needs a new chunk.
  std::vector<Chunk>* list = nullptr;
  // Successive records in one bin lie next to each other in the file, so they can share a chunk.
  // The cached pointer saves the map lookup; it is null after a merge or a folding, and the bin is
  // then looked up without creating it.
  if (lastBin == bin) {
    list = lastList_.list;
    if (!list) {
      auto found = bins.find(bin);
      if (found != bins.end()) list = &found->second;
    }
  }
  if (list && !list->empty()) {
    list->back().second = offset;
  } else {
    // A change of bin starts a new chunk even if this bin was used before, since records of other
    // bins lie in between.
    list = &bins[bin];
    list->emplace_back(endOffset, offset);
    lastBin = bin;
  }
  lastList_.list = list;
  endOffset = offset;
  pos = start;
  ++count;
}

bool Tabix::Index::query(uint32_t start, uint32_t end, std::vector<Chunk>& chunks) const {
  // Open-ended ranges (end 2^32-1) stop at the last binnable position.
  end = std::min(end, kMaxPos);
  // Clamping may also empty a range that begins past the limit. Beyond this check end is at least
  // 1, so end - 1 cannot wrap.
  if (start >= end) return false;
  int64_t minOffset = 0;
  if (!linear.empty()) {
    // A range before the first window uses the first entry, and one past the last window uses the
    // last. Both are valid lower bounds, as offsets do not decrease.
    int64_t w = static_cast<int64_t>(start >> kMinShift) - firstWindow;
    if (w < 0) w = 0;
    if (w >= static_cast<int64_t>(linear.size())) w = static_cast<int64_t>(linear.size()) - 1;
    minOffset = linear[w];
  }
  size_t before = chunks.size();
  for (int level = 0; level <= kBaiBinScheme.depth; ++level) {
    const int shift = kBaiBinScheme.shiftOf(level);
    const uint32_t f = kBaiBinScheme.levelFirst(level);
    // The bins of one level that touch the range are numbered consecutively. For 20000 to 40000 at
    // the finest level, the shifts by 14 give 1 and 2, so bins 4682 and 4683 are visited. Coarser
    // levels must be searched too, as they hold the records that cross a finer boundary.
    auto it = bins.lower_bound(f + (start >> shift));
    auto stop = bins.upper_bound(f + ((end - 1) >> shift));
    for (; it != stop; ++it) {
      // No record of the range lies before minOffset, so a chunk that
      // straddles it is read from there: a folded bin's chunk can start
      // far back in the contig, and a reader would skip all of that.
      for (const Chunk& c : it->second) {
        if (c.second > minOffset) chunks.emplace_back(std::max(c.first, minOffset), c.second);
      }
    }
  }
  if (chunks.size() == before) return false;
  // Chunks were gathered level by level and so are not in file order. The whole vector is merged,
  // including what the caller already had in it.
  mergeChunks(chunks, 0);
  return true;
}

void Tabix::Index::adjust(int n, off_t newStart) {
  count -= n;
  for (int64_t& o : linear) {
    if (o >= newStart) break;
    o = newStart;
  }
  // For chunks 0-100 and 300-400 and newStart 350, the first is dropped and the second becomes
  // 350-400. Chunks of a bin are in file order, so clipping the front one is enough. A bin left
  // without chunks stays in the map.
  for (auto& entry : bins) {
    std::vector<Chunk>& list = entry.second;
    auto keep = std::find_if(list.begin(), list.end(),
                             [&](const Chunk& c) { return c.second > newStart; });
    list.erase(list.begin(), keep);
    if (!list.empty() && list.front().first <= newStart) list.front().first = newStart;
  }
  startOffset = newStart;
}

void Tabix::Index::add(const ContigIndex& otherBase, const BlockMap& map) {
  const Index& other = dynamic_cast<const Index&>(otherBase);
  if (other.count <= 0) return;
  // Built while endOffset is still this side's end, because the shift is the distance from the
  // other's start to it.
  OffsetMover move(map, endOffset - other.startOffset);
  count += other.count;
  // Taking over the first window keeps an empty side from being padded with entries back to window
  // 0.
  if (linear.empty() && !other.linear.empty()) firstWindow = other.firstWindow;
  int64_t i = static_cast<int64_t>(linear.size()) + firstWindow;
  // This list has no closing entry, so all of the other's windows count. If this side holds
  // windows 1 to 3 and the other 3 to 6, windows 4 to 6 are added. Window 3 keeps this side's
  // offset, whose records come first.
  int64_t last = static_cast<int64_t>(other.linear.size()) + other.firstWindow;
  if (i < last) {
    linear.resize(last - firstWindow);
    for (int64_t j = i; j < last; ++j) {
      int64_t k = std::max<int64_t>(j - other.firstWindow, 0);
      linear[j - firstWindow] = move(other.linear[k]);
    }
  }
  endOffset = move(other.endOffset);
  for (const auto& entry : other.bins) {
    std::vector<Chunk>& list = bins[entry.first];
    // The other's chunks lie after those already here, so appending them keeps each bin in file
    // order.
    for (const Chunk& c : entry.second) list.emplace_back(move(c.first), move(c.second));
  }
  if (!bins.empty()) lastBin = bins.rbegin()->first;
  lastList_.list = nullptr;
}

void Tabix::Index::compressBins(int64_t minSpan, bool blockUnits) {
  if (bins.size() <= 1 || minSpan == 0) return;
  // Folding erases bins, which could leave the cached pointer dangling.
  lastList_.list = nullptr;
  bool removed = false;
  // Runs from the finest level upward, so that a parent which is still sparse after taking in its
  // children can be folded in turn. Level 0 has no parent and stays.
  for (int level = kBaiBinScheme.depth; level > 0; --level) {
    const uint32_t first = kBaiBinScheme.levelFirst(level);
    const uint32_t last = kBaiBinScheme.levelLast(level);
    for (auto it = bins.lower_bound(first); it != bins.end() && it->first <= last;) {
      std::vector<Chunk>& list = it->second;
      if (list.empty()) {
        it = bins.erase(it);
        removed = true;
        continue;
      }
      // In block units the upper 48 bits of an offset give the position of a compressed block, so
      // the span is measured in compressed bytes. Blocks at 100000 and 150000 are 50000 apart,
      // which is below a minimum of 65536, and the bin is folded.
      int64_t span = blockUnits ? (list.back().second >> 16) - (list.front().first >> 16)
                                : list.back().second - list.front().first;
      if (span >= minSpan) {
        ++it;
        continue;
      }
      // The parent may be created here. Its number is below this level's first bin, so the running
      // loop does not meet it, and a map insertion leaves the iterator and list valid.
      std::vector<Chunk>& parent = bins[BinScheme::parent(it->first)];
      parent.insert(parent.end(), list.begin(), list.end());
      mergeChunks(parent, blockUnits ? 16 : 0);
      it = bins.erase(it);
      removed = true;
    }
  }
  if (removed) {
    for (auto& entry : bins) entry.second.shrink_to_fit();
  }
}

// ---- Tabix --------------------------------------------------------------------

Tabix::Tabix(const IndexOptions& options)
    : GenomeIndex(options), mergeSpan(options.sharded ? 0 : 65536) {}

// Carries over the contigs and settings but no per-contig index; the caller owns the result.
GenomeIndex* Tabix::clone() const {
  Tabix* c = new Tabix(IndexOptions());
  c->setContigs(contigs);
  c->header = header;
  c->mergeSpan = mergeSpan;
  c->format = format;
  return c;
}

GenomeIndex::ContigIndex* Tabix::newContigIndex(const char* contig) const {
  return new Index(contig);
}

namespace {

// Writes the lowest byte first whatever the machine's byte order. The cast to unsigned keeps sign
// bits out of the shifts.
void put32(std::string& out, int32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(static_cast<uint32_t>(v) >> (8 * i)));
}
void put64(std::string& out, int64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
}

// Bounded little-endian reading of the decoded index.
class Cursor {
 public:
  // Keeps a reference, so the decoded bytes must outlive the cursor.
  explicit Cursor(const std::string& bytes) : b_(bytes) {}
  bool i32(int32_t& v) {
    uint64_t u;
    if (!take(4, u)) return false;
    v = static_cast<int32_t>(static_cast<uint32_t>(u));
    return true;
  }
  bool i64(int64_t& v) {
    uint64_t u;
    if (!take(8, u)) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  int64_t remaining() const { return static_cast<int64_t>(b_.size() - at_); }
  bool byte(char& c) {
    if (at_ >= b_.size()) return false;
    c = b_[at_++];
    return true;
  }

 private:
  bool take(int n, uint64_t& u) {
    // The position is never past the end, so the subtraction cannot wrap. A failed read moves
    // nothing, and a good one builds the value from its highest byte down: bytes 1, 2, 0, 0 give
    // 513.
    if (b_.size() - at_ < static_cast<size_t>(n)) return false;
    u = 0;
    for (int i = n - 1; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(b_[at_ + i]);
    at_ += n;
    return true;
  }
  const std::string& b_;
  size_t at_ = 0;
};

// Column numbers count from 1, and meta is the character that begins a comment line.
struct Preset {
  const char* name;
  int32_t format, col_seq, col_beg, col_end, meta;
};
constexpr Preset kPresets[] = {
    {"sam", 1, 3, 4, 4, '@'},
    {"vcf", 2, 1, 2, 2, '#'},
    {"bed", kBedFlag, 1, 2, 3, '#'},
    {"gff", 0, 1, 4, 5, '#'},
};

bool endsWith(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

void Tabix::encode(const char* dataPath, std::string& head, std::string& body,
                   std::string& trailer) {
  std::string name = baseName(dataPath);
  size_t dot = name.rfind('.');
  bool blockUnits = false;
  std::string ext;
  // The name decides the preset and the offset units. "calls.vcf.gz" gives "vcf" with block units,
  // "calls.gz" gives an empty extension, and "calls", having no dot, falls back to "vcf". An
  // explicit format overrides the preset but not the units.
  if (dot != std::string::npos) {
    ext = name.substr(dot + 1);
    if (ext == "gz") {
      blockUnits = true;
      std::string stem = name.substr(0, dot);
      size_t dot2 = stem.rfind('.');
      ext = dot2 == std::string::npos ? std::string() : stem.substr(dot2 + 1);
    }
  }
  std::string preset = !format.empty() ? format : dot != std::string::npos ? ext : "vcf";

  // Starting from a fresh header keeps l_nm from growing over repeated calls. An unknown preset
  // leaves the column fields at their defaults.
  header = Header();
  header.magic = kMagic;
  for (const Preset& p : kPresets) {
    if (strcasecmp(p.name, preset.c_str()) == 0) {
      header.format = p.format;
      header.col_seq = p.col_seq;
      header.col_beg = p.col_beg;
      header.col_end = p.col_end;
      header.meta = p.meta;
    }
  }
  // Names, bins and windows are matched by position alone, so one list in contig order drives the
  // loops that write them.
  std::vector<const Index*> listed;
  for (const Contig& c : contigs) {
    const ContigIndex* ci = indices.at(c.name);
    if (ci == nullptr) continue;
    listed.push_back(static_cast<const Index*>(ci));
    header.l_nm += static_cast<int32_t>(strlen(c.name)) + 1;
  }
  header.n_ref = static_cast<int32_t>(listed.size());
  // Folding changes the number of bins and chunks, so it must be done before those counts are
  // written. A span of 0 leaves the bins unfolded.
  for (auto& entry : indices) {
    if (entry.second && mergeSpan != 0) {
      static_cast<Index*>(entry.second)->compressBins(mergeSpan, blockUnits);
    }
  }

  head.clear();
  for (int32_t v : {header.magic, header.n_ref, header.format, header.col_seq, header.col_beg,
                    header.col_end, header.meta, header.skip, header.l_nm}) {
    put32(head, v);
  }
  body.clear();
  // The extra byte is the NUL that ends the name, and it is counted in l_nm as well.
  for (const Index* ci : listed) body.append(ci->name.c_str(), ci->name.size() + 1);
  for (const Index* ci : listed) {
    put32(body, static_cast<int32_t>(ci->bins.size()));
    for (const auto& entry : ci->bins) {
      put32(body, static_cast<int32_t>(entry.first));
      put32(body, static_cast<int32_t>(entry.second.size()));
      for (const Chunk& c : entry.second) {
        put64(body, c.first);
        put64(body, c.second);
      }
    }
    // The file's list starts at window 0, so the windows before firstWindow are written with the
    // first entry. With firstWindow 2 and three entries, five offsets go out and the first three
    // are equal.
    int64_t n = static_cast<int64_t>(ci->linear.size()) + ci->firstWindow;
    put32(body, static_cast<int32_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      put64(body, ci->linear[std::max<int64_t>(i - ci->firstWindow, 0)]);
    }
  }
  trailer.clear();
  put64(trailer, static_cast<int64_t>(noCoor));
}

bool Tabix::decode(const std::string& bytes, const std::string& indexPath, const char* dataPath,
                   const char* ioError) {
  Cursor in(bytes);
  // When reading the file failed, bytes may be incomplete, and the read error explains a short
  // index better than truncation would.
  const char* reason = ioError ? ioError : "file truncated";
  auto failIndices = [&](const char* why) {
    print_message("Failed to load indices from tabix file %s: %s\n", indexPath.c_str(), why);
    return false;
  };
  if (!in.i32(header.magic)) {
    print_message("Failed to load header from tabix file %s: %s\n", indexPath.c_str(), reason);
    return false;
  }
  if (header.magic != kMagic) {
    print_message("File %s is not a tabix file\n", indexPath.c_str());
    return false;
  }
  if (!in.i32(header.n_ref) || !in.i32(header.format) || !in.i32(header.col_seq) ||
      !in.i32(header.col_beg) || !in.i32(header.col_end) || !in.i32(header.meta) ||
      !in.i32(header.skip) || !in.i32(header.l_nm)) {
    print_message("Failed to load header from tabix file %s: %s\n", indexPath.c_str(), reason);
    return false;
  }
  // The flag is removed before the comparison, as it can be combined with a kind. Kinds other than
  // 1 and 2 leave format unchanged.
  int32_t kind = header.format & ~kBedFlag;
  if (kind == 1) format = "sam";
  if (kind == 2) format = "vcf";
  std::string name = baseName(dataPath);
  bool isGvcf = format == "vcf" && (endsWith(name, ".g.vcf.gz") || endsWith(name, ".gvcf.gz"));

  // Names. Each takes at least one byte, so l_nm bounds their number.
  if (header.l_nm < 0 || header.l_nm > in.remaining()) return failIndices(reason);
  if (header.n_ref < 0 || header.n_ref > header.l_nm) return failIndices("contig count does not match the names");
  // The name bytes must add up to exactly l_nm; otherwise the bin data that follows would be read
  // from the wrong place.
  int64_t consumed = 0;
  std::vector<Index*> loaded;
  for (int32_t i = 0; i < header.n_ref && consumed < header.l_nm; ++i) {
    std::string contig;
    char c;
    for (;;) {
      if (!in.byte(c)) return failIndices(reason);
      if (c == '\0') break;
      contig.push_back(c);
    }
    consumed += static_cast<int64_t>(contig.size()) + 1;
    Index* ci = new Index(contig);
    // Opposite extremes let the first chunk set both bounds.
    ci->startOffset = std::numeric_limits<int64_t>::max();
    ci->endOffset = 0;
    if (!registerLoaded(ci)) {
      // A refused index still belongs to this function; an accepted one is released by the genome
      // index, so later failures delete nothing.
      delete ci;
      return failIndices("contig named twice");
    }
    loaded.push_back(ci);
  }
  if (consumed != header.l_nm) return failIndices("contig names do not match their length");
  if (static_cast<int64_t>(loaded.size()) != header.n_ref) return failIndices("contig count does not match the names");

  for (Index* ci : loaded) {
    int32_t nBin;
    if (!in.i32(nBin)) return failIndices(reason);
    // A bin takes at least eight bytes, its number and its chunk count.
    if (static_cast<int64_t>(nBin) * 8 > in.remaining()) return failIndices(reason);
    for (int32_t b = 0; b < nBin; ++b) {
      int32_t bin, nChunk;
      if (!in.i32(bin) || !in.i32(nChunk)) return failIndices(reason);
      if (nChunk < 0 || static_cast<int64_t>(nChunk) * 16 > in.remaining()) {
        return failIndices(nChunk < 0 ? "negative chunk count" : reason);
      }
      // Other writers keep statistics in a pseudo-bin; its "chunks" are not
      // offsets and must not reach queries.
      bool meta = static_cast<uint32_t>(bin) > kLastBin;
      std::vector<Chunk> list(meta ? 0 : nChunk);
      for (int32_t k = 0; k < nChunk; ++k) {
        int64_t beg, end;
        if (!in.i64(beg) || !in.i64(end)) return failIndices(reason);
        // The values have been read by now, so the cursor stays in step with the file even though
        // they are dropped.
        if (meta) continue;
        list[k] = Chunk(beg, end);
        ci->startOffset = std::min(ci->startOffset, beg);
        ci->endOffset = std::max(ci->endOffset, end);
      }
      if (meta) continue;
      // The file gives no record numbers per bin, so count holds chunks after a load, and
      // recordCount adds those up.
      ci->count += nChunk;
      ci->bins[static_cast<uint32_t>(bin)] = std::move(list);
    }
    int32_t nIntv;
    if (!in.i32(nIntv)) return failIndices(reason);
    if (nIntv < 0) return failIndices("negative linear index size");
    if (static_cast<int64_t>(nIntv) * 8 > in.remaining()) return failIndices(reason);
    ci->linear.resize(nIntv);
    for (int64_t& o : ci->linear) {
      if (!in.i64(o)) return failIndices(reason);
    }
    // Leading windows are spelled out in the file, so the list begins at window 0.
    ci->firstWindow = 0;
  }
  recordCount = 0;
  for (Index* ci : loaded) {
    // Folding a gVCF's bins here leaves later queries fewer small chunks to gather; count is not
    // affected by it.
    if (isGvcf) ci->compressBins(262144, true);
    recordCount += static_cast<uint32_t>(ci->count);
  }
  int64_t trailer;
  // The trailer is optional: a file that ends before it still loads, unless a read error is the
  // cause.
  if (in.i64(trailer)) {
    noCoor = static_cast<uint64_t>(trailer);
  } else if (ioError) {
    print_message("Failed to load trailer from tabix file %s: %s\n", indexPath.c_str(), ioError);
    return false;
  }
  return true;
}
