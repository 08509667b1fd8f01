#pragma once
// The k-mer table of one graph build: every distinct k-mer gets an id (0, 1,
// 2, ... in order of first sight), one `Kmer` record that points at the
// bases it was first seen in, and per id a cache of the ids that follow it
// for each next base A, C, G, T. Threading works on these ids.
//
// K-mers are compared by their exact bytes. Only an upper-case A, C, G or T
// as the next base uses the successor cache; any other byte looks the k-mer
// up by its bytes, so two k-mers that differ in such a byte never share an
// id and the graph never spells a base that was not read.
//
// `Kmer` records live in blocks of 256, so their addresses stay fixed while
// the table grows. The bases a record points at (a pending sequence or one
// of the table's extra sequences) must outlive the table. One table per
// build, used by one thread.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct Kmer {
  int length;
  const char* bases;  // not owned; the first occurrence
  uint64_t hash;      // rolling hash, see kmerHash
};

// Next-base class of a byte for the successor cache: 'A' 0, 'C' 1, 'G' 2,
// 'T' 3, anything else 4 (never cached).
inline int kmerBaseClass(char b) {
  switch (b) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return 4;
  }
}

// b[0]*33^(k-1) + ... + b[k-1] over signed bytes, wrapping in 64 bits.
uint64_t kmerHash(const char* bases, int k);
// 33^(k-1), wrapping.
uint64_t kmerHashTopPower(int k);

class KMerFactory {
 public:
  static constexpr int kBlockRecords = 256;

  // Allocates the first block; reserves room for `expectedKmers` ids.
  explicit KMerFactory(size_t expectedKmers = 1024);
  ~KMerFactory();
  KMerFactory(const KMerFactory&) = delete;
  KMerFactory& operator=(const KMerFactory&) = delete;

  // The id of the k-mer of `length` bases at `bases` whose hash is `hash`,
  // adding it when new (the record then points at `bases`).
  int64_t intern(const char* bases, int length, uint64_t hash);

  const Kmer* kmer(int64_t id) const { return records_[id].kmer; }
  // The cached successor of `id` for next-base class 0..3; -1 when unknown.
  int32_t successor(int64_t id, int cls) const { return records_[id].next[cls]; }
  void setSuccessor(int64_t id, int cls, int64_t next) {
    records_[id].next[cls] = static_cast<int32_t>(next);
  }

  // Keeps a copy of `bases` for the life of the table and returns a pointer
  // to it (for k-mers made up from bases that no pending sequence holds).
  const char* keepSequence(std::string bases);

  // Number of k-mers, which is also the next id.
  uint64_t count = 0;

  // Starts a new block of 256 records and makes it current (timed under
  // the profile counter "\"KMerFactory::allocateBuff\"").
  void allocateBuff();
  // Frees every block; records are never freed one by one.
  void releaseBuffs();
  size_t blockCount() const { return blocks_.size(); }

 private:
  struct IdRecord {
    const Kmer* kmer;
    int32_t next[4];
  };

  int64_t find(const char* bases, int length, uint64_t hash, size_t& slot) const;
  void growSlots();

  std::vector<Kmer*> blocks_;
  uint64_t used_ = 0;  // records taken from the current block
  Kmer* current_ = nullptr;
  std::vector<IdRecord> records_;
  // Open addressing, at most half full; the hash sits beside the id so that
  // a probe past another k-mer touches no record.
  struct Slot {
    uint64_t hash;
    int64_t id;  // -1 free
  };
  std::vector<Slot> slots_;
  std::deque<std::string> extra_;
};

// The k-mer ids of bases[0, stop): one per position 0 .. stop - k. A
// reference sequence looks every k-mer up and records each as the
// successor of the one before; any other sequence follows the successor
// cache where it can. Empty when stop < k.
void computeKmerIds(const char* bases, int stop, bool isRef, int k, KMerFactory& table,
                    std::vector<int64_t>& ids);
