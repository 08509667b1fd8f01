#include "readdata/vcf/vcf_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/env_tunables.h"
#include "base/fresh_name.h"
#include "base/input_file.h"
#include "base/message.h"
#include "base/shell_quote.h"
#include "base/stale_index.h"
#include "readdata/featidx/linear_index.h"
#include "readdata/stream/bgzf_format.h"
#include "readdata/stream/bgzf_handle.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_header.h"

// Header of one text block; the text follows it in the same allocation.
struct VCFCache::CacheBlock {
  CacheBlock* next;
  int32_t used;
  int32_t capacity;   // allocation size less this header
  uint32_t lowPos;    // lowest line position stored
  uint32_t highEnd;   // highest line end stored
  char* text() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

constexpr int32_t kPoolBlockSize = 16384;
constexpr size_t kDefaultRecordLimit = 16777216;
// A window starting this close beyond the loaded end continues reading from
// the file position instead of asking the index.
constexpr uint32_t kResumeDistance = 2000;

struct Settings {
  size_t maxRecordSize = kDefaultRecordLimit;
  long dumpStat = 0;
};

Settings readSettings(const env_tunables& t) {
  Settings s;
  s.maxRecordSize = parseVcfRecordSizeLimit(t.max_vcf_record_size.get());
  s.dumpStat = t.vcfcache_dumpstat;
  return s;
}

Settings& settings() {
  static Settings s = readSettings(startup_env_tunables());
  return s;
}

std::mutex& statsMutex() {
  static std::mutex m;
  return m;
}

VCFCache::CacheBlock* newBlock(int32_t size) {
  auto* b = static_cast<VCFCache::CacheBlock*>(std::malloc(size));
  if (!b) throw std::bad_alloc();
  b->next = nullptr;
  b->capacity = size - static_cast<int32_t>(sizeof(VCFCache::CacheBlock));
  return b;
}

void resetBlock(VCFCache::CacheBlock* b) {
  b->next = nullptr;
  b->used = 0;
  b->lowPos = UINT32_MAX;
  b->highEnd = 0;
}

// The calling thread's free list of pool blocks; reused without locking.
struct BlockPool {
  VCFCache::CacheBlock* head = nullptr;
  VCFCache::CacheBlock* tail = nullptr;
  int64_t count = 0;
  ~BlockPool() {
    while (head) {
      VCFCache::CacheBlock* n = head->next;
      std::free(head);
      head = n;
    }
  }
  VCFCache::CacheBlock* take() {
    VCFCache::CacheBlock* b = head;
    if (b) {
      head = b->next;
      if (!head) tail = nullptr;
      --count;
    } else {
      b = newBlock(kPoolBlockSize);
    }
    resetBlock(b);
    return b;
  }
  void put(VCFCache::CacheBlock* b) {
    b->next = nullptr;
    if (tail) tail->next = b; else head = b;
    tail = b;
    ++count;
  }
  void putList(VCFCache::CacheBlock* first, VCFCache::CacheBlock* last, int64_t n) {
    if (!first) return;
    if (tail) tail->next = first; else head = first;
    tail = last;
    count += n;
  }
};

BlockPool& threadPool() {
  thread_local BlockPool pool;
  return pool;
}

}  // namespace

size_t parseVcfRecordSizeLimit(const char* text) {
  if (!text) return kDefaultRecordLimit;
  char* rest = nullptr;
  unsigned long long v = std::strtoull(text, &rest, 10);
  if (rest == text) v = 0;
  switch (*rest) {
    case '\0': break;
    case 'k': case 'K': v *= 1024ULL; break;
    case 'm': case 'M': v *= 1048576ULL; break;
    case 'g': case 'G': v *= 1073741824ULL; break;
    default: v = 0; break;
  }
  return v == 0 ? kDefaultRecordLimit : static_cast<size_t>(v);
}

void VCFCache::reloadSettings() { settings() = readSettings(read_env_tunables()); }

size_t VCFCache::maxRecordSize() { return settings().maxRecordSize; }

void VCFCache::fail(const std::string& what) const { throw std::runtime_error(what + path_); }

void VCFCache::checkParsed(const VCFLine& line, int rc) const {
  if (rc == -2) {
    fail(std::string("Cannot read record at ") + line.text + ":" + line.positionText() +
         " (positions must lie below 4294967296) in vcf file ");
  }
  if (rc < 0) fail("Corrupted vcf file ");
}

VCFCache::VCFCache(const char* path) : path_(path) {
  (void)settings();
  (void)threadPool();
  char msg[1024];
  // Read through its index, by every engine's copy.
  checkInputFile("VCF", "VCF file", path, InputRead::seeks);
  const std::string indexPath = existingIndexPath(path);
  if (!indexPath.empty()) checkInputFile("VCF", "VCF index", indexPath, InputRead::seeks);
  handle_ = openIOHandle(path, "r");
  if (!handle_) {
    std::snprintf(msg, sizeof msg, "Failed to open vcf file %s", path);
    throw std::runtime_error(msg);
  }
  char head[1024];
  int64_t n = handle_->read(head, sizeof head - 1);
  auto* bgzf = dynamic_cast<BGZFHandle*>(handle_);
  try {
    // A block-gzip file cut short either ends inside its first block (a
    // short read) or reads well and lacks its end-of-file marker: one fault,
    // said one way. A file that is no block-gzip at all keeps its read error.
    const bool readable = n > 0 || (n < 0 && bgzf && (bgzf->error() & BGZFHandle::kErrIO));
    if (bgzf && readable && !bgzf->checkEof()) fail("Truncated vcf file ");
    if (n < 0) {
      std::snprintf(msg, sizeof msg, "Failed to read vcf file %s: %s", path, handle_->error_string());
      throw std::runtime_error(msg);
    }
    if (n == 0) {
      std::snprintf(msg, sizeof msg, "Empty vcf file %s", path);
      throw std::runtime_error(msg);
    }
    head[n] = '\0';
    int major = 0, minor = 0;
    if (std::sscanf(head, "##fileformat=VCFv%d.%d", &major, &minor) != 2) {
      std::snprintf(msg, sizeof msg, "Unrecognized format for vcf file %s", path);
      throw std::runtime_error(msg);
    }
    if (major != 4) {
      std::snprintf(msg, sizeof msg, "Unsupported format v%d.%d for vcf file %s", major, minor, path);
      throw std::runtime_error(msg);
    }
    if (bgzf && indexPath.empty()) refuseMissingIndex();
    index_ = createGenomeIndex(path, IndexOptions());
    if (!index_->load(path)) {
      std::snprintf(msg, sizeof msg, "Failed to load index for %s", path);
      throw std::runtime_error(msg);
    }
    if (bgzf) {
      // Judged whatever its date: an index copied after its file may be
      // another file's, whose records lead past this one's end.
      checkIndexFit(indexPath);
      checkIndexReach();
    } else {
      checkPlainIndexFit(indexPath);
    }
  } catch (...) {
    delete index_;
    delete handle_;
    throw;
  }
}

void VCFCache::checkPlainIndexFit(const std::string& indexPath) const {
  if (indexPath.empty()) return;  // a missing index is the index load's to report
  // A plain file's .idx records the file's size: one of another size does
  // not fit, whatever its date. An edit that keeps the size cannot be told
  // by a cheap look, so an older index of the right size is used with a
  // warning. tabix indexes only block-gzip files, so the fix for a plain
  // file, even one with a .tbi beside it, is its compressed copy, under a
  // name free when printed.
  const std::string copy = fresh_file_name(path_ + ".gz");
  const std::string compressed = undone_on_failure(
      "bgzip -c " + shell_quote(path_) + " > " + shell_quote(copy) + " && tabix -p vcf " + shell_quote(copy),
      {copy, copy + ".tbi"});
  const auto* linear = dynamic_cast<const LinearIndex*>(index_);
  IndexJudgement j{"vcf", compressed,
                   [&] {
                     if (!linear) return std::string("a .tbi indexes block-gzip files only");
                     struct stat st;
                     if (::stat(path_.c_str(), &st) != 0)
                       return std::string("the file cannot be looked at: ") + std::strerror(errno);
                     if (linear->fileSize == st.st_size) return std::string();
                     return "it was made for a file of " + std::to_string(linear->fileSize) + " bytes, the file has " +
                            std::to_string(st.st_size);
                   },
                   nullptr, nullptr, copy + ".tbi", "give it compressed instead: "};
  const std::string refusal = judge_index(indexPath, path_, j);
  if (!refusal.empty()) throw StaleIndexError(refusal);
}

namespace {

// The refusal of a block-gzip VCF without a .tbi. bcftools index writes a
// .csi by default: one there is said to be unread, so that the file is not
// taken for unindexed by mistake.
std::string missingIndexRefusal(const std::string& path) {
  const std::string tbi = path + ".tbi", csi = path + ".csi";
  struct stat st;
  const bool csiThere = ::stat(csi.c_str(), &st) == 0;
  const IndexCommand make = index_command(tbi, "tabix -p vcf " + shell_quote(path));
  return "Failed to load index for vcf file " + path + ": " + tbi + " is missing (" +
         (csiThere ? csi + " is there, a CSI index, which is not read (a .tbi is); " : "") + make.note +
         "make it with: " + make.command + ")";
}

}  // namespace

std::string vcf_missing_index(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !existingIndexPath(path.c_str()).empty()) return "";
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  uint8_t head[4] = {0, 0, 0, 0};
  const size_t got = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return got == sizeof head && std::memcmp(head, kBgzfHeader, sizeof head) == 0 ? missingIndexRefusal(path) : "";
}

std::string vcf_index_misfit(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || existingIndexPath(path.c_str()).empty()) return "";
  // The reader's own open judges the index; its other faults are its own
  // to report when the run opens the file. A fit found here is not looked
  // for again then.
  try {
    VCFCache probe(path.c_str());
  } catch (const StaleIndexError& e) {
    return e.what();
  } catch (const std::exception&) {
  }
  return "";
}

void refuse_vcfs_without_index(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::string refusal = vcf_missing_index(path);
    if (refusal.empty()) refusal = vcf_index_misfit(path);
    if (!refusal.empty()) throw std::invalid_argument(refusal);
  }
}

void VCFCache::refuseMissingIndex() const { throw std::runtime_error(missingIndexRefusal(path_)); }

std::string VCFCache::indexMisfit() const {
  std::unique_ptr<IOHandle> in(handle_->dup());
  if (!in || in->seek(0, 0) < 0) return "the file cannot be read again";
  VCFHeader header;
  header.read(in.get());
  const int64_t body = in->seek(0, 1);
  // The index is held to where the records end, not to the header's
  // contig lines: records on a contig the header does not declare are
  // valid VCF, and records changed since the index was made show at the end.
  int64_t last = -1;
  for (const auto& [name, ci] : index_->indices)
    if (ci) last = std::max(last, ci->endOffset);
  char byte;
  // An index without records fits a file whose header nothing follows.
  if (last < 0) return in->read(&byte, 1) == 0 ? "" : "its records do not end where the file's records end";
  // Nothing may follow the end of the last record the index knows: records
  // appended after it was made would be out of every region's reach. Nor
  // may that end lie past the file's data, where a read finds the end of
  // the file as if the records ended there (records removed since).
  const int64_t end = last;
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return std::string("the file cannot be looked at: ") + std::strerror(errno);
  if ((end >> 16) > static_cast<int64_t>(st.st_size) - kBgzfEofSize) return "its records end past the end of the file";
  if (body < 0 || end < body || in->seek(end, 0) < 0 || in->read(&byte, 1) != 0)
    return "its records do not end where the file's records end";
  return "";
}

void VCFCache::checkIndexFit(const std::string& indexPath) const {
  if (indexPath.empty()) return;
  const std::string refusal =
      judge_index(indexPath, path_,
                  {"vcf", "tabix -f -p vcf " + shell_quote(path_),
                   [&] { return indexMisfit(); }, nullptr, nullptr, path_ + ".tbi"});
  if (!refusal.empty()) throw StaleIndexError(refusal);
}

void VCFCache::checkIndexReach() const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return;
  int64_t last = 0;
  for (const auto& [name, ci] : index_->indices)
    if (ci) last = std::max(last, ci->endOffset);
  // A file cut after it was indexed, its end-of-file marker put back.
  if ((last >> 16) > static_cast<int64_t>(st.st_size) - kBgzfEofSize) fail("Truncated vcf file ");
}

VCFCache::VCFCache(const VCFCache& parent)
    : path_(parent.path_), index_(parent.index_), sharedIndex_(true), origin_(const_cast<Stats*>(&parent.stats_)),
      blockSize_(parent.blockSize_) {
  (void)threadPool();
  handle_ = parent.handle_->dup();
  if (!handle_) {
    throw std::runtime_error("Failed to read vcf file " + path_ + ": " + parent.handle_->error_string());
  }
}

VCFCache::~VCFCache() {
  clear();
  delete handle_;
  if (!sharedIndex_) delete index_;
  if (settings().dumpStat == 0) return;
  if (origin_) {
    std::lock_guard<std::mutex> lock(statsMutex());
    origin_->fills += stats_.fills;
    origin_->seeks += stats_.seeks;
    origin_->records += stats_.records;
    origin_->skipped += stats_.skipped;
    origin_->dropped += stats_.dropped;
    origin_->fetched += stats_.fetched;
  } else {
    std::lock_guard<std::mutex> lock(statsMutex());
    print_message("stat: total %ld/%ld fills/seeks %ld/%ld/%ld/%ld records/skipped/dropped/fetched %s\n",
                 static_cast<long>(stats_.fills), static_cast<long>(stats_.seeks),
                 static_cast<long>(stats_.records), static_cast<long>(stats_.skipped),
                 static_cast<long>(stats_.dropped), static_cast<long>(stats_.fetched), path_.c_str());
  }
}

void VCFCache::setContig(const char* contig) {
  const GenomeIndex::ContigIndex* ci = index_->find(contig);
  if (ci == contigIndex_) return;
  contigIndex_ = ci;
  clear();
  windowStart_ = 0;
  loadedEnd_ = 0;
  resumable_ = false;
  lastPos_ = 0;
}

VCFCache::CacheBlock* VCFCache::takeBlock() {
  if (blockSize_ == 0) return threadPool().take();
  CacheBlock* b = newBlock(blockSize_);
  resetBlock(b);
  return b;
}

void VCFCache::releaseBlock(CacheBlock* block) {
  if (block->capacity <= kPoolBlockSize) {
    threadPool().put(block);
  } else {
    std::free(block);
  }
}

void VCFCache::clear() {
  if (blockSize_ == 0) {
    threadPool().putList(cacheHead_, cacheTail_, blockCount_);
  } else {
    while (cacheHead_) {
      CacheBlock* n = cacheHead_->next;
      releaseBlock(cacheHead_);
      cacheHead_ = n;
    }
  }
  cacheHead_ = cacheTail_ = nullptr;
  blockCount_ = 0;
  for (const VCFLine& l : lines_) {
    if (l.pos >= loadedEnd_) ++stats_.dropped;
  }
  lines_.clear();
}

void VCFCache::readFailed(bool viaIndex) const {
  if (viaIndex && handle_->failedAtPosition()) fail("Corrupted index for ");
  throw std::runtime_error("Error reading vcf file " + path_ + ", " + handle_->error_string());
}

void VCFCache::seekTo(int64_t offset, bool viaIndex) {
  if (handle_->seek(offset, 0) < 0) readFailed(viaIndex);
}

void VCFCache::advance(uint32_t start, uint32_t end) {
  if (start < windowStart_) {
    clear();
    windowStart_ = start;
    loadedEnd_ = 0;
    resumable_ = false;
  } else if (start > windowStart_) {
    while (cacheHead_ && cacheHead_->highEnd <= start) {
      CacheBlock* b = cacheHead_;
      const char* lo = b->text();
      const char* hi = lo + b->used;
      while (!lines_.empty() && lines_.front().text >= lo && lines_.front().text < hi) lines_.pop_front();
      cacheHead_ = b->next;
      if (!cacheHead_) cacheTail_ = nullptr;
      --blockCount_;
      releaseBlock(b);
    }
    windowStart_ = start;
  }
  if (end <= loadedEnd_) return;
  const uint32_t from =
      (loadedEnd_ != 0 && start < loadedEnd_ + kResumeDistance) ? loadedEnd_ : start;
  fill(from, end, loadedEnd_);
  loadedEnd_ = end;
  if (!lines_.empty() && lines_.back().pos > loadedEnd_) loadedEnd_ = lines_.back().pos;
}

void VCFCache::fill(uint32_t from, uint32_t end, uint32_t prevLoaded) {
  if (!contigIndex_) return;
  ++stats_.fills;
  uint32_t s = from;
  std::vector<Chunk> ranges;
  size_t ri = 0;
  bool checkResume = false;
  if (resumable_ && from == prevLoaded) {
    const int64_t here = handle_->seek(0, 1);
    if (here < 0) throw std::runtime_error("Error reading vcf file " + path_ + ", " + handle_->error_string());
    ranges.emplace_back(here, contigIndex_->endOffset);
    checkResume = true;
  } else {
    resumable_ = false;
    clear();
    contigIndex_->query(from, end, ranges);
    if (ranges.empty()) return;
    seekTo(ranges[0].first, true);
    ++stats_.seeks;
    lastPos_ = 0;
  }
  const size_t limit = settings().maxRecordSize;
  const char* contig = contigIndex_->name.c_str();
  bool ended = false;
  while (s < end && ri < ranges.size() && !ended) {
    CacheBlock* b = takeBlock();
    int64_t room = b->capacity - 1;
    try {
      for (;;) {
        int64_t off = handle_->seek(0, 1);
        if (off >= ranges[ri].second) {
          if (++ri >= ranges.size()) break;
          seekTo(ranges[ri].first, !resumable_);
          ++stats_.seeks;
          continue;
        }
        char* at = b->text() + b->used;
        // A configured limit below the block room caps a line by itself.
        const bool capped = static_cast<size_t>(room) > limit;
        const size_t want = capped ? limit : static_cast<size_t>(room);
        const int64_t n = handle_->read_until(at, want, '\n');
        // Until its first data line, the fill reads where the index led.
        if (n < 0) readFailed(!resumable_);
        if (n == 0) {
          ended = true;
          break;
        }
        if (at[n - 1] != '\n') {
          if (static_cast<size_t>(n) < want) fail("Truncated vcf file ");
          if (capped) {
            throw std::runtime_error("Cannot handle vcf lines longer than " + std::to_string(limit) +
                                     " in file " + path_);
          }
          if (b->used == 0) {
            const int64_t size = blockSize_ ? blockSize_ : kPoolBlockSize;
            if (static_cast<size_t>(size) >= limit) {
              throw std::runtime_error("Cannot handle vcf lines longer than " + std::to_string(room) +
                                       " in file " + path_);
            }
            blockSize_ = static_cast<int32_t>(std::min<int64_t>(size * 2, static_cast<int64_t>(limit)));
          }
          seekTo(off);
          break;
        }
        at[n - 1] = '\0';
        if (at[0] == '#') continue;
        ++stats_.records;
        VCFLine line;
        checkParsed(line, line.parse(at));
        if (std::strcmp(line.text, contig) != 0) {
          // Reached through the index, another contig means the index is
          // wrong; read on sequentially, it is where this contig's lines end.
          if (!resumable_) fail("Corrupted index for ");
          seekTo(off);
          ended = true;
          break;
        }
        // An END before POS covers nothing: the line would vanish unseen.
        if (line.end <= line.pos)
          fail(std::string("Cannot read record at ") + line.text + ":" + line.positionText() +
               " (it ends before its POS) in vcf file ");
        // Order is checked on every line, not only where reading resumes.
        if (line.pos < lastPos_) fail("Unsorted vcf file ");
        lastPos_ = line.pos;
        if (!resumable_) {
          ranges.clear();
          ri = 0;
          if (end <= line.pos) {
            seekTo(off);
            ++stats_.dropped;
            ended = true;
            break;
          }
          ranges.emplace_back(off, contigIndex_->endOffset);
          resumable_ = true;
        } else if (checkResume && line.end <= s) {
          fail("Unsorted vcf file ");
        }
        checkResume = false;
        s = line.pos;
        if (line.end <= windowStart_) {
          ++stats_.skipped;
          continue;
        }
        b->lowPos = std::min(b->lowPos, line.pos);
        b->highEnd = std::max(b->highEnd, line.end);
        lines_.push_back(line);
        b->used += static_cast<int32_t>(n);
        room -= n;
        if (room < 1) break;
      }
    } catch (...) {
      // Lines already queued from this block go with it.
      const char* lo = b->text();
      while (!lines_.empty() && lines_.back().text >= lo && lines_.back().text < lo + b->used) lines_.pop_back();
      releaseBlock(b);
      throw;
    }
    if (b->used == 0) {
      releaseBlock(b);
    } else {
      if (cacheTail_) cacheTail_->next = b; else cacheHead_ = b;
      cacheTail_ = b;
      ++blockCount_;
    }
  }
}

void VCFCache::fetch(uint32_t start, uint32_t end, std::vector<const VCFLine*>& out) {
  for (const VCFLine& l : lines_) {
    if (l.pos >= end) break;
    if (l.end > start) {
      out.push_back(&l);
      ++stats_.fetched;
    }
  }
}

void VCFCache::getHeader(VCFHeader& header) {
  const int64_t here = handle_->seek(0, 1);
  seekTo(0);
  header.read(handle_);
  seekTo(here);
}

const VCFLine* VCFCache::getFirstRecord(VCFHeader& header, std::vector<char>& buffer) {
  const int64_t here = handle_->seek(0, 1);
  seekTo(0);
  header.read(handle_);
  int64_t p = handle_->seek(0, 1);
  const size_t limit = settings().maxRecordSize;
  // The text area starts at the pool block size, or at the configured
  // limit when that is smaller, and grows up to the limit.
  size_t size = std::min<size_t>(kPoolBlockSize, limit);
  for (;;) {
    buffer.resize(sizeof(VCFLine) + size);
    char* area = buffer.data() + sizeof(VCFLine);
    const int64_t n = handle_->read_until(area, size, '\n');
    if (n < 0) throw std::runtime_error("Error reading vcf file " + path_ + ", " + handle_->error_string());
    if (n == 0) {
      seekTo(here);
      return nullptr;
    }
    if (area[n - 1] == '\n') {
      area[n - 1] = '\0';
      if (area[0] == '#') {
        p = handle_->seek(0, 1);
        continue;
      }
      auto* line = new (buffer.data()) VCFLine;
      checkParsed(*line, line->parse(area));
      seekTo(here);
      return line;
    }
    if (static_cast<size_t>(n) < size) fail("Truncated vcf file ");
    if (size >= limit) {
      throw std::runtime_error("Cannot handle vcf lines longer than " + std::to_string(size) +
                               " in file " + path_);
    }
    seekTo(p);
    size = std::min(size * 2, limit);
  }
}

void VCFCache::setCacheBlockSize(size_t n) {
  assert(cacheHead_ == nullptr);
  size_t p = 1;
  while (p <= n) p <<= 1;
  blockSize_ = p > static_cast<size_t>(kPoolBlockSize) ? static_cast<int32_t>(p) : 0;
}
