/*
 * Walks the B-tree of an LMDB file with plain reads and returns the first structural fault as a
 * short text. The two meta pages come first, and the one with the higher transaction id supplies
 * the root and the last page. Page bounds are then checked before node offsets, and node offsets
 * before node fields, because each step indexes the buffer with numbers the step before has
 * vetted.
 */
#include "readdata/reads/mdb_file_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// The on-disk layout of LMDB 0.9 on 64-bit hosts (little-endian).
constexpr uint32_t kMagic = 0xBEEFC0DE;
constexpr uint32_t kVersion = 1;
constexpr size_t kPageHeader = 16;  // pgno (8), pad (2), flags (2), lower (2), upper (2)
constexpr size_t kNodeHeader = 8;   // lo (2), hi (2), flags (2), key size (2)
constexpr uint16_t kPageBranch = 0x01, kPageLeaf = 0x02, kPageMeta = 0x08;
constexpr uint16_t kNodeBigData = 0x01, kNodeSubData = 0x02, kNodeDupData = 0x04;
constexpr uint64_t kNoRoot = ~uint64_t{0};
constexpr int kMaxDepth = 32;  // LMDB's cursor stack
// Meta fields, as offsets from the start of a meta page.
constexpr size_t kMetaMagic = kPageHeader, kMetaVersion = kPageHeader + 4;
constexpr size_t kMetaDbs = kPageHeader + 24;  // after magic, version, address, map size
constexpr size_t kDbSize = 48;                 // pad (4), flags (2), depth (2), 4 counts, root
constexpr size_t kMetaLastPage = kMetaDbs + 2 * kDbSize, kMetaTxnId = kMetaLastPage + 8;
// Comes to 16 + 24 + 96 + 8 + 8 = 152 bytes, less than the smallest page size accepted below.
constexpr size_t kMetaSize = kMetaTxnId + 8;

template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

class PageReader {
 public:
  explicit PageReader(int fd) : fd_(fd) {}
  // A pread may return fewer bytes than asked, so this loops until n have arrived. End of file
  // fails just as an error does.
  bool read(uint64_t offset, size_t n, std::vector<uint8_t>& out) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
};

struct Meta {
  uint32_t pageSize;
  uint16_t mainFlags;
  uint64_t mainRoot;
  uint64_t lastPage;
  uint64_t txnId;
};

// False when LMDB itself refuses the meta page.
bool parseMeta(const std::vector<uint8_t>& p, Meta& m) {
  if (!(load<uint16_t>(&p[10]) & kPageMeta) || load<uint32_t>(&p[kMetaMagic]) != kMagic ||
      load<uint32_t>(&p[kMetaVersion]) != kVersion)
    return false;
  m.pageSize = load<uint32_t>(&p[kMetaDbs]);  // the free database's pad holds it
  m.mainFlags = load<uint16_t>(&p[kMetaDbs + kDbSize + 4]);
  m.mainRoot = load<uint64_t>(&p[kMetaDbs + kDbSize + 40]);
  m.lastPage = load<uint64_t>(&p[kMetaLastPage]);
  m.txnId = load<uint64_t>(&p[kMetaTxnId]);
  return true;
}

std::string checkTree(PageReader& in, const Meta& m, uint64_t pages) {
  // Refusing a second visit ends the walk on a cycle and limits it to one read per page.
  std::vector<bool> seen(pages, false);
  std::vector<std::pair<uint64_t, int>> todo{{m.mainRoot, 1}};
  std::vector<uint8_t> page;
  while (!todo.empty()) {
    auto [pgno, depth] = todo.back();
    todo.pop_back();
    if (pgno < 2 || pgno >= pages) return "page number outside the file";
    if (seen[pgno]) return "page reached twice";
    seen[pgno] = true;
    if (depth > kMaxDepth) return "tree too deep";
    if (!in.read(pgno * m.pageSize, m.pageSize, page)) return "page cannot be read";
    uint16_t flags = load<uint16_t>(&page[10]);
    uint16_t lower = load<uint16_t>(&page[12]), upper = load<uint16_t>(&page[14]);
    bool branch = flags == kPageBranch, leaf = flags == kPageLeaf;
    if (!branch && !leaf) return "page neither branch nor leaf";
    // Two-byte node offsets fill the space from the header to lower: three keys give 16 + 6 = 22.
    // These bounds keep the offset reads below inside the page.
    if (lower < kPageHeader || (lower - kPageHeader) % 2 || lower > upper || upper > m.pageSize)
      return "page bounds out of range";
    size_t keys = (lower - kPageHeader) / 2;
    if (branch && keys == 0) return "empty branch page";
    for (size_t i = 0; i < keys; ++i) {
      size_t at = load<uint16_t>(&page[kPageHeader + 2 * i]);
      if (at < upper || at + kNodeHeader > m.pageSize) return "node outside its page";
      const uint8_t* node = &page[at];
      uint64_t lo = load<uint16_t>(node), hi = load<uint16_t>(node + 2);
      uint16_t nodeFlags = load<uint16_t>(node + 4);
      size_t keySize = load<uint16_t>(node + 6);
      // In a branch, lo and hi are part of the child page number instead, so no data is counted.
      uint64_t dataSize = leaf ? (lo | hi << 16) : 0;
      if (at + kNodeHeader + keySize + dataSize > m.pageSize) return "node outside its page";
      if (branch) {
        // The child number has 48 bits, the node flags on top: lo 5, hi 1 and flags 0 give 65541.
        todo.emplace_back(lo | hi << 16 | uint64_t{nodeFlags} << 32, depth + 1);
      } else if (nodeFlags & (kNodeBigData | kNodeSubData | kNodeDupData)) {
        return "value not stored inline";
      }
    }
  }
  return "";
}

}  // namespace

std::string checkMdbFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";  // LMDB reports the open failure itself
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return "";
  uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  PageReader in(fd);
  std::vector<uint8_t> first, second;
  Meta m0, m1;
  if (!in.read(0, kMetaSize, first) || !parseMeta(first, m0)) return "";
  uint32_t ps = m0.pageSize;
  // The range test must also catch 0, which would pass the power-of-two test and then divide the
  // file size.
  if (ps < 512 || ps > 65536 || (ps & (ps - 1))) return "bad page size";
  if (!in.read(ps, kMetaSize, second) || !parseMeta(second, m1)) return "";
  if (m1.pageSize != ps) return "bad page size";
  const Meta& m = m0.txnId < m1.txnId ? m1 : m0;  // the one LMDB picks
  uint64_t pages = fileSize / ps;
  // Page numbers start at 0: a 40960-byte file of 4096-byte pages has 10, so last page 9 passes
  // and 10 does not.
  if (m.lastPage >= pages) return "file truncated";
  if (m.mainFlags != 0) return "not a name set";
  if (m.mainRoot == kNoRoot) return "";
  return checkTree(in, m, m.lastPage + 1);
}
